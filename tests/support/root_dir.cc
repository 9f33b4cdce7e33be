/*
 * Builds a test's root directory from the installed one by copying the agent and linking the rest,
 * with the debugger server chosen by the caller.
 */
#include "root_dir.h"

#include <filesystem>
#include <stdexcept>

namespace agent_test {

namespace fs = std::filesystem;

void make_root(const std::string& dir, DebuggerServer server) {
  const fs::path installed = INSTALLED_ROOT;
  const fs::path root = dir;
  if (!fs::exists(installed / "bin/agent")) {
    throw std::runtime_error("no installed root at " + installed.string() + ": run the install_root test first");
  }
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib");
  fs::create_directories(root / "zandrel");
  fs::copy_file(installed / "bin/agent", root / "bin/agent", fs::copy_options::overwrite_existing);
  // create_symlink fails when the name is already taken, so `dir` must not hold an earlier root,
  // even though the agent copy above would overwrite. canonical() makes the link absolute and
  // throws if the library is missing.
  fs::create_symlink(fs::canonical(installed / "lib/libhttps_client.so"), root / "lib/libhttps_client.so");
  for (const char* name : {"libstdc++.so", "libtrovik.so"}) {
    // These libraries are optional: one that is not installed is left out.
    if (fs::exists(installed / name)) fs::create_symlink(fs::canonical(installed / name), root / name);
  }
  switch (server) {
    case DebuggerServer::kReal:
      fs::create_symlink(fs::canonical(LLDB_SERVER), root / "lldb-server");
      break;
    case DebuggerServer::kFake:
      fs::create_symlink(FAKE_LLDB_SERVER, root / "lldb-server");
      break;
    case DebuggerServer::kMissing:
      break;
  }
}

}  // namespace agent_test
