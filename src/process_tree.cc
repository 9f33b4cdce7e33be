/*
 * Reads process facts from /proc and signals or reaps this process's children, which it splits in
 * two: those entered in a shared set are its own, any other child counts as adopted. One mutex
 * guards that set and also keeps adopted children from being reaped here between a check and a
 * signal. A caller that starts a child should hold lock_own_children() from before the start until
 * enter_own_child(), or reap_adopted_children() could take the new child for an adopted one and
 * swallow its exit status.
 */
#include "process_tree.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "unique_fd.h"

namespace agent {

namespace {

// The monotonic clock does not jump when the system time is set, so a deadline built on it keeps
// its length.
double monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::mutex& own_children_mutex() {
  static std::mutex mutex;
  return mutex;
}

// To be used with own_children_mutex() held; the set has no lock of its own.
std::set<pid_t>& own_children() {
  static std::set<pid_t> children;
  return children;
}

// The fields of /proc/PID/stat after the command name, which may hold anything and ends
// at the last ")"; empty when the process is gone.
std::string stat_fields(pid_t pid) {
  FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (stat == nullptr) return {};
  char line[1024];
  const bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  if (!read) return {};
  // For a command named "a) R 1", the line "42 (a) R 1) S 7" gives " S 7"; the first bracket would
  // give a false state and parent.
  const char* close = std::strrchr(line, ')');
  return close == nullptr ? std::string() : std::string(close + 1);
}

}  // namespace

// Called through syscall(2): the glibc 2.36 header of these wrappers lacks C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)); }

bool pidfd_signal(int pidfd, int signum) { return syscall(SYS_pidfd_send_signal, pidfd, signum, nullptr, 0u) == 0; }

// Returns 0 when nobody traces the process, and -1 when its status cannot be read or has no such
// line.
pid_t tracer_of(pid_t pid) {
  FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
  if (status == nullptr) return -1;
  pid_t found = -1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    long tracer = 0;
    if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1) {
      found = static_cast<pid_t>(tracer);
      break;
    }
  }
  std::fclose(status);
  return found;
}

pid_t parent_of(pid_t pid) {
  long parent = 0;
  // The state letter is skipped and not counted by sscanf, so one match means the parent was read:
  // " S 7" gives 7. A process that is gone gives 0.
  if (std::sscanf(stat_fields(pid).c_str(), " %*c %ld", &parent) != 1) return 0;
  return static_cast<pid_t>(parent);
}

char process_state(pid_t pid) {
  char state = 0;
  if (std::sscanf(stat_fields(pid).c_str(), " %c", &state) != 1) return 0;
  return state;
}

bool is_stopped(pid_t pid) {
  const char state = process_state(pid);
  // T is a stop by a signal, t a stop under a tracer.
  return state == 'T' || state == 't';
}

std::string command_name(pid_t pid) {
  FILE* comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
  if (comm == nullptr) return {};
  char name[64] = {};
  const bool read = std::fgets(name, sizeof name, comm) != nullptr;
  std::fclose(comm);
  if (!read) return {};
  std::string text(name);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(task_dir.c_str());
  if (tasks == nullptr) return children;
  // The kernel lists children by the thread that they belong to, so every thread's list is read;
  // the main thread's alone would miss those started by others. A thread that ends meanwhile is
  // skipped.
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    FILE* file = std::fopen((task_dir + "/" + task->d_name + "/children").c_str(), "re");
    if (file == nullptr) continue;
    long child = 0;
    while (std::fscanf(file, "%ld", &child) == 1) children.push_back(static_cast<pid_t>(child));
    std::fclose(file);
  }
  closedir(tasks);
  return children;
}

// From then on, descendants whose parent ends are handed to this process rather than to init,
// which is how adopted children come about.
bool become_child_subreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::unique_lock<std::mutex> lock_own_children() { return std::unique_lock<std::mutex>(own_children_mutex()); }

// Takes no lock itself: the caller must hold the one from lock_own_children(). forget_own_child()
// does lock, so calling it with that lock held would deadlock.
void enter_own_child(pid_t pid) { own_children().insert(pid); }

void forget_own_child(pid_t pid) {
  std::lock_guard<std::mutex> lock(own_children_mutex());
  own_children().erase(pid);
}

// An exit with code 3 gives 3, and a death by SIGKILL gives -9, so the sign tells the two apart.
int decode_returncode(int code, int status) { return code == CLD_EXITED ? status : -status; }

std::vector<EndedProcess> reap_adopted_children() {
  std::vector<EndedProcess> ended;
  std::lock_guard<std::mutex> lock(own_children_mutex());
  for (const pid_t child : children_of(::getpid())) {
    if (own_children().count(child) != 0) continue;
    siginfo_t info{};
    int rc;
    do {
      rc = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    // With WNOHANG, waitid also succeeds for a child that still runs, leaving si_pid 0; only a
    // matching pid means that the child ended and was reaped.
    if (rc == 0 && info.si_pid == child) ended.push_back({child, decode_returncode(info.si_code, info.si_status)});
  }
  return ended;
}

int kill_adopted_children() {
  int signalled = 0;
  // Under the lock nobody reaps an adopted child, so each pid still names it.
  std::lock_guard<std::mutex> lock(own_children_mutex());
  for (const pid_t child : children_of(::getpid())) {
    if (own_children().count(child) == 0 && ::kill(child, SIGKILL) == 0) ++signalled;
  }
  return signalled;
}

bool signal_adopted_child(pid_t pid, int signum) {
  // To kill(), 0 and negative numbers name process groups or every process, so they must not get
  // through.
  if (pid <= 0) return false;
  std::lock_guard<std::mutex> lock(own_children_mutex());
  if (own_children().count(pid) != 0) return false;
  siginfo_t info{};
  // Succeeds only for a child of ours that has not been reaped; leaves it unreaped, and
  // under the lock nobody reaps it meanwhile.
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return ::kill(pid, signum) == 0;
}

bool kill_own_child(pid_t pid) {
  if (pid <= 0) return false;
  siginfo_t info{};
  UniqueFd pidfd;
  {
    // The reaper of adopted children must not take the pid between the check and the
    // pidfd.
    std::lock_guard<std::mutex> lock(own_children_mutex());
    // Succeeds only for a child of ours that has not been reaped; leaves it unreaped.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    // Once open, the pidfd keeps naming this very process even if its pid is reused, so the lock
    // can be released before the signal and the wait of up to a second.
    pidfd.reset(open_pidfd(pid));
  }
  if (!pidfd) return false;
  const bool sent = pidfd_signal(pidfd.get(), SIGKILL);
  pollfd fd{pidfd.get(), POLLIN, 0};
  const double deadline = monotonic_now() + 1.0;
  for (;;) {
    const double remaining = deadline - monotonic_now();
    if (remaining <= 0) break;
    // Rounded up, so that a remainder of 0.4 ms waits 1 ms; cut to 0, poll would return at once
    // and the loop would spin until the deadline.
    const int ready = poll(&fd, 1, static_cast<int>(std::ceil(remaining * 1000.0)));
    if (ready > 0) {
      // The pidfd turns readable when the process ends, so this reaps without blocking. If it was
      // reaped elsewhere, waitid fails with another error and the loop ends.
      while (waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
      }
      break;
    }
    if (ready < 0 && errno != EINTR) break;
  }
  // Tells whether the signal was sent, not whether the child ended within the second.
  return sent;
}

}  // namespace agent
