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
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  const char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

ChildSweeper::ChildSweeper() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

ChildSweeper::~ChildSweeper() {
  // Killing a debugger server hands its workload to us, hence the rounds.
  for (int round = 0; round < 10; ++round) {
    const std::vector<pid_t> children = own_children();
    if (children.empty()) break;
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace agent_test
