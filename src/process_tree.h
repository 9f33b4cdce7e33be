// The agent's place in the process tree: which processes are its own children, which it
// adopted, who traces whom, and how to signal a process without ever hitting another
// that reuses its pid.
//
// The agent makes itself a child subreaper, so a rank whose debugger server dies comes
// to it. Children started through ChildProcess are registered as its own until their
// owner reaps them; every other child is an adopted one, reaped and killed here.
//
// Threads: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

namespace agent {

// A pidfd for `pid` (always close-on-exec); -1 with errno set on failure.
int open_pidfd(pid_t pid);
// Sends `signum` to the process of `pidfd`; false once it has been reaped (or on error).
bool pidfd_signal(int pidfd, int signum);

// The thread that traces process `pid` (TracerPid), from /proc; 0 when none, -1 when it
// cannot be told.
pid_t tracer_of(pid_t pid);

// The pid of the parent of `pid`, from /proc; 0 when it cannot be told.
pid_t parent_of(pid_t pid);

// The children of process `pid` (of every thread of it), from /proc; empty when it is
// gone or /proc cannot tell.
std::vector<pid_t> children_of(pid_t pid);

// The state letter of `pid` from /proc (R, S, D, T, t, Z, ...); 0 when it is gone.
char process_state(pid_t pid);

// True when `pid` sits in a job-control stop or a tracing stop (state T or t): it runs
// no instruction of its own until a debugger or a SIGCONT lets it. False when it runs,
// sleeps, or is gone.
bool is_stopped(pid_t pid);

// The command name (comm) of `pid`; empty when it is gone.
std::string command_name(pid_t pid);

// Makes this process the reaper of the orphans among its descendants (a child
// subreaper), so that a descendant whose parent dies becomes its child. Returns false
// when the system refuses.
bool become_child_subreaper();

// The registry of this process's own children: those started through ChildProcess and
// not yet reaped by their owner. The lock is held across a start, so that the reaper of
// adopted children never sees an own child that is not entered yet.
std::unique_lock<std::mutex> lock_own_children();
// REQUIRES: the lock of lock_own_children() is held.
void enter_own_child(pid_t pid);
// Once the owner has reaped it. Takes the lock itself.
void forget_own_child(pid_t pid);

// A child of this process that reap_adopted_children() reaped, and how it ended: its
// exit status, or minus the number of the signal that ended it.
struct EndedProcess {
  pid_t pid;
  int returncode;
};

// The exit status of a waitid() result: the status, or minus the signal.
int decode_returncode(int code, int status);

// Reaps, without blocking, every ended child of this process that is no ChildProcess's
// own: the orphans it adopted as a child subreaper (a debugger server's workload whose
// server has exited, say). Children started through ChildProcess are left to their owner.
// REQUIRES: every child this process waits for itself was started through ChildProcess.
std::vector<EndedProcess> reap_adopted_children();

// Sends SIGKILL to every child of this process that is no ChildProcess's own (the
// adopted orphans), and returns how many were signalled.
int kill_adopted_children();

// Sends `signum` to `pid` if it is an adopted child of this process that has not been
// reaped yet (such a pid cannot have been reused). Returns whether it was signalled.
bool signal_adopted_child(pid_t pid, int signum);

// Kills and reaps `pid` if it is a child of this process that has not been reaped yet
// (such as an orphan adopted thanks to become_child_subreaper()); such a pid cannot have
// been reused. Does nothing for any other pid. Waits at most about a second for the
// child to die. Returns whether it signalled the process.
bool kill_own_child(pid_t pid);

}  // namespace agent
