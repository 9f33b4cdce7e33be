// How the installed agent's rank gets its signals and ends: signals meant for the
// program, SIGTERM, an agent killed outright, and a rank that ends free or under its
// debugger. Real lldb-server, real lldb, the stand-in
// central server. The 300-second final wait is never waited out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
  return agent_test::lines_with(text, needle).size();
}

// lldb connects to the rank's debugger server (the first port), runs `command` there and
// quits.
agent_test::RunResult lldb_on_rank(const std::string& command) {
  return agent_test::run_command({LLDB, "--batch", "-o", "gdb-remote 127.0.0.1:10000", "-o", command}, 60);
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

// The rank's end when the job ends. A rank still waiting for a debugger cannot act on
// SIGTERM: it is killed at once, with its server, so that a launcher's SIGKILL right
// after leaves nothing. It never runs on the way: Open MPI's mpirun signals the agent's
// whole process group (SIGCONT, then SIGTERM), and a rank that ran then would meet a
// launcher in its teardown (mpirun 4.1 can hang for good when a new client connects to
// it then). A rank that runs gets the SIGTERM first, as it would without the agent: its
// own handler runs, and only a rank that outlives the short grace is killed.
TEST_F(AgentTeardown, SigtermReachesARunningRankFirstAndKillsOneThatWaitsOrLingers) {
  if (std::string(LLDB).empty()) GTEST_SKIP() << "lldb not found";
  struct Case {
    const char* name;
    const char* script;  // nullptr: the rank is never released
    const char* said;    // what the rank prints on its way out, nullptr: nothing
    bool group;          // the agent's process group is signalled, not the agent alone
  } cases[] = {
      {"waiting at its entry", nullptr, nullptr, false},
      {"waiting, its whole group signalled", nullptr, nullptr, true},
      {"ends by its own handler", "trap 'echo graceful; exit 0' TERM; echo up; while :; do sleep 0.05; done",
       "graceful\n", false},
      {"ignores SIGTERM", "trap '' TERM; echo up; while :; do sleep 0.05; done", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = start_agent({"/bin/sh", "-c", c.script != nullptr ? c.script : "echo up"});
    const agent_test::AgentChildren children = agent_test::agent_children(agent->pid());
    ASSERT_NE(children.server, 0);
    ASSERT_NE(children.rank, 0);
    EXPECT_EQ(agent_test::tracer_of(children.rank), children.server);
    // Neither shares the agent's process group: what a launcher sends that group reaches
    // the agent alone, which passes it on or ends them in its own order.
    EXPECT_EQ(::getpgid(children.server), children.server);
    EXPECT_EQ(::getpgid(children.rank), children.rank);
    if (c.script != nullptr) {
      const auto detach = lldb_on_rank("process detach");
      ASSERT_EQ(detach.status, 0) << detach.output;
      ASSERT_TRUE(agent->wait_for_output("up\n", kPatience, false)) << agent->out();
    }

    if (c.group) {
      ASSERT_EQ(::getpgid(agent->pid()), agent->pid());
      ::kill(-agent->pid(), SIGCONT);
      ::kill(-agent->pid(), SIGTERM);
    } else {
      agent->signal(SIGTERM);
    }
    ASSERT_TRUE(agent_test::eventually(kPatience, [&] {
      return !agent_test::process_running(children.server) && !agent_test::process_running(children.rank);
    })) << "rank state " << agent_test::process_state(children.rank);
    if (c.said != nullptr) {
      EXPECT_TRUE(agent->wait_for_output(c.said, kPatience, false)) << agent->out();
    }
    if (c.script == nullptr) {
      EXPECT_EQ(agent->out(), "") << "the waiting rank ran";
    }
    agent->signal(SIGKILL);
    EXPECT_EQ(agent->wait_for_exit(kPatience), 128 + SIGKILL);
    const std::string text = log();
    EXPECT_EQ(count_lines_with(text, "[WARNING]"), 1u) << text;
    EXPECT_EQ(count_lines_with(text, "] Recieved signal[15]"), 1u) << text;
    EXPECT_EQ(count_lines_with(text, "[ERROR]"), 0u) << text;  // neither a handler's exit 0 nor its own SIGKILL fails
  }
}

// What a launcher or a user sends the agent for the program reaches the rank, once, and
// the agent lives on: the program's own handlers run, job control stops and continues the
// rank, not the agent.
TEST_F(AgentTeardown, SignalsMeantForTheProgramReachTheRankOnceAndNeverEndTheAgent) {
  if (std::string(LLDB).empty()) GTEST_SKIP() << "lldb not found";
  const char* script =
      "for s in USR1 USR2 HUP ALRM QUIT WINCH; do trap \"echo got $s\" $s; done; echo up; "
      "while :; do sleep 0.05; done";
  auto agent = start_agent({"/bin/sh", "-c", script});
  const agent_test::AgentChildren children = agent_test::agent_children(agent->pid());
  ASSERT_NE(children.rank, 0);
  const auto detach = lldb_on_rank("process detach");
  ASSERT_EQ(detach.status, 0) << detach.output;
  ASSERT_TRUE(agent->wait_for_output("up\n", kPatience, false)) << agent->out();

  std::string expected = "up\n";
  const struct {
    int signum;
    const char* name;
  } signals[] = {{SIGUSR1, "USR1"}, {SIGUSR2, "USR2"}, {SIGHUP, "HUP"}, {SIGALRM, "ALRM"}, {SIGQUIT, "QUIT"},
                 {SIGWINCH, "WINCH"}};
  for (const auto& s : signals) {
    SCOPED_TRACE(s.name);
    agent->signal(s.signum);
    expected += std::string("got ") + s.name + "\n";
    EXPECT_TRUE(agent->wait_for_output(expected, kPatience, false)) << agent->out();
  }
  // Job control: the rank stops and continues; the agent does neither.
  agent->signal(SIGTSTP);
  EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return agent_test::process_state(children.rank) == 'T'; }));
  EXPECT_NE(agent_test::process_state(agent->pid()), 'T');
  agent->signal(SIGCONT);
  EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return agent_test::process_state(children.rank) != 'T'; }));

  agent->signal(SIGUSR1);
  expected += "got USR1\n";
  EXPECT_TRUE(agent->wait_for_output(expected, kPatience, false)) << agent->out();
  EXPECT_EQ(agent->out(), expected);  // each exactly once
  EXPECT_FALSE(agent->wait_for_exit(0.2).has_value());
  EXPECT_TRUE(agent_test::process_running(children.rank));
  EXPECT_EQ(count_lines_with(log(), "[WARNING]"), 0u) << log();
  EXPECT_EQ(count_lines_with(log(), "[ERROR]"), 0u) << log();
}

