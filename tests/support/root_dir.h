// A root directory of the agent's own for one test, laid out from the installed one.
#pragma once

#include <string>

namespace agent_test {

enum class DebuggerServer { kReal, kFake, kMissing };

// Makes `dir` a root directory: bin/agent is a copy of the installed agent (a copy, not
// a link, since the agent finds its root through the real path of its executable), the
// other entries link to the installed ones; lldb-server links to the real debugger
// server, to the scriptable stand-in, or is left out.
void make_root(const std::string& dir, DebuggerServer server);

// The agent executable inside a root made by make_root().
inline std::string agent_path(const std::string& root) { return root + "/bin/agent"; }

}  // namespace agent_test
