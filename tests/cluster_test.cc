// The cluster of separate hosts (tools/cluster/cluster, Cluster) and what real jobs on
// it show: each host on its own network, with its own name, processes, /tmp and boot
// id; commands run on a host as ssh would run them; Open MPI's mpirun and MPICH's hydra
// reaching the compute hosts through the cluster's rsh agent; Slurm placing ranks on the
// hosts and Open MPI jobs under srun and in an allocation; and a cluster that leaves
// nothing behind, stopped, abandoned or failing to start.
//
// One cluster serves the cases of ClusterHosts (this binary runs as one test).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "cluster.h"
#include "process.h"
#include "process_support.h"
#include "test_support.h"

namespace {

using agent_test::Cluster;
using agent_test::Process;
using agent_test::RunResult;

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

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

const Cluster::Env kOpenMpiAsRoot = {{"OMPI_ALLOW_RUN_AS_ROOT", "1"}, {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"}};

// Each rank prints "placed RANK HOST PARENT-NAME" and then becomes the ring.
std::vector<std::string> placed_ring(const std::string& rank_variable, const std::string& ring) {
  return {"/bin/sh", "-c",
          "echo \"placed $" + rank_variable + " $(hostname) $(cat /proc/$PPID/comm)\"; exec " + ring + " 2"};
}

struct Placed {
  std::string host;
  std::string parent_name;
};

std::map<int, Placed> placements(const std::string& output) {
  std::map<int, Placed> out;
  for (const std::string& line : lines_starting(output, "placed ")) {
    std::istringstream fields(line);
    int rank = -1;
    Placed placed;
    fields >> rank >> placed.host >> placed.parent_name;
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

void expect_placed(const RunResult& job, const std::vector<std::string>& hosts, const std::string& parent) {
  const auto placed = placements(job.output);
  ASSERT_EQ(placed.size(), hosts.size()) << job.output;
  for (int rank = 0; rank < static_cast<int>(hosts.size()); ++rank) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    EXPECT_EQ(placed.at(rank).host, hosts[static_cast<std::size_t>(rank)]);
    EXPECT_EQ(placed.at(rank).parent_name, parent);
  }
}

class ClusterHosts : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      cluster_ = new Cluster({.slurm = true});
    } catch (const std::exception& error) {
      start_error_ = error.what();
    }
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (cluster_ == nullptr) GTEST_FAIL() << start_error_;
  }
  // Whatever a case left running would meet the next one.
  void TearDown() override {
    if (cluster_ != nullptr) cluster_->end_jobs();
  }

  const Cluster& cluster() const { return *cluster_; }

  agent_test::ChildSweeper sweeper;
  agent_test::TempDir out;
  static Cluster* cluster_;
  static std::string start_error_;
};

Cluster* ClusterHosts::cluster_ = nullptr;
std::string ClusterHosts::start_error_;

TEST_F(ClusterHosts, EachHostHasItsOwnNameAddressProcessesTmpAndBootId) {
  // Written here, on the shared file system; each host then writes into its own /tmp.
  std::ofstream(cluster().shared_dir() + "/seen") << "shared\n";
  std::set<std::string> boot_ids = {agent_test::read_file("/proc/sys/kernel/random/boot_id")};
  for (const std::string& host : Cluster::kHosts) {
    SCOPED_TRACE(host);
    const RunResult shown = cluster().run(
        host, {"/bin/sh", "-c",
               "echo \"name $(hostname)\"; ip -4 -o addr show | awk '{print \"address\", $2, $4}';"
               "ip route | sed 's/^/route /'; ip route get 198.51.100.1 2>&1 | sed 's/^/outside /';"
               "echo \"boot $(cat /proc/sys/kernel/random/boot_id)\"; echo \"init $(tr '\\0' ' ' </proc/1/cmdline)\";"
               "echo \"processes $(ls /proc | grep -c '^[0-9]')\"; touch /tmp/mark-" + host +
                   "; echo \"tmp $(ls /tmp | grep mark- | tr '\\n' ' ')\";"
                   "echo \"shared $(cat " + cluster().shared_dir() + "/seen)\";"
                   "for h in head n1 n2 velmar debugger; do echo \"resolves $h $(getent hosts $h | awk '{print $1}')\"; done"});
    ASSERT_EQ(shown.status, 0) << shown.output;
    const std::string& text = shown.output;
    EXPECT_EQ(lines_starting(text, "name "), std::vector<std::string>{host}) << text;
    EXPECT_EQ(lines_starting(text, "address "),
              (std::vector<std::string>{"lo 127.0.0.1/8", "eth0 " + cluster().address(host) + "/24"}))
        << text;
    // One route, to the bridge's network; nothing outside it can be reached.
    EXPECT_EQ(lines_starting(text, "route ").size(), 1u) << text;
    EXPECT_EQ(count(text, "route default"), 0u) << text;
    EXPECT_NE(first_line(lines_starting(text, "outside ").at(0)).find("unreachable"), std::string::npos) << text;
    // Its own pid namespace, whose first process serves the host; only a few processes.
    EXPECT_NE(text.find("init "), std::string::npos);
    EXPECT_NE(lines_starting(text, "init ").at(0).find("serve-host " + cluster().dir() + " " + host),
              std::string::npos)
        << text;
    EXPECT_LT(std::stoi(lines_starting(text, "processes ").at(0)), 20) << text;
    const auto boot = lines_starting(text, "boot ");
    ASSERT_EQ(boot.size(), 1u);
    EXPECT_TRUE(boot_ids.insert(boot[0] + "\n").second) << "boot id shared: " << boot[0];
    EXPECT_EQ(lines_starting(text, "tmp "), std::vector<std::string>{"mark-" + host + " "}) << text;
    EXPECT_EQ(lines_starting(text, "shared "), std::vector<std::string>{"shared"}) << text;
    for (const std::string& other : Cluster::kHosts) {
      EXPECT_EQ(count(text, "resolves " + other + " " + cluster().address(other) + "\n"), 1u) << text;
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/mark-" + host));
  }
}

TEST_F(ClusterHosts, HostsReachEachOtherAtTheirOwnAddresses) {
  // A listener on n2 prints the address its one client came from.
  Process listener(cluster().on("n2", {PYTHON3, "-I", "-S", "-c",
                                       "import socket\n"
                                       "server = socket.create_server(('', 7000))\n"
                                       "print('listening', flush=True)\n"
                                       "client, peer = server.accept()\n"
                                       "print('from', peer[0], client.recv(100).decode().strip(), flush=True)\n"}),
                   out.path());
  ASSERT_TRUE(listener.wait_for_output("listening", 30, false)) << listener.out() << listener.err();
  const RunResult sent = cluster().run("n1", {"/bin/bash", "-c", "echo hello >/dev/tcp/n2/7000"});
  EXPECT_EQ(sent.status, 0) << sent.output;
  EXPECT_EQ(listener.wait_for_exit(30), 0) << listener.err();
  EXPECT_EQ(listener.out(), "listening\nfrom " + cluster().address("n1") + " hello\n");
}

TEST_F(ClusterHosts, ACommandRunsOnAHostAsSshWouldRunIt) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    Cluster::Env env;
    int status;
    std::string output;  // standard output and error, in order
  };
  const Case cases[] = {
      {"standard input, output, error and status",
       {"/bin/sh", "-c", "read line; echo \"out $line\"; echo err >&2; exit 7"}, {}, 7, "out a line\nerr\n"},
      {"words with blanks and quotes stay words", {"printf", "[%s]\\n", "a b", "it's", "$HOME"}, {}, 0,
       "[a b]\n[it's]\n[$HOME]\n"},
      {"the login environment, in the home directory, and variables of the caller's choosing",
       {"/bin/sh", "-c", "echo $HOME $(pwd) $USER $CHOSEN ${SLURM_CONF:+slurm} ${UNSET-unset}"},
       {{"CHOSEN", "chosen value"}, {"UNSET", std::nullopt}}, 0, "/root /root root chosen value slurm unset\n"},
      {"the status of a command killed by a signal", {"/bin/sh", "-c", "kill -USR1 $$"}, {}, 128 + SIGUSR1, ""},
  };
  const std::string input = out.path() + "/input";
  std::ofstream(input) << "a line\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process command(cluster().on("n1", c.argv, c.env), out.path(), {}, {}, input);
    EXPECT_EQ(command.wait_for_exit(60), c.status);
    EXPECT_EQ(command.out() + command.err(), c.output);
  }

  const RunResult nowhere = agent_test::run_command({cluster().rsh(), "n3", "true"}, 60);
  EXPECT_EQ(nowhere.status, 255);
  EXPECT_NE(nowhere.output.find("no host n3"), std::string::npos) << nowhere.output;
}