// While the rank waits for its debugger, what a launcher sends the agent's group for the
// program (Open MPI's SIGUSR2, hydra's SIGINT that a second Ctrl-C would follow) reaches
// the agent alone: the debugger server, which some of these end, serves on, and a
// debugger still finds the rank waiting.
TEST_F(AgentTeardown, ASignalToTheAgentsGroupLeavesTheWaitingRanksServerServing) {
  if (std::string(LLDB).empty()) GTEST_SKIP() << "lldb not found";
  auto agent = start_agent({"/bin/sh", "-c", "echo up"});
  const agent_test::AgentChildren children = agent_test::agent_children(agent->pid());
  ASSERT_NE(children.server, 0);
  ASSERT_NE(children.rank, 0);
  ASSERT_EQ(::getpgid(agent->pid()), agent->pid());
  ::kill(-agent->pid(), SIGUSR2);  // lldb-server dies of it, and of SIGALRM
  ::kill(-agent->pid(), SIGALRM);
  EXPECT_FALSE(agent_test::eventually(2, [&] { return !agent_test::process_running(children.server); }))
      << "the debugger server ended";
  EXPECT_EQ(agent_test::tracer_of(children.rank), children.server);
  EXPECT_EQ(agent->out(), "") << "the waiting rank ran";
  const auto attach = lldb_on_rank("process detach");
  EXPECT_EQ(attach.status, 0) << attach.output;
  EXPECT_NE(attach.output.find("stopped"), std::string::npos) << attach.output;
  agent->signal(SIGKILL);
  EXPECT_EQ(agent->wait_for_exit(kPatience), 128 + SIGKILL);
}

