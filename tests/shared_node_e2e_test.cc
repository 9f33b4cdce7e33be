// Several jobs and several users on one node: real jobs under the agents, the real
// lldb-server and lldb, mpirun and mpirun.mpich, the stand-in central server over
// verified TLS. Each case checks what reaches the stand-in, task by task, and that
// nothing of the jobs is left running:
//
//   - two jobs at once with one root directory: the later one fails at once, saying why
//     and what to do, and the earlier one loses nothing;
//   - a rerun while the last run's agents wait out their end: it works to its end;
//   - a debugger server slow to start while another job's server holds its port: the
//     port reported is the one the rank's own server listens on;
//   - another user with a root directory that the first one made: a status that says why;
//   - two "nodes" in two pid namespaces of one kernel sharing the root directory: each
//     finds its node master.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "debugger_sessions.h"
#include "process.h"
#include "process_support.h"
#include "root_dir.h"
#include "standin_server.h"
#include "test_support.h"
#include "unique_fd.h"
#include "work_directory.h"

namespace {

namespace fs = std::filesystem;
using agent_test::Process;
using agent_test::RecordedPost;
using nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string kBase = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent";
constexpr int kRanks = 2;
// Local rank r serves its debugger on 10000 + 40 r.
const int kPorts[kRanks] = {10000, 10040};
const Env kOpenMpiEnv = {{"OMPI_ALLOW_RUN_AS_ROOT", "1"}, {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"}};

// What the stand-in received for one task. Deadlock bodies name no task: they belong to
// the task that the other posts on their connection name.
struct Task {
  // The launch reports, by rank, in order of arrival: what each rank's agent said of its
  // launch, not what it says later of its debuggers and of the rank's end.
  std::map<int, std::vector<json>> statuses;
  std::vector<json> traces;
  std::vector<json> deadlocks;
  int probes = 0;
};

std::map<std::string, Task> tasks_of(const std::vector<RecordedPost>& posts) {
  std::map<int, std::set<std::string>> named;  // connection -> task names posted on it
  for (const RecordedPost& post : posts) {
    if (post.path == kBase + "/deadlock/") continue;
    named[post.connection].insert(json::parse(post.body).at("task_name").get<std::string>());
  }
  std::map<std::string, Task> tasks;
  for (const RecordedPost& post : posts) {
    const json body = json::parse(post.body);
    if (post.path == kBase + "/deadlock/") {
      const std::set<std::string>& names = named[post.connection];
      Task& task = tasks[names.size() == 1 ? *names.begin() : "(unattributed)"];
      task.deadlocks.insert(task.deadlocks.end(), body.begin(), body.end());
      continue;
    }
    Task& task = tasks[body.at("task_name").get<std::string>()];
    if (post.path == kBase + "/rank_info/") {
      for (const json& record : body.at("rank_info_list")) {
        const std::string msg = record.at("msg").get<std::string>();
        if (msg == agent::HELD_MESSAGE || msg == agent::ATTACHABLE_MESSAGE || msg.rfind("The rank's program (pid ", 0) == 0) {
          continue;
        }
        task.statuses[record.at("rank").get<int>()].push_back(record);
      }
    } else if (body.at("group_info_list").is_array()) {
      const json& list = body.at("group_info_list");
      task.traces.insert(task.traces.end(), list.begin(), list.end());
    } else {
      ++task.probes;
    }
  }
  return tasks;
}

// The ranks of `task` whose last status is `status`.
std::set<int> ranks_with(const Task& task, int status) {
  std::set<int> ranks;
  for (const auto& [rank, records] : task.statuses) {
    if (records.back().at("status") == status) ranks.insert(rank);
  }
  return ranks;
}

std::size_t count(const std::vector<json>& records, const std::map<std::string, std::string>& items) {
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const json& record) {
    for (const auto& [key, value] : items) {
      if (!record.contains(key) || record[key] != value) return false;
    }
    return true;
  }));
}

// Lets rank `port`'s program run: a real lldb attaches and detaches.
void release(int port) {
  const auto detach = agent_test::run_command(
      {LLDB, "--batch", "-o", "gdb-remote 127.0.0.1:" + std::to_string(port), "-o", "process detach"}, 60);
  ASSERT_EQ(detach.status, 0) << detach.output;
}

