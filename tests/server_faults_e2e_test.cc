// What a job under the agents does when what is around it fails: real jobs under
// mpirun and mpirun.mpich, the real lldb-server, the stand-in central server over
// verified TLS, made to go away, to come back with a certificate the agents do not
// trust, and to answer 503. Checked is what a user sees:
//
//   - the server away right after the probe, and again while the ring deadlocks, then
//     back: every rank's status, trace record and deadlock finding arrives, once; the
//     node master's log says once why posts fail, once more for each new reason, and
//     once that the server takes them again;
//   - a node master that cannot start (no server, a read-only root, a full disk), and a
//     program that does not exist: the job ends by itself, with a non-zero exit status,
//     and the launcher's terminal says the real reason, once from each agent;
//   - Ctrl-C on a deadlocked ring under MPICH: the exit status the job gives bare.
//
// The jobs that must end at their launcher run agent_quick_exit (a final wait of one
// second), as the transparency matrix does.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "process.h"
#include "process_support.h"
#include "root_dir.h"
#include "standin_server.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using agent_test::Process;
using agent_test::RecordedPost;
using nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string kBase = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent";
const Env kOpenMpi = {{"OMPI_ALLOW_RUN_AS_ROOT", "1"}, {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"}};

// What the stand-in received: the probes, each rank's statuses in order, the trace
// records and the deadlock findings.
struct Received {
  int probes = 0;
  std::map<int, std::vector<json>> statuses;
  std::vector<json> traces;
  std::vector<json> findings;
};

Received received(const std::vector<RecordedPost>& posts) {
  Received got;
  for (const RecordedPost& post : posts) {
    if (post.status != 200) continue;  // refused: not taken
    const json body = json::parse(post.body);
    if (post.path == kBase + "/rank_info/") {
      for (const json& record : body.at("rank_info_list")) got.statuses[record.at("rank").get<int>()].push_back(record);
    } else if (post.path == kBase + "/deadlock/") {
      got.findings.insert(got.findings.end(), body.begin(), body.end());
    } else if (body.at("group_info_list").is_array()) {
      got.traces.insert(got.traces.end(), body.at("group_info_list").begin(), body.at("group_info_list").end());
    } else {
      ++got.probes;
    }
  }
  return got;
}

// The calls that each rank of the ring of `laps` laps that then deadlocks was traced in.
std::multiset<std::string> calls_of(const std::vector<json>& traces, int rank) {
  std::multiset<std::string> calls;
  for (const json& trace : traces) {
    if (trace.value("rank", "") == std::to_string(rank)) calls.insert(trace.value("operation", ""));
  }
  return calls;
}

class ServerFaults : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string(LLDB_SERVER).empty()) GTEST_SKIP() << "lldb-server not found";
    agent_test::make_root(root_.path(), agent_test::DebuggerServer::kReal);
    server_.install_client_files(root_.path() + "/zandrel", false);
  }

  // Lets every rank of `ports` run, as a debugger's detach would.
  void release(const std::vector<int>& ports) {
    std::vector<std::string> argv = {PYTHON3, SOURCE_ROOT "/tools/release/release_ranks", "--wait", "30"};
    for (std::size_t rank = 0; rank < ports.size(); ++rank) {
      argv.insert(argv.end(), {"--at", std::to_string(rank) + "=127.0.0.1:" + std::to_string(ports[rank])});
    }
    const auto released = agent_test::run_command(argv, 60);
    ASSERT_EQ(released.status, 0) << released.output;
  }

  std::vector<std::string> node_master_log(const std::string& needle) const {
    return agent_test::lines_with(agent_test::read_file(root_.path() + "/rank0/agent.log"), needle);
  }

  agent_test::ChildSweeper sweeper_;  // reaps the ranks that ending a job hands to this process
  agent_test::TempDir root_;
  agent_test::TempDir out_;
  agent_test::StandinServer server_;
};

