#include "launch.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "listening_port.h"
#include "process_support.h"
#include "test_support.h"
#include "unique_fd.h"

namespace {

namespace fs = std::filesystem;
using agent::LaunchRequest;
using agent::LaunchResult;
using agent_test::Record;
using Outcome = LaunchResult::Outcome;

// An upper bound in seconds for things that should happen much sooner; a passing test does not
// wait it out.
constexpr double kPatience = 30;
// The stand-in servers that listen take the ranges of local ranks from 50 on (ports 12000
// and up): the job tests take the low ones, up to local rank 31.
constexpr long kListeningRanks = 50;

// ---- Environment ---------------------------------------------------------------

TEST(WorkloadEnvironment, Table) {
  // These follow LD_PRELOAD in this order when the agent's environment has none of them. The rank8
  // part comes from the local rank 8 passed in the loop below.
  const std::vector<std::string> added = {"ROOT_DIR=/opt/dbg/rank8", "DYLD_INSERT_LIBRARIES=/dev/null",
                                          "DEADLOCK_INTERVAL="};
  // Takes the head by value, so it can append to its own copy and leave the shared tail unchanged
  // for the next case.
  const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // A variable the agent already has keeps its position and gets the new value; one it lacks is
  // appended, so the order of the expected entries matters. The preload value is the old one, a
  // colon, then the libraries, which leaves a leading colon when there was no old value. In the
  // library path, blanks around entries and empty entries go: with root /a, "/a: /b ::/c" becomes
  // "/b:/c". An empty library path is dropped as a variable, whereas one holding only blanks and
  // separators stays with an empty value.
  const struct {
    std::string name;
    std::vector<std::string> agent_env;
    std::string root = "/opt/dbg";
    bool probe_ok = true;
    std::string interval;
    std::vector<std::string> expected;
  } cases[] = {
      {"preload unset, probe ok", {"PATH=/bin"}, "/opt/dbg", true, "",
       with({"PATH=/bin", "LD_PRELOAD=:/opt/dbg/libtrovik.so"}, added)},
      {"preload unset, probe failing", {"PATH=/bin"}, "/opt/dbg", false, "",
       with({"PATH=/bin", "LD_PRELOAD=:/opt/dbg/libstdc++.so:/opt/dbg/libtrovik.so"}, added)},
      {"preload set, probe ok", {"LD_PRELOAD=libfoo.so", "PATH=/bin"}, "/opt/dbg", true, "",
       with({"LD_PRELOAD=libfoo.so:/opt/dbg/libtrovik.so", "PATH=/bin"}, added)},
      {"preload set, probe failing", {"LD_PRELOAD=libfoo.so", "PATH=/bin"}, "/opt/dbg", false, "",
       with({"LD_PRELOAD=libfoo.so:/opt/dbg/libstdc++.so:/opt/dbg/libtrovik.so", "PATH=/bin"}, added)},
      {"preload empty", {"LD_PRELOAD="}, "/opt/dbg", true, "", with({"LD_PRELOAD=:/opt/dbg/libtrovik.so"}, added)},
      {"root with a trailing slash", {}, "/opt/dbg/", true, "",
       with({"LD_PRELOAD=:/opt/dbg/libtrovik.so"}, added)},
      {"deadlock interval and old values replaced in place",
       {"DEADLOCK_INTERVAL=old", "ROOT_DIR=/elsewhere", "A=1", "DYLD_INSERT_LIBRARIES=x"}, "/opt/dbg", true, "30",
       {"DEADLOCK_INTERVAL=30", "ROOT_DIR=/opt/dbg/rank8", "A=1", "DYLD_INSERT_LIBRARIES=/dev/null",
        "LD_PRELOAD=:/opt/dbg/libtrovik.so"}},
      {"duplicates and texts without '=' dropped", {"A=1", "garbage", "A=2", "=x"}, "/opt/dbg", true, "",
       with({"A=1", "=x", "LD_PRELOAD=:/opt/dbg/libtrovik.so"}, added)},
      // The library path: the agent's private first entry goes, the rest stays.
      {"private first entry, blanks and empties", {"LD_LIBRARY_PATH=/a: /b ::/c"}, "/a", true, "",
       {"LD_LIBRARY_PATH=/b:/c", "LD_PRELOAD=:/a/libtrovik.so", "ROOT_DIR=/a/rank8",
        "DYLD_INSERT_LIBRARIES=/dev/null", "DEADLOCK_INTERVAL="}},
      {"only the private entry", {"LD_LIBRARY_PATH=/only"}, "/only", true, "",
       {"LD_LIBRARY_PATH=", "LD_PRELOAD=:/only/libtrovik.so", "ROOT_DIR=/only/rank8",
        "DYLD_INSERT_LIBRARIES=/dev/null", "DEADLOCK_INTERVAL="}},
      {"library path unset", {"PATH=/bin"}, "/opt/dbg", true, "",
       with({"PATH=/bin", "LD_PRELOAD=:/opt/dbg/libtrovik.so"}, added)},
      {"library path empty", {"LD_LIBRARY_PATH=", "PATH=/bin"}, "/opt/dbg", true, "",
       with({"PATH=/bin", "LD_PRELOAD=:/opt/dbg/libtrovik.so"}, added)},
      {"only separators and blanks", {"LD_LIBRARY_PATH= : :"}, "/opt/dbg", true, "",
       with({"LD_LIBRARY_PATH=", "LD_PRELOAD=:/opt/dbg/libtrovik.so"}, added)},
      {"first entry not private", {"LD_LIBRARY_PATH=/usr/lib/x: /b"}, "/opt/dbg", true, "",
       with({"LD_LIBRARY_PATH=/usr/lib/x:/b", "LD_PRELOAD=:/opt/dbg/libtrovik.so"}, added)},
      {"a sibling sharing the prefix is not inside", {"LD_LIBRARY_PATH=/opt/dbgx:/b"}, "/opt/dbg", true, "",
       with({"LD_LIBRARY_PATH=/opt/dbgx:/b", "LD_PRELOAD=:/opt/dbg/libtrovik.so"}, added)},
      {"private entry below the root, unnormalised", {"LD_LIBRARY_PATH=/opt/./dbg/lib/../lib64/:/b"}, "/opt/dbg",
       true, "", with({"LD_LIBRARY_PATH=/b", "LD_PRELOAD=:/opt/dbg/libtrovik.so"}, added)},
      {"only the first private entry goes", {"LD_LIBRARY_PATH=/opt/dbg:/opt/dbg/lib"}, "/opt/dbg", true, "",
       with({"LD_LIBRARY_PATH=/opt/dbg/lib", "LD_PRELOAD=:/opt/dbg/libtrovik.so"}, added)},
      {"a later private entry stays", {"LD_LIBRARY_PATH=/b:/opt/dbg"}, "/opt/dbg", true, "",
       with({"LD_LIBRARY_PATH=/b:/opt/dbg", "LD_PRELOAD=:/opt/dbg/libtrovik.so"}, added)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::make_workload_environment(c.agent_env, c.root, 8, c.interval, c.probe_ok), c.expected);
  }
}

// Root and entry must be compared by the directories they lead to, not by their spelling:
// alias/lib and root/lib are the same place, whichever side uses the link.
TEST(WorkloadEnvironment, PrivateEntryFoundThroughSymbolicLinks) {
  agent_test::TempDir dir;
  const fs::path root = fs::path(dir.path()) / "root";
  fs::create_directories(root / "lib");
  fs::create_directory_symlink(root, fs::path(dir.path()) / "alias");
  const struct {
    std::string root;
    std::string first_entry;
    bool dropped;
  } cases[] = {
      {root.string(), (fs::path(dir.path()) / "alias" / "lib").string(), true},
      {(fs::path(dir.path()) / "alias").string(), (root / "lib").string(), true},
      {root.string(), dir.path(), false},  // the parent is not private
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.first_entry);
    const auto env = agent::make_workload_environment({"LD_LIBRARY_PATH=" + c.first_entry + ":/b"}, c.root, 0, "",
                                                      true);
    // Calling front() on an empty vector is undefined, so the test has to stop here if nothing
    // came back.
    ASSERT_FALSE(env.empty());
    // The library path is the only inherited variable and keeps its place, so it is the first
    // entry.
    EXPECT_EQ(env.front(), c.dropped ? "LD_LIBRARY_PATH=/b" : "LD_LIBRARY_PATH=" + c.first_entry + ":/b");
  }
}

