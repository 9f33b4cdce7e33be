// How a signal meant for the program reaches the rank: held until the launch has ended,
// delivered once, and left alone when its sender signals every process of the step.
#include "rank_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "process_support.h"
#include "signal_thread.h"
#include "test_support.h"

namespace {

using agent::ChildProcess;
using agent::RankProcesses;

constexpr double kPatience = 10;

class RankProcessesTest : public testing::Test {
 protected:
  // A program that notes each SIGUSR1 it gets in `noted_`, once it has set its trap.
  std::shared_ptr<ChildProcess> start_rank() {
    const std::string script = "trap 'echo USR1 >> " + noted_ + "' USR1; : > " + ready_ +
                               "; while :; do sleep 0.05; done";
    int error = 0;
    auto rank = ChildProcess::start({"/bin/sh", "-c", script}, agent_test::current_environment(), &error);
    EXPECT_NE(rank, nullptr) << error;
    if (rank) {
      rank->discard_output();
      EXPECT_TRUE(agent_test::wait_for_file(ready_, kPatience));
    }
    return rank;
  }

  std::string noted() const { return agent_test::read_file(noted_); }

  agent_test::ChildSweeper sweeper_;  // first member: sweeps last
  agent_test::TempDir dir_;
  const std::string noted_ = dir_.path() + "/noted";
  const std::string ready_ = dir_.path() + "/ready";
};

TEST_F(RankProcessesTest, SignalBeforeTheLaunchEndsIsHeldThenDeliveredOnce) {
  RankProcesses processes;
  const auto rank = start_rank();
  ASSERT_NE(rank, nullptr);
  processes.forward(SIGUSR1, ::getppid());
  ::usleep(300 * 1000);
  EXPECT_EQ(noted(), "");  // a rank that waits for its debugger must not be woken early

  processes.launched(rank, 0);
  EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return noted() == "USR1\n"; })) << noted();
  processes.forward(SIGUSR1, ::getppid());
  EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return noted() == "USR1\nUSR1\n"; })) << noted();
  ::usleep(200 * 1000);
  EXPECT_EQ(noted(), "USR1\nUSR1\n");
  rank->kill();
  rank->wait();
}

// SIGTERM while the launch ends, before the rank is handed over: nothing else would end it.
TEST_F(RankProcessesTest, RankHandedOverAfterSigtermIsKilled) {
  RankProcesses processes;
  const auto rank = start_rank();
  ASSERT_NE(rank, nullptr);
  processes.terminate(SIGTERM, ::getppid());
  EXPECT_FALSE(rank->wait_ended(0.2));
  processes.launched(rank, 0);
  EXPECT_TRUE(rank->wait_ended(kPatience));
  processes.reap();
  EXPECT_EQ(processes.returncode(), -SIGKILL);
  EXPECT_EQ(processes.exit_status(), 0);  // its own SIGKILL is no failure of the rank
  EXPECT_EQ(noted(), "");
}

// Slurm's step daemon signals every process of the step itself, the rank included: what
// it sends the agent must not reach the rank a second time.
TEST_F(RankProcessesTest, SignalFromTheStepDaemonIsNotPassedOnAgain) {
  const std::string step_daemon = dir_.path() + "/slurmstepd";
  std::filesystem::copy_file("/bin/sleep", step_daemon);
  int error = 0;
  auto daemon = ChildProcess::start({step_daemon, "30"}, {}, &error);
  ASSERT_NE(daemon, nullptr) << error;
  // Its command name is the new one a moment after the exec has closed its descriptors.
  EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return agent::signals_every_process_of_step(daemon->pid()); }));
  EXPECT_FALSE(agent::signals_every_process_of_step(::getpid()));
  EXPECT_FALSE(agent::signals_every_process_of_step(0));  // the kernel

  RankProcesses processes;
  const auto rank = start_rank();
  ASSERT_NE(rank, nullptr);
  processes.launched(rank, 0);
  processes.forward(SIGUSR1, daemon->pid());
  ::usleep(300 * 1000);
  EXPECT_EQ(noted(), "");
  processes.forward(SIGUSR1, ::getpid());
  EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return noted() == "USR1\n"; })) << noted();
  for (const auto& child : {rank, daemon}) {
    child->kill();
    child->wait();
  }
}

}  // namespace