// Away right after the probe, then back first with a certificate of another CA, then as
// itself; away again while the ring deadlocks, then back answering 503, then 200. Nothing
// is lost, nothing arrives twice, and each failure says why once.
TEST_F(ServerFaults, AwayAfterTheProbeAndDuringTheDeadlockThenBackLosesNothingAndSaysWhy) {
  constexpr int kRanks = 4;
  constexpr int kLaps = 2;
  agent_test::StandinServer other_ca;  // whose CA the agents do not trust
  const std::string task = "away_and_back";
  Process job({MPIRUN, "--oversubscribe", "-np", std::to_string(kRanks), agent_test::agent_path(root_.path()), "-a",
               "127.0.0.1", "-p", std::to_string(server_.port()), "-n", task, "-t", "10", MPI_RING,
               std::to_string(kLaps), "deadlock"},
              out_.path(), kOpenMpi);
  ASSERT_TRUE(agent_test::eventually(30, [&] { return received(server_.posts()).probes == 1; })) << job.err();
  server_.go_away();
  // The first status post, once the launch window is over, finds nothing listening.
  const std::string away = "Posts to the velmar server fail: cannot connect to https://127.0.0.1:" +
                           std::to_string(server_.port()) + " (";
  ASSERT_TRUE(agent_test::eventually(30, [&] { return !node_master_log(away).empty(); })) << job.err();
  server_.come_back(other_ca.state_dir());
  const std::string untrusted = "Posts to the velmar server still fail, now: TLS refused the server https://127.0.0.1:" +
                                std::to_string(server_.port()) + ": its certificate is signed by no CA that this "
                                "client trusts ('" + root_.path() + "/zandrel/ca.crt')";
  ASSERT_TRUE(agent_test::eventually(20, [&] { return !node_master_log(untrusted).empty(); })) << job.err();
  server_.go_away();
  server_.come_back();

  std::vector<int> ports(kRanks);
  ASSERT_TRUE(agent_test::eventually(30, [&] { return received(server_.posts()).statuses.size() == kRanks; }))
      << job.err();
  for (int rank = 0; rank < kRanks; ++rank) {
    const json status = received(server_.posts()).statuses.at(rank).back();
    EXPECT_EQ(status["status"], 1) << status;
    ports[rank] = status["port"].get<int>();
    EXPECT_EQ(ports[rank], 10000 + 40 * rank);
  }
  release(ports);
  ASSERT_TRUE(job.wait_for_output("ring of 4 ranks done after 2 laps", 60, false)) << job.out() << job.err();
  const auto deadlocked = std::chrono::steady_clock::now();
  const std::multiset<std::string> ring = {"MPI_Init", "MPI_Send", "MPI_Send", "MPI_Recv", "MPI_Recv", "MPI_Barrier"};
  ASSERT_TRUE(agent_test::eventually(30, [&] {
    const Received got = received(server_.posts());
    for (int rank = 0; rank < kRanks; ++rank) {
      if (calls_of(got.traces, rank) != ring) return false;
    }
    return true;
  })) << received(server_.posts()).traces.size() << " records";

  // Deadlocked now; the findings come ten seconds on (-t 10), while the server is away.
  server_.go_away();
  std::this_thread::sleep_until(deadlocked + std::chrono::seconds(14));
  ASSERT_EQ(node_master_log("Posts to the velmar server fail").size(), 2u) << job.err();
  EXPECT_TRUE(received(server_.posts()).findings.empty());
  server_.set_status(503);
  server_.come_back();
  ASSERT_TRUE(agent_test::eventually(20, [&] {
    return !node_master_log("still fail, now: the server answered 503 Service Unavailable.").empty();
  }));
  server_.set_status(200);
  ASSERT_TRUE(agent_test::eventually(20, [&] { return received(server_.posts()).findings.size() >= kRanks; }));

  std::this_thread::sleep_for(std::chrono::seconds(2));  // whatever else were coming would arrive meanwhile
  const Received got = received(server_.posts());
  EXPECT_EQ(got.probes, 1);
  for (int rank = 0; rank < kRanks; ++rank) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    // Kept while undelivered, and delivered once: its first status (the launch) is not
    // there twice. (A rank let go reports again that it can take another debugger.)
    const std::vector<json>& statuses = got.statuses.at(rank);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), statuses.front()), 1) << json(statuses);
    EXPECT_EQ(calls_of(got.traces, rank), ring);
  }
  std::map<std::string, std::string> findings;
  for (const json& finding : got.findings) findings[finding.value("rank", "")] = finding.value("call", "");
  EXPECT_EQ(got.findings.size(), size_t{kRanks});
  EXPECT_EQ(findings, (std::map<std::string, std::string>{
                          {"0", "MPI_Recv"}, {"1", "MPI_Recv"}, {"2", "MPI_Barrier"}, {"3", "MPI_Barrier"}}));
  // Each outage said once with its first reason, each new reason once, and each
  // recovery once; at WARNING, but the recovery.
  EXPECT_EQ(node_master_log(away).size(), 2u) << agent_test::read_file(root_.path() + "/rank0/agent.log");
  EXPECT_EQ(node_master_log(untrusted).size(), 1u);
  EXPECT_EQ(node_master_log("still fail, now: the server answered 503 Service Unavailable.").size(), 1u);
  for (const std::string& line : node_master_log("Posts to the velmar server ")) {
    EXPECT_NE(line.find("[WARNING]"), std::string::npos) << line;
  }
  const auto back = node_master_log("The velmar server takes posts again");
  ASSERT_EQ(back.size(), 2u) << agent_test::read_file(root_.path() + "/rank0/agent.log");
  for (const std::string& line : back) EXPECT_NE(line.find("[INFO]"), std::string::npos) << line;
  agent_test::kill_tree(job.pid());
  EXPECT_TRUE(job.wait_for_exit(20).has_value());
}

