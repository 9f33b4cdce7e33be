/*
 * Blocks a set of signals in the calling thread, then starts a detached thread that takes them one
 * by one with sigwaitinfo() and hands each to one of three callbacks. The callbacks run in turn on
 * that thread, so a slow one delays the signals behind it. Ending the process by a signal must
 * first undo that blocking.
 */
#include "signal_thread.h"

#include <pthread.h>

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "log.h"
#include "process_tree.h"

namespace agent {

std::vector<int> forwarded_signals() {
  std::vector<int> signals = {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCONT, SIGTSTP, SIGWINCH};
  for (int signum = SIGRTMIN; signum <= SIGRTMAX; ++signum) signals.push_back(signum);
  return signals;
}

void start_signal_thread(SignalHandlers handlers) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGCHLD);
  for (const int signum : forwarded_signals()) sigaddset(&signals, signum);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([handlers = std::move(handlers), signals] {
    agent_log::set_thread_name("SignalThread");
    for (;;) {
      siginfo_t info{};
      const int signum = sigwaitinfo(&signals, &info);
      if (signum < 0) continue;  // EINTR
      // A signal from the kernel (a terminal's, say) names no sender.
      const pid_t sender = info.si_code == SI_KERNEL ? 0 : info.si_pid;
      if (signum == SIGCHLD) {
        // Pending SIGCHLDs merge into one, so a single call may stand for several ended children.
        handlers.child();
      } else if (signum == SIGINT || signum == SIGTERM) {
        handlers.stop(signum, sender);
      } else {
        handlers.forward(signum, sender);
      }
    }
  }).detach();
}

bool signals_every_process_of_step(pid_t sender) { return sender > 0 && command_name(sender) == "slurmstepd"; }

void end_by_signal(int signum) {
  struct sigaction action {};
  // Set before the unblocking below, so that an instance already pending also meets the default
  // action.
  action.sa_handler = SIG_DFL;
  ::sigaction(signum, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signum);
  // Sent to this very thread, which no longer blocks it: the process ends by it.
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signum);
  ::_exit(128 + signum);  // not reached
}

}  // namespace agent
