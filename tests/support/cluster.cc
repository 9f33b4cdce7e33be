#include "cluster.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "process_support.h"

namespace agent_test {

// Filled in during dynamic initialization, so static initializers of other source files must not
// rely on these lists.
const std::vector<std::string> Cluster::kComputeHosts = {"n1", "n2"};
const std::vector<std::string> Cluster::kHosts = {"head", "n1", "n2", "velmar", "debugger"};

namespace {

// The script waits at most 30 s for the hosts and Slurm, and its stop about 12 s in the
// worst case; these only bound a script that hangs.
constexpr double START_SECONDS = 90;
constexpr double STOP_SECONDS = 60;
// The cluster's directory: not under /tmp, which every host has of its own.
constexpr char DIR_TEMPLATE[] = "/var/tmp/agent-cluster-XXXXXX";

// Inside single quotes only the quote itself needs care: it closes the string, adds an escaped
// quote and reopens, so it's becomes 'it'\''s'. An empty word becomes '' and so stays an argument.
std::string shell_quote(const std::string& word) {
  static const std::string plain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./-_";
  if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// std::nullopt means nothing was reaped: the child still runs, or waitpid failed. Death by signal
// N gives 128 + N, so SIGKILL reads as 137.
std::optional<int> wait_no_hang(pid_t pid) {
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid) return std::nullopt;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Runs the cluster script to its end (at most `seconds`), its output to `log`; its exit
// status, -1 after the time. This process is no child subreaper meanwhile, so that the
// keeper that `start` leaves running is never handed to it (a ChildSweeper would kill
// it at the end of the first case).
int run_script(const std::vector<std::string>& args, const std::string& log, double seconds) {
  // -I keeps PYTHON* variables and the user's site directory out and -S skips the site module, so
  // the test's environment does not change how the script runs.
  std::vector<std::string> words = {PYTHON3, "-I", "-S", CLUSTER_SCRIPT};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers lead into the strings of `words`, which must not change from here on. Built
  // before the fork, they spare the child any allocation, which could hang on a lock another
  // thread held.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int was_subreaper = 0;
  ::prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A blocked signal stays blocked across fork and exec, so the script would otherwise inherit
    // this thread's mask.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
    ::close_range(3, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Stays empty after a failed fork too, which therefore also returns -1.
  std::optional<int> status;
  if (pid > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!(status = wait_no_hang(pid)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Only the script itself is killed, not what it has started. The blocking wait then reaps it,
    // so that no zombie is left.
    if (!status) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, was_subreaper);
  return status.value_or(-1);
}

// The last number of a "NAME:\tN M ..." line of /proc/PID/status: the value in the
// innermost pid namespace. -1 when absent.
pid_t innermost(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream values(line.substr(name.size() + 1));
    long value = -1;
    // Each number replaces the one before: "NSpid:\t5012\t17" gives 17.
    for (long next; values >> next;) value = next;
    return static_cast<pid_t>(value);
  }
  return -1;
}

// The link's text is equal for two processes exactly when they share the namespace. It is empty
// when the link cannot be read, as for a process that has just ended.
std::string pid_namespace(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", error).string();
}

}  // namespace

Cluster::Cluster() : Cluster(Options{}) {}

Cluster::Cluster(Options options) : slurm_(options.slurm) {
  std::string pattern = DIR_TEMPLATE;
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  dir_ = pattern;
  stopped_ = false;
  // The build tree (the installed root, the test programs) on every host, wherever it is.
  std::vector<std::string> args = {"start", dir_, "--owner", std::to_string(::getpid()), "--share",
                                   std::filesystem::path(INSTALLED_ROOT).parent_path().string()};
  if (slurm_) args.emplace_back("--slurm");
  const std::string log = dir_ + "/start.out";
  const int status = run_script(args, log, START_SECONDS);
  if (status != 0) {
    const std::string output = read_file(log);
    stop();
    throw std::runtime_error("cannot start the cluster (status " + std::to_string(status) + "):\n" + output);
  }
  // A constructor that throws has no destructor to stop what it started.
  try {
    const auto record = nlohmann::json::parse(read_file(dir_ + "/cluster.json"));
    for (const auto& [host, entry] : record.at("hosts").items()) {
      addresses_[host] = entry.at("address").get<std::string>();
      host_pids_[host] = entry.at("pid").get<pid_t>();
      for (const auto& [name, pid] : entry.at("daemons").items()) daemons_[host].push_back(pid.get<pid_t>());
    }
    std::filesystem::create_directory(shared_dir());
  } catch (...) {
    stop();
    throw;
  }
}

Cluster::~Cluster() { stop(); }

void Cluster::stop() {
  if (stopped_) return;
  // Set before the script runs, so that the destructor does not repeat a stop that failed.
  stopped_ = true;
  const std::string log = dir_ + "/stop.out";
  const int status = run_script({"stop", dir_}, log, STOP_SECONDS);
  if (status != 0) {
    ADD_FAILURE() << "stopping the cluster in " << dir_ << " failed (status " << status << "):\n" << read_file(log);
    return;  // kept for a look at its logs
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void Cluster::impair(const std::string& host, const std::string& delay, int loss_percent) const {
  const std::string log = dir_ + "/impair.out";
  if (run_script({"impair", dir_, host, "--delay", delay, "--loss", std::to_string(loss_percent)}, log, 30) != 0) {
    throw std::runtime_error("cannot impair " + host + "'s link:\n" + read_file(log));
  }
}

void Cluster::repair(const std::string& host) const {
  const std::string log = dir_ + "/impair.out";
  if (run_script({"repair", dir_, host}, log, 30) != 0) {
    throw std::runtime_error("cannot repair " + host + "'s link:\n" + read_file(log));
  }
}

std::string Cluster::address(const std::string& host) const {
  const auto found = addresses_.find(host);
  if (found == addresses_.end()) throw std::invalid_argument("no host " + host + " in the cluster");
  return found->second;
}

std::string Cluster::slurm_conf() const { return slurm_ ? dir_ + "/slurm/slurm.conf" : ""; }

std::vector<std::string> Cluster::on(const std::string& host, const std::vector<std::string>& argv,
                                     const Env& env) const {
  std::string command;
  if (!env.empty()) {
    command = "/usr/bin/env";
    // Two passes, because env takes its options before the assignments: a -u after NAME=VALUE
    // would be run as the command. With X=1, Y removed and {"echo", "a b"}, the result is
    // /usr/bin/env -u Y X=1 echo 'a b'.
    for (const auto& [name, value] : env) {
      if (!value) command += " -u " + shell_quote(name);
    }
    for (const auto& [name, value] : env) {
      if (value) command += " " + shell_quote(name + "=" + *value);
    }
  }
  for (const std::string& word : argv) command += (command.empty() ? "" : " ") + shell_quote(word);
  return {rsh(), host, command};
}

RunResult Cluster::run(const std::string& host, const std::vector<std::string>& argv, double seconds,
                       const Env& env) const {
  return run_command(on(host, argv, env), seconds);
}

std::vector<Cluster::HostProcess> Cluster::processes(const std::string& host) const {
  const auto init = host_pids_.find(host);
  if (init == host_pids_.end()) throw std::invalid_argument("no host " + host + " in the cluster");
  const std::string ns = pid_namespace(init->second);
  const auto daemons = daemons_.find(host);
  const std::set<pid_t> own_sessions = daemons == daemons_.end()
                                           ? std::set<pid_t>{}
                                           : std::set<pid_t>(daemons->second.begin(), daemons->second.end());
  std::vector<HostProcess> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // Without the check for empty, a host whose pid 1 is gone would match every process whose link
    // cannot be read, and end_jobs() would kill those.
    if (ns.empty() || pid_namespace(pid) != ns) continue;
    const std::string status = read_file("/proc/" + name + "/status");
    const pid_t host_pid = innermost(status, "NSpid");
    // Killing a namespace's pid 1 ends everything in it, so it must stay out of the list. Daemons
    // are known by session, which covers their children until one starts a session of its own.
    if (host_pid == 1 || own_sessions.count(innermost(status, "NSsid")) || !process_running(pid)) continue;
    // The kernel cuts this name to 15 characters.
    std::string command = read_file("/proc/" + name + "/comm");
    if (!command.empty() && command.back() == '\n') command.pop_back();
    found.push_back({pid, host_pid, command});
  }
  return found;
}

std::map<std::string, std::vector<Cluster::HostProcess>> Cluster::end_jobs() const {
  if (slurm_) {
    // Cancelled, the steps end as Slurm ends them and the nodes are free at once for
    // the next job; killed, they would leave slurmctld waiting for their reports.
    run(kHead, {"/bin/sh", "-c", "jobs=$(squeue -h -o %A); [ -z \"$jobs\" ] || scancel $jobs"}, 30);
    // A failing squeue may print nothing as well, so its status must be 0 before an empty list
    // counts as no jobs.
    eventually(15, [&] {
      const RunResult listed = run(kHead, {"squeue", "-h", "-o", "%A"}, 30);
      return listed.status == 0 && listed.output.empty();
    });
  }
  std::map<std::string, std::vector<HostProcess>> found;
  for (const std::string& host : kHosts) {
    if (host == kVelmar) continue;
    std::vector<HostProcess> left = processes(host);
    // Recorded before the first kill; what later rounds turn up is killed but not returned.
    if (!left.empty()) found[host] = left;
    // Rounds, as a dying launcher may start or orphan more.
    eventually(10, [&] {
      for (const HostProcess& process : left) ::kill(process.pid, SIGKILL);
      left = processes(host);
      return left.empty();
    });
    EXPECT_EQ(left.size(), 0u) << "processes left on " << host;
  }
  return found;
}

// Reads the file anew on each call, up to the first entry that does not parse. A repeated name
// keeps its last pid, and the start time is read only to get past it.
std::map<std::string, pid_t> Cluster::recorded_pids() const {
  // One "NAME PID START-TIME" line per process the script started.
  std::istringstream lines(read_file(dir_ + "/pids"));
  std::map<std::string, pid_t> out;
  std::string name;
  long pid = 0;
  long long start_time = 0;
  while (lines >> name >> pid >> start_time) out[name] = static_cast<pid_t>(pid);
  return out;
}

}  // namespace agent_test
