// The attach launch: the workload started stopped by the agent, the debugger servers
// attaching to it, with the scriptable stand-in and with the real lldb-server and lldb.
#include "attach_launch.h"

#include "launch_policy.h"
#include "log.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process_support.h"
#include "test_support.h"
#include "unique_fd.h"

namespace {

namespace fs = std::filesystem;
using agent::AttachedLaunch;
using agent::ChildProcess;
using agent::LaunchResult;
using agent_test::Record;
using Outcome = LaunchResult::Outcome;

constexpr double kPatience = 30;

// The target of descriptor `fd` of process `pid` ("pipe:[1234]"); "" when not open.
std::string descriptor_target(pid_t pid, int fd) {
  std::error_code error;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return error ? "" : target.string();
}

bool is_open_here(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// A root directory with a debugger server, and a pipe standing for the launcher's
// descriptor: the rank writes into `launcher_write`, the test reads `launcher_read`.
class AttachLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/root";
    records_ = dir_.path() + "/records";
    fs::create_directories(root_);
    fs::create_directories(records_);
    request_.work_directory = root_ + "/rank3";
    request_.workload = {TEST_WORKLOAD, "-d", "--attach", "x y"};
    request_.window = 0.5;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    launcher_read_.reset(fds[0]);
    launcher_write_ = fds[1];
    ::fcntl(launcher_read_.get(), F_SETFL, O_NONBLOCK);
  }

  // The variable that names the launcher's descriptor, as the agent's environment has it.
  std::string pmi_fd() const { return "PMI_FD=" + std::to_string(launcher_write_); }

  void TearDown() override {
    if (launcher_write_owned_) ::close(launcher_write_);
  }

  void use_fake(long local_rank, std::vector<std::string> settings) {
    fs::create_symlink(FAKE_LLDB_SERVER, root_ + "/lldb-server");
    request_.local_rank = local_rank;
    settings.push_back("FAKE_LLDB_RECORD=" + records_);
    settings.push_back("TEST_WORKLOAD_RECORD=" + workload_record());
    settings.push_back(pmi_fd());
    request_.environment = settings;
  }

  AttachedLaunch launch() {
    AttachedLaunch launched =
        agent::launch_attached(request_, {launcher_write_}, [this](std::shared_ptr<ChildProcess> child) {
          std::lock_guard<std::mutex> lock(mutex_);
          held_.push_back(std::move(child));
        });
    if (launched.result.outcome == Outcome::kStarted) launcher_write_owned_ = false;
    return launched;
  }

  std::vector<std::shared_ptr<ChildProcess>> held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }

  std::string record_path(long port) const { return records_ + "/call-" + std::to_string(port) + ".txt"; }
  std::string workload_record() const { return dir_.path() + "/workload.txt"; }

  // What the workload wrote to the launcher's descriptor, waiting for a line.
  std::string launcher_line() {
    std::string text;
    agent_test::eventually(kPatience, [&] {
      char buffer[256];
      const ssize_t n = ::read(launcher_read_.get(), buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
      return text.find('\n') != std::string::npos;
    });
    return text;
  }

  agent_test::ChildSweeper sweeper_;  // first member: sweeps last
  agent_test::TempDir dir_;
  std::string root_;
  std::string records_;
  agent::LaunchRequest request_;
  agent::UniqueFd launcher_read_;
  int launcher_write_ = -1;
  bool launcher_write_owned_ = true;  // until a launch hands it over to the workload
  std::mutex mutex_;
  std::vector<std::shared_ptr<ChildProcess>> held_;
};

// ---- With the stand-in server ----------------------------------------------------

