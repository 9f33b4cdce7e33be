#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process_support.h"
#include "test_support.h"
#include "unique_fd.h"

namespace {

using agent::ChildProcess;
using agent_test::Record;

// Generous bound for things that happen at once; reaching it means a fault.
constexpr double kPatience = 30;

// The agent's own signal state for as long as it lives: SIGTERM blocked, SIGPIPE and
// SIGXFSZ ignored, SIGINT handled. A child must start with none of it.
class AgentSignalState {
 public:
  AgentSignalState() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &saved_mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction handler {};
    handler.sa_handler = [](int) {};
    sigaction(SIGPIPE, &ignore, &saved_pipe_);
    sigaction(SIGXFSZ, &ignore, &saved_xfsz_);
    sigaction(SIGINT, &handler, &saved_int_);
  }
  ~AgentSignalState() {
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    sigaction(SIGPIPE, &saved_pipe_, nullptr);
    sigaction(SIGXFSZ, &saved_xfsz_, nullptr);
    sigaction(SIGINT, &saved_int_, nullptr);
  }
  AgentSignalState(const AgentSignalState&) = delete;
  AgentSignalState& operator=(const AgentSignalState&) = delete;

 private:
  sigset_t saved_mask_;
  struct sigaction saved_pipe_ {}, saved_xfsz_ {}, saved_int_ {};
};

class ChildProcessTest : public ::testing::Test {
 protected:
  // Port 0: a stand-in that listens takes a port of the system's choice.
  std::vector<std::string> fake_argv(const std::string& port = "0") const {
    return {FAKE_LLDB_SERVER, "g", "0.0.0.0:" + port, "--", "workload", "-d", "a b"};
  }
  std::string record_path(const std::string& port = "0") const { return dir_.path() + "/call-" + port + ".txt"; }
  std::vector<std::string> fake_env(const std::string& mode) const {
    return {"FAKE_LLDB_RECORD=" + dir_.path(), "FAKE_LLDB_MODE=" + mode};
  }
  std::shared_ptr<ChildProcess> start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int error = 0;
    auto child = ChildProcess::start(argv, env, &error);
    EXPECT_NE(child, nullptr) << "errno " << error;
    return child;
  }

  agent_test::ChildSweeper sweeper_;  // first member: sweeps last
  agent_test::TempDir dir_;
};

// Both ways of starting report a failed exec with its errno, and leave no child behind.
TEST_F(ChildProcessTest, StartFailuresReportTheExecErrorAndLeaveNoChild) {
  const std::string plain_file = dir_.path() + "/not-executable";
  std::ofstream(plain_file) << "#!/bin/sh\n";
  ::chmod(plain_file.c_str(), 0644);
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {dir_.path() + "/missing", ENOENT},
      {plain_file, EACCES},
      {dir_.path(), EACCES},
      {"fake_lldb_server_not_on_any_path", ENOENT},  // no PATH search
  };
  const std::function<std::shared_ptr<ChildProcess>(const std::string&, int*)> starters[] = {
      [](const std::string& path, int* error) { return ChildProcess::start({path, "x"}, {}, error); },
      [](const std::string& path, int* error) { return ChildProcess::start_stopped({path, "x"}, {}, {}, false, error); },
  };
  for (const auto& c : cases) {
    for (std::size_t way = 0; way < std::size(starters); ++way) {
      SCOPED_TRACE(c.path + (way == 0 ? ", started" : ", started stopped"));
      int error = 0;
      EXPECT_EQ(starters[way](c.path, &error), nullptr);
      EXPECT_EQ(error, c.error);
      EXPECT_TRUE(agent_test::own_children().empty());
    }
  }
}