// Ends a job (its agents wait after their work) with everything below it, and checks
// that nothing of it is left running.
void end_and_check_nothing_left(Process& job) {
  const std::vector<pid_t> below = agent_test::descendant_pids(job.pid());
  agent_test::kill_tree(job.pid());
  EXPECT_TRUE(job.wait_for_exit(20).has_value());
  EXPECT_TRUE(agent_test::eventually(20, [&] {
    return std::none_of(below.begin(), below.end(), [](pid_t pid) { return agent_test::process_running(pid); });
  })) << "left running: " << testing::PrintToString(below);
}

// True once no agent holds the work directory `dir` (its rank has ended): its log can be
// locked. The lock is let go again at once.
bool let_go(const std::string& dir) {
  agent::UniqueFd log(::open((dir + "/agent.log").c_str(), O_RDONLY | O_CLOEXEC));
  return log && ::flock(log.get(), LOCK_EX | LOCK_NB) == 0;
}

// The system program `name` (the tests' programs are started without a PATH search);
// empty when it is not installed.
std::string system_program(const std::string& name) {
  for (const char* directory : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
    if (::access((directory + name).c_str(), X_OK) == 0) return directory + name;
  }
  return "";
}

ino_t inode_of(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A root directory with the real debugger server and the stand-in its client directory
// trusts; jobs of the ring under the agents of that root.
class SharedNode : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string(LLDB).empty() || std::string(LLDB_SERVER).empty()) GTEST_SKIP() << "lldb not found";
    agent_test::make_root(root.path(), agent_test::DebuggerServer::kReal);
    server.install_client_files(root.path() + "/zandrel", false);
  }

  // `launcher` -np 2 of the agents reporting as `task`, the ring (`ring`) with `ring_args`.
  std::unique_ptr<Process> start_job(const std::vector<std::string>& launcher, const std::string& task,
                                     const std::string& ring, const std::vector<std::string>& ring_args,
                                     const std::vector<std::string>& agent_options = {}, const Env& env = kOpenMpiEnv) {
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {"-np", std::to_string(kRanks), agent_test::agent_path(root.path()), "-a", "127.0.0.1",
                             "-p", std::to_string(server.port()), "-n", task});
    argv.insert(argv.end(), agent_options.begin(), agent_options.end());
    argv.push_back(ring);
    argv.insert(argv.end(), ring_args.begin(), ring_args.end());
    return std::make_unique<Process>(argv, out.path(), env);
  }

  bool all_running(const std::string& task, double seconds) {
    return agent_test::eventually(seconds, [&] {
      return ranks_with(tasks_of(server.posts())[task], 1) == std::set<int>{0, 1};
    });
  }

  std::string rank_dir(int rank) const { return root.path() + "/rank" + std::to_string(rank); }

  agent_test::ChildSweeper sweeper;  // reaps the ranks that ending a job hands to this process
  agent_test::TempDir root;
  agent_test::TempDir out;
  agent_test::StandinServer server;
};

struct Mpi {
  const char* name;
  std::vector<std::string> launcher;
  std::string ring;
  bool deadlock;  // end the ring in its deadlock, for findings to check as well
};

void PrintTo(const Mpi& mpi, std::ostream* os) { *os << mpi.name; }

class TwoJobsOneRoot : public SharedNode, public testing::WithParamInterface<Mpi> {};

