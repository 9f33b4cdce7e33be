#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "log.h"
#include "process_tree.h"
#include "spawn_child.h"

namespace agent {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

double monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int poll_timeout_ms(double remaining_seconds) {
  const double ms = std::ceil(remaining_seconds * 1000.0);
  if (ms >= static_cast<double>(INT_MAX)) return INT_MAX;
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// Moves a pipe end off descriptors 0 to 2, which are free only when the agent itself
// runs without them; the child's dup2 onto 1 and 2 must never hit a pipe end.
bool move_above_standard(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return move_above_standard(read_end) && move_above_standard(write_end);
}

// Reads what is available from `fd`. Returns false at end of file (or on a read error,
// which ends the stream just the same).
bool read_available(int fd, std::string* sink) {
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (sink != nullptr) sink->append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (const auto& text : texts) result.push_back(const_cast<char*>(text.c_str()));
  result.push_back(nullptr);
  return result;
}

// waitpid() for one unreaped child, retried on EINTR.
bool wait_for(pid_t pid, int* status, int options) {
  for (;;) {
    if (::waitpid(pid, status, options) == pid) return true;
    if (errno != EINTR) return false;
  }
}

void kill_and_reap(pid_t pid) {
  // Still our unreaped child, so the pid cannot have been reused.
  ::kill(pid, SIGKILL);
  int status = 0;
  wait_for(pid, &status, 0);
  forget_own_child(pid);
}

// The part of a plan that both ways of starting share. `argv_c` and `env_c` must outlive
// the start.
SpawnPlan base_plan(const std::string& path, std::vector<char*>& argv_c, std::vector<char*>& env_c, int report_fd) {
  SpawnPlan plan;
  plan.path = path.c_str();
  plan.argv = argv_c.data();
  plan.envp = env_c.data();
  plan.report_fd = report_fd;
  plan.parent = ::getpid();
  return plan;
}

// True once the child's end of the (non-blocking) report pipe is closed, that is, once
// its exec has succeeded.
bool exec_done(int report_read) {
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report_read, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::start_stopped(const std::vector<std::string>& argv,
                                                          const std::vector<std::string>& env,
                                                          const std::vector<int>& kept, bool own_process_group,
                                                          int* error) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  if (argv.empty()) {
    *error = EINVAL;
    return nullptr;
  }
  UniqueFd report_read, report_write;
  if (!make_pipe(report_read, report_write) || fcntl(report_read.get(), F_SETFL, O_NONBLOCK) != 0) {
    *error = errno;
    return nullptr;
  }
  // Everything the child uses is made before it is started: it makes raw system calls
  // only.
  std::vector<int> open_fds = kept;
  open_fds.push_back(report_write.get());
  std::sort(open_fds.begin(), open_fds.end());
  std::vector<char*> argv_c = c_strings(argv);
  std::vector<char*> env_c = c_strings(env);
  SpawnPlan plan = base_plan(argv[0], argv_c, env_c, report_write.get());
  plan.kept = kept.data();
  plan.kept_count = kept.size();
  plan.open_fds = open_fds.data();
  plan.open_count = open_fds.size();
  plan.stop_at_exec = true;
  plan.new_process_group = own_process_group;

  const pid_t pid = spawn_own_child(plan);
  if (pid < 0) {
    *error = errno;
    return nullptr;
  }
  report_write.reset();

  // The exec stop is a SIGTRAP that comes once the exec has closed the report pipe.
  // A signal that arrives before (a launcher's SIGINT to the process group, say) stops
  // the child too and is delivered to it as it would have been without the tracing.
  int status = 0;
  for (;;) {
    if (!wait_for(pid, &status, 0)) {
      *error = errno;
      kill_and_reap(pid);
      return nullptr;
    }
    if (!WIFSTOPPED(status)) {
      // Ended before its first instruction: a failed exec says why through the pipe.
      int child_error = 0;
      const ssize_t n = ::read(report_read.get(), &child_error, sizeof child_error);
      *error = n == static_cast<ssize_t>(sizeof child_error) ? child_error : ECHILD;
      forget_own_child(pid);
      return nullptr;
    }
    if (WSTOPSIG(status) == SIGTRAP && exec_done(report_read.get())) break;
    if (ptrace(PTRACE_CONT, pid, nullptr, WSTOPSIG(status)) != 0) {
      *error = errno;
      kill_and_reap(pid);
      return nullptr;
    }
  }

  // Leave the tracer's part with a SIGSTOP to deliver: the program enters a job-control
  // stop before running any instruction of its own, and stays there until continued,
  // also across a debugger server's attach and detach.
  if (ptrace(PTRACE_DETACH, pid, nullptr, SIGSTOP) != 0 || !wait_for(pid, &status, WUNTRACED)) {
    *error = errno;
    kill_and_reap(pid);
    return nullptr;
  }
  if (!WIFSTOPPED(status)) {
    *error = ECHILD;  // killed meanwhile, and reaped by the wait
    forget_own_child(pid);
    return nullptr;
  }

  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) {
    *error = errno;
    kill_and_reap(pid);
    return nullptr;
  }
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, std::move(pidfd), UniqueFd(), UniqueFd()));
}

