/*
 * Reads record files and the state of processes from /proc, and clears away child processes at the
 * end of a test. The /proc readers only look and never reap, so a zombie's status can be inspected
 * and still be collected by waitpid afterwards. ChildSweeper does reap: its destructor repeats
 * listing, killing and waiting, because each death can hand it further orphans.
 */
#include "process_support.h"

#include "test_support.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace agent_test {

std::optional<Record> Record::read(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  Record record;
  std::string line;
  while (std::getline(file, line)) {
    const auto blank = line.find(' ');
    // Only the first blank separates: "arg a b" gives key "arg" and value "a b". A line without a
    // blank becomes a key with an empty value.
    if (blank == std::string::npos) {
      record.items_.emplace_back(line, "");
    } else {
      record.items_.emplace_back(line.substr(0, blank), line.substr(blank + 1));
    }
  }
  return record;
}

std::vector<std::string> Record::all(const std::string& key) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : items_) {
    if (k == key) values.push_back(v);
  }
  return values;
}

std::string Record::first(const std::string& key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  // A missing key and a key with an empty value look alike here; all() tells them apart.
  return "";
}

bool wait_for_file(const std::string& path, double seconds) {
  return eventually(seconds, [&] { return std::filesystem::exists(path); });
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<pid_t> own_children() {
  std::set<pid_t> children;
  std::error_code ec;
  // The kernel lists children under the thread that forked them, so every thread's list is read.
  // An error opening the directory yields an empty result.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream file(task.path() / "children");
    pid_t pid;
    while (file >> pid) children.insert(pid);
  }
  return {children.begin(), children.end()};
}

bool process_running(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return false;
  const auto paren = stat.rfind(')');
  // The state letter comes two places after the last ')', past one blank; a shorter text counts as
  // not running.
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  const char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

namespace {

// The fields of /proc/PID/stat after the command name, the state first; empty when gone.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::vector<std::string> fields;
  if (!std::getline(file, stat)) return fields;
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return fields;
  std::istringstream rest(stat.substr(paren + 1));
  std::string field;
  while (rest >> field) fields.push_back(field);
  return fields;
}

}  // namespace

char process_state(pid_t pid) {
  const std::vector<std::string> fields = stat_fields(pid);
  return fields.empty() ? '\0' : fields[0][0];
}

pid_t tracer_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    // "TracerPid:" is 10 characters long, and stol skips the tab after it.
    if (line.rfind("TracerPid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(10)));
  }
  return -1;
}

std::optional<int> zombie_exit_status(pid_t pid) {
  // The state is field 3 of proc(5), the exit code field 52: indexes 0 and 49 here.
  const std::vector<std::string> fields = stat_fields(pid);
  // The size check guards index 49, and the status counts only for a zombie.
  if (fields.size() < 50 || fields[0] != "Z") return std::nullopt;
  // The number is encoded as waitpid reports it: 768 is exit status 3, and 9 is death by SIGKILL,
  // given as 137.
  const int status = std::stoi(fields[49]);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

// The setting holds for the whole process and stays on after the sweeper is gone.
ChildSweeper::ChildSweeper() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

ChildSweeper::~ChildSweeper() {
  // Killing a debugger server hands its workload to us, hence the rounds.
  for (int round = 0; round < 10; ++round) {
    // Listed afresh in each round to catch orphans adopted since the last one; the round limit
    // keeps the destructor from looping forever.
    const std::vector<pid_t> children = own_children();
    if (children.empty()) break;
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      // Blocks until the killed child is reaped, so its own children have been handed over before
      // the next listing. Only an interrupted wait is repeated.
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace agent_test