// Job A runs; job B starts with the same root directory while A's ranks run. B's ranks
// would need A's rank directories: B's node master fails at once with a status that
// says so and what to do, B's other agent says on its standard error why it waits, and
// A's statuses, traces and deadlock findings all reach A's task, none B's.
TEST_P(TwoJobsOneRoot, TheLaterJobFailsAtOnceAndTheEarlierLosesNothing) {
  const Mpi& mpi = GetParam();
  if (mpi.launcher.front().empty() || mpi.ring.empty()) GTEST_SKIP() << mpi.name << " not found";
  constexpr int kLaps = 2;
  std::vector<std::string> ring_args = {std::to_string(kLaps)};
  if (mpi.deadlock) ring_args.emplace_back("deadlock");
  const auto a = start_job(mpi.launcher, "job_a", mpi.ring, ring_args, {"-t", "10"});
  ASSERT_TRUE(all_running("job_a", 60)) << a->out() << a->err();
  const ino_t a_socket = inode_of(rank_dir(0) + "/server.sock");
  const std::string a_log = agent_test::read_file(rank_dir(1) + "/agent.log");

  const auto b = start_job(mpi.launcher, "job_b", mpi.ring, {"1"});
  ASSERT_TRUE(agent_test::eventually(30, [&] { return !tasks_of(server.posts())["job_b"].statuses.empty(); }))
      << b->out() << b->err();
  const json refused = tasks_of(server.posts())["job_b"].statuses.at(0).back();
  EXPECT_EQ(refused["status"], 2);
  EXPECT_EQ(refused["port"], "");
  const std::string why = refused["msg"].get<std::string>();
  EXPECT_EQ(why.rfind("The work directory '" + rank_dir(0) +
                          "' is in use by a rank of another job that is still running (agent pid ",
                      0),
            0u)
      << why;
  EXPECT_NE(why.find("Give each job that runs at the same time, and each user, a root directory of their own"),
            std::string::npos)
      << why;
  // B's other agent waits for its node master, and says once why in vain.
  EXPECT_TRUE(b->wait_for_output("Still waiting for this node's master, which could not start", 30, true)) << b->err();
  EXPECT_NE(b->err().find(why), std::string::npos) << b->err();

  // A has lost nothing: its socket, its logs, and every rank's debugger.
  EXPECT_EQ(inode_of(rank_dir(0) + "/server.sock"), a_socket);
  EXPECT_EQ(agent_test::read_file(rank_dir(1) + "/agent.log").rfind(a_log, 0), 0u);
  for (const int port : kPorts) release(port);
  const auto finished = [&] {
    const Task task = tasks_of(server.posts())["job_a"];
    return count(task.traces, {{"operation", "MPI_Barrier"}}) == kRanks &&
           (!mpi.deadlock || task.deadlocks.size() == kRanks);
  };
  ASSERT_TRUE(agent_test::eventually(60, finished)) << a->out() << a->err();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // whatever else were coming would arrive meanwhile

  auto tasks = tasks_of(server.posts());
  EXPECT_EQ(tasks.size(), 2u) << testing::PrintToString(tasks.count("(unattributed)"));
  const Task& task_a = tasks["job_a"];
  EXPECT_EQ(task_a.probes, 1);
  EXPECT_EQ(ranks_with(task_a, 1), (std::set<int>{0, 1}));
  for (int rank = 0; rank < kRanks; ++rank) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    EXPECT_EQ(task_a.statuses.at(rank).size(), 1u);
    EXPECT_EQ(task_a.statuses.at(rank).front()["port"], kPorts[rank]);
    const std::string me = std::to_string(rank);
    EXPECT_EQ(count(task_a.traces, {{"rank", me}, {"operation", "MPI_Init"}}), 1u);
    EXPECT_EQ(count(task_a.traces, {{"rank", me}, {"operation", "MPI_Send"}, {"tag", "17"}}), size_t{kLaps});
    EXPECT_EQ(count(task_a.traces, {{"rank", me}, {"operation", "MPI_Recv"}, {"tag", "17"}}), size_t{kLaps});
    if (mpi.deadlock) {
      EXPECT_EQ(count(task_a.deadlocks, {{"rank", me}, {"call", "MPI_Recv"}, {"tag", "99"}}), 1u);
    }
  }
  const Task& task_b = tasks["job_b"];
  EXPECT_EQ(task_b.probes, 1);
  EXPECT_EQ(task_b.statuses.size(), 1u);  // its node master's failure, nothing else
  EXPECT_TRUE(task_b.traces.empty());
  EXPECT_TRUE(task_b.deadlocks.empty());

  end_and_check_nothing_left(*b);
  end_and_check_nothing_left(*a);
}

