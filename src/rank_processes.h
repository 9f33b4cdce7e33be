// The rank and its debugger server as the agent holds them: whose child each is, how a
// signal meant for the program reaches it, how the two end, and how the rank ended.
//
// The rank is normally the agent's own child: the agent started it stopped and the
// debugger server attached to it (attach_launch.h). Where the system refused the attach,
// the server launched it and it is the server's child, known by its pid, until the
// server ends and it comes to the agent as an adopted orphan (process_tree.h).
//
// Threads: the main thread hands over the processes as it launches them; the signal
// thread forwards, terminates and reaps. Every method may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "child_process.h"

namespace agent {

class RankProcesses {
 public:
  // Seconds that a running rank which got SIGINT or SIGTERM has to end by itself, with
  // its own handler, before it is killed. Within the launchers' own grace between their
  // SIGTERM and their SIGKILL (Open MPI's mpirun: 1 s), so that the agent, not the
  // launcher's SIGKILL, ends what is left; hydra never follows its SIGINT or SIGTERM
  // with a SIGKILL, and Slurm signals the rank itself (see terminate()).
  static constexpr double TERMINATION_GRACE = 0.5;

  explicit RankProcesses(double termination_grace = TERMINATION_GRACE);
  RankProcesses(const RankProcesses&) = delete;
  RankProcesses& operator=(const RankProcesses&) = delete;

  // The debugger server of the launch attempt under way, held from its start on.
  void hold_server(std::shared_ptr<ChildProcess> server);
  std::shared_ptr<ChildProcess> server() const;

  // The launch has ended: the rank is `workload`, the agent's own child, or, when that is
  // null, the server's child `pid` (0 while unknown, or when no rank runs). Signals
  // passed on before this are delivered now; after SIGINT or SIGTERM the rank is killed
  // instead, as terminate() could not reach it yet.
  void launched(std::shared_ptr<ChildProcess> workload, pid_t pid);
  // The server's child that is the rank, once it shows itself after the launch.
  void learn_workload_pid(pid_t pid);
  std::shared_ptr<ChildProcess> workload() const;
  pid_t workload_pid() const;

  // True once SIGINT or SIGTERM has come: no further launch attempt may start.
  const std::atomic<bool>* stop_flag() const { return &stopping_; }

  // Passes `signum` from `sender` on to the rank, unless the sender signals the rank
  // itself (signals_every_process_of_step()). Before the launch has ended it is kept
  // and delivered then, so that a rank waiting for its debugger never starts early.
  void forward(int signum, pid_t sender);

  // SIGINT or SIGTERM from `sender`. A rank that runs gets the signal (as forward()) and
  // TERMINATION_GRACE seconds to end; then it, its debugger server and whatever the
  // agent adopted are killed. A rank that sits stopped (at its entry, waiting for a
  // debugger, or held by one) could not act on it and is killed at once. When the
  // sender signals every process of the step, its own SIGKILL follows and ends a
  // running rank; the agent kills only a stopped one. Blocks the calling thread for
  // at most the grace and about a second more.
  //
  // Returns true when the signal ends the rank as soon as it is sent (the agent's own
  // child, untraced, which leaves the signal at its default disposition): it has been
  // sent, without a grace, and the agent is to end at once by the same signal
  // (end_by_signal()), as the launcher's child would have ended without it. Hydra ORs the wait statuses of the processes it
  // started, and kills all that are left once one of them has gone: an agent that waited
  // on would die of its SIGKILL, and the job's status would read 9 (or 2 | 9 = 11).
  bool terminate(int signum, pid_t sender);

  // SIGCHLD: reaps the rank if it is the agent's own child and has ended, and every
  // ended process the agent adopted; notes how the rank ended.
  void reap();

  // Kills the held debugger server unless it has already been reaped.
  void kill_server();

  // How the rank ended, once the agent has reaped it: its exit status, or minus the
  // signal that killed it.
  std::optional<int> returncode() const;
  // 0, unless the rank is known to have failed: then its exit status, or 128 + the
  // signal that killed it. A SIGKILL that the agent sent in answer to SIGINT or SIGTERM
  // is no failure of the rank.
  int exit_status() const;

 private:
  // Sends `signum` to the rank; false when there is none to reach.
  bool deliver(int signum);
  // The rank, its server, the server's other children and every adopted process.
  void kill_all();
  // Records how the rank ended (the first time only) and logs a failure at ERROR.
  void note_end(pid_t pid, int returncode);

  const double termination_grace_;
  mutable std::mutex mutex_;
  std::shared_ptr<ChildProcess> server_;    // under mutex_
  std::shared_ptr<ChildProcess> workload_;  // under mutex_; the agent's own child
  std::atomic<pid_t> workload_pid_{0};
  bool launched_ = false;                   // under mutex_
  std::vector<int> pending_signals_;        // under mutex_; forwarded before launched()
  std::atomic<bool> stopping_{false};
  std::optional<int> returncode_;           // under mutex_
  bool failed_ = false;                     // under mutex_
};

}  // namespace agent
