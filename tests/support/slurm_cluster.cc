#include "slurm_cluster.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "process.h"

extern char** environ;

namespace agent_test {
namespace {

// The script waits at most 30 s for the nodes, and its stop about 20 s in the worst
// case; these only bound a script that hangs.
constexpr double START_SECONDS = 90;
constexpr double STOP_SECONDS = 60;

std::vector<std::string> cluster_command(const std::string& action, const std::string& dir) {
  // Isolated and without site packages, as the stand-in server: the script needs the
  // standard library only.
  return {PYTHON3, "-I", "-S", SLURM_CLUSTER_SCRIPT, action, dir};
}

std::string process_name(pid_t pid) {
  std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

bool is_zombie(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Reaps the cluster's ended processes that were handed to this process: the daemons
// (their starter exits at once) and the step daemons (slurmd daemonizes them).
void reap_handed_over(const std::map<std::string, pid_t>& daemons) {
  for (const auto& [name, pid] : daemons) {
    while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
  }
  for (pid_t pid : child_pids(::getpid())) {
    if (is_zombie(pid) && process_name(pid) == "slurmstepd") {
      while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace

SlurmCluster::SlurmCluster() {
  auto command = cluster_command("start", dir());
  command.insert(command.end(), {"--owner", std::to_string(::getpid())});
  stopped_ = false;
  const RunResult started = run_command(command, START_SECONDS);
  if (started.status != 0) {
    stop();
    throw std::runtime_error("cannot start the Slurm cluster in " + dir() + " (status " +
                             std::to_string(started.status) + "):\n" + started.output);
  }
}

SlurmCluster::~SlurmCluster() { stop(); }

void SlurmCluster::stop() {
  if (stopped_) return;
  stopped_ = true;
  const auto recorded = daemons();
  const RunResult stopped = run_command(cluster_command("stop", dir()), STOP_SECONDS);
  reap_handed_over(recorded);
  if (stopped.status != 0) {
    ADD_FAILURE() << "stopping the Slurm cluster in " << dir() << " failed (status " << stopped.status
                  << "):\n" << stopped.output;
  }
}

std::map<std::string, std::optional<std::string>> SlurmCluster::client_env() const {
  std::map<std::string, std::optional<std::string>> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    for (const char* prefix : {"SLURM_", "SALLOC_", "SBATCH_"}) {
      if (name.rfind(prefix, 0) == 0) env[name] = std::nullopt;
    }
  }
  env["SLURM_CONF"] = conf();
  return env;
}

std::map<std::string, pid_t> SlurmCluster::daemons() const {
  // One "NAME PID START-TIME" line per process the script started.
  std::istringstream lines(read_file(dir() + "/pids"));
  std::map<std::string, pid_t> out;
  std::string name;
  long pid = 0;
  long long start_time = 0;
  while (lines >> name >> pid >> start_time) out[name] = static_cast<pid_t>(pid);
  return out;
}

}  // namespace agent_test