// The library is told which process its node master is; a value the agent inherited
// (an agent run inside a traced rank) never passes for its own.
TEST(WorkloadEnvironment, NamesTheNodeMasterForTheLibrary) {
  const struct {
    std::vector<std::string> agent_env;
    std::string identity;
    std::vector<std::string> expected_tail;  // after A=1
  } cases[] = {
      {{"A=1"}, "812-4242", {"TROVIK_NODE_MASTER=812-4242"}},
      {{"A=1", "TROVIK_NODE_MASTER=7-7"}, "812-4242", {"TROVIK_NODE_MASTER=812-4242"}},
      {{"A=1", "TROVIK_NODE_MASTER=7-7"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.agent_env) + " " + c.identity);
    const auto env = agent::make_workload_environment(c.agent_env, "/opt/dbg", 0, "", true, c.identity);
    // Gathers every entry of that name rather than the first, so an inherited 7-7 left beside the
    // new value would show. With an empty identity the inherited entry must vanish and nothing
    // takes its place.
    std::vector<std::string> tail;
    for (const std::string& entry : env) {
      if (entry.rfind("TROVIK_NODE_MASTER=", 0) == 0) tail.push_back(entry);
    }
    EXPECT_EQ(tail, c.expected_tail);
  }
}

// RTLD_NOLOAD gives a handle only if the library is already in the process and never loads it, so
// the check cannot itself bring about what it tests.
TEST(WorkloadEnvironment, LibstdcxxProbeLeavesTheLibraryLoaded) {
  if (!agent::probe_libstdcxx()) {
    EXPECT_EQ(dlopen("libstdc++.so.6.0.30", RTLD_NOW | RTLD_NOLOAD), nullptr);
    return;
  }
  void* handle = dlopen("libstdc++.so.6.0.30", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(handle, nullptr);
  // Even with RTLD_NOLOAD a successful dlopen adds a reference, which is given back here.
  if (handle != nullptr) dlclose(handle);
}

TEST(QuoteFileName, RendersLikeAnOSError) {
  const struct {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"/opt/dbg/lldb-server", "'/opt/dbg/lldb-server'"},
      {"/it's", "\"/it's\""},
      {"/it's \"x\"", "'/it\\'s \"x\"'"},
      {"/a\\b", "'/a\\\\b'"},
      {"/a\tb\nc\x01", "'/a\\tb\\nc\\x01'"},
      {"/caf\xc3\xa9", "'/caf\xc3\xa9'"},
      {"/bad\xff", "'/bad\\udcff'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(agent::quote_file_name(c.path), c.quoted);
  }
}

// ---- Port search with the stand-in server ----------------------------------------

class PortSearchTest : public ::testing::Test {
 protected:
  // Sets up a request that lacks only a local rank, an environment and an installed server; tests
  // add those. The argument "x y" holds a space to show that arguments are passed on whole.
  void SetUp() override {
    root_ = dir_.path() + "/root";
    records_ = dir_.path() + "/records";
    fs::create_directories(root_);
    fs::create_directories(records_);
    request_.work_directory = root_ + "/rank3";
    request_.workload = {"/bin/solver", "-d", "--port", "x y"};
    request_.window = 0.5;
  }

  // Creating the link throws if the name exists, so a test that installs a server twice must
  // remove the old one first.
  void install(const std::string& target) { fs::create_symlink(target, root_ + "/lldb-server"); }

  // Replaces the whole environment of the request: only the given settings and the record
  // directory remain, and nothing is inherited from the test process.
  void use_fake(long local_rank, std::vector<std::string> settings) {
    install(FAKE_LLDB_SERVER);
    request_.local_rank = local_rank;
    settings.push_back("FAKE_LLDB_RECORD=" + records_);
    request_.environment = settings;
  }

  // Runs the search on the calling thread and stores each child as it is handed over, so another
  // thread can reach an attempt while the search is still going on.
  LaunchResult search() {
    return agent::search_lldb_server_port(request_, [this](std::shared_ptr<agent::ChildProcess> child) {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.push_back(std::move(child));
    });
  }

  // Returns a copy made under the lock. The caller can walk it freely, and its shared pointers
  // keep the children alive even if the list is cleared.
  std::vector<std::shared_ptr<agent::ChildProcess>> held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }

  // The separator "--" ends the server's own arguments, so workload options such as -d and --port
  // are not taken for the server's.
  std::vector<std::string> expected_argv(long port) const {
    std::vector<std::string> argv = {root_ + "/lldb-server", "g", "0.0.0.0:" + std::to_string(port), "--"};
    argv.insert(argv.end(), request_.workload.begin(), request_.workload.end());
    return argv;
  }

  // Each local rank owns a block of 40 ports counted from 10000: rank 2 starts at 10080 and rank
  // 50 at 12000.
  static long first_port(long local_rank) {
    return agent::LLDB_SERVER_PORT_BASE + agent::PORT_NUM_PER_RANK * local_rank;
  }

  std::string record_path(long port) const { return records_ + "/call-" + std::to_string(port) + ".txt"; }

  // The ports the stand-in was started on, in order of the files' ports.
  std::vector<long> recorded_ports() const {
    std::vector<long> ports;
    for (const auto& entry : fs::directory_iterator(records_)) {
      const std::string name = entry.path().filename().string();
      // The prefix "call-" has 5 characters and ".txt" has 4, so a name longer than 9 has
      // something between them. For call-10080.txt, of 14 characters, the 5 from position 5 are
      // the port.
      if (name.rfind("call-", 0) == 0 && name.size() > 9 && name.substr(name.size() - 4) == ".txt") {
        ports.push_back(std::stol(name.substr(5, name.size() - 9)));
      }
    }
    // Directory iteration has no defined order, while the tests compare with ascending ranges.
    std::sort(ports.begin(), ports.end());
    return ports;
  }

  static std::vector<long> port_range(long first, long count) {
    std::vector<long> ports;
    for (long p = first; p < first + count; ++p) ports.push_back(p);
    return ports;
  }

  agent_test::ChildSweeper sweeper_;  // first member: sweeps last
  // The server link, the records and the workload's record all lie below this directory.
  agent_test::TempDir dir_;
  std::string root_;
  std::string records_;
  LaunchRequest request_;
  std::mutex mutex_;
  // In the order of the attempts: the first entry is the child for the first port, the last one
  // the final attempt.
  std::vector<std::shared_ptr<agent::ChildProcess>> held_;
};

