// A real MPICH job under the agents: MPICH's launcher (hydra, mpirun.mpich) starts four
// agents on this node, each runs its rank under the real lldb-server, a real lldb lets
// every rank go, and the ring runs to its end. The node master forwards to the stand-in
// central server over verified TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "process.h"
#include "process_support.h"
#include "root_dir.h"
#include "standin_server.h"
#include "test_support.h"

namespace {

using agent_test::Process;
using nlohmann::json;

const std::string kRankInfo = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/";
constexpr int kRanks = 4;
constexpr int kLaps = 2;

// One way of starting the job, and what a user sees of it.
struct Launcher {
  const char* name;
  std::vector<std::string> command;  // up to the agent's path
  std::map<int, int> ports;          // global rank to debugger port
};

void PrintTo(const Launcher& launcher, std::ostream* out) { *out << launcher.name; }

const std::map<int, int> kOneNodePorts = {{0, 10000}, {1, 10040}, {2, 10080}, {3, 10120}};

// Hydra's default mode hands each rank PMI_FD; with -pmi-port ranks connect to a TCP port.
const Launcher kLaunchers[] = {
    {"hydra", {MPIRUN_MPICH, "-np", std::to_string(kRanks)}, kOneNodePorts},
    {"hydra_pmi_port", {MPIRUN_MPICH, "-pmi-port", "-np", std::to_string(kRanks)}, kOneNodePorts},
};

// Every rank record of every rank_info post, by rank.
std::map<int, json> rank_records(const std::vector<agent_test::RecordedPost>& posts) {
  std::map<int, json> records;
  for (const auto& post : posts) {
    if (post.path != kRankInfo) continue;
    const json body = json::parse(post.body);
    for (const json& record : body.at("rank_info_list")) records[record.at("rank").get<int>()] = record;
  }
  return records;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the ring prints when it runs to its end: every hop, then rank 0's last line.
std::multiset<std::string> ring_output() {
  std::multiset<std::string> lines;
  int token = 0;
  for (int lap = 0; lap < kLaps; ++lap) {
    for (int hop = 1; hop <= kRanks; ++hop) {
      const int rank = hop % kRanks;
      lines.insert("rank " + std::to_string(rank) + " received token " + std::to_string(token) + " from rank " +
                   std::to_string((rank + kRanks - 1) % kRanks));
      ++token;
    }
  }
  lines.insert("ring of " + std::to_string(kRanks) + " ranks done after " + std::to_string(kLaps) + " laps");
  return lines;
}

// The processes of the job named `name` (/proc/PID/comm), zombies included.
std::vector<pid_t> named(const std::vector<pid_t>& pids, const std::string& name) {
  std::vector<pid_t> found;
  for (pid_t pid : pids) {
    if (agent_test::read_file("/proc/" + std::to_string(pid) + "/comm") == name + "\n") found.push_back(pid);
  }
  return found;
}

// An installed root with the real debugger server, and the stand-in central server its
// client directory trusts.
class MpichJob : public testing::TestWithParam<Launcher> {
 protected:
  void SetUp() override {
    if (std::string(MPIRUN_MPICH).empty() || std::string(MPI_RING_MPICH).empty()) {
      GTEST_SKIP() << "MPICH (mpirun.mpich, mpicc.mpich) not found";
    }
    if (std::string(LLDB).empty()) GTEST_SKIP() << "lldb not found";
    agent_test::make_root(root.path(), agent_test::DebuggerServer::kReal);
    server.install_client_files(root.path() + "/zandrel", false);
  }

  std::unique_ptr<Process> start_ring_job() {
    std::vector<std::string> argv = GetParam().command;
    argv.insert(argv.end(), {agent_test::agent_path(root.path()), "-a", "127.0.0.1", "-p",
                             std::to_string(server.port()), "-n", "ring_job", MPI_RING_MPICH,
                             std::to_string(kLaps)});
    return std::make_unique<Process>(argv, out.path());
  }

  std::string log_of(int rank) const { return agent_test::read_file(root.path() + "/rank" + std::to_string(rank) + "/agent.log"); }

  agent_test::ChildSweeper sweeper;  // reaps the ranks that ending the job hands to this process
  agent_test::TempDir root;
  agent_test::TempDir out;
  agent_test::StandinServer server;
};

TEST_P(MpichJob, RingIsReportedReleasedByLldbAndRunsToItsEnd) {
  const Launcher& launcher = GetParam();
  const auto job = start_ring_job();

  // Every rank's port, as the node master forwarded them.
  ASSERT_TRUE(agent_test::eventually(60, [&] { return rank_records(server.posts()).size() == kRanks; }))
      << job->out() << job->err() << log_of(0);
  for (const auto& [rank, record] : rank_records(server.posts())) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    EXPECT_EQ(record["port"], launcher.ports.at(rank));
    EXPECT_EQ(record["status"], 1);
    EXPECT_EQ(record["msg"], "");
  }

  // Each rank waits, stopped before its first instruction, for a debugger: the agent
  // started it (with the launcher's descriptor, where there is one) and lldb-server
  // attached to it.
  std::map<int, std::string> commands;
  for (int rank = 0; rank < kRanks; ++rank) {
    const std::string prefix = "Success to launch lldbserver, cmd: " + root.path() + "/lldb-server g 0.0.0.0:" +
                               std::to_string(launcher.ports.at(rank)) + " --attach ";
    const std::string log = log_of(rank);
    const auto at = log.find(prefix);
    ASSERT_NE(at, std::string::npos) << log;
    commands[rank] = log.substr(at + prefix.size(), log.find('\n', at) - at - prefix.size());
  }
  // The ranks, taken while all four still wait: once let go they end, and their agents
  // reap them at once.
  const std::vector<pid_t> job_processes = agent_test::descendant_pids(job->pid());
  const std::vector<pid_t> ranks = named(job_processes, "mpi_ring");
  ASSERT_EQ(ranks.size(), std::size_t{kRanks}) << testing::PrintToString(job_processes);
  for (const auto& [rank, port] : launcher.ports) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    const auto attach = agent_test::run_command(
        {LLDB, "--batch", "-o", "gdb-remote 127.0.0.1:" + std::to_string(port), "-o", "process detach"}, 60);
    EXPECT_EQ(attach.status, 0) << attach.output;
    EXPECT_NE(attach.output.find("stopped"), std::string::npos) << attach.output;
    EXPECT_NE(attach.output.find("ld-linux"), std::string::npos) << attach.output;  // the loader's entry
    EXPECT_NE(attach.output.find("detached"), std::string::npos) << attach.output;
  }