TEST_F(ClusterHosts, SignalsReachTheCommandAndItEndsWithItsCaller) {
  // A signal sent to the local process reaches the command, whose handler runs.
  Process trapping(cluster().on("head", {"/bin/bash", "-c",
                                          "trap 'echo got TERM; exit 3' TERM; echo ready; while :; do sleep 0.1; done"}),
                   out.path());
  ASSERT_TRUE(trapping.wait_for_output("ready", 30, false)) << trapping.err();
  trapping.signal(SIGTERM);
  EXPECT_EQ(trapping.wait_for_exit(30), 3);
  EXPECT_EQ(trapping.out(), "ready\ngot TERM\n");

  // A command whose caller is killed gets SIGHUP, and SIGKILL should it ignore that.
  Process ignoring(cluster().on("head", {"/bin/bash", "-c", "trap '' HUP; echo ready; exec sleep 300"}), out.path());
  ASSERT_TRUE(ignoring.wait_for_output("ready", 30, false)) << ignoring.err();
  ASSERT_EQ(cluster().processes("head").size(), 1u);
  EXPECT_EQ(cluster().processes("head").at(0).name, "sleep");
  ignoring.signal(SIGKILL);
  EXPECT_TRUE(agent_test::eventually(10, [&] { return cluster().processes("head").empty(); }));
}