// Rank 2 owns 10080 to 10119. When the whole range is taken, the message reported is that of the
// last attempt, hence port 10119 in it.
TEST_F(PortSearchTest, RangeOfLocalRankTwoAllTaken) {
  use_fake(2, {"FAKE_LLDB_MODE=busy-port"});
  const LaunchResult result = search();
  EXPECT_EQ(result.outcome, Outcome::kExhausted);
  EXPECT_EQ(result.message, "error: failed to connect to client at 'listen://0.0.0.0:10119': Address already in use\n");
  EXPECT_EQ(recorded_ports(), port_range(10080, 40));
  // The first, one middle and the last port are enough to show that the port is the only argument
  // that changes between attempts.
  for (long port : {10080L, 10101L, 10119L}) {
    SCOPED_TRACE(port);
    const auto record = Record::read(record_path(port));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->all("argv"), expected_argv(port));
  }
  const auto children = held();
  ASSERT_EQ(children.size(), 40u);
  // No failed attempt may be left as a zombie once the search has returned.
  for (const auto& child : children) EXPECT_TRUE(child->reaped());
}

// An exit with nothing on standard error gives no reason to stop, so all 40 ports are tried and
// the final message is empty.
TEST_F(PortSearchTest, SilentExitsCountAsTakenPorts) {
  use_fake(0, {"FAKE_LLDB_MODE=exit-silent"});
  const LaunchResult result = search();
  EXPECT_EQ(result.outcome, Outcome::kExhausted);
  EXPECT_EQ(result.message, "");
  EXPECT_EQ(recorded_ports(), port_range(10000, 40));
}