// The child gets exactly the given argument vector and environment, the agent's standard
// input, two pipes, no other descriptor, and a clean signal state.
TEST_F(ChildProcessTest, ChildStartsWithExactlyWhatItIsGiven) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  agent::UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked.valid());

  std::vector<std::string> env = fake_env("exit-silent");
  env.push_back("EMPTY=");
  env.push_back("WITH_BLANK=a b");
  std::shared_ptr<ChildProcess> child;
  {
    AgentSignalState agent_signals;
    child = start(fake_argv(), env);
  }
  ASSERT_NE(child, nullptr);

  std::string out, err;
  ASSERT_TRUE(child->communicate(kPatience, &out, &err));
  EXPECT_EQ(child->returncode(), 0);
  EXPECT_EQ(err, "");

  const auto record = Record::read(record_path());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->first("pid"), std::to_string(child->pid()));
  EXPECT_EQ(record->all("argv"), fake_argv());
  EXPECT_EQ(record->all("env"), env);

  std::set<int> fds;
  std::vector<std::string> targets(3);
  for (const auto& item : record->all("fd")) {
    const int fd = std::stoi(item);
    fds.insert(fd);
    if (fd < 3) targets[static_cast<std::size_t>(fd)] = item.substr(item.find(' ') + 1);
  }
  std::set<int> expected = {1, 2};
  char own_stdin[4096];
  const ssize_t n = ::readlink("/proc/self/fd/0", own_stdin, sizeof own_stdin);
  if (n > 0) {
    expected.insert(0);
    EXPECT_EQ(targets[0], std::string(own_stdin, static_cast<std::size_t>(n)));
  }
  EXPECT_EQ(fds, expected);
  EXPECT_EQ(targets[1].rfind("pipe:", 0), 0u) << targets[1];
  EXPECT_EQ(targets[2].rfind("pipe:", 0), 0u) << targets[2];
  EXPECT_NE(targets[1], targets[2]);

  EXPECT_EQ(record->first("blocked"), "");
  EXPECT_EQ(record->all("disposition"),
            (std::vector<std::string>{"SIGPIPE default", "SIGXFSZ default", "SIGINT default", "SIGTERM default"}));
}