  // Let go, every rank runs to its end (they are the agents' children now), and its agent
  // reaps it: no zombie is left, and no failure is logged ...
  for (pid_t rank : ranks) {
    SCOPED_TRACE("pid " + std::to_string(rank));
    EXPECT_TRUE(agent_test::eventually(60, [&] { return !std::filesystem::exists("/proc/" + std::to_string(rank)); }))
        << "state " << agent_test::process_state(rank);
    EXPECT_NE(std::find_if(commands.begin(), commands.end(),
                           [&](const auto& command) { return command.second == std::to_string(rank) + "."; }),
              commands.end())
        << testing::PrintToString(commands);
  }
  for (int rank = 0; rank < kRanks; ++rank) EXPECT_EQ(log_of(rank).find("[ERROR]"), std::string::npos) << log_of(rank);

  // ... and says so where the launcher put its output.
  EXPECT_TRUE(job->wait_for_output("ring of 4 ranks done", 30, false)) << job->out();
  const std::vector<std::string> printed = lines_of(job->out());
  EXPECT_EQ(std::multiset<std::string>(printed.begin(), printed.end()), ring_output()) << job->out();
  EXPECT_EQ(job->err(), "");  // no rank failed in MPI_Init, none was cut off from its launcher

  // Nothing of the job outlives it: the launcher, its proxy, the agents (waiting out their
  // final wait), the debugger servers (ended with their sessions) and the ranks.
  const std::vector<pid_t> all = agent_test::descendant_pids(job->pid());
  EXPECT_EQ(named(all, "agent").size(), std::size_t{kRanks});
  EXPECT_TRUE(named(all, "lldb-server").empty());
  agent_test::kill_tree(job->pid());
  EXPECT_TRUE(job->wait_for_exit(10).has_value());
  EXPECT_TRUE(agent_test::eventually(10, [&] {
    return std::none_of(all.begin(), all.end(), [](pid_t pid) { return agent_test::process_running(pid); });
  })) << "left running: " << testing::PrintToString(all);
}

INSTANTIATE_TEST_SUITE_P(Launchers, MpichJob, testing::ValuesIn(kLaunchers),
                         [](const testing::TestParamInfo<Launcher>& param) { return std::string(param.param.name); });

}  // namespace