TEST_F(AttachLaunchTest, EveryAttemptAttachesToTheOneStoppedWorkload) {
  use_fake(3, {"FAKE_LLDB_BUSY_UNTIL=10122", "FAKE_LLDB_MODE=run"});
  const std::string launcher_pipe = descriptor_target(::getpid(), launcher_write_);
  const AttachedLaunch launched = launch();
  ASSERT_EQ(launched.result.outcome, Outcome::kStarted) << launched.result.message;
  ASSERT_NE(launched.workload, nullptr);
  const pid_t workload = launched.workload->pid();
  EXPECT_EQ(launched.result.workload_pid, workload);
  EXPECT_EQ(launched.result.port, 10122);
  EXPECT_EQ(launched.result.command, root_ + "/lldb-server g 0.0.0.0:10122 --attach " + std::to_string(workload));
  for (long port = 10120; port <= 10122; ++port) {
    SCOPED_TRACE(port);
    const auto record = Record::read(record_path(port));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->all("argv"), (std::vector<std::string>{root_ + "/lldb-server", "g",
                                                             "0.0.0.0:" + std::to_string(port), "--attach",
                                                             std::to_string(workload)}));
    // The servers never get the launcher's descriptor.
    for (const auto& fd : record->all("fd")) EXPECT_EQ(fd.find(launcher_pipe), std::string::npos) << fd;
  }
  EXPECT_EQ(held().size(), 3u);

  // Stopped and untraced, holding the launcher's descriptor, which the agent let go.
  EXPECT_EQ(agent_test::process_state(workload), 'T');
  EXPECT_EQ(agent_test::tracer_of(workload), 0);
  EXPECT_EQ(descriptor_target(workload, launcher_write_), launcher_pipe);
  EXPECT_FALSE(is_open_here(launcher_write_));
  EXPECT_FALSE(fs::exists(workload_record()));

  // Resumed, it runs its own program with its own arguments and reaches the launcher.
  EXPECT_TRUE(launched.workload->resume());
  EXPECT_EQ(launcher_line(), "pmi " + std::to_string(workload) + "\n");
  ASSERT_TRUE(agent_test::wait_for_file(workload_record(), kPatience));
  const auto record = Record::read(workload_record());
  ASSERT_TRUE(record);
  std::vector<std::string> argv = {TEST_WORKLOAD, "-d", "--attach", "x y"};
  EXPECT_EQ(record->all("argv"), argv);

  launched.workload->kill();
  launched.workload->wait();
  held().back()->kill();
  held().back()->wait();
}

// However the launch fails, no stopped workload stays behind and the launcher's
// descriptor stays with the agent.
TEST_F(AttachLaunchTest, FailedLaunchLeavesNoWorkloadBehind) {
  const struct {
    std::string name;
    std::vector<std::string> settings;  // nothing: no debugger server in the root
    bool missing_workload;
    Outcome outcome;
    std::string message;
    std::size_t servers;
  } cases[] = {
      {"every port taken", {"FAKE_LLDB_MODE=busy-port"}, false, Outcome::kExhausted,
       "error: failed to connect to client at 'listen://0.0.0.0:10079': Address already in use\n", 40},
      {"error text", {"FAKE_LLDB_MODE=error-text", "FAKE_LLDB_ERROR=error: no such process\n"}, false,
       Outcome::kErrorText, "error: no such process\n", 1},
      {"no debugger server", {}, false, Outcome::kSpawnFailed,
       "[Errno 2] No such file or directory: '" + root_ + "/lldb-server'", 0},
      {"no workload", {"FAKE_LLDB_MODE=run"}, true, Outcome::kSpawnFailed,
       "[Errno 2] No such file or directory: '" + dir_.path() + "/missing'", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ + "/lldb-server");
    held_.clear();
    if (c.settings.empty()) {
      request_.environment = {};
    } else {
      use_fake(1, c.settings);
    }
    request_.workload = {c.missing_workload ? dir_.path() + "/missing" : TEST_WORKLOAD};
    const AttachedLaunch launched = launch();
    EXPECT_EQ(launched.result.outcome, c.outcome);
    EXPECT_EQ(launched.result.message, c.message);
    EXPECT_EQ(launched.workload, nullptr);
    EXPECT_EQ(held().size(), c.servers);
    EXPECT_TRUE(agent_test::own_children().empty()) << testing::PrintToString(agent_test::own_children());
    EXPECT_TRUE(is_open_here(launcher_write_));
  }
}

