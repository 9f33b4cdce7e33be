/*
 * Starts programs with fork and execve, sends their output to files, and finds or kills process
 * trees by scanning /proc. A Process stores its exit status when wait_for_exit first reaps the
 * child; later waits, running() and the destructor work from that stored value, since a pid can be
 * reaped only once. Output is read back from the files on demand, so it is available both during
 * and after the run. Killing goes through kill_tree, which leaves the root itself unreaped so that
 * the owning Process can still collect its status.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace agent_test {

namespace {

void become_subreaper() {
  static const bool done = [] {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    return true;
  }();
  (void)done;
}

// Exit code 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Takes a snapshot: a process that ends between the directory listing and the read of its stat
// file is skipped.
std::set<pid_t> children_of(pid_t parent) {
  std::set<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    // atol gives 0 for names that are not numbers, such as "self", which filters them out.
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold blanks or ')', so the search is
    // for the last one: "42 (a) b) S 7" leaves "S 7", state S and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent) out.insert(pid);
  }
  closedir(proc);
  return out;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& output_dir,
                 const std::map<std::string, std::optional<std::string>>& env, const std::vector<int>& inherited,
                 const std::string& input) {
  become_subreaper();
  static int counter = 0;
  // The counter keeps file names apart when several processes share one output directory.
  const std::string stem = output_dir + "/process-" + std::to_string(++counter);
  out_path_ = stem + ".out";
  err_path_ = stem + ".err";

  // env_text and args own the characters that envp and argp point to, so they must stay alive and
  // unchanged until execve. Building them before the fork keeps allocation out of the child.
  std::vector<std::string> env_text = environment_with(env);
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  std::vector<int> kept;  // sorted, from 3 up
  for (int fd : inherited) {
    // 0 to 2 are left out because the child replaces them with its own files.
    if (fd > 2) kept.push_back(fd);
  }
  std::sort(kept.begin(), kept.end());

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A process group of its own keeps signals sent to the test's group, such as Ctrl-C, from
    // reaching the program.
    setpgid(0, 0);
    // The signal mask and ignored signals survive execve, so both are reset here.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    const int in = open(input.c_str(), O_RDONLY);
    const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Closes the gaps between the kept descriptors: with 5 and 8 kept, it closes 3-4, 6-7 and then
    // 9 upwards. This needs the sorted order; a duplicate closes nothing.
    unsigned int next = 3;
    for (int fd : kept) {
      if (static_cast<unsigned int>(fd) > next) close_range(next, static_cast<unsigned int>(fd) - 1, 0);
      next = static_cast<unsigned int>(fd) + 1;
      // Clears close-on-exec, which would otherwise close the descriptor at execve.
      fcntl(fd, F_SETFD, 0);
    }
    close_range(next, ~0U, 0);
    execve(argp[0], argp.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be written twice.
    _exit(127);
  }
}

Process::~Process() {
  // An unset status means the child has not been reaped, so its pid cannot have passed to another
  // process.
  if (!status_) {
    kill_tree(pid_);
    wait_for_exit(10);
  }
}

void Process::signal(int signum) const { kill(pid_, signum); }

std::optional<int> Process::wait_for_exit(double seconds) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    // Polled before the deadline is checked, so a wait of 0 seconds still looks once; running()
    // depends on this.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = decode(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::running() { return !wait_for_exit(0).has_value(); }

std::string Process::out() const { return read_file(out_path_); }
std::string Process::err() const { return read_file(err_path_); }

bool Process::wait_for_output(const std::string& text, double seconds, bool on_stderr) const {
  return eventually(seconds, [&] { return (on_stderr ? err() : out()).find(text) != std::string::npos; });
}

RunResult run_command(const std::vector<std::string>& argv, double seconds,
                      const std::map<std::string, std::optional<std::string>>& env) {
  char dir_template[] = "/tmp/agent-run-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  RunResult result;
  {
    Process process(argv, dir, env);
    const auto status = process.wait_for_exit(seconds);
    result.status = status.value_or(-1);
    result.output = process.out() + process.err();
  }
  // The inner scope has ended by now, so a command that timed out was killed before its output
  // directory is removed.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return result;
}

std::vector<pid_t> child_pids(pid_t parent) {
  const std::set<pid_t> children = children_of(parent);
  return {children.begin(), children.end()};
}

AgentChildren agent_children(pid_t agent) {
  AgentChildren found;
  for (const pid_t child : children_of(agent)) {
    std::string comm = read_file("/proc/" + std::to_string(child) + "/comm");
    // The kernel cuts comm to 15 characters and the file ends in a newline, so prefixes are
    // compared. With several children of one kind, the highest pid is kept.
    const bool server = comm.rfind("lldb-server", 0) == 0 || comm.rfind("fake_lldb_serv", 0) == 0;
    (server ? found.server : found.rank) = child;
  }
  return found;
}

std::vector<pid_t> descendant_pids(pid_t root) {
  std::vector<pid_t> found;
  std::vector<pid_t> frontier = {root};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (pid_t child : children_of(parent)) {
      found.push_back(child);
      frontier.push_back(child);
    }
  }
  return found;
}

void kill_tree(pid_t root) {
  // Stop every process of the tree before killing any, so that none is orphaned (and
  // moved to another parent) while the tree is being walked, and none forks meanwhile.
  kill(root, SIGSTOP);
  std::set<pid_t> seen = {root};
  std::vector<pid_t> frontier = {root};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (pid_t child : children_of(parent)) {
      // Each pid enters the frontier once, so the walk ends.
      if (seen.insert(child).second) {
        kill(child, SIGSTOP);
        frontier.push_back(child);
      }
    }
  }
  // SIGKILL also ends stopped processes; no SIGCONT is needed.
  for (pid_t pid : seen) kill(pid, SIGKILL);
  for (pid_t pid : seen) {
    // Reaping the root here would take the status that wait_for_exit is about to collect. For a
    // pid that is not our child the call just fails.
    if (pid != root) waitpid(pid, nullptr, WNOHANG);
  }
}

}  // namespace agent_test