TEST_F(ClusterHosts, OpenMpiReachesTheComputeHostsThroughTheRshAgent) {
  const RunResult job = cluster().run(
      "head",
      [&] {
        std::vector<std::string> argv = {MPIRUN, "--host", "n1:2,n2:2", "--map-by", "node", "-np", "4",
                                         "--mca", "plm_rsh_agent", cluster().rsh()};
        const auto ring = placed_ring("OMPI_COMM_WORLD_RANK", MPI_RING);
        argv.insert(argv.end(), ring.begin(), ring.end());
        return argv;
      }(),
      kJobSeconds, kOpenMpiAsRoot);
  expect_ring_completed(job);
  expect_placed(job, {"n1", "n2", "n1", "n2"}, "orted");
}

// Hydra's proxies start through the agent; the ranks are placed without MPI, as MPICH's
// own (ch4:ucx) ranks hang in MPI_Finalize in most runs across these hosts, bare as under
// the agents (README: "Separate hosts").
TEST_F(ClusterHosts, HydraReachesTheComputeHostsThroughTheRshAgent) {
  if (std::string(MPIRUN_MPICH).empty()) GTEST_SKIP() << "MPICH's mpirun.mpich not found";
  // hydra's ssh launcher passes ssh's -x first, which the agent takes as ssh does.
  for (const char* launcher : {"rsh", "ssh"}) {
    SCOPED_TRACE(launcher);
    const RunResult job = cluster().run(
        "head",
        {MPIRUN_MPICH, "-launcher", launcher, "-launcher-exec", cluster().rsh(), "-hosts", "n1:2,n2:2", "-np", "4",
         "/bin/sh", "-c", "echo \"placed $PMI_RANK $(hostname) $(cat /proc/$PPID/comm)\""},
        kJobSeconds);
    EXPECT_EQ(job.status, 0) << job.output;
    expect_placed(job, {"n1", "n1", "n2", "n2"}, "hydra_pmi_proxy");
  }
}