// Where the system refuses the debugger server the attach, the rank falls back to being
// launched by the server, with one WARNING that says why and what it loses. A program
// that cannot be run at all fails the rank with the system's whole reason, and no server
// is started (lldb-server would only say "execve"). No stopped workload stays behind.
TEST_F(AttachLaunchTest, RefusedAttachFallsBackToTheServersLaunchWithOneWarning) {
  const std::string log_path = dir_.path() + "/agent.log";
  ASSERT_TRUE(agent_log::config_logging(log_path));
  const std::vector<std::string> workload = request_.workload;
  const std::string not_executable = dir_.path() + "/not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  for (const auto& [program, reason] : std::vector<std::pair<std::string, std::string>>{
           {dir_.path() + "/missing", "[Errno 2] No such file or directory"},
           {not_executable, "[Errno 13] Permission denied"}}) {
    SCOPED_TRACE(program);
    use_fake(2, {"FAKE_LLDB_MODE=run"});
    held_.clear();
    request_.workload = {program, "-d"};
    const agent::RankLaunch launched = agent::launch_rank(request_, {launcher_write_}, [this](std::shared_ptr<ChildProcess> child) {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.push_back(std::move(child));
    });
    EXPECT_EQ(launched.result.outcome, Outcome::kSpawnFailed);
    EXPECT_EQ(launched.result.message, reason + ": '" + program + "'");
    EXPECT_TRUE(held().empty());
    EXPECT_TRUE(agent_test::own_children().empty()) << testing::PrintToString(agent_test::own_children());
    fs::remove(root_ + "/lldb-server");
  }
  request_.workload = workload;
  const struct {
    std::string name;
    std::vector<std::string> settings;
    bool missing_workload;
    bool refused;
  } cases[] = {
      {"attach refused", {"FAKE_LLDB_MODE=run", "FAKE_LLDB_ATTACH=refuse"}, false, true},
  };
  // Another error of an attaching server is no refusal: it is reported as it is, and
  // nothing is launched again.
  {
    SCOPED_TRACE("a debugger session ended within the window");
    use_fake(2, {"FAKE_LLDB_MODE=error-text", "FAKE_LLDB_ERROR=lldb-server exiting...\n"});
    const agent::RankLaunch launched = agent::launch_rank(request_, {launcher_write_}, [this](std::shared_ptr<ChildProcess> child) {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.push_back(std::move(child));
    });
    EXPECT_EQ(launched.result.outcome, Outcome::kErrorText);
    EXPECT_EQ(launched.result.message, "lldb-server exiting...\n");
    EXPECT_FALSE(launched.attach_refused);
    EXPECT_EQ(held().size(), 1u);
    EXPECT_TRUE(agent_test::lines_with(agent_test::read_file(log_path), "[WARNING]").empty());
    EXPECT_TRUE(agent_test::own_children().empty()) << testing::PrintToString(agent_test::own_children());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ + "/lldb-server");
    fs::remove_all(records_);
    fs::create_directories(records_);
    held_.clear();
    use_fake(2, c.settings);
    request_.workload = {c.missing_workload ? dir_.path() + "/missing" : TEST_WORKLOAD, "-d"};
    const std::size_t warnings_before = agent_test::lines_with(agent_test::read_file(log_path), "[WARNING]").size();

    const agent::RankLaunch launched =
        agent::launch_rank(request_, {launcher_write_}, [this](std::shared_ptr<ChildProcess> child) {
          std::lock_guard<std::mutex> lock(mutex_);
          held_.push_back(std::move(child));
        });
    ASSERT_EQ(launched.result.outcome, Outcome::kStarted) << launched.result.message;
    EXPECT_EQ(launched.attach_refused, c.refused);
    EXPECT_EQ(launched.workload, nullptr);  // the server's, not the agent's
    EXPECT_EQ(launched.result.command, root_ + "/lldb-server g 0.0.0.0:10080 -- " + request_.workload[0] + " -d");
    const auto server = Record::read(record_path(10080));
    ASSERT_TRUE(server);
    EXPECT_EQ(server->all("argv"), (std::vector<std::string>{root_ + "/lldb-server", "g", "0.0.0.0:10080", "--",
                                                             request_.workload[0], "-d"}));
    // Only the server is left of what the launch started.
    EXPECT_EQ(agent_test::own_children(), (std::vector<pid_t>{held().back()->pid()}));

    const auto warnings = agent_test::lines_with(agent_test::read_file(log_path), "[WARNING]");
    if (c.refused) {
      ASSERT_EQ(warnings.size(), warnings_before + 1);
      EXPECT_NE(warnings.back().find("] lldb-server could not attach to the rank (error: failed to attach to pid "),
                std::string::npos)
          << warnings.back();
      EXPECT_NE(warnings.back().find(": Operation not permitted); lldb-server launches it instead"), std::string::npos)
          << warnings.back();
      EXPECT_NE(warnings.back().find("its MPI_Init fails."), std::string::npos) << warnings.back();
    } else {
      EXPECT_EQ(warnings.size(), warnings_before);
    }
    held().back()->kill();
    held().back()->wait();
  }
  agent_log::reset_logging();
}

// ---- With the real debugger server ------------------------------------------------
// Local ranks 0 to 5 belong to other tests; each test here has a rank of its own.

class RealAttachTest : public AttachLaunchTest {
 protected:
  void SetUp() override {
    if (std::string(LLDB_SERVER).empty() || std::string(LLDB).empty()) GTEST_SKIP() << "lldb not found";
    AttachLaunchTest::SetUp();
    fs::create_symlink(LLDB_SERVER, root_ + "/lldb-server");
    request_.environment = agent_test::current_environment();
    request_.environment.push_back("TEST_WORKLOAD_RECORD=" + workload_record());
    request_.environment.push_back(pmi_fd());
    request_.window = agent::LLDB_SERVER_COMMUNICATE_TIMEOUT;
  }

  static long first_port(long local_rank) {
    return agent::LLDB_SERVER_PORT_BASE + agent::PORT_NUM_PER_RANK * local_rank;
  }