TEST_F(ChildProcessTest, CommunicateReadsBothStreamsAndReaps) {
  const std::string sh = "/bin/sh";
  const struct {
    std::string name;
    std::vector<std::string> argv;
    std::string out;
    std::string err;
    int returncode;
  } cases[] = {
      {"silent", {sh, "-c", "exit 0"}, "", "", 0},
      {"both streams", {sh, "-c", "printf out; printf err >&2; exit 3"}, "out", "err", 3},
      // More than a pipe holds on each stream, the second written only after the first:
      // both must be read at once or the child blocks.
      {"large", {sh, "-c", "head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2"},
       std::string(1000000, '\0'), std::string(700000, '\0'), 0},
      {"killed", {sh, "-c", "kill -9 $$"}, "", "", -9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start(c.argv, {});
    ASSERT_NE(child, nullptr);
    std::string out, err;
    ASSERT_TRUE(child->communicate(kPatience, &out, &err));
    EXPECT_TRUE(child->reaped());
    EXPECT_EQ(child->returncode(), c.returncode);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(ChildProcessTest, CommunicateTimesOutWhileTheChildRunsOrItsPipesStayOpen) {
  const struct {
    std::string mode;
    bool child_ends;  // the direct child ends; a grandchild keeps the pipes
  } cases[] = {{"run", false}, {"grandchild", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto child = start(fake_argv(c.mode), fake_env(c.mode));
    ASSERT_NE(child, nullptr);
    std::string out, err;
    EXPECT_FALSE(child->communicate(0.5, &out, &err));
    ASSERT_TRUE(agent_test::wait_for_file(record_path(c.mode), kPatience));
    if (c.child_ends) {
      child->wait();
      EXPECT_EQ(child->returncode(), 0);
      const auto record = Record::read(record_path(c.mode));
      ASSERT_TRUE(record);
      const pid_t grandchild = std::stoi(record->first("grandchild"));
      EXPECT_TRUE(agent_test::process_running(grandchild));
      // The grandchild still holds the pipes, so another window ends the same way.
      EXPECT_FALSE(child->communicate(0.2, &out, &err));
    } else {
      EXPECT_FALSE(child->reaped());
      EXPECT_TRUE(child->kill());
      child->wait();
      EXPECT_EQ(child->returncode(), -SIGKILL);
    }
  }
}

TEST_F(ChildProcessTest, KillFromAnotherThreadEndsCommunicateAndWait) {
  for (const bool use_wait : {false, true}) {
    SCOPED_TRACE(use_wait ? "wait" : "communicate");
    std::filesystem::remove(record_path());
    auto child = start(fake_argv(), fake_env("run"));
    ASSERT_NE(child, nullptr);
    std::thread killer([&] {
      // The record shows the child is up; the main thread is blocked by then or soon.
      agent_test::wait_for_file(record_path(), kPatience);
      child->kill();
    });
    if (use_wait) {
      child->wait();
    } else {
      std::string out, err;
      EXPECT_TRUE(child->communicate(kPatience * 4, &out, &err));
    }
    killer.join();
    EXPECT_TRUE(child->reaped());
    EXPECT_EQ(child->returncode(), -SIGKILL);
  }
}

TEST_F(ChildProcessTest, KillAfterReapSendsNothing) {
  auto child = start(fake_argv(), fake_env("exit-silent"));
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->communicate(kPatience, nullptr, nullptr));
  EXPECT_FALSE(child->kill());
  EXPECT_FALSE(child->kill());
  child->wait();  // returns at once
  EXPECT_EQ(child->returncode(), 0);
}

TEST_F(ChildProcessTest, DiscardedOutputKeepsAChattyChildGoing) {
  // Far more than the pipes hold: the child finishes writing only if somebody reads.
  std::vector<std::string> env = fake_env("chatty");
  env.push_back("FAKE_LLDB_CHATTY_BYTES=16777216");
  auto child = start(fake_argv(), env);
  ASSERT_NE(child, nullptr);
  std::string out, err;
  EXPECT_FALSE(child->communicate(0.3, &out, &err));
  child->discard_output();
  EXPECT_TRUE(agent_test::wait_for_file(dir_.path() + "/chatty-0.done", kPatience * 4));
  EXPECT_TRUE(agent_test::process_running(child->pid()));
  EXPECT_FALSE(child->reaped());
  EXPECT_TRUE(child->kill());
  child->wait();
  EXPECT_EQ(child->returncode(), -SIGKILL);
}

TEST_F(ChildProcessTest, KillOwnChildTouchesOnlyUnreapedChildren) {
  auto child = start(fake_argv("7"), fake_env("grandchild"));
  ASSERT_NE(child, nullptr);
  child->wait();
  ASSERT_TRUE(agent_test::wait_for_file(record_path("7"), kPatience));
  const auto record = Record::read(record_path("7"));
  ASSERT_TRUE(record);
  const pid_t grandchild = std::stoi(record->first("grandchild"));

  // The test process is a subreaper (ChildSweeper), so the orphan is now ours.
  EXPECT_TRUE(agent::kill_own_child(grandchild));
  EXPECT_FALSE(agent_test::process_running(grandchild));
  // Reaped: the pid is no longer ours to signal.
  EXPECT_FALSE(agent::kill_own_child(grandchild));
  // Neither is a process that is not our child, nor an already reaped child.
  EXPECT_FALSE(agent::kill_own_child(::getppid()));
  EXPECT_FALSE(agent::kill_own_child(child->pid()));
  EXPECT_FALSE(agent::kill_own_child(0));
}

// ---- Started stopped -------------------------------------------------------------

// The child sits stopped, untraced, before running anything of its own; once resumed it
// runs with exactly the given argument vector and environment, the test's standard
// streams, the kept descriptor (close-on-exec here, as the agent's own are) at its
// number, no other descriptor, and a clean signal state.
TEST_F(ChildProcessTest, StartedStoppedItRunsOnlyOnceResumedWithWhatItIsGiven) {
  agent::UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked.valid());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  agent::UniqueFd kept_read(fds[0]);
  agent::UniqueFd kept_write(fds[1]);

  const std::vector<std::string> env = fake_env("exit-silent");
  int error = 0;
  std::shared_ptr<ChildProcess> child;
  {
    AgentSignalState agent_signals;
    child = ChildProcess::start_stopped(fake_argv(), env, {kept_write.get()}, false, &error);
  }
  ASSERT_NE(child, nullptr) << "errno " << error;

  EXPECT_EQ(agent_test::process_state(child->pid()), 'T');
  EXPECT_EQ(agent_test::tracer_of(child->pid()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(record_path())) << "ran while stopped";
  EXPECT_EQ(agent_test::process_state(child->pid()), 'T');

  EXPECT_TRUE(child->resume());
  ASSERT_TRUE(child->communicate(kPatience, nullptr, nullptr));
  EXPECT_EQ(child->returncode(), 0);
  const auto record = Record::read(record_path());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->first("pid"), std::to_string(child->pid()));
  EXPECT_EQ(record->all("argv"), fake_argv());
  EXPECT_EQ(record->all("env"), env);

  std::map<int, std::string> targets;
  for (const auto& item : record->all("fd")) targets[std::stoi(item)] = item.substr(item.find(' ') + 1);
  std::map<int, std::string> expected;
  for (int fd : {0, 1, 2, kept_write.get()}) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    if (n > 0) expected[fd] = std::string(target, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(targets, expected);
  EXPECT_EQ(record->first("blocked"), "");
  EXPECT_EQ(record->all("disposition"),
            (std::vector<std::string>{"SIGPIPE default", "SIGXFSZ default", "SIGINT default", "SIGTERM default"}));
}

// A stopped child dies of a kill at once; a resume after the reap sends nothing.
TEST_F(ChildProcessTest, StartedStoppedChildIsKilledAndReaped) {
  int error = 0;
  auto child = ChildProcess::start_stopped(fake_argv(), fake_env("run"), {}, false, &error);
  ASSERT_NE(child, nullptr) << "errno " << error;
  EXPECT_TRUE(child->kill());
  child->wait();
  EXPECT_EQ(child->returncode(), -SIGKILL);
  EXPECT_FALSE(child->resume());
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

}  // namespace

namespace {

// ---- Adopted children, the children's children, and the agent's death --------------

// The orphan that a child leaves behind is adopted and reaped with how it ended, while an
// own child that has ended keeps its exit status for its owner.
TEST_F(ChildProcessTest, ReaperTakesAdoptedOrphansAndLeavesOwnChildrenToTheirOwner) {
  auto own = start(fake_argv("7"), fake_env("grandchild"));
  ASSERT_NE(own, nullptr);
  ASSERT_TRUE(agent_test::wait_for_file(record_path("7"), kPatience));
  const auto record = Record::read(record_path("7"));
  ASSERT_TRUE(record);
  const pid_t orphan = std::stoi(record->first("grandchild"));
  // The own child has ended (exit 0) and is not reaped; the orphan runs, now ours.
  ASSERT_TRUE(agent_test::eventually(kPatience, [&] { return agent_test::zombie_exit_status(own->pid()).has_value(); }));
  ASSERT_TRUE(agent_test::eventually(kPatience, [&] { return agent_test::own_children().size() == 2; }));

  EXPECT_TRUE(agent::reap_adopted_children().empty());
  EXPECT_EQ(agent::kill_adopted_children(), 1);  // the orphan only
  std::vector<agent::EndedProcess> reaped;
  EXPECT_TRUE(agent_test::eventually(kPatience, [&] {
    for (const auto& ended : agent::reap_adopted_children()) reaped.push_back(ended);
    return !reaped.empty();
  }));
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0].pid, orphan);
  EXPECT_EQ(reaped[0].returncode, -SIGKILL);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(orphan)));

  EXPECT_EQ(agent_test::zombie_exit_status(own->pid()), 0);
  EXPECT_EQ(agent::kill_adopted_children(), 0);
  EXPECT_TRUE(own->reap_if_ended());
  EXPECT_EQ(own->returncode(), 0);
  EXPECT_TRUE(agent_test::own_children().empty());
}