TEST_F(ClusterHosts, SrunPlacesRanksOnTheHostsByDistribution) {
  // "HOST NODE NODEID PROCID LOCALID GTIDS" of each task, sorted.
  struct Case {
    std::string distribution;
    std::vector<std::string> tasks;
  };
  const Case cases[] = {
      {"block", {"n1 n1 0 0 0 0,1", "n1 n1 0 1 1 0,1", "n2 n2 1 2 0 2,3", "n2 n2 1 3 1 2,3"}},
      {"cyclic", {"n1 n1 0 0 0 0,2", "n1 n1 0 2 1 0,2", "n2 n2 1 1 0 1,3", "n2 n2 1 3 1 1,3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distribution);
    const RunResult job = cluster().run(
        "head",
        {SRUN, "-N", "2", "-n", "4", "--overcommit", "-m", c.distribution, "/bin/sh", "-c",
         "echo \"task $(hostname) $SLURMD_NODENAME $SLURM_NODEID $SLURM_PROCID $SLURM_LOCALID $SLURM_GTIDS\""},
        kJobSeconds);
    ASSERT_EQ(job.status, 0) << job.output;
    auto tasks = lines_starting(job.output, "task ");
    std::sort(tasks.begin(), tasks.end());
    EXPECT_EQ(tasks, c.tasks) << job.output;
  }
}

TEST_F(ClusterHosts, OpenMpiRingRunsAcrossTheHostsUnderSrunAndInAnAllocation) {
  struct Case {
    const char* name;
    std::vector<std::string> launch;
    std::string rank_variable;
    std::vector<std::string> hosts;
    std::string parent;
  };
  const Case cases[] = {
      {"srun --mpi=pmix", {SRUN, "--mpi=pmix", "-N", "2", "-n", "4", "--overcommit"}, "SLURM_PROCID",
       {"n1", "n1", "n2", "n2"}, "slurmstepd"},
      // mpirun finds the allocation's two nodes and starts one orted on each through srun.
      {"mpirun --map-by node in salloc",
       {SALLOC, "-N", "2", "-n", "4", "--overcommit", MPIRUN, "--map-by", "node", "-np", "4"},
       "OMPI_COMM_WORLD_RANK", {"n1", "n2", "n1", "n2"}, "orted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = c.launch;
    const auto ring = placed_ring(c.rank_variable, MPI_RING);
    argv.insert(argv.end(), ring.begin(), ring.end());
    const RunResult job = cluster().run("head", argv, kJobSeconds, kOpenMpiAsRoot);
    expect_ring_completed(job);
    expect_placed(job, c.hosts, c.parent);
  }
}

// The ones of `pids` that still run (a zombie has ended).
std::vector<pid_t> running(const std::vector<pid_t>& pids) {
  std::vector<pid_t> out;
  for (pid_t pid : pids) {
    if (agent_test::process_running(pid)) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> values(const std::map<std::string, pid_t>& named) {
  std::vector<pid_t> out;
  for (const auto& [name, pid] : named) out.push_back(pid);
  return out;
}

// The namespace of `kind` ("net", "pid", ...) of a process, as "net:[4026532...]".
std::string namespace_of(pid_t pid, const std::string& kind) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind, error).string();
}

TEST(ClusterLifetime, StoppedWithAJobRunningItLeavesNoProcessNamespaceOrMountBehind) {
  agent_test::ChildSweeper sweeper;
  agent_test::TempDir out;
  std::unique_ptr<Process> srun;
  std::vector<pid_t> pids;
  std::string dir;
  {
    Cluster cluster({.slurm = true});
    dir = cluster.dir();
    const auto recorded = cluster.recorded_pids();
    std::set<std::string> names;
    for (const auto& [name, pid] : recorded) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"keeper", "bridge", "unshare-bridge", "head", "unshare-head", "n1",
                                            "unshare-n1", "n2", "unshare-n2", "velmar", "unshare-velmar",
                                            "debugger", "unshare-debugger"}));
    pids = values(recorded);
    EXPECT_EQ(running(pids), pids);
    // Each host in namespaces of its own, the bridge too: nothing of theirs is here.
    for (const std::string holder : {"head", "n1", "n2", "velmar", "debugger", "bridge"}) {
      for (const std::string kind : {"net", "pid", "mnt", "uts", "ipc"}) {
        if (holder == "bridge" && kind != "net") continue;
        EXPECT_NE(namespace_of(recorded.at(holder), kind), namespace_of(::getpid(), kind)) << holder << " " << kind;
      }
    }

    // Tasks that would run for minutes, and their step daemons.
    srun = std::make_unique<Process>(
        cluster.on("head", {SRUN, "-N", "2", "-n", "4", "--overcommit", "/bin/sh", "-c",
                            "echo \"task $(hostname)\"; exec sleep 300"}),
        out.path());
    ASSERT_TRUE(agent_test::eventually(60, [&] { return lines_starting(srun->out(), "task ").size() == 4; }))
        << srun->out() << srun->err();
    for (const std::string& host : Cluster::kHosts) {
      for (const auto& process : cluster.processes(host)) pids.push_back(process.pid);
    }
    EXPECT_GE(pids.size(), 13u + 4 + 2 + 1);  // tasks, step daemons, srun
  }
  // With its processes gone, no namespace of the cluster is left: none was bound to a
  // file. Nor is any of its interfaces here, or any mount.
  EXPECT_EQ(running(pids), std::vector<pid_t>{});
  const RunResult links = agent_test::run_command({"ip", "-o", "link", "show"}, 30);
  EXPECT_EQ(links.output.find("cluster0"), std::string::npos) << links.output;
  EXPECT_EQ(links.output.find(": to-"), std::string::npos) << links.output;
  EXPECT_EQ(agent_test::lines_with(agent_test::read_file("/proc/self/mountinfo"), dir), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The local end of the job learned that its host was gone.
  const auto status = srun->wait_for_exit(30);
  EXPECT_TRUE(status.has_value());
  EXPECT_NE(status.value_or(0), 0);
}

// The script itself: a cluster whose owner dies stops, and a start that fails stops
// what it started. Both run `cluster` as a user would.
std::vector<std::string> cluster_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PYTHON3, "-I", "-S", CLUSTER_SCRIPT};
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