// Text that does not report a taken port would be the same on every port, so only 10040 is tried.
// The message keeps the output byte for byte, including the ff that is not valid UTF-8.
TEST_F(PortSearchTest, OtherErrorTextStopsTheSearch) {
  use_fake(1, {"FAKE_LLDB_MODE=error-text", "FAKE_LLDB_ERROR=error: invalid host:port value\n\xff"});
  const LaunchResult result = search();
  EXPECT_EQ(result.outcome, Outcome::kErrorText);
  EXPECT_EQ(result.message, "error: invalid host:port value\n\xff");
  EXPECT_EQ(recorded_ports(), std::vector<long>{10040});
  EXPECT_EQ(held().size(), 1u);
}

// Ports 12000 to 12002 report being taken and 12003 runs, which makes four attempts.
TEST_F(PortSearchTest, TakenPortsAreSkippedUntilOneWorks) {
  use_fake(kListeningRanks, {"FAKE_LLDB_BUSY_UNTIL=12003", "FAKE_LLDB_MODE=run"});
  const LaunchResult result = search();
  ASSERT_EQ(result.outcome, Outcome::kStarted);
  EXPECT_EQ(result.port, 12003);
  // The command is the arguments joined by single spaces without quoting, so "x y" can no longer
  // be told from two arguments; it is a text for reading, not for running.
  EXPECT_EQ(result.command, root_ + "/lldb-server g 0.0.0.0:12003 -- /bin/solver -d --port x y");
  EXPECT_EQ(recorded_ports(), port_range(12000, 4));
  const auto children = held();
  ASSERT_EQ(children.size(), 4u);
  EXPECT_FALSE(children.back()->reaped());
  EXPECT_TRUE(agent_test::process_running(children.back()->pid()));
  children.back()->kill();
  children.back()->wait();
}

