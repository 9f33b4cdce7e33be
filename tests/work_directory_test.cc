// A rank's work directory, claimed for as long as its rank runs: what a start finds there
// (nothing, a finished run's leftovers, a running rank's claim, another user's directory,
// something that is no directory), and starts that race for it.
#include "work_directory.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using agent::WorkDirectory;

// Compares by exact set, so a file left over under an unexpected name fails a test as surely as a
// missing one. The listing goes one level deep, includes dot files, and throws when the directory
// does not exist.
std::set<std::string> names_in(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// GoogleTest builds a new fixture for each test. rank0() merely composes a path: it exists once a
// test or a claim has created it.
class WorkDirectoryTest : public testing::Test {
 protected:
  std::string rank0() const { return root_.path() + "/rank0"; }
  agent_test::TempDir root_;
  // Lies outside the root, as the target of links planted in or at the work directory, so that
  // damage done by following a link can be seen.
  agent_test::TempDir elsewhere_;
};

TEST_F(WorkDirectoryTest, AFreshStartOrAFinishedRunsLeftoversGiveAnEmptyDirectoryWithAFreshLog) {
  const std::string outside = elsewhere_.path() + "/keep";
  const struct {
    const char* what;
    std::function<void(const std::string&)> leave;
  } cases[] = {
      {"nothing there", [](const std::string&) {}},
      {"a finished run's log, socket and more",
       [&](const std::string& dir) {
         // A nested directory that is not empty, so clearing the leftovers has to be recursive.
         fs::create_directories(dir + "/old/deeper");
         std::ofstream(dir + "/agent.log") << "[2026-01-01 00:00:00,000] [INFO] [processID:4711] previous run\n";
         std::ofstream(dir + "/server.sock") << "a socket file";
         // Clearing that walked through this link would delete "keep" in the other directory,
         // which the checks at the end of the loop would notice.
         fs::create_directory_symlink(elsewhere_.path(), dir + "/link-out");
         ::chmod(dir.c_str(), 0755);
       }},
      {"a log that is a link to a file elsewhere",
       [&](const std::string& dir) {
         fs::create_directories(dir);
         // Opening the log for truncation through this link would empty the outside file instead
         // of making a fresh log.
         fs::create_symlink(outside, dir + "/agent.log");
       }},
      {"a directory where the log belongs", [](const std::string& dir) { fs::create_directories(dir + "/agent.log/x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(rank0());
    // Written anew for each case, so damage done in one case cannot show up in the next.
    std::ofstream(outside) << "not the agent's";
    c.leave(rank0());
    std::string error;
    std::optional<WorkDirectory> claim = WorkDirectory::claim(rank0(), &error);
    // Has to be an ASSERT: the lines below dereference the optional. A failure ends the whole
    // test, including the cases still to come.
    ASSERT_TRUE(claim.has_value()) << error;
    EXPECT_TRUE(claim->held());
    EXPECT_EQ(claim->log_path(), rank0() + "/agent.log");
    EXPECT_EQ(names_in(rank0()), std::set<std::string>{"agent.log"});
    // symlink_status looks at the entry itself. A plain status would follow a surviving link to
    // "keep" and call it a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(rank0() + "/agent.log")));
    EXPECT_EQ(fs::file_size(rank0() + "/agent.log"), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(rank0().c_str(), &info), 0);
    // The mask drops the file type and keeps the permission and special bits: a directory left at
    // 0755 has st_mode 040755, which gives 0755 and fails. The mode must therefore be tightened on
    // a reused directory too.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // Nothing outside the directory was followed into.
    EXPECT_EQ(agent_test::read_file(outside), "not the agent's");
    EXPECT_TRUE(fs::exists(elsewhere_.path()));
  }
}

// While a rank runs, its directory is its own: a second start touches nothing of it and
// says why and what to do. Once the rank has ended, the next start has it, and the last
// run's log stays with the agent that writes it (no name reaches it any more).
TEST_F(WorkDirectoryTest, ARunningRanksDirectoryIsRefusedUntilItsRankEnds) {
  std::string error;
  std::optional<WorkDirectory> running = WorkDirectory::claim(rank0(), &error);
  ASSERT_TRUE(running.has_value()) << error;
  // The refusal below must name pid 4711, the number in this line, not the id of the test's own
  // process.
  std::ofstream(running->log_path()) << "[2026-01-01 00:00:00,000] [INFO] [processID:4711] [MainThread] running\n";
  std::ofstream(rank0() + "/server.sock") << "the running node master's socket";
  struct stat before {};
  ASSERT_EQ(::stat(running->log_path().c_str(), &before), 0);

  // Both claims come from one process, so the exclusion has to work there too. Traditional POSIX
  // record locks alone would not do, as they do not conflict within a process.
  EXPECT_FALSE(WorkDirectory::claim(rank0(), &error).has_value());
  EXPECT_EQ(error, "The work directory '" + rank0() +
                       "' is in use by a rank of another job that is still running (agent pid 4711 holds '" + rank0() +
                       "/agent.log'), so this rank cannot have it: two jobs with the same root directory must not run "
                       "at the same time. Give each job that runs at the same time, and each user, a root directory "
                       "of their own (see the README, \"Several jobs and several users\").");
  EXPECT_EQ(names_in(rank0()), (std::set<std::string>{"agent.log", "server.sock"}));
  struct stat after {};
  ASSERT_EQ(::stat(running->log_path().c_str(), &after), 0);
  // The same inode shows that the log was not replaced by a new file of the same name; the next
  // check shows that it was not emptied.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_NE(agent_test::read_file(running->log_path()).find("running"), std::string::npos);

  // The rank ends; its agent writes on into its log while the rerun takes the directory.
  std::ofstream still_writing(running->log_path(), std::ios::app);
  // The stream above was opened before this, so it stays bound to the old log file whatever the
  // name refers to later.
  running->release();
  std::optional<WorkDirectory> rerun = WorkDirectory::claim(rank0(), &error);
  ASSERT_TRUE(rerun.has_value()) << error;
  EXPECT_EQ(names_in(rank0()), std::set<std::string>{"agent.log"});
  EXPECT_EQ(fs::file_size(rerun->log_path()), 0u);
  // Without the flush the text could still sit in the stream's buffer, and the size check below
  // would prove nothing.
  still_writing << "the last run's final wait\n" << std::flush;
  // Had the rerun truncated the old log in place, the 26 bytes just appended would show here.
  EXPECT_EQ(fs::file_size(rerun->log_path()), 0u);
  EXPECT_FALSE(WorkDirectory::claim(rank0(), &error).has_value());
}

TEST_F(WorkDirectoryTest, WhatIsNoDirectoryOfThisUsersIsReportedAndLeftAlone) {
  const std::string target = elsewhere_.path() + "/target";
  fs::create_directories(target);
  std::ofstream(target + "/agent.log") << "someone else's\n";
  const bool can_give_away = ::geteuid() == 0;
  const struct {
    const char* what;
    std::function<void()> prepare;
    std::string message;
  } cases[] = {
      {"a link to a directory elsewhere", [&] { fs::create_directory_symlink(target, rank0()); },
       "Failed to create the work directory '" + rank0() +
           "': something other than a directory (a file or a symbolic link) stands there. Remove it, or install a "
           "root directory of your own."},
      {"a file", [&] { std::ofstream(rank0()) << "a file"; },
       "Failed to create the work directory '" + rank0() +
           "': something other than a directory (a file or a symbolic link) stands there. Remove it, or install a "
           "root directory of your own."},
      {"another user's directory",
       [&] {
         fs::create_directories(rank0());
         std::ofstream(rank0() + "/agent.log") << "theirs\n";
         // Changes the owner of the directory alone; the log in it stays with the test's user, so
         // the refusal has to come from the directory's owner. The expected message also relies on
         // uid 65534 being named nobody.
         EXPECT_EQ(::chown(rank0().c_str(), 65534, 65534), 0);
       },
       "The work directory '" + rank0() + "' belongs to user nobody (uid 65534), not to this user root (uid 0): "
       "another user has run a job with this root directory. Give each job that runs at the same time, and each "
       "user, a root directory of their own (see the README, \"Several jobs and several users\")."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a directory away needs root. The case is found by its label, so the two texts must
    // change together; continue keeps the other cases running where GTEST_SKIP would end the test.
    if (std::string(c.what) == "another user's directory" && !can_give_away) continue;
    fs::remove_all(rank0());
    c.prepare();
    std::string error;
    EXPECT_FALSE(WorkDirectory::claim(rank0(), &error).has_value());
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(agent_test::read_file(target + "/agent.log"), "someone else's\n");
    // remove_all deletes a link itself and not what it points to, so the target survives for the
    // next case.
    fs::remove_all(rank0());
  }
}

TEST_F(WorkDirectoryTest, ARootTheUserCannotWriteToIsReportedWithTheRemedy) {
  // Permission bits do not hold root back, so the claim must run as another user, and switching to
  // one takes root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a case as another user";
  ::chmod(root_.path().c_str(), 0755);
  const std::string expected = "Failed to create the work directory '" + rank0() +
                               "': Permission denied. The job's user must be able to write to the root directory '" +
                               root_.path() + "'. Give each job that runs at the same time, and each user, a root "
                               "directory of their own (see the README, \"Several jobs and several users\").";
  EXPECT_EQ(agent_test::run_unprivileged([&] {
              std::string error;
              return !WorkDirectory::claim(rank0(), &error).has_value() && error == expected;
            }),
            0);
  EXPECT_FALSE(fs::exists(rank0()));
}

// Starts of one rank that come at once: exactly one has the directory while it holds it.
TEST_F(WorkDirectoryTest, OfStartsAtOnceExactlyOneHasTheDirectory) {
  constexpr int kStarts = 8;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(rank0());
    // Rounds 0, 2 and 4 start with nothing there, rounds 1 and 3 with leftovers.
    if (round % 2 == 1) {
      // A finished run's directory this time.
      fs::create_directories(rank0());
      std::ofstream(rank0() + "/agent.log") << "finished\n";
    }
    int results[2];
    int go[2];
    // No byte is ever written to this pipe: closing its last write end is the signal. That is why
    // each child closes its inherited copy first, or the end of file would not arrive.
    int release[2];
    ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    std::vector<pid_t> starts;
    for (int i = 0; i < kStarts; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(results[0]);
        ::close(go[1]);
        ::close(release[1]);
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(2);  // all start together
        std::string error;
        // The child leaves through _exit, which runs no destructors, so the claim lasts until the
        // process ends.
        std::optional<WorkDirectory> claim = WorkDirectory::claim(rank0(), &error);
        // A refusal for another reason becomes '?', which neither count below includes, so it
        // fails the test and shows in the printed string.
        const char said = claim ? 'y' : (error.find("is in use by a rank of another job") != std::string::npos ? 'n' : '?');
        if (::write(results[1], &said, 1) != 1) ::_exit(2);
        // Holds its claim until every start has said.
        if (::read(release[0], &byte, 1) < 0) ::_exit(2);
        ::_exit(0);
      }
      starts.push_back(pid);
    }
    ::close(results[1]);
    ::close(go[0]);
    ::close(release[0]);
    // One byte for each child: every start consumes one and goes.
    const std::string all(kStarts, 'x');
    ASSERT_EQ(::write(go[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
    std::string said;
    char byte;
    while (said.size() < kStarts && ::read(results[0], &byte, 1) == 1) said += byte;
    ::close(go[1]);
    ::close(release[1]);  // lets them end
    ::close(results[0]);
    // Waiting for all children here keeps a claim from reaching into the next round, which removes
    // the directory.
    for (const pid_t pid : starts) ::waitpid(pid, nullptr, 0);
    // With eight starts a good round reads like "nnynnnnn", in any order: one 'y' and seven 'n'.
    EXPECT_EQ(std::count(said.begin(), said.end(), 'y'), 1) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), 'n'), kStarts - 1) << said;
    EXPECT_EQ(names_in(rank0()), std::set<std::string>{"agent.log"});
  }
}

}  // namespace