TEST(ClusterScript, StopsItselfWhenItsOwnerEnds) {
  agent_test::ChildSweeper sweeper;
  agent_test::TempDir dir("/var/tmp");
  agent_test::TempDir out;
  Process owner({"/bin/sleep", "300"}, out.path());
  const RunResult started =
      agent_test::run_command(cluster_command({"start", dir.path(), "--owner", std::to_string(owner.pid())}), 90);
  ASSERT_EQ(started.status, 0) << started.output;
  for (const std::string& host : Cluster::kHosts) EXPECT_EQ(count(started.output, host + " "), 1u) << started.output;
  const auto pids = recorded_pids(dir.path());
  ASSERT_EQ(pids.size(), 13u);
  EXPECT_EQ(running(pids), pids);

  owner.signal(SIGKILL);
  EXPECT_TRUE(agent_test::eventually(30, [&] { return running(pids).empty(); }))
      << testing::PrintToString(running(pids));
  // Stopping a stopped cluster does nothing.
  const RunResult stopped = agent_test::run_command(cluster_command({"stop", dir.path()}), 60);
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  // Nor does a host answer any more.
  EXPECT_EQ(agent_test::run_command({dir.path() + "/rsh", "n1", "true"}, 60).status, 255);
}

// A checkout or build tree in /tmp, shared as a file system mounted there would be: the
// hosts see it and each other's writes in it, and nothing else of the machine's /tmp.
TEST(ClusterScript, APathSharedUnderTmpIsTheSameOnEveryHostAndTheRestOfTmpIsTheirOwn) {
  agent_test::ChildSweeper sweeper;
  agent_test::TempDir shared("/tmp");
  agent_test::TempDir beside("/tmp");  // not shared
  std::ofstream(shared.path() + "/from-here") << "machine\n";
  std::ofstream(beside.path() + "/private") << "machine\n";
  // A cluster directory under /tmp is refused unless it lies in a shared path.
  const RunResult refused = agent_test::run_command(cluster_command({"start", beside.path() + "/cluster"}), 60);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("lies under /tmp"), std::string::npos) << refused.output;

  const RunResult started = agent_test::run_command(
      cluster_command({"start", shared.path() + "/cluster", "--owner", std::to_string(::getpid()), "--share",
                       shared.path()}),
      90);
  ASSERT_EQ(started.status, 0) << started.output;
  for (const std::string& host : Cluster::kComputeHosts) {
    SCOPED_TRACE(host);
    const RunResult shown = agent_test::run_command(
        {shared.path() + "/cluster/rsh", host,
         "cat " + shared.path() + "/from-here; echo " + host + " > " + shared.path() + "/from-" + host +
             "; ls " + beside.path() + " 2>&1 || echo not-seen; touch /tmp/own-" + host},
        60);
    EXPECT_EQ(shown.status, 0) << shown.output;
    EXPECT_NE(shown.output.find("machine\n"), std::string::npos) << shown.output;
    EXPECT_EQ(shown.output.find("private"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("not-seen"), std::string::npos) << shown.output;
    EXPECT_EQ(agent_test::read_file(shared.path() + "/from-" + host), host + "\n");
    EXPECT_FALSE(std::filesystem::exists("/tmp/own-" + host));
  }
  // Each host reads what the other wrote there.
  const RunResult across =
      agent_test::run_command({shared.path() + "/cluster/rsh", "n2", "cat " + shared.path() + "/from-n1"}, 60);
  EXPECT_EQ(across.output, "n1\n");
  const auto pids = recorded_pids(shared.path() + "/cluster");
  const RunResult stopped = agent_test::run_command(cluster_command({"stop", shared.path() + "/cluster"}), 60);
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_EQ(running(pids), std::vector<pid_t>{});
}

TEST(ClusterScript, AFailedStartReportsTheLogsAndStopsWhatItStarted) {
  agent_test::ChildSweeper sweeper;
  agent_test::TempDir dir("/var/tmp");
  agent_test::TempDir bin("/var/tmp");  // seen on the hosts, whose PATH is the caller's
  // A slurmd that cannot run: the hosts, munged and slurmctld start and must be stopped.
  const std::string fake = bin.path() + "/slurmd";
  std::ofstream(fake) << "#!/bin/sh\necho 'this slurmd cannot start' >&2\nexit 1\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  const RunResult started = agent_test::run_command(cluster_command({"start", dir.path(), "--slurm"}), 90,
                                                    {{"PATH", bin.path() + ":" + (path ? path : "/usr/bin")}});
  EXPECT_EQ(started.status, 1) << started.output;
  EXPECT_NE(started.output.find("did not start"), std::string::npos) << started.output;
  EXPECT_NE(started.output.find("this slurmd cannot start"), std::string::npos) << started.output;
  const auto pids = recorded_pids(dir.path());
  EXPECT_EQ(pids.size(), 13u);
  EXPECT_EQ(running(pids), std::vector<pid_t>{});
}

}  // namespace
