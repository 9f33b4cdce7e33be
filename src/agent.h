// Agent: the per-rank agent's start-up, run and shutdown.
//
// Every agent launches its rank's workload under lldb-server and reports the outcome.
// The node master (local rank 0) also runs the node-local socket server and the two
// loops that forward what it collects to the central server.
//
// Threads: initialize() and run() run on the main thread. After add_signal_handlers()
// a signal thread (signal_thread.h) handles SIGINT and SIGTERM (quit()), SIGCHLD
// (reap_children()) and passes on the signals meant for the program (forward_signal()).
// The rank and its debugger server are held in RankProcesses. On the node master, run() starts
// the collector, report and status threads; none of them is ever stopped, so an Agent
// whose threads have started must never be destroyed (main() ends the process instead).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "child_process.h"
#include "clock.h"
#include "command_line.h"
#include "debugger_sessions.h"
#include "https_component.h"
#include "json_text.h"
#include "launch.h"
#include "node_rendezvous.h"
#include "rank_processes.h"
#include "server.h"
#include "trace_pool.h"
#include "velmar_client.h"
#include "work_directory.h"

namespace agent {

inline constexpr const char* LD_PRELOAD = "LD_PRELOAD";

// What an Agent takes from its surroundings. The shipped binary uses the defaults;
// tests replace the clock, the root directory and the HTTPS component.
struct AgentSeams {
  Clock* clock = &real_clock();
  // Empty: the parent of the directory that holds the agent's executable.
  std::string root_dir;
  // Makes the HTTPS client component for a root directory. Empty: the shared library
  // under the root directory.
  std::function<std::unique_ptr<HttpsComponent>(const std::string& root_dir)> make_https;
  // Seconds a new debugger server must stay up to count as started.
  double launch_window = 5;
  // Seconds more a server that is up but does not listen on its port yet is waited for.
  double listen_wait = LLDB_SERVER_LISTEN_WAIT;
  // Whether initialize() takes over SIGINT, SIGTERM and the forwarded signals for the
  // whole process.
  bool install_signal_handlers = true;
  // Seconds a running rank has after SIGINT or SIGTERM before it is killed.
  double termination_grace = RankProcesses::TERMINATION_GRACE;
  // Seconds between looks at whether the first debugger server has accepted its debugger.
  double first_session_poll = FIRST_SESSION_POLL;
};

class Agent {
 public:
  static constexpr const char* SOCKET_FILE = "server.sock";
  static constexpr int MPI_ERROR_FLAG_NUM = 74;
  static constexpr int ATTEMPT_TIMES = 3;
  static constexpr double ATTEMPT_INTERVAL = 0.5;
  static constexpr double EXIT_TIMEOUT = 60;
  static constexpr double EXIT_INTERVAL = 3;
  static constexpr double FINAL_WAIT = EXIT_TIMEOUT * 5;
  static constexpr double REPORT_INTERVAL = 1;
  static constexpr double STATUS_INTERVAL = 5;
  static constexpr std::size_t BATCH_LIMIT = 256;
  // Seconds between looks for a workload that the debugger server has not launched yet.
  static constexpr double WORKLOAD_POLL_INTERVAL = 0.1;

  explicit Agent(const CommandLine& command_line, AgentSeams seams = {});
  // Kills the debugger server if one is held. REQUIRES: the node master's threads
  // were never started.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Start-up; true when the agent may run. Failures have been reported as they
  // happened (standard error, the log or the server).
  bool initialize();
  // Starts the node master's threads, launches the workload, waits for the debugger
  // server to end, kills it for sure, lets the rank run on and waits for it to end (when
  // it is the agent's own child: meanwhile it serves every later debugger session on the
  // rank's port and reports the rank's end, debugger_sessions.h), and lets the trace pool
  // drain.
  void run();

  bool launch_workload();
  // Claims the work directory for as long as the rank runs (work_directory.h); a failure
  // is reported as a failed start-up (status 2 with the reason and the remedy).
  bool make_work_directory();
  bool try_to_connect_velmar();
  void add_signal_handlers();
  // Handles SIGINT and SIGTERM from `sender`: one WARNING line, then the rank gets the
  // signal and a short grace to end by itself before it and its debugger server are
  // killed, and so is every process this agent has adopted; a rank that sits stopped
  // is killed at once (RankProcesses::terminate()). A launch attempt under way is the
  // last.
  void quit(int signum, pid_t sender = 0);
  // Passes a signal meant for the program on to the rank (RankProcesses::forward()).
  void forward_signal(int signum, pid_t sender);
  // Handles SIGCHLD: reaps the workload the agent started itself, once it has ended,
  // and every ended process the agent adopted; notes how the rank ended.
  void reap_children();
  // The process's exit status after the final wait: 0, unless the rank is known to have
  // failed (the agent reaped it): then its exit status, or 128 + the signal that killed
  // it. A SIGKILL that the agent itself sent in answer to SIGINT or SIGTERM is no
  // failure of the rank.
  int exit_status() const;
  // How the rank ended, once the agent has reaped it: its exit status, or minus the
  // signal that killed it.
  std::optional<int> rank_returncode() const;
  // Kills the held debugger server unless it has already been reaped.
  void clear_env();