// Jobs that end at their launcher: agents with a final wait of one second.
class JobEnd : public ServerFaults {
 protected:
  void SetUp() override {
    ServerFaults::SetUp();
    if (IsSkipped()) return;
    fs::copy_file(AGENT_QUICK_EXIT, agent_test::agent_path(root_.path()), fs::copy_options::overwrite_existing);
  }

  // Runs `launcher` -np 2 of the agents of `root` reporting to `port`, with `program`, to
  // its end; wrapped by `wrap` (words before the launcher, e.g. a mount namespace).
  std::unique_ptr<Process> run_job(const std::vector<std::string>& wrap, const std::string& root, int port,
                                   const std::string& task, const std::string& program,
                                   const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = wrap;
    argv.insert(argv.end(), {MPIRUN, "--oversubscribe", "-np", "2", agent_test::agent_path(root), "-a", "127.0.0.1",
                             "-p", std::to_string(port), "-n", task});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {program, "1"});
    fs::create_directories(out_.path() + "/" + task);
    return std::make_unique<Process>(argv, out_.path() + "/" + task, kOpenMpi);
  }
};

// A node master that cannot start, and a program that does not exist: no rank runs, the
// launcher's terminal says why, once from each agent, and the job ends by itself, failed.
TEST_F(JobEnd, ANodeMasterThatCannotStartOrAProgramThatIsNotThereEndsTheJobSayingWhy) {
  const int closed = agent_test::closed_port();
  const std::string ro_root = root_.path();
  agent_test::TempDir disk;  // a small file system, full, that holds a copy of the root
  const std::string full_root = disk.path() + "/root";
  const std::string fill = "mount -t tmpfs -o size=64m tmpfs " + disk.path() + " && cp -a " + root_.path() + " " +
                           full_root + " && (dd if=/dev/zero of=" + disk.path() +
                           "/fill bs=1M 2>/dev/null; true) && exec \"$@\"";
  const struct {
    const char* what;
    std::vector<std::string> wrap;
    std::string root;
    int port;
    std::string why;         // what the node master says, and the other agent after it
    bool said_by_master;     // also on the terminal by the node master itself (before its log)
    bool status_posted;      // the node master's failure reached the server
  } cases[] = {
      {"no server", {}, root_.path(), closed,
       "None of 3 probes was taken: cannot connect to https://127.0.0.1:" + std::to_string(closed) + " (", true,
       false},
      {"a read-only root",
       {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
        "mount --bind " + ro_root + " " + ro_root + " && mount -o remount,bind,ro " + ro_root + " && exec \"$@\"",
        "sh"},
       root_.path(), server_.port(),
       "Failed to create the work directory '" + root_.path() + "/rank0': Read-only file system.", true, true},
      // Its log cannot take a line either: only the other agent's terminal says it.
      {"a full disk", {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", fill, "sh"}, full_root,
       server_.port(),
       "Failed to publish this node master for the other agents of its node: cannot write '" + full_root +
           "/node-masters/.",
       false, true},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string task = "cannot_start_" + std::to_string(++number);
    const auto job = run_job(c.wrap, c.root, c.port, task, MPI_RING);
    const std::optional<int> status = job->wait_for_exit(60);
    ASSERT_TRUE(status.has_value()) << "the job did not end by itself\n" << job->err();
    EXPECT_NE(*status, 0) << job->err();
    // Its other agent says the node master's reason, once, and that it ends.
    const auto other = agent_test::lines_with(job->err(), "This node's master could not start (as its entry '");
    ASSERT_EQ(other.size(), 1u) << job->err();
    EXPECT_NE(other[0].find(c.why), std::string::npos) << other[0];
    EXPECT_NE(other[0].find("This agent does not start its rank; it ends after its final wait."), std::string::npos);
    EXPECT_EQ(agent_test::lines_with(job->err(), c.why).size(), c.said_by_master ? 2u : 1u) << job->err();
    const Received got = received(server_.posts());
    if (c.status_posted) {
      // Only the node master's own failure: the other agent never reached it.
      std::size_t ours = 0;
      for (const RecordedPost& post : server_.posts()) ours += post.body.find(task) != std::string::npos;
      EXPECT_EQ(ours, 2u);  // the probe and the failure
      EXPECT_NE(server_.posts().back().body.find(json(c.why).dump().substr(1, 40)), std::string::npos)
          << server_.posts().back().body;
    }
    EXPECT_EQ(job->out(), "");  // no rank ran
  }
  // The failures left on the node's memory file system went with their node masters.
  for (const fs::directory_entry& entry : fs::directory_iterator("/dev/shm")) {
    if (entry.path().filename().string().rfind("agent-node-masters-", 0) != 0) continue;
    for (const fs::directory_entry& left : fs::directory_iterator(entry.path())) {
      const std::string text = agent_test::read_file(left.path().string());
      EXPECT_EQ(text.find(root_.path()), std::string::npos) << left.path() << ": " << text;
      EXPECT_EQ(text.find(full_root), std::string::npos) << left.path() << ": " << text;
    }
  }

  // A program that is not there: every rank fails with the system's whole reason.
  const auto job = run_job({}, root_.path(), server_.port(), "no_program", "/nonexistent/program");
  const std::optional<int> status = job->wait_for_exit(60);
  ASSERT_TRUE(status.has_value()) << job->err();
  EXPECT_NE(*status, 0);
  ASSERT_TRUE(agent_test::eventually(10, [&] { return received(server_.posts()).statuses.size() >= 2; }));
  const Received got = received(server_.posts());
  for (const int rank : {0, 1}) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    const json& record = got.statuses.at(rank).back();
    EXPECT_EQ(record["status"], 2);
    EXPECT_EQ(record["port"], "");
    EXPECT_EQ(record["msg"], "[Errno 2] No such file or directory: '/nonexistent/program'");
  }

  // An input check that fails: each agent says why, and the job ends failed.
  const std::size_t before = server_.posts().size();
  const auto checked = run_job({}, root_.path(), server_.port(), "bad_interval", MPI_RING, {"-t", "5"});
  const std::optional<int> checked_status = checked->wait_for_exit(60);
  ASSERT_TRUE(checked_status.has_value()) << checked->err();
  EXPECT_NE(*checked_status, 0);
  EXPECT_EQ(agent_test::lines_with(checked->err(), "Invalid lock wait timeout. Enter an integer ranging from 10 to 60.").size(), 2u) << checked->err();
  EXPECT_EQ(server_.posts().size(), before);
}

