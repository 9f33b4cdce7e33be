// How the installed agent ends its rank: on SIGTERM, when it is killed outright, and when
// it adopts the rank after a debugger let it go. Real lldb-server, real lldb, the stand-in
// central server. The 300-second final wait is never waited out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "process.h"
#include "process_support.h"
#include "root_dir.h"
#include "standin_server.h"
#include "test_support.h"
#include "unique_fd.h"

namespace {

using agent_test::Process;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr double kPatience = 30;

std::size_t count_lines_with(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) count += line.find(needle) != std::string::npos;
  return count;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = agent_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  char state = 0;
  long parent = 0;
  fields >> state >> parent;
  return static_cast<pid_t>(parent);
}

class AgentTeardown : public testing::Test {
 protected:
  void SetUp() override {
    agent_test::make_root(root_.path(), agent_test::DebuggerServer::kReal);
    server_.install_client_files(root_.path() + "/zandrel", false);
  }

  // The agent of global and local rank 0 with `workload`, once it has reported its
  // debugger server as running.
  std::unique_ptr<Process> start_agent(const std::vector<std::string>& workload, Env env = {},
                                       const std::vector<int>& inherited = {}) {
    for (const std::string& name : agent_test::kLauncherVariables) env.emplace(name, std::nullopt);
    env["OMPI_COMM_WORLD_RANK"] = "0";
    env["OMPI_COMM_WORLD_LOCAL_RANK"] = "0";
    std::vector<std::string> argv = {agent_test::agent_path(root_.path()), "-a", "127.0.0.1", "-p",
                                     std::to_string(server_.port()), "-n", "job1"};
    argv.insert(argv.end(), workload.begin(), workload.end());
    const std::size_t before = server_.posts().size();
    auto agent = std::make_unique<Process>(argv, out_.path(), env, inherited);
    const auto posts = server_.wait_for_posts(before + 2, kPatience);
    EXPECT_EQ(posts.size(), before + 2) << agent->err();
    if (posts.size() == before + 2) {
      EXPECT_EQ(nlohmann::json::parse(posts.back().body)["rank_info_list"][0]["status"], 1) << posts.back().body;
    }
    return agent;
  }

  std::string log() const { return agent_test::read_file(root_.path() + "/rank0/agent.log"); }

  agent_test::ChildSweeper sweeper_;  // first member: sweeps last, also what a test leaves
  agent_test::TempDir root_;
  agent_test::TempDir out_;
  agent_test::StandinServer server_;
};

// On SIGTERM the rank is killed together with its debugger server, not after it: once the
// server is seen gone, a launcher's SIGKILL to the agent can no longer leave the rank
// running.
TEST_F(AgentTeardown, SigtermKillsTheRankWithItsServerSoThatAKillRightAfterLeavesNothing) {
  auto agent = start_agent({TEST_WORKLOAD});
  const auto servers = agent_test::child_pids(agent->pid());
  ASSERT_EQ(servers.size(), 1u);
  const pid_t lldb_server = servers[0];
  std::vector<pid_t> ranks;
  ASSERT_TRUE(agent_test::eventually(kPatience, [&] {
    ranks = agent_test::child_pids(lldb_server);
    return ranks.size() == 1;
  }));
  const pid_t rank = ranks[0];
  EXPECT_EQ(agent_test::tracer_of(rank), lldb_server);

  agent->signal(SIGTERM);
  ASSERT_TRUE(agent_test::eventually(kPatience, [&] { return !agent_test::process_running(lldb_server); }));
  agent->signal(SIGKILL);
  EXPECT_EQ(agent->wait_for_exit(kPatience), 128 + SIGKILL);
  EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return !agent_test::process_running(rank); }))
      << "rank " << rank << " left running, state " << agent_test::process_state(rank);
  EXPECT_EQ(count_lines_with(log(), "[WARNING]"), 1u) << log();
  EXPECT_EQ(count_lines_with(log(), "] Recieved signal[15]"), 1u) << log();
  EXPECT_EQ(count_lines_with(log(), "[ERROR]"), 0u) << log();  // a SIGKILL of its own is no failure
}

