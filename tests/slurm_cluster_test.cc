// The local two-node Slurm cluster (tools/slurm/cluster, SlurmCluster) and what real
// jobs on it show: where srun places ranks and what it tells each of them, Open MPI
// jobs across the two nodes under srun and under mpirun in an allocation, and a stop
// that leaves nothing running.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "process.h"
#include "process_support.h"
#include "slurm_cluster.h"
#include "test_support.h"

namespace {

using agent_test::Process;
using agent_test::RunResult;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr double kJobSeconds = 120;

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

Env with(Env env, const Env& more) {
  for (const auto& [name, value] : more) env[name] = value;
  return env;
}

// Open MPI between two slurmd of one host: its shared-memory transport takes both for
// one node and crashes, so the ranks talk over TCP.
const Env kOpenMpi = {{"OMPI_MCA_btl", "self,tcp"},
                      {"OMPI_ALLOW_RUN_AS_ROOT", "1"},
                      {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"}};

// Each rank prints "placed RANK NODE PARENT-PID PARENT-NAME" and then becomes the ring.
std::vector<std::string> placed_ring(const std::string& rank_variable) {
  return {"/bin/sh", "-c",
          "echo \"placed $" + rank_variable + " $SLURMD_NODENAME $PPID $(cat /proc/$PPID/comm)\"; exec " +
              std::string(MPI_RING) + " 2"};
}

struct Placed {
  std::string node;
  std::string parent_pid;
  std::string parent_name;
};

// The "placed" lines by rank.
std::map<int, Placed> placements(const std::string& output) {
  std::map<int, Placed> out;
  for (const std::string& line : lines_starting(output, "placed ")) {
    std::istringstream fields(line);
    int rank = -1;
    Placed placed;
    fields >> rank >> placed.node >> placed.parent_pid >> placed.parent_name;
    out[rank] = placed;
  }
  return out;
}

void expect_ring_completed(const RunResult& job) {
  EXPECT_EQ(job.status, 0) << job.output;
  EXPECT_NE(job.output.find("ring of 4 ranks done after 2 laps"), std::string::npos) << job.output;
  for (int rank = 0; rank < 4; ++rank) {
    EXPECT_EQ(count(job.output, "rank " + std::to_string(rank) + " received token"), 2u) << job.output;
  }
}

class SlurmJob : public testing::Test {
 protected:
  agent_test::ChildSweeper sweeper;  // declared first: it must outlive the cluster
  agent_test::SlurmCluster cluster;
};

TEST_F(SlurmJob, SrunPlacesRanksByDistributionAndListsEachNodesRanks) {
  // "NODE NODEID PROCID LOCALID GTIDS" of each task, sorted.
  struct Case {
    std::string distribution;
    std::vector<std::string> tasks;
  };
  const Case cases[] = {
      {"block", {"n1 0 0 0 0,1", "n1 0 1 1 0,1", "n2 1 2 0 2,3", "n2 1 3 1 2,3"}},
      {"cyclic", {"n1 0 0 0 0,2", "n1 0 2 1 0,2", "n2 1 1 0 1,3", "n2 1 3 1 1,3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distribution);
    const RunResult job = agent_test::run_command(
        {SRUN, "-N", "2", "-n", "4", "--overcommit", "-m", c.distribution, "/bin/sh", "-c",
         "echo \"task $SLURMD_NODENAME $SLURM_NODEID $SLURM_PROCID $SLURM_LOCALID $SLURM_GTIDS\""},
        kJobSeconds, cluster.client_env());
    ASSERT_EQ(job.status, 0) << job.output;
    auto tasks = lines_starting(job.output, "task ");
    std::sort(tasks.begin(), tasks.end());
    EXPECT_EQ(tasks, c.tasks) << job.output;
  }
}

TEST_F(SlurmJob, OpenMpiRingUnderSrunPmixRunsAcrossBothNodes) {
  auto argv = std::vector<std::string>{SRUN, "--mpi=pmix", "-N", "2", "-n", "4", "--overcommit"};
  const auto ring = placed_ring("SLURM_PROCID");
  argv.insert(argv.end(), ring.begin(), ring.end());
  const RunResult job = agent_test::run_command(argv, kJobSeconds, with(cluster.client_env(), kOpenMpi));
  expect_ring_completed(job);

  // Each rank is a child of its node's step daemon.
  const auto placed = placements(job.output);
  ASSERT_EQ(placed.size(), 4u) << job.output;
  const std::string nodes[] = {"n1", "n1", "n2", "n2"};
  for (int rank = 0; rank < 4; ++rank) {
    SCOPED_TRACE(rank);
    EXPECT_EQ(placed.at(rank).node, nodes[rank]);
    EXPECT_EQ(placed.at(rank).parent_name, "slurmstepd");
  }
  EXPECT_EQ(placed.at(0).parent_pid, placed.at(1).parent_pid);
  EXPECT_EQ(placed.at(2).parent_pid, placed.at(3).parent_pid);
  EXPECT_NE(placed.at(0).parent_pid, placed.at(2).parent_pid);
}

TEST_F(SlurmJob, MpirunInAnAllocationMapsByNodeOntoOneOrtedPerNode) {
  // mpirun finds the allocation's two nodes and starts one orted on each through srun.
  auto argv = std::vector<std::string>{SALLOC, "-N", "2", "-n", "4", "--overcommit",
                                       MPIRUN, "--map-by", "node", "-np", "4"};
  const auto ring = placed_ring("OMPI_COMM_WORLD_RANK");
  argv.insert(argv.end(), ring.begin(), ring.end());
  const RunResult job = agent_test::run_command(argv, kJobSeconds, with(cluster.client_env(), kOpenMpi));
  expect_ring_completed(job);

  const auto placed = placements(job.output);
  ASSERT_EQ(placed.size(), 4u) << job.output;
  const std::string nodes[] = {"n1", "n2", "n1", "n2"};
  for (int rank = 0; rank < 4; ++rank) {
    SCOPED_TRACE(rank);
    EXPECT_EQ(placed.at(rank).node, nodes[rank]);
    EXPECT_EQ(placed.at(rank).parent_name, "orted");
  }
  EXPECT_EQ(placed.at(0).parent_pid, placed.at(2).parent_pid);
  EXPECT_EQ(placed.at(1).parent_pid, placed.at(3).parent_pid);
  EXPECT_NE(placed.at(0).parent_pid, placed.at(1).parent_pid);
}

// The ones of `pids` that still run (a zombie has ended).
std::vector<pid_t> running(const std::vector<pid_t>& pids) {
  std::vector<pid_t> out;
  for (pid_t pid : pids) {
    if (agent_test::process_running(pid)) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> pids_of(const std::map<std::string, pid_t>& daemons) {
  std::vector<pid_t> out;
  for (const auto& [name, pid] : daemons) out.push_back(pid);
  return out;
}

TEST(SlurmClusterLifetime, DestroyedWithAJobRunningItLeavesNoProcessBehind) {
  agent_test::ChildSweeper sweeper;
  agent_test::TempDir out;
  std::unique_ptr<Process> srun;
  std::vector<pid_t> cluster_pids;
  {
    agent_test::SlurmCluster cluster;
    const auto daemons = cluster.daemons();
    std::set<std::string> names;
    for (const auto& [name, pid] : daemons) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"munged", "slurmctld", "slurmd-n1", "slurmd-n2", "watcher"}));
    cluster_pids = pids_of(daemons);
    EXPECT_EQ(running(cluster_pids), cluster_pids);

    // Tasks that would run for minutes: "task PID PARENT-PID" each.
    srun = std::make_unique<Process>(
        std::vector<std::string>{SRUN, "-N", "2", "-n", "4", "--overcommit", "/bin/sh", "-c",
                                 "echo \"task $$ $PPID\"; exec sleep 300"},
        out.path(), cluster.client_env());
    ASSERT_TRUE(agent_test::eventually(60, [&] { return lines_starting(srun->out(), "task ").size() == 4; }))
        << srun->out() << srun->err();
    std::set<std::string> step_daemons;
    for (const std::string& line : lines_starting(srun->out(), "task ")) {
      std::istringstream fields(line);
      pid_t task = 0, parent = 0;
      fields >> task >> parent;
      cluster_pids.insert(cluster_pids.end(), {task, parent});
      step_daemons.insert(agent_test::read_file("/proc/" + std::to_string(parent) + "/comm"));
    }
    EXPECT_EQ(step_daemons, (std::set<std::string>{"slurmstepd\n"}));
  }
  EXPECT_EQ(running(cluster_pids), std::vector<pid_t>{});
  // The client learned that its job was cancelled.
  const auto status = srun->wait_for_exit(30);
  EXPECT_TRUE(status.has_value());
  EXPECT_NE(status.value_or(0), 0);
}

// The script itself: a cluster whose owner dies stops, and a start that fails stops
// what it started. Both run `cluster` as a user would.
std::vector<std::string> cluster_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PYTHON3, "-I", "-S", SLURM_CLUSTER_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<pid_t> recorded_pids(const std::string& dir) {
  std::istringstream lines(agent_test::read_file(dir + "/pids"));
  std::vector<pid_t> out;
  std::string name;
  long pid = 0;
  long long start = 0;
  while (lines >> name >> pid >> start) out.push_back(static_cast<pid_t>(pid));
  return out;
}

TEST(SlurmClusterScript, StopsItselfWhenItsOwnerEnds) {
  agent_test::ChildSweeper sweeper;
  agent_test::TempDir dir;
  agent_test::TempDir out;
  Process owner({"/bin/sleep", "300"}, out.path());
  const RunResult started = agent_test::run_command(
      cluster_command({"start", dir.path(), "--owner", std::to_string(owner.pid())}), 90);
  ASSERT_EQ(started.status, 0) << started.output;
  EXPECT_NE(started.output.find("SLURM_CONF=" + dir.path() + "/slurm.conf\n"), std::string::npos) << started.output;
  EXPECT_EQ(agent_test::read_file(dir.path() + "/env"), "SLURM_CONF=" + dir.path() + "/slurm.conf\n");
  const auto daemons = recorded_pids(dir.path());
  ASSERT_EQ(daemons.size(), 5u);
  EXPECT_EQ(running(daemons), daemons);

  owner.signal(SIGKILL);
  EXPECT_TRUE(agent_test::eventually(30, [&] { return running(daemons).empty(); }))
      << testing::PrintToString(running(daemons));
  // Stopping a stopped cluster does nothing.
  const RunResult stopped = agent_test::run_command(cluster_command({"stop", dir.path()}), 60);
  EXPECT_EQ(stopped.status, 0) << stopped.output;
}

TEST(SlurmClusterScript, AFailedStartReportsTheLogsAndStopsWhatItStarted) {
  agent_test::ChildSweeper sweeper;
  agent_test::TempDir dir;
  agent_test::TempDir bin;
  // A slurmd that cannot run: the others start and must be stopped again.
  const std::string fake = bin.path() + "/slurmd";
  std::ofstream(fake) << "#!/bin/sh\necho 'this slurmd cannot start' >&2\nexit 1\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  const RunResult started = agent_test::run_command(
      cluster_command({"start", dir.path()}), 90, {{"PATH", bin.path() + ":" + (path ? path : "/usr/bin")}});
  EXPECT_EQ(started.status, 1) << started.output;
  EXPECT_NE(started.output.find("did not start"), std::string::npos) << started.output;
  EXPECT_NE(started.output.find("this slurmd cannot start"), std::string::npos) << started.output;
  const auto daemons = recorded_pids(dir.path());
  EXPECT_EQ(daemons.size(), 4u);
  EXPECT_EQ(running(daemons), std::vector<pid_t>{});
}

}  // namespace