// When the program cannot be started at all, the message has the form of a system error with the
// quoted path, and no child is handed over.
TEST_F(PortSearchTest, StartFailures) {
  const struct {
    std::string name;
    bool file_present;
    std::string message_form;  // %s stands for the executable's path
  } cases[] = {
      {"missing", false, "[Errno 2] No such file or directory: '%s'"},
      {"not executable", true, "[Errno 13] Permission denied: '%s'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error, so the first round passes and later ones
    // start afresh.
    fs::remove(root_ + "/lldb-server");
    if (c.file_present) {
      std::ofstream(root_ + "/lldb-server") << "not a program\n";
      ::chmod((root_ + "/lldb-server").c_str(), 0644);
    }
    request_.environment = {};
    const LaunchResult result = search();
    EXPECT_EQ(result.outcome, Outcome::kSpawnFailed);
    std::string expected = c.message_form;
    // The 2 is the length of the placeholder, which is replaced by the full path.
    expected.replace(expected.find("%s"), 2, root_ + "/lldb-server");
    EXPECT_EQ(result.message, expected);
    EXPECT_TRUE(held().empty());
  }
}

// A server that has ended is no server, even while a process it left behind holds its
// pipes: nothing listens on its port.
TEST_F(PortSearchTest, EndedServerWhosePipesAreHeldIsNotStarted) {
  // Rank 51 starts at 12040. The setting for that single port overrides the general mode, so the
  // server on 12041 runs normally.
  use_fake(kListeningRanks + 1, {"FAKE_LLDB_PORT_MODES=12040=grandchild", "FAKE_LLDB_MODE=run"});
  const LaunchResult result = search();
  ASSERT_EQ(result.outcome, Outcome::kStarted);
  EXPECT_EQ(result.port, 12041);
  const auto children = held();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_TRUE(children[0]->reaped());
  const auto record = Record::read(record_path(12040));
  ASSERT_TRUE(record);
  ::kill(std::stoi(record->first("grandchild")), SIGKILL);
  children[1]->kill();
  children[1]->wait();
}

TEST_F(PortSearchTest, ChattyServerKeepsRunningWithItsOutputDrained) {
  // 16777216 bytes are 16 MiB, whereas a Linux pipe holds 64 KiB by default, so a writer that
  // nobody reads would block long before the end.
  use_fake(kListeningRanks + 2, {"FAKE_LLDB_MODE=chatty", "FAKE_LLDB_CHATTY_BYTES=16777216"});
  const LaunchResult result = search();
  ASSERT_EQ(result.outcome, Outcome::kStarted);
  const auto child = held().back();
  // Far more than a pipe holds: it gets through only when the pipes are being read.
  EXPECT_TRUE(agent_test::wait_for_file(records_ + "/chatty-12080.done", kPatience * 4));
  EXPECT_TRUE(agent_test::process_running(child->pid()));
  EXPECT_FALSE(child->reaped());
  child->kill();
  child->wait();
}

// A kill from another thread (a signal arriving) ends the current attempt; with nothing
// on its standard error the search goes on with the next port.
TEST_F(PortSearchTest, KillDuringTheWindowMovesToTheNextPort) {
  use_fake(kListeningRanks + 3, {"FAKE_LLDB_MODE=run"});
  // Longer than the usual half second, so that the kill from the other thread falls inside the
  // window and not after it.
  request_.window = 3;
  // The record file for 12120 shows that the first server is running; only then is there something
  // to kill. If it never appears, the thread just ends and the checks below fail.
  std::thread killer([this] {
    if (!agent_test::wait_for_file(record_path(12120), kPatience)) return;
    held().front()->kill();
  });
  const LaunchResult result = search();
  // Must come before the assertions: a failing one returns from the test, and destroying a thread
  // that was not joined terminates the program.
  killer.join();
  ASSERT_EQ(result.outcome, Outcome::kStarted);
  EXPECT_EQ(result.port, 12121);
  const auto children = held();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_TRUE(children[0]->reaped());
  // A child ended by a signal has the negative signal number as its return code, which tells it
  // from an ordinary exit.
  EXPECT_EQ(children[0]->returncode(), -SIGKILL);
  children[1]->kill();
  children[1]->wait();
}

// A server still running at the end of its window counts as started only once it listens
// on its port; one slow to start is waited for. On a node shared by two jobs the port may
// meanwhile be the other job's (here, this test's listener): the slow server then finds
// it taken and ends, and the search moves on, however long the start took.
TEST_F(PortSearchTest, ServerSlowToStartIsWaitedForUntilItListensOrFindsItsPortTaken) {
  const struct {
    const char* what;
    bool port_taken;
    long started_on;  // offset in the range
  } cases[] = {
      {"free port", false, 0},
      {"port taken by another job's server", true, 1},
  };
  // Each case takes the next local rank and with it a fresh range: 12160 first, then 12200.
  long local_rank = kListeningRanks + 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Records, link and children of the previous case have to go: the link could not be created
    // again, and old children would spoil the counts.
    fs::remove_all(records_);
    fs::create_directories(records_);
    fs::remove(root_ + "/lldb-server");
    held_.clear();
    const long first = first_port(local_rank);
    // Declared inside the loop so that the listener holds its port throughout the search and lets
    // go at the end of the case.
    agent::UniqueFd other_job;
    if (c.port_taken) {
      other_job = agent_test::listen_on_port(static_cast<int>(first));
      ASSERT_TRUE(other_job.valid()) << errno;
    }
    // The delay of 1 second outlasts the window of 0.3, so the server is still silent when the
    // window ends and the result depends on the further wait.
    use_fake(local_rank++, {"FAKE_LLDB_MODE=run", "FAKE_LLDB_DELAY=1"});
    request_.window = 0.3;
    request_.listen_wait = kPatience;
    const LaunchResult result = search();
    ASSERT_EQ(result.outcome, Outcome::kStarted) << result.message;
    EXPECT_EQ(result.port, first + c.started_on);
    const auto server = held().back();
    // Asks about this very process, since in the second case another listener is open on a
    // neighbouring port.
    EXPECT_EQ(agent::listening_on_port(server->pid(), result.port), agent::PortHolding::kListening);
    EXPECT_EQ(held().size(), static_cast<std::size_t>(c.started_on + 1));
    server->kill();
    server->wait();
  }
}