std::shared_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env, int* error,
                                                  bool without_input, bool own_process_group,
                                                  const std::vector<int>& kept) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  if (argv.empty()) {
    *error = EINVAL;
    return nullptr;
  }

  UniqueFd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
    *error = errno;
    return nullptr;
  }

  UniqueFd report_read, report_write;
  if (!make_pipe(report_read, report_write)) {
    *error = errno;
    return nullptr;
  }
  UniqueFd null_input;
  if (without_input) {
    null_input.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input || !move_above_standard(null_input)) {
      *error = errno;
      return nullptr;
    }
  }
  std::vector<char*> argv_c = c_strings(argv);
  std::vector<char*> env_c = c_strings(env);
  std::vector<int> open_fds = kept;
  open_fds.push_back(report_write.get());
  std::sort(open_fds.begin(), open_fds.end());
  SpawnPlan plan = base_plan(argv[0], argv_c, env_c, report_write.get());
  plan.in_fd = null_input.get();
  plan.new_process_group = own_process_group;
  plan.out_fd = out_write.get();
  plan.err_fd = err_write.get();
  plan.kept = kept.data();
  plan.kept_count = kept.size();
  plan.open_fds = open_fds.data();
  plan.open_count = open_fds.size();

  const pid_t pid = spawn_own_child(plan);
  if (pid < 0) {
    *error = errno;
    return nullptr;
  }
  out_write.reset();
  err_write.reset();
  report_write.reset();

  // The report pipe closes at the exec; before that, a failure's errno comes through it.
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n != 0) {
    *error = n == static_cast<ssize_t>(sizeof child_error) ? child_error : EIO;
    kill_and_reap(pid);
    return nullptr;
  }

  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) {
    // Without a pidfd the child cannot be signalled safely later on. It is still our
    // unreaped child, so its pid cannot have been reused yet.
    *error = errno;
    kill_and_reap(pid);
    return nullptr;
  }

  for (const UniqueFd* fd : {&out_read, &err_read}) {
    const int flags = fcntl(fd->get(), F_GETFL);
    if (flags >= 0) fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK);
  }
  return std::shared_ptr<ChildProcess>(
      new ChildProcess(pid, std::move(pidfd), std::move(out_read), std::move(err_read)));
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd out, UniqueFd err)
    : pid_(pid), pidfd_(std::move(pidfd)), out_(std::move(out)), err_(std::move(err)) {}

ChildProcess::~ChildProcess() = default;

bool ChildProcess::try_reap() {
  std::lock_guard<std::mutex> lock(reap_mutex_);
  if (reaped_.load(std::memory_order_relaxed)) return true;
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // ECHILD: somebody else reaped it (a waitpid(-1) elsewhere); it is gone either way.
    if (errno == ECHILD) {
      returncode_.store(0, std::memory_order_relaxed);
      reaped_.store(true, std::memory_order_release);
      forget_own_child(pid_);
      return true;
    }
    return false;
  }
  if (info.si_pid == 0) return false;
  returncode_.store(decode_returncode(info.si_code, info.si_status), std::memory_order_relaxed);
  reaped_.store(true, std::memory_order_release);
  forget_own_child(pid_);
  return true;
}

bool ChildProcess::reap_if_ended() { return try_reap(); }

int ChildProcess::kill_children() {
  // Holding the reap lock keeps the child unreaped, so its pid names it throughout.
  std::lock_guard<std::mutex> lock(reap_mutex_);
  if (reaped_.load(std::memory_order_relaxed)) return 0;
  int signalled = 0;
  for (const pid_t child : children_of(pid_)) {
    UniqueFd pidfd(open_pidfd(child));
    // Still a child of ours: the pidfd names the process that was listed.
    if (pidfd && parent_of(child) == pid_ && pidfd_signal(pidfd.get(), SIGKILL)) ++signalled;
  }
  return signalled;
}