// An agent killed outright (no SIGTERM first, as Open MPI does to agents that have not
// acted yet) takes its debugger server and its rank with it: the rank is its own child,
// bound to die with it, whether it waits for a debugger, keeps the launcher's descriptor,
// or runs free after a detach.
TEST_F(AgentTeardown, KilledAgentTakesItsServerAndItsRankWithIt) {
  if (std::string(LLDB).empty()) GTEST_SKIP() << "lldb not found";
  struct Case {
    const char* name;
    bool descriptor;  // the launcher hands the rank PMI_FD
    bool released;    // a debugger has let the rank go
  } cases[] = {{"waiting for a debugger", false, false},
               {"with the launcher's descriptor", true, false},
               {"released by a debugger", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    agent::UniqueFd launcher_end(pair[0]);
    agent::UniqueFd rank_end(pair[1]);
    Env env;
    std::vector<int> inherited;
    if (c.descriptor) {
      env["PMI_FD"] = std::to_string(rank_end.get());
      inherited.push_back(rank_end.get());
    }
    auto agent = start_agent({TEST_WORKLOAD}, env, inherited);
    rank_end.reset();
    const agent_test::AgentChildren children = agent_test::agent_children(agent->pid());
    ASSERT_NE(children.server, 0);
    ASSERT_NE(children.rank, 0);
    ASSERT_EQ(agent_test::tracer_of(children.rank), children.server);
    if (c.released) {
      const auto detach = lldb_on_rank("process detach");
      ASSERT_EQ(detach.status, 0) << detach.output;
      ASSERT_TRUE(agent_test::eventually(kPatience, [&] { return !agent_test::process_running(children.server); }));
      EXPECT_EQ(agent_test::tracer_of(children.rank), 0);
      EXPECT_NE(agent_test::process_state(children.rank), 'T');
    }

    agent->signal(SIGKILL);
    EXPECT_EQ(agent->wait_for_exit(kPatience), 128 + SIGKILL);
    EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return !agent_test::process_running(children.server); }));
    EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return !agent_test::process_running(children.rank); }))
        << "rank state " << agent_test::process_state(children.rank);
  }
}

// The rank is the agent's own child whatever a debugger does: whether a debugger lets it
// go and it ends free, or it ends while the debugger still holds it, the agent reaps it
// at once (no zombie is left), logs a failure at ERROR, and exits with its status.
TEST_F(AgentTeardown, RankEndingFreeOrUnderItsDebuggerIsReapedAndItsFailureLogged) {
  if (std::string(LLDB).empty()) GTEST_SKIP() << "lldb not found";
  struct Case {
    const char* script;
    const char* debugger;  // what lldb does once attached
    const char* error_line;  // nullptr: none
  } cases[] = {
      {"sleep 1; exit 15", "process detach", "failed: exit status 15."},
      {"sleep 1; kill -USR1 $$", "process detach", "failed: killed by signal 10 (User defined signal 1)."},
      {"sleep 1; exit 0", "process detach", nullptr},
      {"sleep 1; exit 15", "process continue", "failed: exit status 15."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " / " + c.debugger);
    auto agent = start_agent({"/bin/sh", "-c", c.script});
    const agent_test::AgentChildren children = agent_test::agent_children(agent->pid());
    ASSERT_NE(children.rank, 0);

    const auto debugged = lldb_on_rank(c.debugger);
    ASSERT_EQ(debugged.status, 0) << debugged.output;
    // Ended and reaped: not even a zombie is left.
    EXPECT_TRUE(agent_test::eventually(kPatience, [&] {
      return !std::filesystem::exists("/proc/" + std::to_string(children.rank));
    })) << "state " << agent_test::process_state(children.rank);
    EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return agent_test::child_pids(agent->pid()).empty(); }));
    const std::string text = log();
    if (c.error_line == nullptr) {
      EXPECT_EQ(count_lines_with(text, "[ERROR]"), 0u) << text;
    } else {
      EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return count_lines_with(log(), "[ERROR]") == 1; })) << log();
      EXPECT_EQ(count_lines_with(log(), "] The workload (pid " + std::to_string(children.rank) + ") " + c.error_line),
                1u)
          << log();
    }
    EXPECT_FALSE(agent->wait_for_exit(0.2).has_value());  // in its final wait
  }
}

}  // namespace
