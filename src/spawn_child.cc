#include "spawn_child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "process_tree.h"

namespace agent {

namespace {

constexpr std::size_t kChildStack = 64 * 1024;

// The kernel's own struct sigaction: the child calls rt_sigaction directly, because a
// library's wrapper (or a sanitizer's interceptor of it) may keep state in memory that
// the child shares with this process.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// The child's side, on its own stack in memory shared with the suspended parent: raw
// system calls only, so that it changes nothing the parent relies on. Never returns.
__attribute__((no_sanitize("address", "thread", "undefined"))) int run_child(void* argument) {
  const SpawnPlan& plan = *static_cast<const SpawnPlan*>(argument);
  KernelSigaction default_action{};
  default_action.handler = SIG_DFL;
  for (int signum = 1; signum < 65; ++signum) {
    syscall(SYS_rt_sigaction, signum, &default_action, nullptr, sizeof default_action.mask);
  }
  const unsigned long none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);

  // The child dies with the agent, however the agent dies (a SIGKILL included), so that
  // no debugger server listens on and no rank runs on for a job that has gone. Checked
  // against the agent having died before the setting took effect.
  syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  int error = 0;
  if (syscall(SYS_getppid) != plan.parent) {
    error = -ESRCH;
  } else {
    if (plan.new_process_group) syscall(SYS_setpgid, 0, 0);
    if (plan.in_fd >= 0) syscall(SYS_dup2, plan.in_fd, STDIN_FILENO);
    if (plan.out_fd >= 0) syscall(SYS_dup2, plan.out_fd, STDOUT_FILENO);
    if (plan.err_fd >= 0) syscall(SYS_dup2, plan.err_fd, STDERR_FILENO);
    for (std::size_t i = 0; i < plan.kept_count; ++i) syscall(SYS_fcntl, plan.kept[i], F_SETFD, 0);
    unsigned int next = 3;
    for (std::size_t i = 0; i < plan.open_count; ++i) {
      const int fd = plan.open_fds[i];
      if (fd < 3) continue;
      if (static_cast<unsigned int>(fd) > next) syscall(SYS_close_range, next, static_cast<unsigned int>(fd) - 1, 0);
      next = static_cast<unsigned int>(fd) + 1;
    }
    syscall(SYS_close_range, next, ~0U, 0);

    bool ready = true;
    if (plan.stop_at_exec) {
      // Where Yama restricts ptrace to descendants, the debugger server (another child
      // of the agent) may still attach. Without Yama this fails, harmlessly.
      syscall(SYS_prctl, PR_SET_PTRACER, plan.parent, 0, 0, 0);
      // The exec then stops the program, before its first instruction, for the parent.
      const long traced = syscall(SYS_ptrace, PTRACE_TRACEME, 0, nullptr, nullptr);
      ready = traced == 0;
      // Negated (syscall() returned -1 with errno set): not the exec's failure.
      if (!ready) error = -errno;
    }
    if (ready) {
      const long rc = syscall(SYS_execve, plan.path, plan.argv, plan.envp);
      // syscall() returns -1 and sets errno; errno lives in the parent's memory here, so
      // read it at once.
      error = rc == -1 ? errno : EINVAL;
    }
  }
  syscall(SYS_write, plan.report_fd, &error, sizeof error);
  syscall(SYS_exit_group, 127);
  return 127;
}

}  // namespace

pid_t spawn_own_child(const SpawnPlan& plan) {
  void* stack = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // No handler of this process may run in the child, on memory they share.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid;
  int error = 0;
  {
    std::unique_lock<std::mutex> lock = lock_own_children();
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer intercepts clone() and runs its own bookkeeping in the child, which
    // with CLONE_VM would be this process's memory: its builds start children by fork().
    pid = ::fork();
    if (pid == 0) run_child(const_cast<SpawnPlan*>(&plan));
#else
    pid = clone(run_child, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                const_cast<SpawnPlan*>(&plan));
#endif
    if (pid > 0) {
      enter_own_child(pid);
    } else {
      error = errno;
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  munmap(stack, kChildStack);
  if (pid < 0) errno = error;
  return pid;
}

}  // namespace agent