bool ChildProcess::signal_child(pid_t child, int signum) {
  std::lock_guard<std::mutex> lock(reap_mutex_);
  if (reaped_.load(std::memory_order_relaxed) || child <= 0) return false;
  UniqueFd pidfd(open_pidfd(child));
  return pidfd && parent_of(child) == pid_ && pidfd_signal(pidfd.get(), signum);
}

bool ChildProcess::communicate(double timeout_seconds, std::string* out, std::string* err) {
  const double deadline = monotonic_now() + timeout_seconds;
  for (;;) {
    pollfd fds[3];
    std::string* sinks[3] = {nullptr, nullptr, nullptr};
    UniqueFd* owners[3] = {nullptr, nullptr, nullptr};
    nfds_t count = 0;
    if (out_) {
      fds[count] = {out_.get(), POLLIN, 0};
      sinks[count] = out;
      owners[count++] = &out_;
    }
    if (err_) {
      fds[count] = {err_.get(), POLLIN, 0};
      sinks[count] = err;
      owners[count++] = &err_;
    }
    const bool child_gone = try_reap();
    if (!child_gone) fds[count++] = {pidfd_.get(), POLLIN, 0};
    if (count == 0) return true;

    const double remaining = deadline - monotonic_now();
    if (remaining <= 0) return false;
    const int ready = poll(fds, count, poll_timeout_ms(remaining));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (owners[i] == nullptr || fds[i].revents == 0) continue;
      if (!read_available(owners[i]->get(), sinks[i])) owners[i]->reset();
    }
    // A readable pidfd is handled by try_reap() at the top of the loop.
  }
}

void ChildProcess::discard_output() {
  if (!out_ && !err_) return;
  try {
    std::thread([out = std::move(out_), err = std::move(err_)]() mutable {
      for (;;) {
        pollfd fds[2];
        UniqueFd* owners[2];
        nfds_t count = 0;
        if (out) {
          fds[count] = {out.get(), POLLIN, 0};
          owners[count++] = &out;
        }
        if (err) {
          fds[count] = {err.get(), POLLIN, 0};
          owners[count++] = &err;
        }
        if (count == 0) return;
        if (poll(fds, count, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        for (nfds_t i = 0; i < count; ++i) {
          if (fds[i].revents != 0 && !read_available(owners[i]->get(), nullptr)) owners[i]->reset();
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    // The lambda's captures were destroyed with it: the pipes are closed now, so a
    // server that writes gets EPIPE instead of blocking for ever.
    LOG_WARNING("Cannot start the output drain thread: %s", e.what());
  }
}

void ChildProcess::wait() {
  while (!try_reap()) {
    // Waiting in poll rather than a blocking waitid keeps the reap lock free.
    pollfd fd{pidfd_.get(), POLLIN, 0};
    if (poll(&fd, 1, -1) < 0 && errno != EINTR) return;
  }
}

bool ChildProcess::kill() {
  if (reaped()) return false;
  // A pidfd names this very process: once it is reaped the call fails with ESRCH
  // instead of reaching whoever reuses the pid.
  return pidfd_signal(pidfd_.get(), SIGKILL);
}

bool ChildProcess::resume() { return signal(SIGCONT); }

bool ChildProcess::signal(int signum) {
  if (reaped()) return false;
  return pidfd_signal(pidfd_.get(), signum);
}

bool ChildProcess::stopped() const { return !reaped() && is_stopped(pid_); }

pid_t ChildProcess::tracer() const { return tracer_of(pid_); }

pid_t ChildProcess::traced_child() {
  // Holding the reap lock keeps the child unreaped, so its pid names it throughout.
  std::lock_guard<std::mutex> lock(reap_mutex_);
  if (reaped_.load(std::memory_order_relaxed)) return 0;
  const std::string threads = "/proc/" + std::to_string(pid_) + "/task/";
  for (const pid_t child : children_of(pid_)) {
    // The tracer is the thread that attached; any thread of this child will do.
    const pid_t tracer = tracer_of(child);
    if (tracer > 0 && access((threads + std::to_string(tracer)).c_str(), F_OK) == 0) return child;
  }
  return 0;
}

bool ChildProcess::wait_ended(double seconds) {
  if (reaped()) return true;
  pollfd fd{pidfd_.get(), POLLIN, 0};
  const double deadline = monotonic_now() + seconds;
  for (;;) {
    const int ready = poll(&fd, 1, poll_timeout_ms(deadline - monotonic_now()));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return reaped();
  }
}

}  // namespace agent