// Ctrl-C on a deadlocked MPICH ring of four ranks, which leave SIGINT at its default:
// hydra sees its processes end as they end bare, each by SIGINT, so the job's exit
// status is one the bare job gives, not that of agents that hydra killed once the first
// rank had gone (9, or 2 | 9 = 11: hydra ORs the wait statuses). Bare, hydra itself
// gives 2 ("Interrupt") or now and then 0 (measured: 9 runs of 10 gave 2).
//
// A bare rank's end is settled in the kernel as the signal is sent; an agent's only once
// it has run. Where the ring's spinning ranks leave no core for their agents, hydra kills
// the agents that have not run yet, by construction: the case needs a core for each rank
// and two more. On a machine that the rest of the suite crowds it can still happen: a
// job in which some agents ended by the signal and hydra killed the others is run
// again, up to three times in all. One in which no agent ended by it fails at once.
TEST_F(JobEnd, CtrlCOnADeadlockedMpichRingGivesTheBareJobsExitStatus) {
  if (std::string(MPIRUN_MPICH).empty() || std::string(MPI_RING_MPICH).empty()) GTEST_SKIP() << "no MPICH";
  constexpr int kRanks = 4;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < kRanks + 2) {
    GTEST_SKIP() << CPU_COUNT(&cpus) << " cores: " << kRanks << " spinning ranks leave their agents no core to end on "
                 << "before hydra kills them (README, \"Signals\")";
  }
  const std::string ended_by_it = "leaves signal 2 at its default, which ends it; this agent ends with it";
  const auto rank_log = [&](int rank) {
    return root_.path() + "/rank" + std::to_string(rank) + "/agent.log";
  };
  const auto run = [&](bool agents) {
    std::vector<std::string> argv = {MPIRUN_MPICH, "-np", std::to_string(kRanks)};
    if (agents) {
      argv.insert(argv.end(), {agent_test::agent_path(root_.path()), "-a", "127.0.0.1", "-p",
                               std::to_string(server_.port()), "-n", "ctrl_c"});
      for (int rank = 0; rank < kRanks; ++rank) fs::remove(rank_log(rank));
    }
    argv.insert(argv.end(), {MPI_RING_MPICH, "1", "deadlock"});
    const std::string output = out_.path() + (agents ? "/agents" : "/bare");
    fs::remove_all(output);
    fs::create_directories(output);
    const std::size_t earlier = server_.posts().size();
    Process job(argv, output);
    if (agents) {
      EXPECT_TRUE(agent_test::eventually(30, [&] {
        const std::vector<RecordedPost> posts = server_.posts();
        return received({posts.begin() + static_cast<std::ptrdiff_t>(earlier), posts.end()}).statuses.size() == kRanks;
      })) << job.err();
      release({10000, 10040, 10080, 10120});
    }
    for (const char* line : {"rank 0 waits for rank 1 before it sends", "rank 1 waits for rank 0 before it sends"}) {
      EXPECT_TRUE(job.wait_for_output(line, 60, false)) << job.out() << job.err();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // ranks 2 and 3 in their barrier
    job.signal(SIGINT);
    const std::optional<int> status = job.wait_for_exit(30);
    EXPECT_TRUE(status.has_value()) << job.err();
    return status.value_or(-1);
  };
  const std::set<int> bare_gives = {0, 2};
  EXPECT_EQ(bare_gives.count(run(false)), 1u);
  for (int attempt = 1;; ++attempt) {
    const int agents = run(true);
    int ended = 0;
    std::string logs;
    for (int rank = 0; rank < kRanks; ++rank) {
      const std::string log = agent_test::read_file(rank_log(rank));
      const std::size_t lines = agent_test::lines_with(log, ended_by_it).size();
      EXPECT_LE(lines, 1u) << log;
      ended += lines == 1 ? 1 : 0;
      logs += log;
    }
    if (ended > 0 && ended < kRanks && attempt < 3) {
      std::cerr << "attempt " << attempt << ": " << ended << " of " << kRanks
                << " agents ended by the signal before hydra killed the others (exit status " << agents
                << "); again\n";
      continue;
    }
    EXPECT_EQ(bare_gives.count(agents), 1u) << agents << " after " << attempt << " attempts";
    // Every agent ended by its rank's signal, at once.
    EXPECT_EQ(ended, kRanks) << logs;
    break;
  }
}

}  // namespace
