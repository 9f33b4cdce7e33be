// The rank's port for the rank's whole life: every debugger session after the first.
//
// The launch's debugger server (attach_launch.h) serves one session. Measured with
// lldb-server 14: it binds its port with SO_REUSEADDR only, closes its listening socket
// about 0.3 ms after it has accepted its debugger, and ends once that debugger lets the
// rank go; a rank it attached to while running runs on after the detach, one it found in
// its stop at the entry stays in that stop until continued.
//
// So the agent takes the first server's listening socket over as soon as the server
// listens (take_listener(), listening_port.h): its copy keeps the very socket bound and
// listening when the server closes its own, and the port is never free from the first
// server's listen until the rank ends. Another job's server that tries the port meanwhile
// fails with "Address already in use" and moves on, as it does on any taken port. Only
// where the socket could not be taken (a debugger came before the agent's first look at
// the new server, or the system refuses the copy) does the agent bind the port itself,
// once it learns that the first server has accepted its debugger or has ended; that gap
// is the only one, and is said in the log.
//
// From the end of the first session on, the agent serves the port itself, one session at
// a time and without limit. A connection that comes while no debugger holds the rank gets
// a session server of its own on the accepted connection, once it has asked for
// something (a connection that closes without a word gets none),
//
//   <root>/lldb-server g --fd N --attach <rank pid>
//
// which attaches to the running rank and stops it, as any attach does; when its debugger
// detaches, the server ends and the rank runs on. A connection that comes while a
// debugger holds the rank (the first one, a session's, or any other tracer) is refused at
// once (reset), as lldb-server refuses a second debugger. While nobody attaches, nothing
// runs for the rank but the agent's listening socket. The port is let go when the rank
// ends.
//
// What the rank's status then says, beyond the launch's report (status 1, msg ""):
//   a debugger holds the rank          status 1, HELD_MESSAGE
//   no debugger holds it, it runs      status 1, ATTACHABLE_MESSAGE (and the port, which
//                                      changes only where the agent had to bind another)
//   the rank has ended                 status 2, rank_end_message(), port ""
//
// Session servers are held in RankProcesses like the first server, so that SIGINT and
// SIGTERM end them with the rank (a rank stopped under one is killed at once), and they
// die with the agent as every child does. No session starts once the agent was told to
// stop.
//
// Threads: serve() runs on the main thread; the signal thread meanwhile terminates and
// reaps through RankProcesses.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "json_text.h"
#include "launch.h"
#include "launch_policy.h"
#include "listening_port.h"
#include "rank_processes.h"
#include "unique_fd.h"

namespace agent {

// The rank's states after its first launch, as the msg of its status 1 records says them.
inline constexpr const char* HELD_MESSAGE = "A debugger holds the rank.";
inline constexpr const char* ATTACHABLE_MESSAGE = "The rank runs; a debugger can attach to it on this port.";

// Seconds between looks at whether the first debugger server has accepted its debugger,
// while it waits for one (a look is one readlink).
inline constexpr double FIRST_SESSION_POLL = 0.2;
// Seconds a new connection has to send its first bytes before it gets a session: every
// debugger speaks first (lldb and gdb at once), so one that closes without a word, as a
// check that the port is served does, never stops the rank.
inline constexpr double FIRST_WORDS_WAIT = 2;
// Seconds a session server whose rank has ended has to tell its debugger so and end.
inline constexpr double SESSION_END_GRACE = 1;

// How the rank ended, for its last status: "The rank's program (pid 4711) exited with
// status 3." or "... was killed by signal 9 (Killed)."; `by_agent` adds that the agent
// killed it as the job was ending.
std::string rank_end_message(pid_t pid, int returncode, bool by_agent = false);

struct SessionSetup {
  std::string lldb_server;               // the debugger server's executable
  std::vector<std::string> environment;  // each session server's: the first server's
  int port = 0;                          // the rank's reported port
  int first_port = 0;                    // the first port of the rank's range
  int port_count = 0;                    // ports in the range
  TakenListener listener;                // the first server's, taken over; may be invalid
  std::shared_ptr<ChildProcess> rank;    // the rank, the agent's own child
  std::shared_ptr<ChildProcess> first_server;  // the launch's server; may have ended
  bool first_accepted = false;           // it had accepted its debugger by its window's end
  double first_session_poll = FIRST_SESSION_POLL;
};

// The setup of an attach launch that has started (`launch.workload` is its rank): the
// first server's socket is taken out of `launch`.
SessionSetup session_setup(const LaunchRequest& request, RankLaunch& launch, std::shared_ptr<ChildProcess> first_server,
                           double first_session_poll = FIRST_SESSION_POLL);

class DebuggerSessions final {
 public:
  // A rank-status record to post: port (an integer, or "" once the rank has ended), msg,
  // status.
  using Report = std::function<void(const Json& port, const std::string& msg, int status)>;

  // `processes` holds each session server (hold_server()) and tells whether the agent
  // was told to stop; it must outlive this object.
  DebuggerSessions(SessionSetup setup, RankProcesses& processes, Report report);
  DebuggerSessions(const DebuggerSessions&) = delete;
  DebuggerSessions& operator=(const DebuggerSessions&) = delete;

  // Waits for the first session to end, lets the rank run on, then serves every later
  // session, until the rank ends; then lets the port go, reaps the rank and reports how
  // it ended. Returns once the rank has ended.
  void serve();

  // Sessions served after the first, so far.
  int sessions() const { return sessions_.load(); }

 private:
  // The first server's session, until that server or the rank ends.
  void serve_first_session();
  // Every later session, until the rank ends. Returns the session server still running.
  std::shared_ptr<ChildProcess> serve_later_sessions();
  // The port bound by this agent itself (where the first server's socket was not taken),
  // or, were another process quicker, the first free port of the rank's range.
  bool bind_own_listener();
  // A session server for the accepted `connection`; null (said in the log) when it
  // cannot start.
  std::shared_ptr<ChildProcess> start_session(UniqueFd connection, const std::string& peer);
  // Reaps an ended session server and says how it went (`killed`: by this agent).
  void end_session(ChildProcess& session, bool killed = false);
  // Accepts a pending connection and resets it: `why` says in the log why.
  void refuse_pending(const char* why);
  bool stopping() const { return processes_.stop_flag()->load(); }

  SessionSetup setup_;
  RankProcesses& processes_;
  Report report_;
  std::atomic<int> sessions_{0};  // read by any thread
};

}  // namespace agent