// One that neither listens nor ends is not waited for beyond the bound: it is ended, and
// the rank fails with the reason.
TEST_F(PortSearchTest, ServerThatNeverListensIsEndedAfterTheWait) {
  // Rank 56 starts at 12240. The 0.7 seconds in the message are the window of 0.2 plus the wait of
  // 0.5.
  use_fake(kListeningRanks + 6, {"FAKE_LLDB_MODE=mute"});
  request_.window = 0.2;
  request_.listen_wait = 0.5;
  const LaunchResult result = search();
  EXPECT_EQ(result.outcome, Outcome::kErrorText);
  EXPECT_EQ(result.message, "lldb-server did not listen on port 12240 within 0.7 seconds of its start, and was ended");
  const auto children = held();
  // A single child shows that the search stops here instead of trying the next port, where the
  // same wait would be spent again.
  ASSERT_EQ(children.size(), 1u);
  EXPECT_TRUE(children[0]->reaped());
  EXPECT_EQ(children[0]->returncode(), -SIGKILL);
}

// ---- Port search with the real debugger server -----------------------------------
// Local ranks up to 31 belong to the job tests; each test here has a rank of its own.

class RealServerTest : public PortSearchTest {
 protected:
  // Skipping in SetUp keeps the test body from running. The base set-up has to precede the
  // install, because it creates the directory the link goes into.
  void SetUp() override {
    if (std::string(LLDB_SERVER).empty()) GTEST_SKIP() << "lldb-server not found";
    PortSearchTest::SetUp();
    install(LLDB_SERVER);
    // The second "--" and the argument with a space belong to the workload and have to reach it
    // unchanged, though the server's own separator looks the same.
    request_.workload = {TEST_WORKLOAD, "-d", "--port", "-x", "--", "a b"};
    request_.environment = agent_test::current_environment();
    request_.environment.push_back("TEST_WORKLOAD_RECORD=" + workload_record());
    request_.window = agent::LLDB_SERVER_COMMUNICATE_TIMEOUT;
  }

