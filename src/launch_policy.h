// Which launch a rank gets.
//
// Every rank gets the attach launch (attach_launch.h): the agent starts it and the
// debugger server attaches, so that the rank behaves under the agent as it would
// without it. A program that cannot be run at all (no such file, not executable) fails
// the rank with the system's reason ("[Errno 2] No such file or directory: 'prog'"):
// lldb-server, whose launch would fail the same way, says only "execve". Two cases fall
// back to the server launching the rank itself (search_lldb_server_port() with the
// workload after "--"):
//
//   - the workload cannot be brought to its stop for another reason (the system refuses
//     PTRACE_TRACEME): the server's launch then reports what goes wrong in its own words;
//   - the server cannot attach (the system refuses ptrace of a sibling: Yama's
//     ptrace_scope, a container's policy): one WARNING says why and what the rank
//     loses.
//
// Threads: called from one thread; `hold` as for search_lldb_server_port().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "launch.h"

namespace agent {

// What lldb-server writes on standard error when it cannot attach ("failed to attach to
// pid 4711: Operation not permitted").
inline constexpr const char* ATTACH_REFUSED = "failed to attach to";

struct RankLaunch {
  LaunchResult result;
  // The attach launch's workload, the agent's own child (kStarted only); null when the
  // server launched the rank, whose pid is then result.workload_pid (0 while unknown).
  std::shared_ptr<ChildProcess> workload;
  // The server could not attach, and launched the rank itself.
  bool attach_refused = false;
};

// Launches the rank as described above. `kept`: the launcher's descriptors the rank
// must keep (get_launcher_descriptors()). REQUIRES: every descriptor in `kept` is open.
RankLaunch launch_rank(const LaunchRequest& request, const std::vector<int>& kept,
                       const std::function<void(std::shared_ptr<ChildProcess>)>& hold);

// The WARNING of a refused attach: the server's words, and what the rank loses.
std::string attach_refused_warning(const std::string& server_error, bool keeps_descriptor);

}  // namespace agent
