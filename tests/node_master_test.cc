// How a non-master finds its node master: Slurm's task list, and the node's rendezvous
// keyed by the launcher process, with real processes standing for launchers, wrappers
// and ranks.
#include "node_master.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "child_process.h"
#include "node_rendezvous.h"
#include "process_support.h"
#include "test_support.h"

namespace {

using agent::LauncherProcess;
using agent::NodeRendezvous;

using agent_test::ScopedRankEnvironment;

TEST(SlurmNodeMaster, Table) {
  const struct {
    const char* what;
    std::map<std::string, std::string> environment;
    std::optional<long> node_master;
  } cases[] = {
      {"block, second node", {{"SLURM_PROCID", "3"}, {"SLURM_LOCALID", "1"}, {"SLURM_GTIDS", "2,3"}}, 2},
      {"cyclic, second node", {{"SLURM_PROCID", "3"}, {"SLURM_LOCALID", "1"}, {"SLURM_GTIDS", "1,3"}}, 1},
      {"cyclic, first node", {{"SLURM_PROCID", "2"}, {"SLURM_LOCALID", "1"}, {"SLURM_GTIDS", "0,2"}}, 0},
      {"the node master itself", {{"SLURM_PROCID", "1"}, {"SLURM_LOCALID", "0"}, {"SLURM_GTIDS", "1,3"}}, 1},
      // Open MPI's mpirun in an allocation: the ranks inherit its daemon's Slurm variables.
      {"MPICH under srun --mpi=pmi2",
       {{"PMI_RANK", "3"}, {"SLURM_PROCID", "3"}, {"SLURM_LOCALID", "1"}, {"SLURM_GTIDS", "1,3"}},
       1},
      {"hydra in a batch script",
       {{"PMI_RANK", "3"}, {"MPI_LOCALRANKID", "1"}, {"SLURM_PROCID", "0"}, {"SLURM_LOCALID", "0"},
        {"SLURM_GTIDS", "0"}},
       std::nullopt},
      {"ranks numbered by Open MPI",
       {{"OMPI_COMM_WORLD_RANK", "3"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "1"}, {"SLURM_PROCID", "1"},
        {"SLURM_LOCALID", "0"}, {"SLURM_GTIDS", "1"}},
       std::nullopt},
      {"global rank not at the local rank's place",
       {{"SLURM_PROCID", "3"}, {"SLURM_LOCALID", "1"}, {"SLURM_GTIDS", "0,1"}},
       std::nullopt},
      {"local rank beyond the list", {{"SLURM_PROCID", "3"}, {"SLURM_LOCALID", "2"}, {"SLURM_GTIDS", "1,3"}},
       std::nullopt},
      {"no list", {{"SLURM_PROCID", "3"}, {"SLURM_LOCALID", "1"}}, std::nullopt},
      {"list that is no list", {{"SLURM_PROCID", "3"}, {"SLURM_LOCALID", "1"}, {"SLURM_GTIDS", "1,x3"}},
       std::nullopt},
      {"empty item", {{"SLURM_PROCID", "3"}, {"SLURM_LOCALID", "1"}, {"SLURM_GTIDS", "1,,3"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedRankEnvironment environment(c.environment);
    EXPECT_EQ(agent::slurm_node_master(), c.node_master);
  }
}

// Processes started for a test, killed and reaped at its end.
class Processes {
 public:
  ~Processes() {
    for (const auto& child : children_) {
      child->kill();
      child->wait();
    }
  }
  // `argv` with this process's environment plus `extra`.
  pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> env = agent_test::current_environment();
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
    int error = 0;
    auto child = agent::ChildProcess::start(argv, env, &error);
    EXPECT_NE(child, nullptr) << error;
    if (!child) return -1;
    children_.push_back(child);
    return child->pid();
  }

 private:
  std::vector<std::shared_ptr<agent::ChildProcess>> children_;
};

// The one child of `parent`, once it has started.
pid_t only_child(pid_t parent) {
  std::vector<pid_t> children;
  agent_test::eventually(10, [&] {
    children = agent::children_of(parent);
    return children.size() == 1;
  });
  return children.size() == 1 ? children.front() : -1;
}

const agent::RankVariable kRank5{"OMPI_COMM_WORLD_RANK", "5"};

std::string boot_id() {
  std::string id = agent_test::read_file("/proc/sys/kernel/random/boot_id");
  if (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// The inode of this process's pid namespace.
std::string pid_namespace() {
  struct stat info {};
  EXPECT_EQ(::stat("/proc/self/ns/pid", &info), 0);
  return std::to_string(info.st_ino);
}

// "<boot id>-<pid namespace>-<pid>-<start time>" of `pid`.
std::string key_of(pid_t pid) {
  const std::string stat = agent_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int number = 3; number <= 22; ++number) fields >> field;
  return boot_id() + "-" + pid_namespace() + "-" + std::to_string(pid) + "-" + field;
}

TEST(LauncherProcess, IsTheNearestAncestorWithoutTheRanksVariable) {
  Processes processes;
  // A rank started directly by its launcher (this test process).
  const pid_t direct = processes.start({"/bin/sleep", "30"}, {{"OMPI_COMM_WORLD_RANK", "5"}});
  // A rank behind a per-rank wrapper, which carries the rank's variable as well.
  const pid_t wrapper =
      processes.start({"/bin/sh", "-c", "/bin/sleep 30; exit 0"}, {{"OMPI_COMM_WORLD_RANK", "5"}});
  const pid_t wrapped = only_child(wrapper);
  // Two launchers of their own, on one host: a shell each, without the variable.
  const pid_t launcher_a = processes.start({"/bin/sh", "-c", "OMPI_COMM_WORLD_RANK=5 /bin/sleep 30; exit 0"});
  const pid_t launcher_b = processes.start({"/bin/sh", "-c", "OMPI_COMM_WORLD_RANK=5 /bin/sleep 30; exit 0"});
  const pid_t rank_a = only_child(launcher_a);
  const pid_t rank_b = only_child(launcher_b);

  const struct {
    const char* what;
    pid_t rank;
    pid_t launcher;
  } cases[] = {
      {"started directly", direct, ::getpid()},
      {"behind a wrapper", wrapped, ::getpid()},
      {"launcher a", rank_a, launcher_a},
      {"launcher b", rank_b, launcher_b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<LauncherProcess> found = agent::find_launcher_process(c.rank, kRank5);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->pid, c.launcher);
    EXPECT_EQ(found->key, key_of(c.launcher));
  }
  // Another rank's variable: the wrapper is no wrapper of that rank.
  const auto other_rank = agent::find_launcher_process(wrapped, {"OMPI_COMM_WORLD_RANK", "6"});
  ASSERT_TRUE(other_rank.has_value());
  EXPECT_EQ(other_rank->pid, wrapper);
  // A process that is gone has no launcher.
  EXPECT_FALSE(agent::find_launcher_process(999999999, kRank5).has_value());
}

class Rendezvous : public testing::Test {
 protected:
  std::string entries() const { return root.path() + "/node-masters"; }
  agent_test::TempDir root;
};

TEST_F(Rendezvous, EachLauncherHasItsOwnEntry) {
  Processes processes;
  const std::string a = key_of(processes.start({"/bin/sleep", "30"}));
  const std::string b = key_of(processes.start({"/bin/sleep", "30"}));
  const NodeRendezvous node_a(root.path(), a);
  const NodeRendezvous node_b(root.path(), b);
  EXPECT_EQ(node_a.lookup(), std::nullopt);

  std::string error;
  ASSERT_TRUE(node_a.publish(4, &error)) << error;
  ASSERT_TRUE(node_b.publish(1, &error)) << error;
  EXPECT_EQ(node_a.lookup(), 4);
  EXPECT_EQ(node_b.lookup(), 1);
  EXPECT_EQ(agent_test::read_file(entries() + "/" + a), "4\n");
  struct stat info {};
  ASSERT_EQ(::stat(entries().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // Withdrawn only by the master it names.
  node_a.withdraw(5);
  EXPECT_EQ(node_a.lookup(), 4);
  node_a.withdraw(4);
  EXPECT_EQ(node_a.lookup(), std::nullopt);
  EXPECT_EQ(node_b.lookup(), 1);
}

TEST_F(Rendezvous, EntriesOfEndedLaunchersOfThisBootAndPidNamespaceArePrunedOnPublish) {
  Processes processes;
  const std::string live = key_of(processes.start({"/bin/sleep", "30"}));
  std::string ended;
  {
    Processes short_lived;
    ended = key_of(short_lived.start({"/bin/sleep", "30"}));
  }
  // The same pid with another start time is another process.
  const std::string reused = live.substr(0, live.rfind('-')) + "-1";
  const std::string other_boot = "00000000-0000-0000-0000-000000000000-" + pid_namespace() + "-1-1";
  // Another container of this kernel: the boot id is this one's, the pid one that this
  // namespace may not have (or has for another process).
  const std::string other_namespace = boot_id() + "-1-" + ended.substr(ended.rfind('-', ended.rfind('-') - 1) + 1);
  // Names of the form before the pid namespace was in them.
  const std::string unknown_form = ended.substr(0, ended.find('-' + pid_namespace() + '-')) +
                                   ended.substr(ended.find('-' + pid_namespace() + '-') + pid_namespace().size() + 1);
  std::string error;
  for (const std::string& key : {ended, reused, other_boot, other_namespace, unknown_form}) {
    ASSERT_TRUE(NodeRendezvous(root.path(), key).publish(7, &error)) << error;
  }
  ASSERT_TRUE(NodeRendezvous(root.path(), live).publish(2, &error)) << error;

  EXPECT_FALSE(std::filesystem::exists(entries() + "/" + ended));
  EXPECT_FALSE(std::filesystem::exists(entries() + "/" + reused));
  // Another boot's entry may belong to another host sharing the root directory, another
  // namespace's to another container; neither can be looked up here.
  for (const std::string& kept : {other_boot, other_namespace, unknown_form}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(std::filesystem::exists(entries() + "/" + kept));
  }
  EXPECT_EQ(NodeRendezvous(root.path(), live).lookup(), 2);
}

TEST_F(Rendezvous, ANodeMasterThatCannotStartSaysWhyInItsEntry) {
  const NodeRendezvous node(root.path(), "key");
  const std::string why = "cannot use '/r/rank0': it is in use\nby another job";
  std::string error;
  ASSERT_TRUE(node.publish_failure(why, &error)) << error;
  const NodeRendezvous::Entry entry = node.read();
  EXPECT_EQ(entry.rank, std::nullopt);
  EXPECT_EQ(entry.failure, "cannot use '/r/rank0': it is in use by another job");
  EXPECT_EQ(entry.problem, "");

  // Withdrawn only with the text it holds.
  node.withdraw(0);
  node.withdraw_failure("another reason");
  EXPECT_TRUE(node.read().failure.has_value());
  node.withdraw_failure(why);
  EXPECT_FALSE(std::filesystem::exists(node.entry_path()));

  // A long reason is cut, and still read as the failure.
  ASSERT_TRUE(node.publish_failure(std::string(10000, 'x'), &error)) << error;
  EXPECT_EQ(node.read().failure, std::string(NodeRendezvous::MAX_FAILURE_TEXT, 'x'));
}

// Where the root directory takes no entry (here: a file where its directory belongs, as
// a read-only or full one would refuse it too), the failure goes to the node's memory
// file system, one directory of this user's for each root, closed to others; the
// others read it there, and it is withdrawn there.
TEST_F(Rendezvous, AFailureTheRootCannotHoldIsLeftOnTheNodesMemoryFileSystem) {
  std::ofstream(entries()) << "a file where the directory belongs";
  const std::string key = "key-" + std::to_string(::getpid());
  const NodeRendezvous node(root.path(), key);
  std::string error;
  ASSERT_TRUE(node.publish_failure("Failed to create the work directory: Read-only file system", &error)) << error;
  const std::string local = node.node_local_entry_path();
  EXPECT_EQ(local.rfind(std::string(agent::NODE_LOCAL_DIRECTORY) + "/agent-node-masters-" +
                            std::to_string(::geteuid()) + "-",
                        0),
            0u)
      << local;
  struct stat info {};
  ASSERT_EQ(::stat(std::filesystem::path(local).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  const NodeRendezvous::Entry entry = node.read();
  EXPECT_EQ(entry.failure, "Failed to create the work directory: Read-only file system");
  EXPECT_EQ(entry.path, local);
  // Another root directory's failures are another directory's.
  agent_test::TempDir other;
  EXPECT_NE(NodeRendezvous(other.path(), key).node_local_entry_path(), local);
  EXPECT_FALSE(NodeRendezvous(other.path(), key).read().failure.has_value());

  node.withdraw_failure("Failed to create the work directory: Read-only file system");
  EXPECT_FALSE(std::filesystem::exists(local));
  EXPECT_FALSE(node.read().failure.has_value());
  std::filesystem::remove(std::filesystem::path(local).parent_path());
}

TEST_F(Rendezvous, OnlyAnOwnRegularEntryHoldingARankIsBelieved) {
  ASSERT_TRUE(std::filesystem::create_directory(entries()));
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(entries() + "/" + name) << text;
  };
  write("garbage", "rank zero\n");
  write("negative", "-1\n");
  write("real", "3\n");
  std::filesystem::create_symlink(entries() + "/real", entries() + "/link");
  std::filesystem::create_directory(entries() + "/directory");
  write("foreign", "3\n");
  const bool can_give_away = ::chown((entries() + "/foreign").c_str(), 65534, 65534) == 0;

  EXPECT_EQ(NodeRendezvous(root.path(), "real").lookup(), 3);
  for (const char* name : {"garbage", "negative", "link", "directory", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(NodeRendezvous(root.path(), name).lookup(), std::nullopt);
  }
  if (can_give_away) {
    EXPECT_EQ(NodeRendezvous(root.path(), "foreign").lookup(), std::nullopt);
  }
}

TEST_F(Rendezvous, PublishFailsWithTheReasonWhereTheRootCannotHoldIt) {
  std::ofstream(entries()) << "a file where the directory belongs";
  std::string error;
  EXPECT_FALSE(NodeRendezvous(root.path(), "key").publish(0, &error));
  EXPECT_NE(error.find(entries()), std::string::npos) << error;
}

// The locator as a non-master uses it: the launcher's list first, then the rendezvous.
TEST_F(Rendezvous, LocatorFindsTheMasterThatPublishedForItsLauncher) {
  ScopedRankEnvironment environment({{"MPI_RANKID", "3"}, {"MPI_LOCALRANKID", "1"}});
  // This test process stands for the rank; its launcher is the test's parent.
  const std::optional<LauncherProcess> launcher = agent::find_launcher_process(::getpid(), {"MPI_RANKID", "3"});
  ASSERT_TRUE(launcher.has_value());

  agent::NodeMasterLocator locator(root.path(), "server.sock");
  agent::NodeMasterSocket::Lookup found = locator.find();
  EXPECT_EQ(found.path, "");
  EXPECT_EQ(found.how, "no entry at '" + entries() + "/" + launcher->key +
                           "' yet, which this node's master (local rank 0) writes once its socket listens");

  // Cyclic placement: the master of this node is rank 0, not 3 - 1.
  std::string error;
  ASSERT_TRUE(NodeRendezvous(root.path(), launcher->key).publish(0, &error)) << error;
  found = locator.find();
  EXPECT_EQ(found.path, root.path() + "/rank0/server.sock");
  EXPECT_EQ(found.how, "global rank 0 is this node's master, from '" + entries() + "/" + launcher->key + "'");
  EXPECT_EQ(locator.rank(), 0);

  ScopedRankEnvironment slurm({{"SLURM_PROCID", "3"}, {"SLURM_LOCALID", "1"}, {"SLURM_GTIDS", "1,3"}});
  agent::NodeMasterLocator listed(root.path(), "server.sock");
  EXPECT_EQ(listed.find().path, root.path() + "/rank1/server.sock");
}

}  // namespace
