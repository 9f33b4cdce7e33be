// Starting a child process: what it does between its creation and execve(), and the
// registration that makes it this process's own (see process_tree.h).
//
// Only ChildProcess starts children; this is its lower half, apart so that the one
// place where a new process is made can be read (and measured) on its own.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace agent {

// What a new child does before its execve(). Everything it points to is made before the
// start: in the child only async-signal-safe calls are made.
struct SpawnPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int out_fd = -1;  // becomes standard output when not -1
  int err_fd = -1;  // becomes standard error when not -1
  int in_fd = -1;   // becomes standard input when not -1
  // Stay open at their numbers, without close-on-exec.
  const int* kept = nullptr;
  std::size_t kept_count = 0;
  // Sorted: the kept descriptors and report_fd, the close-on-exec pipe through which a
  // failure's errno reaches the parent. Every other descriptor from 3 up is closed.
  const int* open_fds = nullptr;
  std::size_t open_count = 0;
  int report_fd = -1;
  pid_t parent = 0;           // this process
  bool stop_at_exec = false;  // traced by the parent, which stops it at the exec
  bool new_process_group = false;  // leads a process group of its own
};

// Starts a child that carries out `plan`: every signal at its default disposition and
// none blocked, PR_SET_PDEATHSIG with SIGKILL (it dies with the thread that started
// it, however that dies), the descriptors as planned, then execve(). A failure writes
// its errno to `report_fd`, negated when it came before execve() (ptrace refused, the
// parent gone), and ends the child with status 127.
//
// The child is made with CLONE_VM | CLONE_VFORK, as posix_spawn() does: this thread is
// suspended until the child has called execve() or ended, and no page table is copied
// (ThreadSanitizer builds fork instead: that sanitizer cannot follow such a child).
// It is entered as this process's own child before anyone can reap it.
// Returns its pid, or -1 with errno set.
pid_t spawn_own_child(const SpawnPlan& plan);

}  // namespace agent
