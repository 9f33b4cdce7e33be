// Jobs under the agents on a cluster of separate hosts (tests/support/cluster.h): the
// ranks on the two compute hosts n1 and n2, launched from the login host, the stand-in
// central server on its own host (velmar) over verified TLS, and the real lldb on the
// debugger's host, which shares neither network nor processes with the ranks. What is
// checked is what a user sees: every rank running on its port, each host's statuses,
// traces and deadlock findings forwarded by that host's own node master, the hosts in
// the job view, a debugger on its own host that stops a rank at a breakpoint and shows
// its backtrace with source lines, and Ctrl-C on the launcher that leaves nothing
// running on any host. Open MPI runs under mpirun (through the cluster's rsh agent), srun
// --mpi=pmix and mpirun in an allocation; MPICH under srun --mpi=pmi2 and hydra.
//
// One cluster, one root directory and one stand-in serve every case (this binary runs as
// one test); each job has a task name of its own, and each case ends its jobs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "cluster.h"
#include "process.h"
#include "process_support.h"
#include "root_dir.h"
#include "standin_server.h"
#include "test_support.h"

namespace {

using agent_test::Cluster;
using agent_test::Process;
using agent_test::RecordedPost;
using nlohmann::json;

const std::string kBase = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent";
constexpr int kRanks = 4;
constexpr int kLaps = 2;

// A way of starting four ranks on the two compute hosts: the launcher's words before the
// agent, and for each rank its host and its host's node master.
struct Placement {
  const char* name;
  std::vector<std::string> launch;
  std::string host[kRanks];
  int node_master[kRanks];
};

const Cluster::Env kOpenMpiAsRoot = {{"OMPI_ALLOW_RUN_AS_ROOT", "1"}, {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"}};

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

// The records posted to `name` ("group_info", "deadlock"), the start-up probes left out.
std::vector<Received> records(const std::vector<RecordedPost>& posts, const std::string& name) {
  std::vector<Received> out;
  for (const auto& post : posts) {
    if (post.path != kBase + "/" + name + "/") continue;
    const json body = json::parse(post.body);
    const json list = body.is_object() ? body.value("group_info_list", json()) : body;
    if (!list.is_array()) continue;
    for (const json& record : list) out.push_back({record, post.connection});
  }
  return out;
}

// The processes that run the executable at `path`, on any host.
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

class ClusterJob : public testing::Test {
 protected:
  // The cluster with Slurm, a root directory on its shared file system, and the stand-in
  // on velmar, whose certificate names velmar and whose CA the root trusts. No
  // ChildSweeper here: it would end the stand-in's local end with the first case.
  static void SetUpTestSuite() {
    try {
      cluster_ = new Cluster({.slurm = true});
      root_ = cluster_->shared_dir() + "/root";
      agent_test::make_root(root_, agent_test::DebuggerServer::kReal);
      agent_test::StandinServer::Options options;
      options.host = cluster_->address(Cluster::kVelmar);
      options.cert_host = Cluster::kVelmar;
      options.state_parent = cluster_->shared_dir();
      options.run_on = [](const std::vector<std::string>& argv) { return cluster_->on(Cluster::kVelmar, argv); };
      server_ = new agent_test::StandinServer(options);
      server_->install_client_files(root_ + "/zandrel", false);
    } catch (const std::exception& error) {
      start_error_ = error.what();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_FAIL() << start_error_;
  }
  void TearDown() override {
    if (cluster_ != nullptr) cluster_->end_jobs();
  }

  static const Cluster& cluster() { return *cluster_; }
  // mpirun from the login host, through the rsh agent, two ranks a compute host by node.
  static Placement mpirun_by_node() {
    return {"mpirun --map-by node through the rsh agent",
            {MPIRUN, "--host", "n1:2,n2:2", "--map-by", "node", "-np", std::to_string(kRanks), "--mca",
             "plm_rsh_agent", cluster().rsh()},
            {"n1", "n2", "n1", "n2"},
            {0, 1, 0, 1}};
  }
  static const agent_test::StandinServer& server() { return *server_; }
  static std::string agent() { return agent_test::agent_path(root_); }

  // Starts the job on the login host: the placement's launcher, the agent, `workload`.
  std::unique_ptr<Process> start_job(const Placement& placement, const std::string& task,
                                     const std::vector<std::string>& workload, const Cluster::Env& env = {}) {
    std::vector<std::string> argv = placement.launch;
    argv.insert(argv.end(), {agent(), "-a", Cluster::kVelmar, "-p", std::to_string(server().port()), "-n", task});
    argv.insert(argv.end(), workload.begin(), workload.end());
    return std::make_unique<Process>(cluster().on(Cluster::kHead, argv, env), out.path());
  }

  // Waits for every rank's status among the posts after the first `skip`, then checks
  // that each came through its own host's master and that the debugger servers run on
  // their local ranks' ports (each host has its own, so both hosts start at 10000).
  std::map<int, Received> expect_reported_by_own_masters(const Placement& placement, Process& job,
                                                         std::size_t skip) {
    std::map<int, Received> statuses;
    const bool all = agent_test::eventually(90, [&] {
      const auto posts = server().posts();
      statuses = statuses_by_rank({posts.begin() + static_cast<long>(std::min(skip, posts.size())), posts.end()});
      return statuses.size() == kRanks || !job.running();
    });
    EXPECT_TRUE(all && statuses.size() == kRanks)
        << statuses.size() << " of " << kRanks << " ranks among " << server().posts().size() << " posts in "
        << server().state_dir() << ", the first " << skip << " left out\n"
        << job.out() << job.err();
    if (statuses.size() != kRanks) return {};
    std::multiset<int> ports;
    for (int rank = 0; rank < kRanks; ++rank) {
      SCOPED_TRACE("rank " + std::to_string(rank));
      const Received& status = statuses[rank];
      EXPECT_EQ(status.record["status"], 1) << status.record;
      EXPECT_EQ(status.record["msg"], "") << status.record;
      if (status.record["port"].is_number()) ports.insert(status.record["port"].get<int>());
      EXPECT_EQ(status.connection, statuses[placement.node_master[rank]].connection);
    }
    EXPECT_EQ(ports, (std::multiset<int>{10000, 10000, 10040, 10040}));
    const int other_master = *std::max_element(placement.node_master, placement.node_master + kRanks);
    EXPECT_NE(statuses[0].connection, statuses[other_master].connection);
    return statuses;
  }

  // The job view's state of `task`, as a browser on the debugger's host reads it.
  json view(const std::string& task) const {
    const auto fetched = cluster().run(
        Cluster::kDebugger, {"curl", "-sS", "--cacert", server().ca_cert(),
                             "https://velmar:" + std::to_string(server().port()) + "/view/state.json?task=" + task});
    EXPECT_EQ(fetched.status, 0) << fetched.output;
    return fetched.status == 0 ? json::parse(fetched.output).at("task") : json();
  }

  // Each rank in the job view: on its host's address, with its host's node master.
  void expect_view_hosts(const Placement& placement, const std::string& task) const {
    const json shown = view(task);
    ASSERT_TRUE(shown.is_object()) << shown;
    ASSERT_EQ(shown.at("ranks").size(), size_t{kRanks}) << shown;
    for (const json& rank : shown.at("ranks")) {
      const int number = rank.at("rank").get<int>();
      SCOPED_TRACE("rank " + std::to_string(number));
      EXPECT_EQ(rank.at("host"), cluster().address(placement.host[number])) << rank;
      EXPECT_EQ(rank.at("node_master"), placement.node_master[number]) << rank;
    }
  }

  // lldb on the debugger's host, attached to a rank as a user on another host must:
  // the remote-linux platform chosen before the target is made from `program`, which
  // the shared file system shows at the same path.
  std::string lldb(const std::string& program, const std::string& host, int port,
                   const std::vector<std::string>& commands) const {
    std::vector<std::string> argv = {LLDB,           "--batch", "-o", "platform select remote-linux",
                                     "-o",           "target create " + program,
                                     "-o",           "gdb-remote " + host + ":" + std::to_string(port)};
    for (const auto& command : commands) argv.insert(argv.end(), {"-o", command});
    const auto result = cluster().run(Cluster::kDebugger, argv, 90);
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
  }

  // Lets the ranks (all but `except`) run: a debugger attaches from its host and detaches.
  void release(const Placement& placement, const std::string& program, const std::map<int, Received>& statuses,
               int except = -1) const {
    for (const auto& [rank, status] : statuses) {
      if (rank != except) lldb(program, placement.host[rank], status.record["port"].get<int>(), {"process detach"});
    }
  }

  // Waits until each rank's MPI_Finalize (or, with `last`, another call) has been
  // traced, and checks that every trace came through the master of its rank's host and
  // that each rank made the calls `calls`.
  void expect_traced_by_own_masters(const Placement& placement, const std::map<int, Received>& statuses,
                                    std::size_t skip, const std::string& last,
                                    const std::multiset<std::string>& calls) const {
    const auto traces = [&] {
      const auto posts = server().posts();
      return records({posts.begin() + static_cast<long>(std::min(skip, posts.size())), posts.end()}, "group_info");
    };
    const auto all_done = [&] {
      std::set<std::string> ranks;
      for (const Received& trace : traces()) {
        if (trace.record.value("operation", "") == last) ranks.insert(trace.record.value("rank", ""));
      }
      return ranks.size() == kRanks;
    };
    ASSERT_TRUE(agent_test::eventually(60, all_done)) << testing::PrintToString(traces().size());
    std::map<int, std::multiset<std::string>> made;
    for (const Received& trace : traces()) {
      const int rank = std::stoi(trace.record.value("rank", "-1"));
      ASSERT_TRUE(statuses.count(rank)) << trace.record;
      made[rank].insert(trace.record.value("operation", ""));
      EXPECT_EQ(trace.connection, statuses.at(placement.node_master[rank]).connection)
          << "rank " << rank << ": " << trace.record;
    }
    for (int rank = 0; rank < kRanks; ++rank) EXPECT_EQ(made[rank], calls) << "rank " << rank;
  }

  // Nothing of the jobs runs on any host any more (the stand-in on its own serves on).
  void expect_nothing_left_on_any_host() const {
    for (const std::string& host : Cluster::kHosts) {
      if (host == Cluster::kVelmar) continue;
      std::vector<Cluster::HostProcess> left;
      EXPECT_TRUE(agent_test::eventually(30, [&] {
        left = cluster().processes(host);
        return left.empty();
      })) << host << ": " << left.size() << " left, the first " << (left.empty() ? "" : left[0].name);
    }
  }

  agent_test::TempDir out;
  static Cluster* cluster_;
  static agent_test::StandinServer* server_;
  static std::string root_;
  static std::string start_error_;
};

Cluster* ClusterJob::cluster_ = nullptr;
agent_test::StandinServer* ClusterJob::server_ = nullptr;
std::string ClusterJob::root_;
std::string ClusterJob::start_error_;

const std::multiset<std::string> kRingCalls = {"MPI_Init", "MPI_Send",    "MPI_Send",    "MPI_Recv",
                                               "MPI_Recv", "MPI_Barrier", "MPI_Finalize"};

// The demo's story: the ring under mpirun across the compute hosts, its statuses and
// hosts in the job view, rank 1 stopped at a breakpoint by lldb on the debugger's host,
// the ring's traces and then its deadlock found on both hosts, and Ctrl-C on mpirun.
TEST_F(ClusterJob, MpirunAcrossTheHostsReportsTracesAndDeadlocksPerHostAndTakesADebuggerFromItsOwnHost) {
  const Placement by_node = mpirun_by_node();
  const std::size_t earlier = server().posts().size();
  const auto job = start_job(by_node, "ring_across_hosts", {"-t", "10", MPI_RING, std::to_string(kLaps), "deadlock"},
                             kOpenMpiAsRoot);
  const auto statuses = expect_reported_by_own_masters(by_node, *job, earlier);
  ASSERT_EQ(statuses.size(), size_t{kRanks});
  expect_view_hosts(by_node, "ring_across_hosts");

  release(by_node, MPI_RING, statuses, 1);
  const std::string shown = lldb(MPI_RING, "n2", statuses.at(1).record["port"].get<int>(),
                                 {"breakpoint set -n pass_token", "process continue", "bt", "process detach"});
  EXPECT_NE(shown.find("stop reason = breakpoint 1.1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("mpi_ring`pass_token(rank=1, left=0) at mpi_ring.c:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("mpi_ring`main(argc=3"), std::string::npos) << shown;

  expect_traced_by_own_masters(by_node, statuses, earlier, "MPI_Barrier",
                               {"MPI_Init", "MPI_Send", "MPI_Send", "MPI_Recv", "MPI_Recv", "MPI_Barrier"});
  EXPECT_TRUE(job->wait_for_output("ring of 4 ranks done after 2 laps", 30, false)) << job->out() << job->err();

  // Ranks 0 and 1 wait for each other, 2 and 3 in the barrier: each found on its host.
  std::map<std::string, Received> findings;
  ASSERT_TRUE(agent_test::eventually(60, [&] {
    for (const Received& finding : records(server().posts(), "deadlock")) {
      findings[finding.record.value("rank", "")] = finding;
    }
    return findings.size() == kRanks;
  })) << findings.size();
  const std::string calls[] = {"MPI_Recv", "MPI_Recv", "MPI_Barrier", "MPI_Barrier"};
  for (int rank = 0; rank < kRanks; ++rank) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    const Received& finding = findings.at(std::to_string(rank));
    EXPECT_EQ(finding.record.value("call", ""), calls[rank]) << finding.record;
    EXPECT_EQ(finding.connection, statuses.at(by_node.node_master[rank]).connection);
  }
  const json shown_findings = view("ring_across_hosts").at("listed_findings");
  ASSERT_EQ(shown_findings.size(), size_t{kRanks}) << shown_findings;
  for (const json& finding : shown_findings) {
    const int rank = std::stoi(finding.at("rank").is_string() ? finding.at("rank").get<std::string>()
                                                               : std::to_string(finding.at("rank").get<int>()));
    EXPECT_EQ(finding.at("host"), cluster().address(by_node.host[rank])) << finding;
  }

  // Ctrl-C: mpirun ends the job, and no rank, agent, debugger server or orted is left.
  job->signal(SIGINT);
  EXPECT_TRUE(job->wait_for_exit(60).has_value()) << job->out() << job->err();
  expect_nothing_left_on_any_host();
}

TEST_F(ClusterJob, SrunPlacementsReportThroughEachHostsOwnMasterAndTakeADebuggerFromItsOwnHost) {
  const Placement placements[] = {
      {"block", srun({"-m", "block"}), {"n1", "n1", "n2", "n2"}, {0, 0, 2, 2}},
      {"cyclic", srun({"-m", "cyclic"}), {"n1", "n2", "n1", "n2"}, {0, 1, 0, 1}},
      // Without Slurm's list of the node's ranks, the entries the node masters write for
      // their step daemons tell; the same root holds the entries of the earlier jobs.
      {"cyclic, without SLURM_GTIDS",
       srun({"-m", "cyclic", "/usr/bin/env", "-u", "SLURM_GTIDS"}),
       {"n1", "n2", "n1", "n2"},
       {0, 1, 0, 1}},
  };
  int job_number = 0;
  for (const Placement& placement : placements) {
    SCOPED_TRACE(placement.name);
    const std::string task = "srun_placement_" + std::to_string(++job_number);
    const std::size_t earlier = server().posts().size();
    const auto job = start_job(placement, task, {TEST_WORKLOAD});
    const auto statuses = expect_reported_by_own_masters(placement, *job, earlier);
    ASSERT_EQ(statuses.size(), size_t{kRanks});
    expect_view_hosts(placement, task);

    // A debugger attaches to the other rank of each host and finds it stopped.
    for (int rank = 0; rank < kRanks; ++rank) {
      if (placement.node_master[rank] == rank) continue;
      const std::string shown = lldb(TEST_WORKLOAD, placement.host[rank],
                                     statuses.at(rank).record["port"].get<int>(), {"process status", "process detach"});
      EXPECT_NE(shown.find("stopped"), std::string::npos) << shown;
      EXPECT_NE(shown.find("test_workload"), std::string::npos) << shown;
    }
    EXPECT_EQ(running_exe(agent()).size(), size_t{kRanks});
    cluster().end_jobs();
    EXPECT_EQ(running_exe(agent()), std::vector<pid_t>{});
  }
  // Each host's node master removed the entries of its host's ended step daemons; the
  // last job's two are left.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root_ + "/node-masters")) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

// Under srun, and under mpirun inside an allocation (one orted per host, started through
// srun; the ranks carry the orteds' Slurm variables, which say nothing of them).
TEST_F(ClusterJob, OpenMpiRingUnderSlurmSendsEachRanksTracesThroughItsOwnHostsMaster) {
  const Placement placements[] = {
      {"srun --mpi=pmix, cyclic", srun({"--mpi=pmix", "-m", "cyclic"}), {"n1", "n2", "n1", "n2"}, {0, 1, 0, 1}},
      {"mpirun --map-by node in salloc",
       {SALLOC, "-N", "2", "-n", std::to_string(kRanks), "--overcommit", MPIRUN, "--map-by", "node", "-np",
        std::to_string(kRanks)},
       {"n1", "n2", "n1", "n2"},
       {0, 1, 0, 1}},
  };
  int job_number = 0;
  for (const Placement& placement : placements) {
    SCOPED_TRACE(placement.name);
    const std::size_t earlier = server().posts().size();
    const auto job = start_job(placement, "slurm_ring_" + std::to_string(++job_number),
                               {MPI_RING, std::to_string(kLaps)}, kOpenMpiAsRoot);
    const auto statuses = expect_reported_by_own_masters(placement, *job, earlier);
    ASSERT_EQ(statuses.size(), size_t{kRanks});
    release(placement, MPI_RING, statuses);
    expect_traced_by_own_masters(placement, statuses, earlier, "MPI_Finalize", kRingCalls);
    cluster().end_jobs();
  }
}

// The central server's host behind a slow and lossy link (each frame held 100 ms, give
// or take 20, both ways; a fifth of its packets lost): the node masters' posts are late,
// and some fail and are sent again, yet every rank's status, every trace record of the
// ring across n1 and n2 and every deadlock finding arrives, once, through its host's
// own node master.
TEST_F(ClusterJob, ASlowLossyLinkToTheServerLosesNothing) {
  cluster().impair(Cluster::kVelmar, "100+20", 20);
  struct Repaired {
    ~Repaired() { cluster().repair(Cluster::kVelmar); }
  } repaired;
  // The round trip to velmar takes the delay both ways now (a lost SYN or a reset in
  // the first moments of the new link is tried again).
  agent_test::RunResult connect;
  ASSERT_TRUE(agent_test::eventually(30, [&] {
    connect = cluster().run(Cluster::kDebugger, {"curl", "-sS", "-o", "/dev/null", "-w", "%{time_connect}", "--cacert",
                                                  server().ca_cert(),
                                                  "https://velmar:" + std::to_string(server().port()) + "/"});
    return connect.status == 0;
  })) << connect.output;
  EXPECT_GE(std::stod(connect.output), 0.15) << connect.output;

  const Placement by_node = mpirun_by_node();
  const std::size_t earlier = server().posts().size();
  const auto job = start_job(by_node, "slow_lossy", {"-t", "10", MPI_RING, std::to_string(kLaps), "deadlock"},
                             kOpenMpiAsRoot);
  const auto statuses = expect_reported_by_own_masters(by_node, *job, earlier);
  ASSERT_EQ(statuses.size(), size_t{kRanks});
  release(by_node, MPI_RING, statuses);
  expect_traced_by_own_masters(by_node, statuses, earlier, "MPI_Barrier",
                               {"MPI_Init", "MPI_Send", "MPI_Send", "MPI_Recv", "MPI_Recv", "MPI_Barrier"});
  std::map<std::string, int> findings;
  ASSERT_TRUE(agent_test::eventually(90, [&] {
    findings.clear();
    const auto posts = server().posts();
    for (const Received& finding : records({posts.begin() + static_cast<long>(earlier), posts.end()}, "deadlock")) {
      ++findings[finding.record.value("rank", "")];
    }
    return findings.size() == kRanks;
  })) << findings.size();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // whatever else were coming would arrive meanwhile
  const auto posts = server().posts();
  const auto after = statuses_by_rank({posts.begin() + static_cast<long>(earlier), posts.end()});
  EXPECT_EQ(after.size(), size_t{kRanks});
  findings.clear();
  for (const Received& finding : records({posts.begin() + static_cast<long>(earlier), posts.end()}, "deadlock")) {
    ++findings[finding.record.value("rank", "")];
  }
  EXPECT_EQ(findings, (std::map<std::string, int>{{"0", 1}, {"1", 1}, {"2", 1}, {"3", 1}}));
  job->signal(SIGINT);
  EXPECT_TRUE(job->wait_for_exit(60).has_value()) << job->out() << job->err();
  expect_nothing_left_on_any_host();
}

// MPICH's ranks talk to their launcher over a descriptor (PMI_FD): under srun --mpi=pmi2
// and under hydra, each agent starts its rank itself and its debugger server attaches.
// Released by lldb from the debugger's host, the ring runs on both hosts, and its output
// reaches the launcher on the login host. (Its MPI_Finalize across these hosts mostly
// hangs, bare as under the agents: README, "Separate hosts". How a released MPICH rank
// ends is tested on one host, in mpich_e2e_test.)
TEST_F(ClusterJob, MpichRingKeepsItsDescriptorAndRunsOnBothHosts) {
  if (std::string(MPI_RING_MPICH).empty()) GTEST_SKIP() << "MPICH (mpicc.mpich) not found";
  const Placement placements[] = {
      {"srun --mpi=pmi2, cyclic", srun({"--mpi=pmi2", "-m", "cyclic"}), {"n1", "n2", "n1", "n2"}, {0, 1, 0, 1}},
      {"mpirun.mpich through the rsh agent",
       {MPIRUN_MPICH, "-launcher", "rsh", "-launcher-exec", cluster().rsh(), "-hosts", "n1:2,n2:2", "-np",
        std::to_string(kRanks)},
       {"n1", "n1", "n2", "n2"},
       {0, 0, 2, 2}},
  };
  int job_number = 0;
  for (const Placement& placement : placements) {
    SCOPED_TRACE(placement.name);
    const std::size_t earlier = server().posts().size();
    const auto job = start_job(placement, "mpich_ring_" + std::to_string(++job_number),
                               {MPI_RING_MPICH, std::to_string(kLaps)});
    const auto statuses = expect_reported_by_own_masters(placement, *job, earlier);
    ASSERT_EQ(statuses.size(), size_t{kRanks});
    for (const auto& [rank, status] : statuses) {
      const std::string log = agent_test::read_file(root_ + "/rank" + std::to_string(rank) + "/agent.log");
      EXPECT_NE(log.find("Success to launch lldbserver, cmd: " + root_ + "/lldb-server g 0.0.0.0:" +
                         std::to_string(status.record["port"].get<int>()) + " --attach "),
                std::string::npos)
          << log;
    }

    // The ranks are the agents' own children.
    std::vector<pid_t> rings;
    for (pid_t agent_pid : running_exe(agent())) {
      for (pid_t child : agent_test::child_pids(agent_pid)) {
        if (agent_test::read_file("/proc/" + std::to_string(child) + "/comm") == "mpi_ring\n") rings.push_back(child);
      }
    }
    ASSERT_EQ(rings.size(), size_t{kRanks});
    release(placement, MPI_RING_MPICH, statuses);
    EXPECT_TRUE(job->wait_for_output("ring of 4 ranks done after 2 laps", 30, false)) << job->out() << job->err();
    // Each host's output reaches srun on a path of its own: a line that rank 3 printed
    // before rank 0's last one may still be on its way from the other host.
    const auto hops = [&](int rank) {
      const std::string printed = job->out();
      const std::string hop = "rank " + std::to_string(rank) + " received token";
      std::size_t count = 0;
      for (auto at = printed.find(hop); at != std::string::npos; at = printed.find(hop, at + 1)) ++count;
      return count;
    };
    agent_test::eventually(10, [&] {
      for (int rank = 0; rank < kRanks; ++rank) {
        if (hops(rank) < size_t{kLaps}) return false;
      }
      return true;
    });
    for (int rank = 0; rank < kRanks; ++rank) EXPECT_EQ(hops(rank), size_t{kLaps}) << job->out();
    cluster().end_jobs();
  }
}

}  // namespace