// kill_children() reaches the child's own children, and nothing once the child is reaped.
TEST_F(ChildProcessTest, KillChildrenEndsTheChildsChildren) {
  auto shell = start({"/bin/sh", "-c", "sleep 100 & wait $!; exit $?"}, {});
  ASSERT_NE(shell, nullptr);
  ASSERT_TRUE(agent_test::eventually(kPatience, [&] { return agent::children_of(shell->pid()).size() == 1; }));
  const pid_t sleeper = agent::children_of(shell->pid()).front();
  EXPECT_EQ(shell->kill_children(), 1);
  ASSERT_TRUE(shell->communicate(kPatience, nullptr, nullptr));
  EXPECT_EQ(shell->returncode(), 128 + SIGKILL);  // the shell reports how its child ended
  EXPECT_FALSE(agent_test::process_running(sleeper));
  EXPECT_EQ(shell->kill_children(), 0);
}

// Both ways of starting bind the child to the thread that started it: when that thread
// (in the agent, the main thread, which lives as long as the process) ends, the child is
// killed, as it is when the agent is.
TEST_F(ChildProcessTest, ChildDiesWithTheThreadThatStartedIt) {
  const std::function<std::shared_ptr<ChildProcess>(int*)> starters[] = {
      [this](int* error) { return ChildProcess::start(fake_argv(), fake_env("run"), error); },
      [this](int* error) { return ChildProcess::start_stopped(fake_argv(), fake_env("run"), {}, false, error); },
  };
  for (std::size_t way = 0; way < std::size(starters); ++way) {
    SCOPED_TRACE(way == 0 ? "started" : "started stopped");
    std::shared_ptr<ChildProcess> child;
    int error = 0;
    std::thread([&] { child = starters[way](&error); }).join();
    ASSERT_NE(child, nullptr) << "errno " << error;
    ASSERT_TRUE(child->communicate(kPatience, nullptr, nullptr));
    EXPECT_EQ(child->returncode(), -SIGKILL);
  }
}

}  // namespace