INSTANTIATE_TEST_SUITE_P(Mpis, TwoJobsOneRoot,
                         testing::Values(Mpi{"OpenMpi", {MPIRUN, "--oversubscribe"}, MPI_RING, true},
                                         Mpi{"Mpich", {MPIRUN_MPICH}, MPI_RING_MPICH, false}),
                         [](const testing::TestParamInfo<Mpi>& param) { return std::string(param.param.name); });

// The usual debugging loop: a job ends, and the next run starts while the last run's
// agents still wait out their end (here ten seconds, the product's five minutes). The
// rerun has the rank directories at once; when the last run's node master ends meanwhile
// it leaves the rerun's socket alone, and the rerun's traces go on reaching its task.
TEST_F(SharedNode, ARerunDuringTheLastRunsFinalWaitWorksToItsEnd) {
  fs::copy_file(AGENT_SHORT_WAIT, agent_test::agent_path(root.path()), fs::copy_options::overwrite_existing);
  constexpr int kLaps = 1;
  const std::vector<std::string> launcher = {MPIRUN, "--oversubscribe"};
  const auto last = start_job(launcher, "last_run", MPI_RING, {std::to_string(kLaps)});
  ASSERT_TRUE(all_running("last_run", 60)) << last->out() << last->err();
  for (const int port : kPorts) release(port);
  // Both ranks end; their agents wait on.
  ASSERT_TRUE(agent_test::eventually(30, [&] { return let_go(rank_dir(0)) && let_go(rank_dir(1)); }))
      << last->out() << last->err();
  EXPECT_TRUE(last->running());

  const ino_t last_socket = inode_of(rank_dir(0) + "/server.sock");
  const auto rerun = start_job(launcher, "rerun", MPI_RING, {std::to_string(kLaps)});
  // The rerun's node master has the directory and its own socket while the last run's
  // agents still wait.
  ino_t rerun_socket = 0;
  ASSERT_TRUE(agent_test::eventually(30, [&] {
    rerun_socket = inode_of(rank_dir(0) + "/server.sock");
    return rerun_socket != 0 && rerun_socket != last_socket;
  })) << rerun->err();
  EXPECT_TRUE(last->running());
  ASSERT_TRUE(all_running("rerun", 60)) << rerun->out() << rerun->err();
  // The last run ends while the rerun's ranks still wait for their debugger.
  ASSERT_TRUE(last->wait_for_exit(60).has_value()) << last->err();
  EXPECT_EQ(inode_of(rank_dir(0) + "/server.sock"), rerun_socket);

  for (const int port : kPorts) release(port);
  const auto finalized = [&] { return count(tasks_of(server.posts())["rerun"].traces, {{"operation", "MPI_Finalize"}}); };
  ASSERT_TRUE(agent_test::eventually(60, [&] { return finalized() == kRanks; })) << rerun->out() << rerun->err();

  auto tasks = tasks_of(server.posts());
  EXPECT_EQ(tasks.size(), 2u);
  // Each run's traces in its own task, all of them, none twice: Init, the laps, the
  // barrier and Finalize of each rank.
  for (const char* name : {"last_run", "rerun"}) {
    SCOPED_TRACE(name);
    const Task& task = tasks[name];
    EXPECT_EQ(task.probes, 1);
    EXPECT_EQ(ranks_with(task, 1), (std::set<int>{0, 1}));
    EXPECT_EQ(task.traces.size(), size_t{kRanks * (2 * kLaps + 3)}) << testing::PrintToString(task.traces);
    for (int rank = 0; rank < kRanks; ++rank) {
      EXPECT_EQ(task.statuses.at(rank).size(), 1u);
      EXPECT_EQ(count(task.traces, {{"rank", std::to_string(rank)}, {"operation", "MPI_Finalize"}}), 1u);
    }
  }
  end_and_check_nothing_left(*rerun);
}

