// The signals the agent takes for itself, and the one thread that takes them.
//
// From start_signal_thread() on, these signals are blocked in every thread of the agent
// (threads made later inherit the mask) and taken by a thread of its own with
// sigwaitinfo(), outside any signal context, so that their handling may log, lock and
// kill freely:
//
//   SIGINT, SIGTERM     the job is ending: the rank gets the signal, then dies
//   SIGCHLD             a child has ended: reap it
//   FORWARDED_SIGNALS   meant for the program, not the agent: passed on to the rank
//
// None of them ends or stops the agent. Children get a clean mask and every signal at its
// default disposition when they are started (spawn_child.h).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <vector>

namespace agent {

// What a launcher or a user sends to the agent that belongs to the program: the user's
// own signals, the job-control and terminal signals, the real-time signals.
std::vector<int> forwarded_signals();

struct SignalHandlers {
  // SIGINT or SIGTERM, and the process that sent it (0 when the kernel did).
  std::function<void(int signum, pid_t sender)> stop;
  // One of forwarded_signals().
  std::function<void(int signum, pid_t sender)> forward;
  // SIGCHLD.
  std::function<void()> child;
};

// Blocks the signals above in the calling thread and starts the thread that takes them.
// Call once, early, from the main thread before it starts any other thread.
void start_signal_thread(SignalHandlers handlers);

// True when `sender` signals every process of the job step by itself, the rank included,
// so that the rank already has what the agent got: Slurm's step daemon (srun's signals,
// scancel, --signal before the time limit).
bool signals_every_process_of_step(pid_t sender);

// Ends the process by `signum` (SIGINT or SIGTERM), as a process with that signal at its
// default disposition ends: its wait status says so. Call from the thread that takes the
// signals.
[[noreturn]] void end_by_signal(int signum);

}  // namespace agent
