// A child process: started with its standard output and error on pipes (start()), or
// with the agent's own and stopped before its first instruction (start_stopped()).
// How it is made is in spawn_child.h; the rest of the process tree in process_tree.h.
//
// The child is tracked through a pidfd, so a signal can never reach another process
// that happens to reuse the pid after the child has been reaped.
//
// Every child dies with the agent (PR_SET_PDEATHSIG with SIGKILL, bound to the thread
// that started it), so that nothing it started outlives an agent that is killed outright.
// The child's own children (the workload of a debugger server) get nothing of that.
//
// A child started here is this process's own until it is reaped through its
// ChildProcess: reap_adopted_children() never takes its exit status.
//
// Threads: kill(), resume(), pid() and reaped() may be called from any thread at any
// time, also while another thread is inside communicate() or wait(). Everything else
// belongs to the owner's thread (one thread at a time).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "process_tree.h"
#include "unique_fd.h"

namespace agent {

class ChildProcess {
 public:
  // Starts the executable at the path argv[0] (no PATH search, no shell) with exactly
  // `argv` and `env` (KEY=VALUE texts). REQUIRES: the calling thread lives as long as the
  // child is meant to (the child dies with it). The child inherits standard input and the working
  // directory, gets its standard output and error on two pipes and no other descriptor,
  // and starts with no signal blocked and every signal at its default disposition.
  // Returns nullptr and sets *error to the errno on failure, a failed exec included
  // (ENOENT, EACCES, ...). With `without_input` its standard input is /dev/null instead,
  // so that it cannot take what is meant for a sibling that shares the agent's. With
  // `own_process_group` it leads a process group of its own, so that a signal meant for
  // the agent's group does not reach it as well. The descriptors in `kept` (from 3 up)
  // stay open in it at their numbers (a connection a debugger server is to serve).
  static std::shared_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env, int* error,
                                             bool without_input = false, bool own_process_group = false,
                                             const std::vector<int>& kept = {});

  // Starts the executable at the path argv[0] (no PATH search, no shell) with exactly
  // `argv` and `env`, stopped before its first instruction: it has been through execve
  // and sits in a job-control stop (SIGSTOP) at the loader's entry, traced by nobody, so
  // that a debugger server can attach to it. It runs only once continued (resume(), or a
  // debugger). It inherits the working directory, the process group and the caller's
  // standard input, output and error, keeps the descriptors in `kept` open at their
  // numbers, gets no other descriptor, and starts with no signal blocked and every signal
  // at its default disposition. With `own_process_group` it leads a process group of its
  // own, so that a signal meant for the agent's group does not reach it as well (the
  // agent passes on what is meant for it). It has no pipes: communicate() only reaps it. Returns
  // nullptr and sets *error to the errno on failure, a failed exec included; a child
  // that could not be brought to its stop has been killed and reaped.
  // REQUIRES: no other thread of this process waits for any child (waitpid(-1)); the
  // calling thread lives as long as the child is meant to (the child dies with it).
  static std::shared_ptr<ChildProcess> start_stopped(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& env,
                                                     const std::vector<int>& kept, bool own_process_group,
                                                     int* error);

  // Closes the descriptors this object still owns. Neither kills nor reaps the child:
  // that is the owner's decision.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The child's pidfd, which polls readable once the child has ended (for a wait on
  // several processes at once). Owned by this object. Any thread.
  int pidfd() const { return pidfd_.get(); }
  bool reaped() const { return reaped_.load(std::memory_order_acquire); }
  // The exit status, or minus the number of the signal that ended the child.
  // REQUIRES: reaped().
  int returncode() const { return returncode_.load(std::memory_order_acquire); }

  // Reads both pipes until both reach end of file, and reaps the child, all within
  // `timeout_seconds` on the monotonic clock. Returns true when all of it completed in
  // time. `out` and `err` (either may be null) receive what was read, also on false.
  bool communicate(double timeout_seconds, std::string* out, std::string* err);

  // After communicate() returned false: hands both pipes to a detached thread that reads
  // and drops whatever arrives until end of file, so that the child never blocks on a
  // full pipe. Does nothing when the pipes are already closed.
  void discard_output();

  // Blocks until the child has ended and reaps it, however long that takes. Returns at
  // once when it is already reaped.
  void wait();

  // Reaps the child if it has ended, without blocking; returns reaped(). Any thread.
  bool reap_if_ended();

  // Sends SIGKILL unless the child has been reaped. Returns whether the signal was sent.
  bool kill();

  // Sends SIGKILL to each child of the child (a debugger server's workload) unless the
  // child has been reaped. Each is signalled through a pidfd opened while it was still
  // listed as the child's, so no other process is ever hit. Returns how many were
  // signalled. Any thread.
  int kill_children();

  // Sends `signum` to `child` if it is still a child of this child (a debugger server's
  // workload), through a pidfd opened while it is listed so. Returns whether it was sent.
  // Any thread.
  bool signal_child(pid_t child, int signum);

  // Sends SIGCONT unless the child has been reaped, so that a child in a job-control
  // stop runs on. Returns whether the signal was sent.
  bool resume();

  // Sends `signum` unless the child has been reaped. Returns whether it was sent. Any
  // thread.
  bool signal(int signum);

  // True while the child sits in a job-control or tracing stop (see is_stopped()). Any
  // thread.
  bool stopped() const;

  // The process that traces the child (a debugger server attached to it), from /proc;
  // 0 when none, -1 when it cannot be told (the child is gone). Any thread.
  pid_t tracer() const;

  // The child of the child that the child traces (a debugger server's workload, among
  // whatever else the server runs); 0 when there is none or the child has been reaped.
  // Any thread.
  pid_t traced_child();

  // Waits up to `seconds` for the child to end, without reaping it; true once it has
  // ended (its own children have then been handed to their new parent). Any thread.
  bool wait_ended(double seconds);

 private:
  ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd out, UniqueFd err);
  // Reaps the child if it has ended; returns reaped().
  bool try_reap();

  const pid_t pid_;
  const UniqueFd pidfd_;
  UniqueFd out_;  // read ends of the pipes, non-blocking; owner's thread only
  UniqueFd err_;
  std::mutex reap_mutex_;  // serialises reaping
  std::atomic<bool> reaped_{false};
  std::atomic<int> returncode_{0};
};

}  // namespace agent
