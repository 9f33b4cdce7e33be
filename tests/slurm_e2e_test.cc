// Jobs on two nodes under the agents: the local two-node Slurm cluster, the real
// lldb-server and lldb, and the stand-in central server over verified TLS. Both "nodes"
// run on this one host, with one host name and one root directory: the hardest case for
// an agent looking for its own node's master. What is checked is what a user sees at the
// server: every rank running on its port, each node's statuses and traces forwarded by
// that node's own master, and a debugger that attaches on either node. Open MPI runs
// under srun --mpi=pmix and under mpirun in an allocation, MPICH under srun --mpi=pmi2.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "process.h"
#include "process_support.h"
#include "root_dir.h"
#include "slurm_cluster.h"
#include "standin_server.h"
#include "test_support.h"

namespace {

using agent_test::Process;
using agent_test::RecordedPost;
using nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string kBase = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent";
constexpr int kRanks = 4;
constexpr int kLaps = 2;

// A way of starting four ranks on the two nodes: the launcher's words before the agent,
// and the node master of each rank's node.
struct Placement {
  const char* name;
  std::vector<std::string> launch;
  int node_master[kRanks];
};

// Open MPI between two slurmd of one host: its shared-memory transport takes both for one
// node and crashes, so the ranks talk over TCP.
const Env kOpenMpi = {{"OMPI_MCA_btl", "self,tcp"},
                      {"OMPI_ALLOW_RUN_AS_ROOT", "1"},
                      {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"}};

Env with(Env env, const Env& more) {
  for (const auto& [name, value] : more) env[name] = value;
  return env;
}

std::vector<std::string> srun(std::vector<std::string> more) {
  more.insert(more.begin(), {SRUN, "-N", "2", "-n", std::to_string(kRanks), "--overcommit"});
  return more;
}

// A record as the server received it, with the TLS connection it came on: each node
// master posts over one connection of its own.
struct Received {
  json record;
  int connection = 0;
};

std::map<int, Received> statuses_by_rank(const std::vector<RecordedPost>& posts) {
  std::map<int, Received> out;
  for (const auto& post : posts) {
    if (post.path != kBase + "/rank_info/") continue;
    const json body = json::parse(post.body);
    for (const json& record : body.at("rank_info_list")) {
      if (record["rank"].is_number()) out[record["rank"].get<int>()] = {record, post.connection};
    }
  }
  return out;
}

std::vector<Received> traces(const std::vector<RecordedPost>& posts) {
  std::vector<Received> out;
  for (const auto& post : posts) {
    if (post.path != kBase + "/group_info/") continue;
    const json list = json::parse(post.body).at("group_info_list");
    if (!list.is_array()) continue;  // the start-up probe
    for (const json& record : list) out.push_back({record, post.connection});
  }
  return out;
}

std::string lldb(int port, const std::vector<std::string>& commands) {
  std::vector<std::string> argv = {LLDB, "--batch", "-o", "gdb-remote 127.0.0.1:" + std::to_string(port)};
  for (const auto& command : commands) argv.insert(argv.end(), {"-o", command});
  const auto result = agent_test::run_command(argv, 60);
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

// The processes that run the executable at `path`.
std::vector<pid_t> running_exe(const std::string& path) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && exe == path && agent_test::process_running(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

// A root directory with the real debugger server and the stand-in central server it
// trusts; each job runs on a two-node cluster of its own.
class TwoNodeJob : public testing::Test {
 protected:
  void SetUp() override {
    agent_test::make_root(root.path(), agent_test::DebuggerServer::kReal);
    server.install_client_files(root.path() + "/zandrel", false);
  }

  std::vector<std::string> agent_command(const Placement& placement, const std::vector<std::string>& workload) const {
    std::vector<std::string> argv = placement.launch;
    argv.insert(argv.end(), {agent_test::agent_path(root.path()), "-a", "127.0.0.1", "-p",
                             std::to_string(server.port()), "-n", "two_nodes"});
    argv.insert(argv.end(), workload.begin(), workload.end());
    return argv;
  }

  // Waits for every rank's status among the posts after the first `skip`, then checks
  // that each came through its own node's master and that every debugger server runs
  // on its local rank's range (both node masters of this host start at 10000, and the
  // second finds it taken).
  std::map<int, Received> expect_reported_by_own_masters(const Placement& placement, Process& job,
                                                         std::size_t skip = 0) {
    std::map<int, Received> statuses;
    const bool all = agent_test::eventually(60, [&] {
      const auto posts = server.posts();
      statuses = statuses_by_rank({posts.begin() + static_cast<long>(std::min(skip, posts.size())), posts.end()});
      return statuses.size() == kRanks;
    });
    EXPECT_TRUE(all) << job.out() << job.err();
    if (!all) return {};
    std::multiset<int> ports;
    for (int rank = 0; rank < kRanks; ++rank) {
      SCOPED_TRACE("rank " + std::to_string(rank));
      const Received& status = statuses[rank];
      EXPECT_EQ(status.record["status"], 1) << status.record;
      EXPECT_EQ(status.record["msg"], "") << status.record;
      if (status.record["port"].is_number()) ports.insert(status.record["port"].get<int>());
      EXPECT_EQ(status.connection, statuses[placement.node_master[rank]].connection);
    }
    EXPECT_EQ(ports, (std::multiset<int>{10000, 10001, 10040, 10041}));
    const int other_master = *std::max_element(placement.node_master, placement.node_master + kRanks);
    EXPECT_NE(statuses[0].connection, statuses[other_master].connection);
    return statuses;
  }

  // Lets every rank run (a debugger attaches and detaches), waits until each rank's
  // MPI_Finalize has been traced, and checks that every trace came through the master
  // of the node of the rank it names: the ring's init, sends, receives, barrier and end.
  void expect_ring_traced_by_own_masters(const Placement& placement, const std::map<int, Received>& statuses) {
    for (const auto& [rank, status] : statuses) lldb(status.record["port"].get<int>(), {"process detach"});
    const auto all_finalized = [&] {
      std::set<std::string> ranks;
      for (const Received& trace : traces(server.posts())) {
        if (trace.record.value("operation", "") == "MPI_Finalize") ranks.insert(trace.record.value("rank", ""));
      }
      return ranks.size() == kRanks;
    };
    ASSERT_TRUE(agent_test::eventually(60, all_finalized)) << testing::PrintToString(traces(server.posts()).size());
    std::map<int, std::multiset<std::string>> calls;
    for (const Received& trace : traces(server.posts())) {
      const int rank = std::stoi(trace.record.value("rank", "-1"));
      ASSERT_TRUE(statuses.count(rank)) << trace.record;
      calls[rank].insert(trace.record.value("operation", ""));
      EXPECT_EQ(trace.connection, statuses.at(placement.node_master[rank]).connection)
          << "rank " << rank << ": " << trace.record;
    }
    const std::multiset<std::string> ring = {"MPI_Init", "MPI_Send", "MPI_Send",    "MPI_Recv",
                                             "MPI_Recv", "MPI_Barrier", "MPI_Finalize"};
    for (int rank = 0; rank < kRanks; ++rank) EXPECT_EQ(calls[rank], ring) << "rank " << rank;
  }

  // Ends the job by stopping its cluster, and checks that no agent of it runs on.
  void end_job(agent_test::SlurmCluster& cluster, Process& job) {
    EXPECT_EQ(running_exe(agent_test::agent_path(root.path())).size(), size_t{kRanks});
    cluster.stop();
    EXPECT_TRUE(job.wait_for_exit(30).has_value());
    EXPECT_EQ(running_exe(agent_test::agent_path(root.path())), std::vector<pid_t>{});
  }

  agent_test::ChildSweeper sweeper;  // first: it must outlive every cluster
  agent_test::TempDir root;
  agent_test::TempDir out;
  agent_test::StandinServer server;
};

TEST_F(TwoNodeJob, SrunPlacementsReportThroughEachNodesOwnMasterAndTakeADebuggerOnEitherNode) {
  const Placement placements[] = {
      {"block", srun({"-m", "block"}), {0, 0, 2, 2}},
      {"cyclic", srun({"-m", "cyclic"}), {0, 1, 0, 1}},
      // Without Slurm's list of the node's ranks, the entries the node masters write for
      // their step daemons tell; the same root still holds the entries of earlier jobs.
      {"cyclic, without SLURM_GTIDS", srun({"-m", "cyclic", "/usr/bin/env", "-u", "SLURM_GTIDS"}), {0, 1, 0, 1}},
  };
  for (const Placement& placement : placements) {
    SCOPED_TRACE(placement.name);
    agent_test::SlurmCluster cluster;
    const std::size_t earlier_posts = server.posts().size();
    Process job(agent_command(placement, {TEST_WORKLOAD}), out.path(), cluster.client_env());
    const std::map<int, Received> statuses = expect_reported_by_own_masters(placement, job, earlier_posts);
    ASSERT_EQ(statuses.size(), size_t{kRanks});

    // A debugger attaches to the other rank of each node and finds it stopped.
    for (int rank = 0; rank < kRanks; ++rank) {
      if (placement.node_master[rank] == rank) continue;
      const std::string shown = lldb(statuses.at(rank).record["port"].get<int>(), {"process status", "process detach"});
      EXPECT_NE(shown.find("stopped"), std::string::npos) << shown;
      EXPECT_NE(shown.find("test_workload"), std::string::npos) << shown;
    }
    end_job(cluster, job);
  }
  // The entries of the first jobs' ended step daemons were removed by the last job's
  // node masters; only the last job's two are left.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root.path() + "/node-masters")) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

TEST_F(TwoNodeJob, OpenMpiRingUnderSrunSendsEachRanksTracesThroughItsOwnNodesMaster) {
  const Placement cyclic = {"srun --mpi=pmix, cyclic", srun({"--mpi=pmix", "-m", "cyclic"}), {0, 1, 0, 1}};
  agent_test::SlurmCluster cluster;
  Process job(agent_command(cyclic, {MPI_RING, std::to_string(kLaps)}), out.path(),
              with(cluster.client_env(), kOpenMpi));
  const std::map<int, Received> statuses = expect_reported_by_own_masters(cyclic, job);
  ASSERT_EQ(statuses.size(), size_t{kRanks});
  expect_ring_traced_by_own_masters(cyclic, statuses);
  end_job(cluster, job);
}

// Open MPI's mpirun inside an allocation starts one orted on each node; the ranks carry
// the orteds' Slurm variables, which say nothing of them, so the orteds' entries tell.
TEST_F(TwoNodeJob, MpirunMappingByNodeSendsEachRanksTracesThroughItsOwnNodesMaster) {
  const Placement by_node = {"mpirun --map-by node in salloc",
                             {SALLOC, "-N", "2", "-n", std::to_string(kRanks), "--overcommit", MPIRUN, "--map-by",
                              "node", "-np", std::to_string(kRanks)},
                             {0, 1, 0, 1}};
  agent_test::SlurmCluster cluster;
  Process job(agent_command(by_node, {MPI_RING, std::to_string(kLaps)}), out.path(),
              with(cluster.client_env(), kOpenMpi));
  const std::map<int, Received> statuses = expect_reported_by_own_masters(by_node, job);
  ASSERT_EQ(statuses.size(), size_t{kRanks});
  expect_ring_traced_by_own_masters(by_node, statuses);
  end_job(cluster, job);
}

// MPICH's ranks under srun --mpi=pmi2 talk to their step daemon over a descriptor
// (PMI_FD): each agent starts its rank itself and its debugger server attaches. Released
// by lldb, the ring runs to its end on both nodes, and its output reaches srun.
TEST_F(TwoNodeJob, MpichRingUnderSrunPmi2KeepsItsDescriptorAndRunsToItsEndOnBothNodes) {
  if (std::string(MPI_RING_MPICH).empty()) GTEST_SKIP() << "MPICH (mpicc.mpich) not found";
  const Placement cyclic = {"srun --mpi=pmi2, cyclic", srun({"--mpi=pmi2", "-m", "cyclic"}), {0, 1, 0, 1}};
  agent_test::SlurmCluster cluster;
  Process job(agent_command(cyclic, {MPI_RING_MPICH, std::to_string(kLaps)}), out.path(), cluster.client_env());
  const std::map<int, Received> statuses = expect_reported_by_own_masters(cyclic, job);
  ASSERT_EQ(statuses.size(), size_t{kRanks});
  for (const auto& [rank, status] : statuses) {
    const std::string log = agent_test::read_file(root.path() + "/rank" + std::to_string(rank) + "/agent.log");
    EXPECT_NE(log.find("Success to launch lldbserver, cmd: " + root.path() + "/lldb-server g 0.0.0.0:" +
                       std::to_string(status.record["port"].get<int>()) + " --attach "),
              std::string::npos)
        << log;
  }

  // The ranks are the agents' own children; let go, each ends with status 0, and its agent
  // reaps it (no zombie is left) without logging a failure.
  std::vector<pid_t> rings;
  for (pid_t agent : running_exe(agent_test::agent_path(root.path()))) {
    for (pid_t child : agent_test::child_pids(agent)) {
      if (agent_test::read_file("/proc/" + std::to_string(child) + "/comm") == "mpi_ring\n") rings.push_back(child);
    }
  }
  ASSERT_EQ(rings.size(), size_t{kRanks});
  for (const auto& [rank, status] : statuses) lldb(status.record["port"].get<int>(), {"process detach"});
  for (pid_t ring : rings) {
    SCOPED_TRACE("pid " + std::to_string(ring));
    EXPECT_TRUE(agent_test::eventually(60, [&] { return !std::filesystem::exists("/proc/" + std::to_string(ring)); }))
        << "state " << agent_test::process_state(ring);
  }
  for (const auto& [rank, status] : statuses) {
    const std::string log = agent_test::read_file(root.path() + "/rank" + std::to_string(rank) + "/agent.log");
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  }
  EXPECT_TRUE(job.wait_for_output("ring of 4 ranks done after 2 laps", 30, false)) << job.out() << job.err();
  for (int rank = 0; rank < kRanks; ++rank) {
    const std::string hop = "rank " + std::to_string(rank) + " received token";
    std::size_t hops = 0;
    for (auto at = job.out().find(hop); at != std::string::npos; at = job.out().find(hop, at + 1)) ++hops;
    EXPECT_EQ(hops, size_t{kLaps}) << job.out();
  }
  end_job(cluster, job);
}

}  // namespace