// A debugger server that is still starting at the end of its five-second window, while
// another job's server holds the rank's first port: the agent waits until its own server
// listens, which is on the next port, reports that one, and a debugger that attaches
// there reaches the agent's own rank.
TEST_F(SharedNode, ASlowServerWhosePortIsTakenMeanwhileIsReportedOnThePortItListensOn) {
  const std::string wrapper = root.path() + "/lldb-server";
  fs::remove(wrapper);
  std::ofstream(wrapper) << "#!/bin/sh\n# As slow to start as lldb-server on a loaded node.\nsleep 6\nexec "
                         << fs::canonical(LLDB_SERVER).string() << " \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  const agent::UniqueFd other_job = agent_test::listen_on_port(kPorts[0]);
  ASSERT_TRUE(other_job.valid()) << errno;

  Env env;
  for (const std::string& name : agent_test::kLauncherVariables) env[name] = std::nullopt;
  env["OMPI_COMM_WORLD_RANK"] = "0";
  env["OMPI_COMM_WORLD_LOCAL_RANK"] = "0";
  Process agent({agent_test::agent_path(root.path()), "-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n",
                 "slow_job", TEST_WORKLOAD},
                out.path(), env);
  ASSERT_TRUE(agent_test::eventually(60, [&] { return !tasks_of(server.posts())["slow_job"].statuses.empty(); }))
      << agent.err();
  const Task task = tasks_of(server.posts())["slow_job"];
  ASSERT_EQ(task.statuses.at(0).size(), 1u);
  EXPECT_EQ(task.statuses.at(0).front()["status"], 1);
  EXPECT_EQ(task.statuses.at(0).front()["port"], kPorts[0] + 1);
  const std::string log = agent_test::read_file(rank_dir(0) + "/agent.log");
  EXPECT_EQ(agent_test::lines_with(log, "] The debugger server (pid ").size(), 2u) << log;
  EXPECT_EQ(agent_test::lines_with(log, "still runs after 5 s but does not listen on port 10000 yet").size(), 1u) << log;
  EXPECT_EQ(agent_test::lines_with(log, "Success to launch lldbserver, cmd: " + wrapper + " g 0.0.0.0:10001 --attach ")
                .size(),
            1u)
      << log;

  const pid_t rank = agent_test::agent_children(agent.pid()).rank;
  ASSERT_NE(rank, 0);
  const auto attach = agent_test::run_command(
      {LLDB, "--batch", "-o", "gdb-remote 127.0.0.1:10001", "-o", "process status", "-o", "process detach"}, 60);
  EXPECT_EQ(attach.status, 0) << attach.output;
  EXPECT_NE(attach.output.find("Process " + std::to_string(rank) + " stopped"), std::string::npos) << attach.output;
  end_and_check_nothing_left(agent);
}

// Replaces each link of the root directory `root` to a file in the checkout or the build
// tree (made by make_root()) with a copy of that file.
void copy_what_lies_in_the_checkout(const std::string& root) {
  const std::string source = fs::weakly_canonical(SOURCE_ROOT).string() + "/";
  const std::string installed = fs::weakly_canonical(INSTALLED_ROOT).string() + "/";
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_symlink()) continue;
    const std::string target = fs::canonical(entry.path()).string();
    if (target.rfind(source, 0) != 0 && target.rfind(installed, 0) != 0) continue;
    fs::remove(entry.path());
    fs::copy_file(target, entry.path());
  }
}

