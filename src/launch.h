// The pieces of the workload launch: the workload's environment and the search for a
// port on which a debugger server (lldb-server in gdbserver mode) starts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "listening_port.h"

namespace agent {

// Local rank r owns the ports LLDB_SERVER_PORT_BASE + PORT_NUM_PER_RANK * r onwards,
// PORT_NUM_PER_RANK of them; the ranges of a node's local ranks never overlap.
inline constexpr int LLDB_SERVER_PORT_BASE = 10000;
inline constexpr int PORT_NUM_PER_RANK = 40;
// Seconds within which a new debugger server must not have closed its output and ended,
// for it to count as started.
inline constexpr int LLDB_SERVER_COMMUNICATE_TIMEOUT = 5;
// Seconds more that a server still running at the end of its window, but not yet
// listening on its port, is given to listen or to end. lldb-server takes far less on an
// idle node (about 0.2 s) but more than the window on a loaded one; one that ends in the
// meantime because another job's server took the port moves on to the next port.
inline constexpr double LLDB_SERVER_LISTEN_WAIT = 60;
// Seconds between two looks at a server that does not listen yet.
inline constexpr double LLDB_SERVER_LISTEN_POLL = 0.05;
// What lldb-server writes on standard output once it has accepted its debugger. The
// stream is buffered: the words arrive when the server exits.
inline constexpr const char* DEBUGGER_ACCEPTED = "Connection established.";

// Asks the dynamic loader to open "libstdc++.so.6.0.30" inside this process, resolving
// symbols at once. On success the library stays loaded.
bool probe_libstdcxx();

// The variable that tells the interception library which process its node master is
// ("<pid>-<start time>", node_master_identity()), so that it sends only to the node
// master of its own job: the socket's path names a rank, which another job that shares
// the root directory has too.
inline constexpr const char* NODE_MASTER_VARIABLE = "TROVIK_NODE_MASTER";

// The environment for the debugger server and its workload, built from the agent's own
// (KEY=VALUE texts, in order): LD_PRELOAD gains the fallback libstdc++.so of the root
// directory (when `libstdcxx_loadable` is false) and libtrovik.so; ROOT_DIR names the
// node master's work directory; DYLD_INSERT_LIBRARIES is /dev/null; DEADLOCK_INTERVAL is
// `deadlock_interval`; TROVIK_NODE_MASTER is `node_master_identity` (unset when that is
// empty); LD_LIBRARY_PATH loses empty entries, and its first entry when that
// one is private to the agent (the root directory or a path inside it). Existing keys
// keep their place, new ones are appended; texts without "=" are dropped.
std::vector<std::string> make_workload_environment(const std::vector<std::string>& agent_environment,
                                                   const std::string& root_dir, long node_master_rank,
                                                   const std::string& deadlock_interval,
                                                   bool libstdcxx_loadable,
                                                   const std::string& node_master_identity = "");

struct LaunchRequest {
  std::string work_directory;  // the agent's work directory; its parent holds lldb-server
  long local_rank = 0;
  std::vector<std::string> workload;
  std::vector<std::string> environment;  // from make_workload_environment()
  double window = LLDB_SERVER_COMMUNICATE_TIMEOUT;  // seconds
  double listen_wait = LLDB_SERVER_LISTEN_WAIT;     // seconds
  // Non-zero: each server attaches to this process ("--attach PID") instead of launching
  // `workload` (see attach_launch.h).
  pid_t attach_pid = 0;
  // Once this holds true (the agent was told to stop), no further port is tried.
  const std::atomic<bool>* stop = nullptr;
};

struct LaunchResult {
  enum class Outcome {
    kStarted,      // a debugger server runs on `port`
    kSpawnFailed,  // the executable could not be started; `message` has the system error
    kErrorText,    // a server ended with an error other than a taken port; `message` has it
    kExhausted,    // every port of the range was tried; `message` has the last error text
  };
  Outcome outcome = Outcome::kExhausted;
  int port = 0;         // kStarted only
  pid_t workload_pid = 0;  // kStarted only: the workload the server announced or attached to, 0 if none
  std::string command;  // kStarted only: the argument vector joined by single blanks
  // kStarted with an attach (LaunchRequest::attach_pid): the server's listening socket,
  // taken over as soon as it listened (invalid when it could not be), which the caller
  // keeps so that the port is never free while the rank lives (debugger_sessions.h).
  TakenListener listener;
  // kStarted: the server had accepted a debugger by the end of its window (it runs,
  // no longer listening, or holds the debugger's connection), or it has ended after
  // doing so (`server_ended`).
  bool accepted_debugger = false;
  // kStarted: the server ended within its window because its debugger let the rank go:
  // it accepted a debugger (DEBUGGER_ACCEPTED) and exited with status 0.
  bool server_ended = false;
  // kSpawnFailed: "[Errno N] <system text>: '<executable>'". kErrorText and kExhausted:
  // the raw bytes the last server wrote on standard error ("" when it wrote nothing).
  std::string message;
};

// Tries the ports of `request.local_rank`'s range in order, starting
// "<root>/lldb-server g 0.0.0.0:<port> -- <workload...>" on each (or
// "... --attach <pid>" with `request.attach_pid`). Every child is passed
// to `hold` right after it started, before its window, so that another thread can kill
// it; a killed child that wrote nothing counts like a taken port. A child still running
// after `request.window` seconds counts as started once it listens on its port
// (listening_port.h): its output is drained and dropped from then on, and it is left
// running. One that runs but does not listen yet is waited for, up to
// `request.listen_wait` seconds more (a WARNING says so), until it listens, or ends and
// is judged like a child that ended within its window; one that does neither is killed
// (kErrorText). A child that has ended counts as ended even while a process it left
// behind holds its pipes. Once `request.stop` holds true, the search ends before its
// next attempt (kExhausted, with the last error text).
//
// With `request.attach_pid`, the server's listening socket is taken over as soon as the
// server listens (LaunchResult::listener), and a server that accepted a debugger within
// its window counts as started: one that runs on without listening (its debugger holds
// the rank), and one that has ended with status 0 after saying DEBUGGER_ACCEPTED (its
// debugger let the rank go). Each such start is logged at INFO with the facts it rests on.
//
// When a failed server has left its workload behind and that workload is a child of this
// process (see become_child_subreaper()), the workload is killed and reaped.
LaunchResult search_lldb_server_port(const LaunchRequest& request,
                                     const std::function<void(std::shared_ptr<ChildProcess>)>& hold);

// Renders a path the way an OSError names its file: in single quotes (double quotes
// when it holds a single quote and no double quote), with backslashes, the quote and
// control characters escaped, and bytes that are not UTF-8 as \udcXX.
std::string quote_file_name(const std::string& path);

// A failed start as an OSError reads: "[Errno 2] No such file or directory: '/opt/dbg/lldb-server'".
std::string start_error_text(int error, const std::string& path);

}  // namespace agent