// An agent killed outright (no SIGTERM first) takes its debugger server with it, and a
// rank that it started itself (the attach launch, for a rank with a launcher descriptor).
// What remains: a rank that lldb-server launched is its child, not the agent's; when the
// server dies, the kernel detaches the rank and it runs on, an orphan.
TEST_F(AgentTeardown, KilledAgentTakesItsServerAndTheRankItStartedWithIt) {
  struct Case {
    const char* name;
    bool attach;  // the rank is the agent's own child
  } cases[] = {{"lldb-server launches the rank", false}, {"the agent starts the rank", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    agent::UniqueFd launcher_end(pair[0]);
    agent::UniqueFd rank_end(pair[1]);
    Env env;
    std::vector<int> inherited;
    if (c.attach) {
      env["PMI_FD"] = std::to_string(rank_end.get());
      inherited.push_back(rank_end.get());
    }
    auto agent = start_agent({TEST_WORKLOAD}, env, inherited);
    rank_end.reset();
    const auto children = agent_test::child_pids(agent->pid());
    pid_t lldb_server = 0;
    pid_t rank = 0;
    for (pid_t child : children) {
      const std::string comm = agent_test::read_file("/proc/" + std::to_string(child) + "/comm");
      (comm == "test_workload\n" ? rank : lldb_server) = child;
    }
    ASSERT_NE(lldb_server, 0);
    if (!c.attach) {
      ASSERT_TRUE(agent_test::eventually(kPatience, [&] { return agent_test::child_pids(lldb_server).size() == 1; }));
      rank = agent_test::child_pids(lldb_server)[0];
    }
    ASSERT_NE(rank, 0);
    ASSERT_EQ(agent_test::tracer_of(rank), lldb_server);

    agent->signal(SIGKILL);
    EXPECT_EQ(agent->wait_for_exit(kPatience), 128 + SIGKILL);
    EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return !agent_test::process_running(lldb_server); }));
    if (c.attach) {
      EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return !agent_test::process_running(rank); }));
    } else {
      // The case that remains: freed from its server, it runs on (here as the test's
      // orphan; on a node, init's).
      EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return agent_test::tracer_of(rank) == 0; }));
      EXPECT_TRUE(agent_test::process_running(rank));
      ::kill(rank, SIGKILL);
    }
  }
}

// A debugger lets the rank go, its server exits, and the rank becomes the agent's child.
// When it ends, the agent reaps it at once (no zombie is left) and logs a failure at ERROR.
TEST_F(AgentTeardown, RankAdoptedAfterADetachIsReapedAndItsFailureLogged) {
  if (std::string(LLDB).empty()) GTEST_SKIP() << "lldb not found";
  struct Case {
    const char* script;
    const char* error_line;  // nullptr: none
  } cases[] = {
      {"sleep 2; exit 15", "failed: exit status 15."},
      {"sleep 2; kill -USR1 $$", "failed: killed by signal 10 (User defined signal 1)."},
      {"sleep 2; exit 0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto agent = start_agent({"/bin/sh", "-c", c.script});
    const pid_t lldb_server = agent_test::child_pids(agent->pid()).at(0);
    std::vector<pid_t> ranks;
    ASSERT_TRUE(agent_test::eventually(kPatience, [&] {
      ranks = agent_test::child_pids(lldb_server);
      return ranks.size() == 1;
    }));
    const pid_t rank = ranks[0];

    const auto detach = agent_test::run_command(
        {LLDB, "--batch", "-o", "gdb-remote 127.0.0.1:10000", "-o", "process detach"}, 60);
    ASSERT_EQ(detach.status, 0) << detach.output;
    EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return parent_of(rank) == agent->pid(); }))
        << "parent " << parent_of(rank);
    // Ended and reaped: not even a zombie is left.
    EXPECT_TRUE(agent_test::eventually(kPatience, [&] {
      return !std::filesystem::exists("/proc/" + std::to_string(rank));
    })) << "state " << agent_test::process_state(rank);
    EXPECT_TRUE(agent_test::child_pids(agent->pid()).empty());
    const std::string text = log();
    if (c.error_line == nullptr) {
      EXPECT_EQ(count_lines_with(text, "[ERROR]"), 0u) << text;
    } else {
      EXPECT_EQ(count_lines_with(text, "[ERROR]"), 1u) << text;
      EXPECT_EQ(count_lines_with(text, "] The workload (pid " + std::to_string(rank) + ") " + c.error_line), 1u)
          << text;
    }
    EXPECT_FALSE(agent->wait_for_exit(0.2).has_value());  // in its final wait
  }
}

}  // namespace