// A user of the system for the life of one test, removed at its end.
class TemporaryUser {
 public:
  TemporaryUser() : name_("agt" + std::to_string(::getpid())) {
    if (system_program("useradd").empty() || system_program("setpriv").empty()) return;
    const auto made = agent_test::run_command(
        {system_program("useradd"), "--no-create-home", "--shell", "/usr/sbin/nologin", name_}, 30);
    if (made.status != 0) return;
    if (const passwd* entry = ::getpwnam(name_.c_str())) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    }
  }
  ~TemporaryUser() {
    if (uid_ != 0) agent_test::run_command({system_program("userdel"), name_}, 30);
  }
  TemporaryUser(const TemporaryUser&) = delete;
  TemporaryUser& operator=(const TemporaryUser&) = delete;

  bool made() const { return uid_ != 0; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  // `argv` run as this user, in the directory `cwd`: the test's own lies in the checkout,
  // which this user may not be able to enter.
  std::vector<std::string> as_user(const std::vector<std::string>& argv, const std::string& cwd) const {
    std::vector<std::string> wrapped = {system_program("setpriv"), "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                        "--clear-groups", "--", system_program("env"), "--chdir=" + cwd};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
  }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Another user runs a job with a root directory that this user (root) made: one it
// cannot write to, or one with this user's leftovers in it (its node-masters/, its rank
// directories). Its node master reports at
// once, with the path, the reason and what to do; its other agent says why it waits;
// the leftovers are left as they are.
TEST_F(SharedNode, AnotherUsersJobWithThisUsersRootGetsAStatusThatSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user";
  TemporaryUser user;
  if (!user.made()) GTEST_SKIP() << "useradd failed";
  // What the other user needs to read and run of the root and of the test's programs. The
  // checkout may lie where only its owner can enter (a home directory of mode 0700, a
  // mktemp -d), so what the root links to in it, and the ring, are copied into the root.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  copy_what_lies_in_the_checkout(root.path());
  const std::string ring = root.path() + "/mpi_ring";
  fs::copy_file(MPI_RING, ring);
  fs::permissions(root.path() + "/zandrel/ca.crt", fs::perms::owner_read | fs::perms::owner_write |
                                                       fs::perms::group_read | fs::perms::others_read);
  const std::string this_user = "user root (uid 0)";
  const std::string that_user = "user " + user.name() + " (uid " + std::to_string(user.uid()) + ")";
  const struct {
    const char* what;
    std::function<void()> prepare;
    std::string message;
    std::string waiting;  // what its other agent says
  } cases[] = {
      {"a root it cannot write to", [] {},
       "Failed to create the work directory '" + rank_dir(0) +
           "': Permission denied. The job's user must be able to write to the root directory '" + root.path() +
           "'. Give each job that runs at the same time, and each user, a root directory of their own (see the "
           "README, \"Several jobs and several users\").",
       "Still waiting to learn this node's master: no entry at '" + root.path() + "/node-masters/"},
      {"this user's node-masters/ in a root all can write to",
       [&] {
         fs::permissions(root.path(), fs::perms::all | fs::perms::sticky_bit);
         fs::create_directory(root.path() + "/node-masters");
         fs::permissions(root.path() + "/node-masters", fs::perms::owner_all);
       },
       "Failed to publish this node master for the other agents of its node: cannot open '" + root.path() +
           "/node-masters': Permission denied. The job's user must be able to write to '" + root.path() +
           "/node-masters': give each user a root directory of their own.",
       "Still waiting to learn this node's master: cannot read '" + root.path() + "/node-masters/"},
      {"this user's leftovers in a root all can write to",
       [&] {
         std::string error;
         for (int rank = 0; rank < kRanks; ++rank) {
           fs::remove_all(rank_dir(rank));  // the other user's, from the case before
           ASSERT_TRUE(agent::WorkDirectory::claim(rank_dir(rank), &error).has_value()) << error;
           std::ofstream(rank_dir(rank) + "/agent.log") << "this user's last run\n";
         }
       },
       "The work directory '" + rank_dir(0) + "' belongs to " + this_user + ", not to this " + that_user +
           ": another user has run a job with this root directory. Give each job that runs at the same time, and "
           "each user, a root directory of their own (see the README, \"Several jobs and several users\").",
       "Still waiting to learn this node's master: cannot read '" + root.path() + "/node-masters/"},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    const std::string task = "other_user_" + std::to_string(++number);
    Env env = kOpenMpiEnv;
    env["HOME"] = "/tmp";
    std::vector<std::string> argv = {MPIRUN, "--oversubscribe", "-np", std::to_string(kRanks),
                                     agent_test::agent_path(root.path()), "-a", "127.0.0.1", "-p",
                                     std::to_string(server.port()), "-n", task, ring, "1"};
    Process job(user.as_user(argv, root.path()), out.path(), env);
    ASSERT_TRUE(agent_test::eventually(30, [&] { return !tasks_of(server.posts())[task].statuses.empty(); }))
        << job.out() << job.err();
    EXPECT_TRUE(job.wait_for_output(c.waiting, 30, true)) << job.err();
    const Task got = tasks_of(server.posts())[task];
    EXPECT_EQ(got.probes, 1);
    ASSERT_EQ(got.statuses.size(), 1u);
    const json& status = got.statuses.at(0).back();
    EXPECT_EQ(status["status"], 2);
    EXPECT_EQ(status["port"], "");
    EXPECT_EQ(status["msg"], c.message);
    // Said on standard error, or in its log where it got as far as making one.
    const std::string log = agent_test::read_file(rank_dir(0) + "/agent.log");
    EXPECT_NE((job.err() + log).find(c.message), std::string::npos) << job.err() << log;
    end_and_check_nothing_left(job);
  }
  for (int rank = 0; rank < kRanks; ++rank) {
    EXPECT_EQ(agent_test::read_file(rank_dir(rank) + "/agent.log"), "this user's last run\n");
  }
}

// Two nodes of one job as two containers of one kernel (pid namespaces of their own, one
// boot id) sharing the root directory: ranks 0 and 1 on the first, 2 and 3 on the second,
// each node's agents started by a launcher process of its own. The second node master
// publishes after the first; the first node's other agent looks for its master only then.
TEST_F(SharedNode, NodesInTwoPidNamespacesOfOneKernelEachFindTheirNodeMaster) {
  const std::string unshare = system_program("unshare");
  if (unshare.empty()) GTEST_SKIP() << "unshare not found";
  const std::string go = out.path() + "/go";
  const std::string agent = agent_test::agent_path(root.path());
  const auto node = [&](int first_rank, bool wait_for_go) {
    const auto start = [&](int rank, int local) {
      return "OMPI_COMM_WORLD_RANK=" + std::to_string(rank) + " OMPI_COMM_WORLD_LOCAL_RANK=" + std::to_string(local) +
             " " + agent + " -a 127.0.0.1 -p " + std::to_string(server.port()) + " -n two_containers " +
             TEST_WORKLOAD + " &";
    };
    // The launcher is the inner shell: the namespace's init does not count as one.
    const std::string launcher = start(first_rank, 0) +
                                 (wait_for_go ? " while [ ! -e " + go + " ]; do sleep 0.1; done;" : std::string()) +
                                 " " + start(first_rank + 1, 1) + " wait";
    return std::make_unique<Process>(
        std::vector<std::string>{unshare, "--pid", "--mount-proc", "--kill-child", "/bin/sh", "-c",
                                 "/bin/sh -c '" + launcher + "'; exit 0"},
        out.path(), Env{{"OMPI_COMM_WORLD_RANK", std::nullopt}, {"OMPI_COMM_WORLD_LOCAL_RANK", std::nullopt}});
  };
  const std::string entries = root.path() + "/node-masters";
  const auto entry_count = [&] {
    if (!fs::exists(entries)) return std::size_t{0};
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(entries)) n += entry.path().filename().string()[0] != '.';
    return n;
  };
  const auto first = node(0, true);
  ASSERT_TRUE(agent_test::eventually(30, [&] { return entry_count() == 1; })) << first->err();
  const auto second = node(2, false);
  ASSERT_TRUE(agent_test::eventually(30, [&] { return entry_count() == 2; })) << second->err();
  std::ofstream(go) << "go\n";

  ASSERT_TRUE(agent_test::eventually(60, [&] {
    return ranks_with(tasks_of(server.posts())["two_containers"], 1) == std::set<int>{0, 1, 2, 3};
  })) << first->err() << second->err();
  // Both entries are still there, each named after its own namespace.
  std::set<std::string> namespaces;
  for (const auto& entry : fs::directory_iterator(entries)) {
    const std::string name = entry.path().filename().string();
    const std::size_t last = name.rfind('-');
    const std::size_t pid = name.rfind('-', last - 1);
    namespaces.insert(name.substr(name.rfind('-', pid - 1) + 1, pid - name.rfind('-', pid - 1) - 1));
  }
  EXPECT_EQ(namespaces.size(), 2u);
  const Task task = tasks_of(server.posts())["two_containers"];
  for (const auto& [rank, records] : task.statuses) EXPECT_EQ(records.size(), 1u) << rank;
  EXPECT_TRUE(first->err().find("Still waiting") == std::string::npos) << first->err();
  end_and_check_nothing_left(*first);
  end_and_check_nothing_left(*second);
}

}  // namespace
