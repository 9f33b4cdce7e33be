// A real MPI job under the agents: Open MPI's mpirun starts four agents on this node,
// each runs its rank under the real lldb-server, and the node master forwards to the
// stand-in central server over verified TLS.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "process.h"
#include "process_support.h"
#include "root_dir.h"
#include "standin_server.h"
#include "test_support.h"

namespace {

using agent_test::Process;
using agent_test::RecordedPost;
using nlohmann::json;

const std::string kBase = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent";
constexpr int kRanks = 4;
// The debugger port of each rank: all run on this node, local rank r on 10000 + 40 r.
constexpr int kRankPorts[kRanks] = {10000, 10040, 10080, 10120};

std::vector<RecordedPost> posts_to(const std::vector<RecordedPost>& posts, const std::string& path) {
  std::vector<RecordedPost> out;
  for (const auto& post : posts) {
    if (post.path == kBase + path) out.push_back(post);
  }
  return out;
}

// The records of every group_info post, leaving out the start-up probe's empty list.
std::vector<json> trace_records(const std::vector<RecordedPost>& posts) {
  std::vector<json> records;
  for (const auto& post : posts_to(posts, "/group_info/")) {
    const json list = json::parse(post.body).at("group_info_list");
    if (list.is_array()) records.insert(records.end(), list.begin(), list.end());
  }
  return records;
}

// The records of every deadlock post (each body is a list of them).
std::vector<json> deadlock_records(const std::vector<RecordedPost>& posts) {
  std::vector<json> records;
  for (const auto& post : posts_to(posts, "/deadlock/")) {
    const json list = json::parse(post.body);
    records.insert(records.end(), list.begin(), list.end());
  }
  return records;
}

// The records whose items include every one of `items`.
std::vector<json> matching(const std::vector<json>& records, const std::map<std::string, std::string>& items) {
  std::vector<json> out;
  for (const json& record : records) {
    bool all = true;
    for (const auto& [key, value] : items) all = all && record.contains(key) && record[key] == value;
    if (all) out.push_back(record);
  }
  return out;
}

// True when a key or value of `record` other than `own_key` names `word`: what a record
// cut at the wrong keyword, or filed on the wrong path, looks like.
bool mentions(const json& record, const std::string& word, const std::string& own_key = "") {
  for (const auto& [key, value] : record.items()) {
    if (key == own_key) continue;
    if (key.find(word) != std::string::npos) return true;
    if (value.is_string() && value.get<std::string>().find(word) != std::string::npos) return true;
  }
  return false;
}

bool write_to_socket(const std::string& path, const std::string& text) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// `mpirun -np 4` (or `ranks`) of the agents in `root`, reporting to `server` as "ring_job", each with
// `agent_options` and the ring (MPI_RING) with `ring_args` as its workload.
std::unique_ptr<Process> start_ring_job(const std::string& root, const agent_test::StandinServer& server,
                                        const std::string& output_dir, const std::vector<std::string>& agent_options,
                                        const std::vector<std::string>& ring_args, int ranks = kRanks,
                                        const std::vector<std::string>& workload = {MPI_RING}) {
  std::vector<std::string> argv = {MPIRUN, "--oversubscribe", "-np", std::to_string(ranks),
                                   agent_test::agent_path(root), "-a", "127.0.0.1", "-p",
                                   std::to_string(server.port()), "-n", "ring_job"};
  argv.insert(argv.end(), agent_options.begin(), agent_options.end());
  argv.insert(argv.end(), workload.begin(), workload.end());
  argv.insert(argv.end(), ring_args.begin(), ring_args.end());
  return std::make_unique<Process>(argv, output_dir,
                                   std::map<std::string, std::optional<std::string>>{
                                       {"OMPI_ALLOW_RUN_AS_ROOT", "1"}, {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"}});
}

// The short name (/proc/PID/comm) of `pid`; "" once it is gone.
std::string process_name(pid_t pid) {
  std::string name = agent_test::read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The short names of `pids`, with how often each occurs.
std::map<std::string, int> process_names(const std::vector<pid_t>& pids) {
  std::map<std::string, int> names;
  for (pid_t pid : pids) ++names[process_name(pid)];
  return names;
}

// What a launcher that does not end is doing, for a failure message: its own state and
// where it waits in the kernel, its threads' backtraces (from gdb, where there is one),
// and each process below it with its state (Z: ended, not yet reaped by its parent).
std::string stuck_launcher_report(pid_t launcher) {
  const auto line = [](pid_t pid) {
    const char state = agent_test::process_state(pid);
    return std::to_string(pid) + " " + process_name(pid) + " " +
           (state == '\0' ? std::string("gone") : std::string(1, state));
  };
  std::string report = "launcher: " + line(launcher) + ", waiting in " +
                       agent_test::read_file("/proc/" + std::to_string(launcher) + "/wchan") + "\nbelow it:\n";
  for (pid_t pid : agent_test::descendant_pids(launcher)) report += "  " + line(pid) + "\n";
  const std::string gdb = "timeout 60 gdb -p " + std::to_string(launcher) +
                          " -batch -ex 'thread apply all bt' 2>&1";
  if (FILE* pipe = popen(gdb.c_str(), "r")) {
    char buffer[4096];
    size_t size;
    while ((size = fread(buffer, 1, sizeof buffer, pipe)) > 0) report.append(buffer, size);
    pclose(pipe);
  }
  return report;
}

// Kills the job (its agents wait 300 s after their work, and a hung rank for ever) and
// checks that nothing of it is left running: mpirun, the agents, their debugger servers
// and the ranks, which may by now be the agents' children (a debugger server that a
// debugger detached from has ended).
void end_job(Process& mpirun, const std::string& program = "mpi_ring") {
  const std::vector<pid_t> job = agent_test::descendant_pids(mpirun.pid());
  auto names = process_names(job);
  EXPECT_EQ(names["agent"], kRanks);
  EXPECT_EQ(names[program], kRanks);
  agent_test::kill_tree(mpirun.pid());
  EXPECT_TRUE(mpirun.wait_for_exit(10).has_value());
  EXPECT_TRUE(agent_test::eventually(10, [&] {
    return std::none_of(job.begin(), job.end(), [](pid_t pid) { return agent_test::process_running(pid); });
  })) << "left running: " << testing::PrintToString(job);
}

// An installed root with the real debugger server, and the stand-in central
// server its client directory trusts.
class MpiJob : public testing::Test {
 protected:
  void SetUp() override {
    agent_test::make_root(root.path(), agent_test::DebuggerServer::kReal);
    server.install_client_files(root.path() + "/zandrel", false);
  }

  agent_test::ChildSweeper sweeper;  // reaps the ranks that ending the job hands to this process
  agent_test::TempDir root;
  agent_test::TempDir out;
  agent_test::StandinServer server;
};

TEST_F(MpiJob, FourRanksReportThroughTheNodeMasterAndAcceptADebugger) {
  const auto mpirun = start_ring_job(root.path(), server, out.path(), {}, {"2"});

  // The probe, the node master's own report, and one batch holding the other three.
  ASSERT_TRUE(agent_test::eventually(40, [&] { return posts_to(server.posts(), "/rank_info/").size() >= 2; }))
      << mpirun->out() << mpirun->err();
  const auto posts = server.posts();
  EXPECT_EQ(posts[0].path, kBase + "/group_info/");
  EXPECT_EQ(posts[0].body, R"({"task_name": "ring_job", "group_info_list": ""})");
  const auto statuses = posts_to(posts, "/rank_info/");
  ASSERT_EQ(statuses.size(), 2u);
  const json own = json::parse(statuses[0].body);
  EXPECT_EQ(own["task_name"], "ring_job");
  ASSERT_EQ(own["rank_info_list"].size(), 1u);
  EXPECT_EQ(own["rank_info_list"][0]["port"], 10000);
  EXPECT_EQ(own["rank_info_list"][0]["rank"], 0);
  EXPECT_EQ(own["rank_info_list"][0]["status"], 1);

  const json batch = json::parse(statuses[1].body);
  EXPECT_EQ(batch["task_name"], "ring_job");
  std::set<int> ports, ranks;
  for (const json& record : batch["rank_info_list"]) {
    ports.insert(record["port"].get<int>());
    ranks.insert(record["rank"].get<int>());
    EXPECT_EQ(record["status"], 1);
    EXPECT_EQ(record["msg"], "");
  }
  EXPECT_EQ(ports, (std::set<int>{10040, 10080, 10120}));
  EXPECT_EQ(ranks, (std::set<int>{1, 2, 3}));
  for (const auto& post : posts) EXPECT_EQ(post.connection, posts[0].connection);

  // Trace and deadlock texts written to the node master's socket reach their paths.
  const std::string socket = root.path() + "/rank0/server.sock";
  ASSERT_TRUE(write_to_socket(socket, "operation:MPI_Send;rank:1;peer:2operation:MPI_Recv;rank:2;peer:1"));
  ASSERT_TRUE(agent_test::eventually(10, [&] { return !posts_to(server.posts(), "/group_info/").empty() &&
                                                      posts_to(server.posts(), "/group_info/").size() >= 2; }));
  EXPECT_EQ(posts_to(server.posts(), "/group_info/")[1].body,
            R"({"task_name": "ring_job", "group_info_list": [{"operation": "MPI_Send", "rank": "1", "peer": "2"}, )"
            R"({"operation": "MPI_Recv", "rank": "2", "peer": "1"}]})");
  ASSERT_TRUE(write_to_socket(socket, "deadlock;rank:1;call:MPI_Recvdeadlock;rank:2;call:MPI_Barrier"));
  ASSERT_TRUE(agent_test::eventually(10, [&] { return !posts_to(server.posts(), "/deadlock/").empty(); }));
  EXPECT_EQ(posts_to(server.posts(), "/deadlock/")[0].body,
            R"([{"rank": "2", "call": "MPI_Barrier"}, {"rank": "1", "call": "MPI_Recv"}])");

  // A real debugger attaches to rank 1 and finds it stopped before its first instruction.
  const auto attach = agent_test::run_command(
      {LLDB, "--batch", "-o", "gdb-remote 127.0.0.1:10040", "-o", "process status", "-o", "process detach"}, 60);
  EXPECT_EQ(attach.status, 0) << attach.output;
  EXPECT_NE(attach.output.find("stopped"), std::string::npos) << attach.output;
  EXPECT_NE(attach.output.find("mpi_ring"), std::string::npos) << attach.output;

  end_job(*mpirun);
}

// The ring under the interception library, then the deadlock it ends in: ranks 0 and 1
// each receive from the other (tag 99) before sending, ranks 2 and 3 wait in a barrier
// that those two never reach. The node master forwards the library's trace records to
// group_info and, once the calls have been blocked past the 10 s interval, its deadlock
// records to deadlock.
TEST_F(MpiJob, ForwardsTheRingsTracesAndTheDeadlockItEndsIn) {
  constexpr int kLaps = 2;
  const auto mpirun = start_ring_job(root.path(), server, out.path(), {"-t", "10"}, {std::to_string(kLaps), "deadlock"});

  // Each rank waits, stopped under its debugger server, until a debugger lets it run.
  for (int rank = 0; rank < kRanks; ++rank) {
    const std::string log = root.path() + "/rank" + std::to_string(rank) + "/agent.log";
    ASSERT_TRUE(agent_test::eventually(
        40, [&] { return agent_test::read_file(log).find("Success to launch lldbserver") != std::string::npos; }))
        << "rank " << rank << ": " << agent_test::read_file(log) << mpirun->out() << mpirun->err();
  }
  for (const int port : kRankPorts) {
    const auto detach = agent_test::run_command(
        {LLDB, "--batch", "-o", "gdb-remote 127.0.0.1:" + std::to_string(port), "-o", "process detach"}, 60);
    ASSERT_EQ(detach.status, 0) << detach.output;
  }

  const auto all_ranks_found = [&] {
    std::set<std::string> ranks;
    for (const json& record : deadlock_records(server.posts())) ranks.insert(record.value("rank", ""));
    return ranks == std::set<std::string>{"0", "1", "2", "3"};
  };
  ASSERT_TRUE(agent_test::eventually(40, all_ranks_found)) << testing::PrintToString(deadlock_records(server.posts()));
  const auto posts = server.posts();

  // The ring: every rank sends the token right and receives it from the left, once a lap.
  const std::vector<json> traces = trace_records(posts);
  for (int rank = 0; rank < kRanks; ++rank) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    const std::string me = std::to_string(rank);
    const std::string right = std::to_string((rank + 1) % kRanks);
    const std::string left = std::to_string((rank + kRanks - 1) % kRanks);
    EXPECT_EQ(matching(traces, {{"operation", "MPI_Init"}, {"rank", me}}).size(), 1u);
    EXPECT_EQ(matching(traces, {{"operation", "MPI_Send"}, {"rank", me}, {"tag", "17"}}).size(), size_t{kLaps});
    EXPECT_EQ(matching(traces, {{"operation", "MPI_Send"}, {"rank", me}, {"tag", "17"}, {"peer", right}}).size(),
              size_t{kLaps});
    EXPECT_EQ(matching(traces, {{"operation", "MPI_Recv"}, {"rank", me}, {"tag", "17"}}).size(), size_t{kLaps});
    EXPECT_EQ(matching(traces, {{"operation", "MPI_Recv"}, {"rank", me}, {"tag", "17"}, {"peer", left}}).size(),
              size_t{kLaps});
    // Only completed calls are traced: the barrier after the laps, not the calls that block for good.
    EXPECT_EQ(matching(traces, {{"operation", "MPI_Barrier"}, {"rank", me}}).size(), 1u);
    EXPECT_TRUE(matching(traces, {{"rank", me}, {"tag", "99"}}).empty());
  }
  EXPECT_EQ(traces.size(), size_t{kRanks * (2 * kLaps + 2)});
  for (const json& record : traces) {
    EXPECT_EQ(record.value("operation", "").rfind("MPI_", 0), 0u) << record;
    EXPECT_FALSE(mentions(record, "operation", "operation")) << record;
    EXPECT_FALSE(mentions(record, "deadlock")) << record;
    EXPECT_FALSE(record.contains("call") || record.contains("waited")) << record;
  }

  // One finding per blocked call: the two crossed receives and the two barriers.
  struct Finding {
    const char* rank;
    const char* call;
    const char* peer;  // nullptr: the call has none
    const char* tag;
  };
  const Finding findings[] = {
      {"0", "MPI_Recv", "1", "99"},
      {"1", "MPI_Recv", "0", "99"},
      {"2", "MPI_Barrier", nullptr, nullptr},
      {"3", "MPI_Barrier", nullptr, nullptr},
  };
  const std::vector<json> deadlocks = deadlock_records(posts);
  for (const Finding& finding : findings) {
    SCOPED_TRACE(std::string("rank ") + finding.rank);
    const std::vector<json> found = matching(deadlocks, {{"rank", finding.rank}});
    ASSERT_EQ(found.size(), 1u) << testing::PrintToString(deadlocks);
    const json& record = found.front();
    EXPECT_EQ(record.value("call", ""), finding.call) << record;
    if (finding.peer != nullptr) {
      EXPECT_EQ(record.value("peer", ""), finding.peer) << record;
    } else {
      EXPECT_FALSE(record.contains("peer")) << record;
    }
    if (finding.tag != nullptr) {
      EXPECT_EQ(record.value("tag", ""), finding.tag) << record;
    } else {
      EXPECT_FALSE(record.contains("tag")) << record;
    }
    EXPECT_EQ(record.value("comm", ""), "MPI_COMM_WORLD") << record;
    // Reported only once blocked for longer than the interval.
    EXPECT_GE(std::stod(record.value("waited", "0")), 10.0) << record;
  }
  for (const json& record : deadlocks) {
    EXPECT_FALSE(mentions(record, "operation")) << record;
    EXPECT_FALSE(mentions(record, "deadlock")) << record;
  }

  end_job(*mpirun);
}

// Python's mpi4py under the agents (it loads libmpi with RTLD_LOCAL, where the library
// once failed every rank's MPI_Init): the job runs once its ranks are let go, its calls
// reach the central server as traces and its deadlock as findings.
TEST_F(MpiJob, Mpi4pyJobIsTracedAndItsDeadlockFound) {
  if (std::system("/usr/bin/python3 -c 'import mpi4py' 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mpi4py for /usr/bin/python3 (python3-mpi4py)";
  }
  const auto mpirun = start_ring_job(root.path(), server, out.path(), {"-t", "10"}, {"deadlock"}, kRanks,
                                     {"/usr/bin/python3", std::string(SOURCE_ROOT) + "/tools/mpi4py/ring.py"});
  for (int rank = 0; rank < kRanks; ++rank) {
    const std::string log = root.path() + "/rank" + std::to_string(rank) + "/agent.log";
    ASSERT_TRUE(agent_test::eventually(
        40, [&] { return agent_test::read_file(log).find("Success to launch lldbserver") != std::string::npos; }))
        << "rank " << rank << ": " << agent_test::read_file(log) << mpirun->out() << mpirun->err();
  }
  for (const int port : kRankPorts) {
    const auto detach = agent_test::run_command(
        {LLDB, "--batch", "-o", "gdb-remote 127.0.0.1:" + std::to_string(port), "-o", "process detach"}, 60);
    ASSERT_EQ(detach.status, 0) << detach.output;
  }
  const auto all_ranks_found = [&] {
    std::set<std::string> ranks;
    for (const json& record : deadlock_records(server.posts())) ranks.insert(record.value("rank", ""));
    return ranks == std::set<std::string>{"0", "1", "2", "3"};
  };
  ASSERT_TRUE(agent_test::eventually(60, all_ranks_found))
      << testing::PrintToString(deadlock_records(server.posts())) << mpirun->out() << mpirun->err();
  const auto posts = server.posts();
  const std::vector<json> traces = trace_records(posts);
  for (int rank = 0; rank < kRanks; ++rank) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    const std::string me = std::to_string(rank);
    EXPECT_EQ(matching(traces, {{"operation", "MPI_Init_thread"}, {"rank", me}}).size(), 1u);
    EXPECT_EQ(matching(traces, {{"operation", "MPI_Barrier"}, {"rank", me}}).size(), 1u);
  }
  EXPECT_EQ(matching(traces, {{"operation", "MPI_Send"}, {"rank", "0"}, {"peer", "1"}, {"tag", "3"}}).size(), 1u);
  EXPECT_EQ(matching(traces, {{"operation", "MPI_Mrecv"}, {"rank", "1"}, {"peer", "0"}, {"tag", "3"}}).size(), 1u);
  const std::vector<json> deadlocks = deadlock_records(posts);
  EXPECT_EQ(matching(deadlocks, {{"rank", "0"}, {"call", "MPI_Mprobe"}, {"peer", "1"}, {"tag", "99"}}).size(), 1u)
      << testing::PrintToString(deadlocks);
  for (const char* rank : {"1", "2", "3"}) {
    EXPECT_EQ(matching(deadlocks, {{"rank", rank}, {"call", "MPI_Barrier"}}).size(), 1u)
        << rank << testing::PrintToString(deadlocks);
  }
  end_job(*mpirun, "python3");
}

// Ctrl-C on mpirun while every rank waits for a debugger: Open MPI sends SIGTERM to each
// agent's process group and SIGKILL a second later. No program of the job, and nothing
// else of it, may be left running, on this busy machine too.
TEST_F(MpiJob, CtrlCLeavesNoProcessOfThirtyTwoRanksRunning) {
  constexpr int kJobRanks = 32;
  const auto mpirun = start_ring_job(root.path(), server, out.path(), {}, {"2"}, kJobRanks);

  const auto running_ranks = [&] {
    std::set<int> ranks;
    for (const auto& post : posts_to(server.posts(), "/rank_info/")) {
      const json body = json::parse(post.body);
      for (const json& record : body["rank_info_list"]) {
        if (record["status"] == 1) ranks.insert(record["rank"].get<int>());
      }
    }
    return ranks.size();
  };
  ASSERT_TRUE(agent_test::eventually(180, [&] { return running_ranks() == kJobRanks; }))
      << running_ranks() << " ranks reported running\n"
      << mpirun->out() << mpirun->err();
  // The debugger servers may still be launching their programs; take the tree once all are there.
  std::vector<pid_t> job;
  ASSERT_TRUE(agent_test::eventually(120, [&] {
    job = agent_test::descendant_pids(mpirun->pid());
    return process_names(job)["mpi_ring"] == kJobRanks;
  })) << testing::PrintToString(process_names(job));
  EXPECT_EQ(process_names(job)["agent"], kJobRanks);

  mpirun->signal(SIGINT);
  EXPECT_TRUE(mpirun->wait_for_exit(60).has_value())
      << "mpirun still runs\n" << stuck_launcher_report(mpirun->pid()) << mpirun->out() << mpirun->err();
  std::vector<pid_t> left;
  EXPECT_TRUE(agent_test::eventually(10, [&] {
    left.clear();
    for (pid_t pid : job) {
      if (agent_test::process_running(pid)) left.push_back(pid);
    }
    return left.empty();
  })) << "left running: " << testing::PrintToString(process_names(left));
}

}  // namespace