  std::string workload_record() const { return dir_.path() + "/workload.txt"; }
};

// Rank 40 starts at 11600. A started server holds its workload stopped until a debugger lets it
// go, so the workload's record can appear only after the detach.
TEST_F(RealServerTest, StartsOnTheFirstPortAndADebuggerAttaches) {
  request_.local_rank = 40;
  const LaunchResult result = search();
  ASSERT_EQ(result.outcome, Outcome::kStarted) << result.message;
  EXPECT_EQ(result.port, first_port(40));
  const auto server = held().back();

  if (std::string(LLDB).empty()) GTEST_SKIP() << "lldb not found";
  const std::string connect = "gdb-remote 127.0.0.1:" + std::to_string(result.port);
  int error = 0;
  auto lldb = agent::ChildProcess::start(
      {LLDB, "--batch", "-o", connect, "-o", "process status", "-o", "process detach"},
      agent_test::current_environment(), &error);
  ASSERT_NE(lldb, nullptr) << error;
  std::string out, err;
  // Waits for the debugger to finish while collecting both outputs, which are printed if it does
  // not end within 60 seconds.
  ASSERT_TRUE(lldb->communicate(kPatience * 2, &out, &err)) << out << err;
  EXPECT_NE(out.find(" stopped"), std::string::npos) << out;
  EXPECT_NE(out.find("detached"), std::string::npos) << out;

  // Let go, the workload runs and tells what it got.
  ASSERT_TRUE(agent_test::wait_for_file(workload_record(), kPatience)) << out << err;
  const auto record = Record::read(workload_record());
  ASSERT_TRUE(record);
  // The whole list is compared, program path included.
  EXPECT_EQ(record->all("argv"), request_.workload);
  server->kill();
  server->wait();
}

TEST_F(RealServerTest, TakenPortIsSkipped) {
  request_.local_rank = 41;
  // Has to stay open until the search is over, or 11640 would be free again and the server would
  // start there.
  const agent::UniqueFd listener = agent_test::listen_on_port(static_cast<int>(first_port(41)));
  ASSERT_TRUE(listener.valid()) << errno;

  const LaunchResult result = search();
  ASSERT_EQ(result.outcome, Outcome::kStarted) << result.message;
  EXPECT_EQ(result.port, first_port(41) + 1);
  const auto children = held();
  ASSERT_EQ(children.size(), 2u);
  // Asserted first, because a return code means something only once the child has been reaped.
  ASSERT_TRUE(children[0]->reaped());
  EXPECT_NE(children[0]->returncode(), 0);

  // The failed server launched a workload too and left it behind; it came to this
  // process (a subreaper) and the search put it down. The only child left is the server.
  EXPECT_EQ(agent_test::own_children(), std::vector<pid_t>{children[1]->pid()});
  children[1]->kill();
  children[1]->wait();
}

}  // namespace