  // lldb connects, shows where the process stands, runs it to `breakpoint` (when given),
  // and lets it go.
  static std::string debug(int port, const std::string& breakpoint = "") {
    std::vector<std::string> argv = {LLDB, "--batch", "-o", "gdb-remote 127.0.0.1:" + std::to_string(port), "-o",
                                     "process status"};
    if (!breakpoint.empty()) {
      argv.insert(argv.end(), {"-o", "breakpoint set -n " + breakpoint, "-o", "process continue", "-o", "bt"});
    }
    argv.insert(argv.end(), {"-o", "process detach"});
    int error = 0;
    auto lldb = ChildProcess::start(argv, agent_test::current_environment(), &error);
    EXPECT_NE(lldb, nullptr) << error;
    if (!lldb) return "";
    std::string out, err;
    EXPECT_TRUE(lldb->communicate(kPatience * 2, &out, &err)) << out << err;
    return out;
  }
};

// A server that finds its port taken has attached already; the workload stays stopped
// and the next server serves it, stopped at the loader's entry. The debugger's first
// "continue" runs it to a breakpoint, and once the debugger has detached it runs on.
TEST_F(RealAttachTest, TakenPortIsSkippedAndTheDebuggerRunsTheWorkloadFromItsEntry) {
  request_.local_rank = 6;
  const agent::UniqueFd listener = agent_test::listen_on_port(static_cast<int>(first_port(6)));
  ASSERT_TRUE(listener.valid()) << errno;

  const AttachedLaunch launched = launch();
  ASSERT_EQ(launched.result.outcome, Outcome::kStarted) << launched.result.message;
  EXPECT_EQ(launched.result.port, first_port(6) + 1);
  const auto servers = held();
  ASSERT_EQ(servers.size(), 2u);
  ASSERT_TRUE(servers[0]->reaped());
  EXPECT_NE(servers[0]->returncode(), 0);
  const pid_t workload = launched.workload->pid();
  EXPECT_EQ(agent_test::tracer_of(workload), servers[1]->pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(workload_record())) << "ran before a debugger let it";

  const std::string out = debug(launched.result.port, "workload_wait");
  const auto entry = out.find("Process " + std::to_string(workload) + " stopped");
  ASSERT_NE(entry, std::string::npos) << out;
  EXPECT_NE(out.find("`_start", entry), std::string::npos) << out;  // the loader's entry
  const auto continued = out.find("(lldb) process continue");
  ASSERT_NE(continued, std::string::npos) << out;
  const std::string after = out.substr(continued);
  EXPECT_NE(after.find("stop reason = breakpoint 1.1"), std::string::npos) << out;
  EXPECT_NE(after.find("test_workload`workload_wait"), std::string::npos) << out;
  EXPECT_EQ(after.find("stop reason = signal SIGSTOP"), std::string::npos) << out;
  EXPECT_NE(out.find("detached"), std::string::npos) << out;
  servers[1]->wait();  // a server ends with its debugger session

  // It runs on, without anybody continuing it.
  EXPECT_EQ(launcher_line(), "pmi " + std::to_string(workload) + "\n");
  ASSERT_TRUE(agent_test::wait_for_file(workload_record(), kPatience));
  EXPECT_TRUE(agent_test::process_running(workload));
  EXPECT_NE(agent_test::process_state(workload), 'T');
  launched.workload->kill();
  launched.workload->wait();
}

// A server killed while attached (a signal to the agent during the window) lets go of
// the workload, still stopped, and the next server attaches to it; a detach lets it run.
TEST_F(RealAttachTest, KilledServerLeavesTheWorkloadStoppedForTheNext) {
  request_.local_rank = 7;
  std::thread killer([this] {
    // Killed once it has attached: the workload then has that server for its tracer.
    const bool attached = agent_test::eventually(kPatience, [this] {
      const auto servers = held();
      if (servers.empty()) return false;
      for (pid_t child : agent_test::own_children()) {
        if (agent_test::tracer_of(child) == servers.front()->pid()) return true;
      }
      return false;
    });
    if (attached) held().front()->kill();
  });
  const AttachedLaunch launched = launch();
  killer.join();
  ASSERT_EQ(launched.result.outcome, Outcome::kStarted) << launched.result.message;
  EXPECT_EQ(launched.result.port, first_port(7) + 1);
  const auto servers = held();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]->returncode(), -SIGKILL);

  const std::string out = debug(launched.result.port);
  EXPECT_NE(out.find("`_start"), std::string::npos) << out;
  servers[1]->wait();
  EXPECT_EQ(launcher_line(), "pmi " + std::to_string(launched.workload->pid()) + "\n");
  launched.workload->kill();
  launched.workload->wait();
}

}  // namespace