  // Node master: the collector thread, then the report and status threads.
  void start_uds_server();
  void start_report();
  // The report thread's body: traces, then deadlock records, every second, for ever.
  void report();
  void report_group_info();
  void report_deadlock_info();
  // The status thread's body: report_status_batch() every five seconds, for ever.
  void report_start_status();
  // One cycle of the status thread: sends what status texts are queued, in one batch.
  void report_status_batch();
  // Waits, every EXIT_INTERVAL seconds, for the trace pool to empty; at most `timeout`.
  void check_trace_pool(double timeout);

  // A trace record parsed into its key/value items, in order of first appearance.
  static Json parse_trace(const std::string& trace);

  // True once run() has started the node master's threads.
  bool threads_started() const { return threads_started_; }

  // The end of the process, after the final wait: on a node master whose threads run,
  // waits until every connection to the socket has closed, then kills the debugger
  // server for sure and removes the socket file (while it is still its own) and its
  // rendezvous entry.
  void finish();

  const std::string& root_dir() const { return root_dir_; }
  const std::string& work_directory() const { return work_directory_; }
  // True while this agent holds its work directory: from start-up until its rank ended.
  bool holds_work_directory() const { return work_dir_claim_ && work_dir_claim_->held(); }
  std::optional<long> node_master_rank() const { return node_master_rank_; }
  VelmarClient* velmar() { return velmar_.get(); }
  TracePool* buffer() { return buffer_.get(); }
  PendingList* status_buffer() { return status_buffer_.get(); }
  PendingList* deadlock_buffer() { return deadlock_buffer_.get(); }
  std::shared_ptr<ChildProcess> lldb_server_process() const;
  // The workload when the agent started it itself (the attach launch); null otherwise.
  std::shared_ptr<ChildProcess> workload_process() const;

 private:
  void create_node_collection(std::string* error);
  // A start-up that cannot go on after the probe: `message` (which says what the user can
  // do) is logged at ERROR unless `logged`, and reported as the rank's status 2; a node
  // master also leaves it in its rendezvous entry, for the other agents of its node. The
  // work directory is let go. Returns false.
  bool fail_start(const std::string& message, bool logged = false);

  const CommandLine& command_line_;
  AgentSeams seams_;
  Clock& clock_;

  // The rank and its debugger server, shared with the signal thread.
  RankProcesses processes_;
  // Set by a started attach launch.
  std::unique_ptr<DebuggerSessions> sessions_;

  std::string root_dir_;
  std::string work_directory_;
  // The global rank of this node's master (this agent's own on the node master).
  std::optional<long> node_master_rank_;
  // Held from start-up until the rank has ended.
  std::optional<WorkDirectory> work_dir_claim_;
  // What the rank's interception library is told of its node master (NODE_MASTER_VARIABLE).
  std::string node_master_identity_;
  // Node master: where it told the other agents of its node its rank, or why it could
  // not start (failure_text_).
  std::optional<NodeRendezvous> node_rendezvous_;
  std::optional<NodeRendezvous> failure_rendezvous_;
  std::string failure_text_;
  std::unique_ptr<HttpsComponent> https_;
  std::unique_ptr<VelmarClient> velmar_;

  // Node master only.
  std::unique_ptr<TracePool> buffer_;
  std::unique_ptr<PendingList> status_buffer_;
  std::unique_ptr<PendingList> deadlock_buffer_;
  std::unique_ptr<AgentServer> uds_server_;
  bool threads_started_ = false;
};

// The whole process: parse and check the command line, start up, run, then the final
// wait of `final_wait` seconds. Returns the exit status (Agent::exit_status()); a
// malformed command line exits with 2 at once. The shipped binary always waits
// Agent::FINAL_WAIT; a shorter wait is for the end-to-end tests that watch a whole job
// end at its launcher.
int agent_main(int argc, char** argv, double final_wait = Agent::FINAL_WAIT);

}  // namespace agent
