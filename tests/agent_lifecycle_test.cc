// Start-up, report loops and the exit drain of Agent, run in-process through the time
// seam with a recording HTTPS component.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agent.h"
#include "fake_clock.h"
#include "log.h"
#include "node_master.h"
#include "process.h"
#include "process_support.h"
#include "recording_https.h"
#include "test_support.h"

namespace {

using agent::Agent;
using agent::Json;
using agent_test::FakeClock;
using agent_test::RecordingHttps;

// Every test gets its own temporary root, fake clock and recorder. An agent keeps a pointer to
// clock_ and, through its HTTPS component, references into the fixture, so it must be destroyed
// before these members. Agents local to a test body are, and so is one held by a derived fixture,
// whose members are destroyed first.
class AgentTest : public testing::Test {
 protected:
  void SetUp() override {
    // The environment belongs to the whole process: ranks left by an earlier test, or set by a
    // launcher that runs the tests, would otherwise decide the role of the agent under test. The
    // logging state is global too and is reset with it.
    for (const std::string& name : agent_test::kLauncherVariables) unsetenv(name.c_str());
    agent_log::reset_logging();
    cmd_.ip = "127.0.0.1";
    cmd_.port = "443";
    cmd_.task_name = "job1";
    cmd_.workload = {"/bin/true"};
  }
  void TearDown() override {
    for (const std::string& name : agent_test::kLauncherVariables) unsetenv(name.c_str());
    agent_log::reset_logging();
  }

  // A null argument leaves its variable as it is, which after SetUp means unset. That is how a
  // test gets an agent with a local rank but no global one.
  void set_ranks(const char* global, const char* local) {
    if (global) setenv("OMPI_COMM_WORLD_RANK", global, 1);
    if (local) setenv("OMPI_COMM_WORLD_LOCAL_RANK", local, 1);
  }

  // Builds the agent from cmd_ as it stands now, so a test that wants another workload changes
  // cmd_ before the call. Without signal handlers, a SIGCHLD does not make this agent reap
  // anything; the test calls reap_children() itself.
  std::unique_ptr<Agent> make_agent(double launch_window = 0.3) {
    agent::AgentSeams seams;
    seams.clock = &clock_;
    seams.launch_window = launch_window;
    seams.root_dir = root_.path();
    seams.install_signal_handlers = false;
    // Captures the fixture by pointer and notes the root directory the agent passes in, which lets
    // a test check that the component is made for the right root.
    seams.make_https = [this](const std::string& root) {
      made_for_root_ = root;
      // The agent owns its component; hand it a forwarder to the test's recorder.
      struct Forward : agent::HttpsComponent {
        explicit Forward(RecordingHttps& recorder) : target(recorder) {}
        bool set_info(const std::string& ip, int port, const std::string& dir) override {
          return target.set_info(ip, port, dir);
        }
        bool post(const std::string& url, const std::string& data) override { return target.post(url, data); }
        bool thread_safe() const override { return true; }
        RecordingHttps& target;
      };
      return std::unique_ptr<agent::HttpsComponent>(new Forward(https_));
    };
    return std::make_unique<Agent>(cmd_, std::move(seams));
  }

  bool exists(const std::string& relative) { return std::filesystem::exists(root_.path() + "/" + relative); }

  agent::CommandLine cmd_;
  agent_test::TempDir root_;
  FakeClock clock_;
  RecordingHttps https_;
  std::string made_for_root_;
};

const std::string kGroupUrl = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/";
const std::string kRankUrl = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/";
const std::string kDeadlockUrl = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/deadlock/";
// Both this probe and the trace reports go to kGroupUrl, so tests tell them apart by body or by
// position: the probe is posted during initialize(), before any report.
const std::string kProbe = R"({"task_name": "job1", "group_info_list": ""})";
// Tests compare this with everything captured from standard error, so an additional line there
// fails them as much as a missing one.
const std::string kErrorPair = std::string(74, '-') + "\nFailed to access the velmar server.\n";

// A recorder that refuses everything drives the probe to its limit: three posts, each followed by
// a half-second sleep, the last one included. The sleeps are only recorded by the fake clock.
TEST_F(AgentTest, ProbeRetriesThreeTimesThenReportsTheErrorPair) {
  set_ranks("0", "0");
  https_.default_answer = false;
  auto agent = make_agent();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(agent->initialize());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kErrorPair);
  const auto posts = https_.posts();
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& post : posts) {
    EXPECT_EQ(post.url, kGroupUrl);
    EXPECT_EQ(post.data, kProbe);
  }
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{0.5, 0.5, 0.5}));
  // The port arrives as the text "443" on the command line and must reach set_info as a number;
  // the work directory is passed with its trailing slash.
  EXPECT_EQ(https_.last_ip, "127.0.0.1");
  EXPECT_EQ(https_.last_port, 443);
  EXPECT_EQ(https_.last_work_dir, root_.path() + "/zandrel/");
  EXPECT_EQ(made_for_root_, root_.path());
  // The rank directory is made only after an accepted probe, so a failed start leaves none behind.
  EXPECT_FALSE(exists("rank0"));
}

// One refusal, then an acceptance: two posts but a single sleep, because an accepted probe does
// not wait. Only then do the log and the socket appear in the rank directory.
TEST_F(AgentTest, ProbeStopsAtTheFirstAcceptance) {
  set_ranks("0", "0");
  https_.queue_answers({false, true});
  auto agent = make_agent();
  EXPECT_TRUE(agent->initialize());
  EXPECT_EQ(https_.posts().size(), 2u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{0.5}));
  EXPECT_TRUE(exists("rank0/agent.log"));
  EXPECT_TRUE(exists("rank0/server.sock"));
}

// A component that cannot be configured ends the start with the same error pair as a refused
// probe, but without a post or a retry.
TEST_F(AgentTest, FailedSetInfoSkipsTheProbe) {
  set_ranks("0", "0");
  https_.set_info_result = false;
  auto agent = make_agent();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(agent->initialize());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kErrorPair);
  EXPECT_TRUE(https_.posts().empty());
}

// With no rank variable at all the agent still acts as node master: it probes first, then reports
// the missing global rank to the server. Standard error stays empty, so the status record is the
// only message.
TEST_F(AgentTest, AbsentGlobalRankIsReportedAfterTheProbe) {
  auto agent = make_agent();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(agent->initialize());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const auto posts = https_.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].data, kProbe);
  EXPECT_EQ(posts[1].url, kRankUrl);
  // The whole body is compared, member order and spacing included. Port and rank are null because
  // no rank is known; a failure after the rank is known carries an empty port and the rank number
  // instead, as in the test with the unwritable root.
  EXPECT_EQ(posts[1].data, R"({"task_name": "job1", "rank_info_list": [{"port": null, "rank": null, "pid": )" +
                               std::to_string(getpid()) + R"(, "status": 2, "msg": "failed to get global rank"}]})");
  EXPECT_TRUE(std::filesystem::is_empty(root_.path()));
}

// Local rank 3 is not the node master, so it never configures the HTTPS component. Its failure can
// therefore only be told on standard error, and no directory is made.
TEST_F(AgentTest, NonMasterWithoutGlobalRankFailsStartUpWithAMessage) {
  set_ranks(nullptr, "3");
  auto agent = make_agent();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(agent->initialize());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to get global rank"), std::string::npos);
  EXPECT_EQ(https_.set_info_calls, 0);
  EXPECT_TRUE(std::filesystem::is_empty(root_.path()));
}

TEST_F(AgentTest, WorkDirectoryIsMadeAfreshWithMode0700) {
  set_ranks("0", "0");
  // Leftovers of two kinds, a subdirectory and a log with a known first line: the first must
  // vanish, and the second must be replaced instead of appended to.
  std::filesystem::create_directories(root_.path() + "/rank0/old");
  std::ofstream(root_.path() + "/rank0/agent.log") << "previous run\n";
  auto agent = make_agent();
  ASSERT_TRUE(agent->initialize());
  EXPECT_FALSE(exists("rank0/old"));
  std::ifstream log(root_.path() + "/rank0/agent.log");
  std::string first;
  std::getline(log, first);
  EXPECT_EQ(first.find("previous run"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((root_.path() + "/rank0").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions, so 0700 means access
  // for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AgentTest, UnwritableRootEndsStartUpWithAMessageAndAStatus) {
  set_ranks("0", "0");
  auto agent = make_agent();
  // A plain file where the root directory should be: permission bits would not stop root.
  std::filesystem::remove_all(root_.path());
  // With a file in the path's place, making rank0 below it fails with ENOTDIR, whose text ends the
  // expected message.
  std::ofstream(root_.path()) << "not a directory";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(agent->initialize());
  const std::string said = testing::internal::GetCapturedStderr();
  const std::string message = "Failed to create the work directory '" + root_.path() + "/rank0': Not a directory.";
  EXPECT_EQ(said, message + "\n");
  // The central server hears of it at once, so the job's view does not wait in vain.
  const auto posts = https_.posts();
  // The first post is the accepted probe, the second the failure. Its msg is the standard error
  // text without the newline.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].url, kRankUrl);
  EXPECT_EQ(posts[1].data, R"({"task_name": "job1", "rank_info_list": [{"port": "", "rank": 0, "pid": )" +
                               std::to_string(getpid()) + R"(, "status": 2, "msg": ")" + message + R"("}]})");
  // Puts a directory back where root_ expects one before the fixture is torn down.
  std::filesystem::remove(root_.path());
  std::filesystem::create_directories(root_.path());
}

// The node master's rank directory is a running rank's (another job with the same root
// directory): the start fails at once with a status that names the conflict and the
// remedy, the other agents of the node find why in the rendezvous entry, and nothing of
// the running rank's directory changes.
TEST_F(AgentTest, WorkDirectoryOfARunningRankFailsTheStartAtOnce) {
  set_ranks("0", "0");
  std::string error;
  // The claim lives in this variable until the test returns, so the directory counts as in use
  // during the agent's whole start. It is held by this same process, so the conflict must be
  // noticed within one process too.
  std::optional<agent::WorkDirectory> running = agent::WorkDirectory::claim(root_.path() + "/rank0", &error);
  ASSERT_TRUE(running.has_value()) << error;
  // A marker with known content: an agent that cleared the directory or bound its own socket there
  // would change it, and the later read would show that.
  std::ofstream(root_.path() + "/rank0/server.sock") << "the running node master's";
  auto agent = make_agent();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(agent->initialize());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("The work directory '" + root_.path() + "/rank0' is in use by a rank of another job"),
            std::string::npos)
      << said;
  const auto posts = https_.posts();
  ASSERT_EQ(posts.size(), 2u);
  const Json record = Json::parse(posts[1].data)["rank_info_list"][0];
  EXPECT_EQ(record["status"], 2);
  EXPECT_EQ(record["port"], "");
  // The server and standard error get the same text; only the closing newline differs.
  EXPECT_EQ(record["msg"].get<std::string>() + "\n", said);
  EXPECT_NE(record["msg"].get<std::string>().find("a root directory of their own"), std::string::npos);
  EXPECT_EQ(agent_test::read_file(root_.path() + "/rank0/server.sock"), "the running node master's");
  EXPECT_FALSE(agent->holds_work_directory());

  // Read before finish(), which removes the entry. The other agents of the node have just this
  // interval to learn the reason, so the failure must be in the entry as soon as initialize() has
  // returned.
  const std::optional<agent::NodeRendezvous> entry = agent::own_rendezvous(root_.path());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->read().failure, record["msg"].get<std::string>());
  // Withdrawn at the end.
  agent->finish();
  EXPECT_FALSE(std::filesystem::exists(entry->entry_path()));
}

// The report loops, one cycle at a time, on an initialised node master.
class ReportTest : public AgentTest {
 protected:
  // Starts the agent as global and local rank 0 and notes how many posts that took. A fatal
  // failure here makes GoogleTest skip the test body, so the tests can use agent_ without checking
  // it.
  void SetUp() override {
    AgentTest::SetUp();
    set_ranks("0", "0");
    agent_ = make_agent();
    ASSERT_TRUE(agent_->initialize());
    probes_ = https_.posts().size();
  }
  // The posts since start-up: the first probes_ entries belong to initialize() and are cut off, so
  // index 0 is the first report.
  std::vector<agent_test::CapturedPost> sent() {
    auto posts = https_.posts();
    return {posts.begin() + static_cast<long>(probes_), posts.end()};
  }
  std::unique_ptr<Agent> agent_;
  std::size_t probes_ = 0;
};

// An empty list means no post at all, not a post with an empty list in it.
TEST_F(ReportTest, NothingQueuedSendsNothing) {
  agent_->report_group_info();
  agent_->report_deadlock_info();
  agent_->report_status_batch();
  EXPECT_TRUE(sent().empty());
}

TEST_F(ReportTest, TracesLeaveOldestFirstAsParsedMaps) {
  // Items are split at semicolons and trimmed, and only those with exactly one colon are kept:
  // "flag" has none and "a:b:c" has two, so both go. Trimming happens before the split at the
  // colon, so " peer : 7 " becomes the key "peer " with the value " 7". A trace without a usable
  // item still yields an empty map, which keeps one map per trace.
  agent_->buffer()->append("operation:bcast;size:4; peer : 7 ;flag;a:b:c");
  agent_->buffer()->append("no items here");
  agent_->report_group_info();
  const auto posts = sent();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, kGroupUrl);
  EXPECT_EQ(posts[0].data,
            R"({"task_name": "job1", "group_info_list": [{"operation": "bcast", "size": "4", "peer ": " 7"}, {}]})");
  EXPECT_EQ(agent_->buffer()->size(), 0u);
}

TEST_F(ReportTest, DeadlockRecordsGoNewestFirstInBatchesOf256) {
  // Ranks 0 to 299 are queued. The first report takes 256 from the newest end, 299 down to 44, and
  // leaves 44 records, 43 down to 0. The record added afterwards is newer than those, so the
  // second report sends 45 and starts with it. The leading semicolon only makes an empty item,
  // which is dropped.
  for (int i = 0; i < 300; ++i) agent_->deadlock_buffer()->append(";rank:" + std::to_string(i));
  agent_->report_deadlock_info();
  agent_->deadlock_buffer()->append(";rank:new");
  agent_->report_deadlock_info();
  const auto posts = sent();
  ASSERT_EQ(posts.size(), 2u);
  const Json first = Json::parse(posts[0].data);
  const Json second = Json::parse(posts[1].data);
  EXPECT_EQ(posts[0].url, kDeadlockUrl);
  // A deadlock body is a bare array of records, without the task_name wrapper of the other
  // reports, so its size is the batch size.
  ASSERT_EQ(first.size(), 256u);
  EXPECT_EQ(first.front()["rank"], "299");
  EXPECT_EQ(first.back()["rank"], "44");
  ASSERT_EQ(second.size(), 45u);
  EXPECT_EQ(second.front()["rank"], "new");
  EXPECT_EQ(second[1]["rank"], "43");
  EXPECT_EQ(second.back()["rank"], "0");
}

// One rank's status as a single message: rank 3 gives port 10000 + 40 * 3 = 10120. A null task
// leaves the member out altogether, which is not the same as an empty name.
std::string status_text(const char* task, int rank) {
  Json body = Json::object();
  if (task != nullptr) body["task_name"] = task;
  body["rank_info_list"] = Json::array({Json::object({{"port", 10000 + 40 * rank}, {"rank", rank}})});
  return agent::to_json_text(body);
}

// Three separate messages become one body: their rank_info_list entries are joined under one
// task_name, with the entry of the last message first.
TEST_F(ReportTest, StatusTextsGoInOneBatchNewestFirst) {
  for (int rank = 1; rank <= 3; ++rank) agent_->status_buffer()->append(status_text("job1", rank));
  agent_->report_status_batch();
  const auto posts = sent();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, kRankUrl);
  EXPECT_EQ(posts[0].data,
            R"({"task_name": "job1", "rank_info_list": [{"port": 10120, "rank": 3}, {"port": 10080, "rank": 2}, )"
            R"({"port": 10040, "rank": 1}]})");
}

TEST_F(ReportTest, StatusBatchTaskNameRules) {
  // The batch takes the name from the newest message that has a non-empty one. If there is none,
  // the member is still written, as null, and it comes first in either case.
  struct Case {
    std::vector<const char*> tasks;  // oldest first; nullptr: no "task_name" member
    Json want;
  } cases[] = {
      {{"job1", nullptr}, "job1"},   // the newest lacks it, an older one has it
      {{nullptr, nullptr}, nullptr},  // none carries one
      {{"old", "new"}, "new"},
      {{"job1", ""}, "job1"},        // an empty name does not count
  };
  for (const auto& c : cases) {
    // All cases share one agent and one recorder, so each counts from the posts already there.
    // Each report empties the status list, so no name carries over to the next case.
    const std::size_t before = https_.posts().size();
    int rank = 1;
    for (const char* task : c.tasks) agent_->status_buffer()->append(status_text(task, rank++));
    agent_->report_status_batch();
    const auto posts = https_.posts();
    ASSERT_EQ(posts.size(), before + 1);
    const Json batch = Json::parse(posts.back().data);
    EXPECT_EQ(batch.begin().key(), "task_name");
    EXPECT_EQ(batch["task_name"], c.want) << posts.back().data;
  }
}

TEST_F(ReportTest, UnreadableStatusTextIsSkipped) {
  agent_->status_buffer()->append(status_text("job1", 1));
  agent_->status_buffer()->append(status_text("job1", 2) + status_text("job1", 3));  // two bodies in one receive
  agent_->status_buffer()->append("[1, 2]");
  agent_->status_buffer()->append(status_text("job1", 4).substr(0, 30));  // a body cut across two receives
  agent_->report_status_batch();
  const auto posts = sent();
  ASSERT_EQ(posts.size(), 1u);
  const Json list = Json::parse(posts[0].data)["rank_info_list"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["rank"], 3);  // the later of the two bodies, newer
  EXPECT_EQ(list[1]["rank"], 2);
  EXPECT_EQ(list[2]["rank"], 1);
  EXPECT_EQ(agent_->status_buffer()->size(), 0u);
}

// A status text nested deeper than any status is skipped like any unreadable one; the
// statuses around it still go out.
TEST_F(ReportTest, DeeplyNestedStatusTextIsSkipped) {
  const std::string deep = R"({"task_name": "job1", "rank_info_list": [)" + std::string(30000, '[') +
                           std::string(30000, ']') + "]}";
  agent_->status_buffer()->append(status_text("job1", 1));
  agent_->status_buffer()->append(deep);
  agent_->status_buffer()->append(status_text("job1", 2));
  agent_->report_status_batch();
  const auto posts = sent();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].data, R"({"task_name": "job1", "rank_info_list": [{"port": 10080, "rank": 2}, )"
                           R"({"port": 10040, "rank": 1}]})");
  const std::string log = agent_test::read_file(root_.path() + "/rank0/agent.log");
  EXPECT_NE(log.find("[WARNING]"), std::string::npos) << log;
  // The warning names the limit of 64 levels and quotes the start of the text, so the log shows
  // which message was left out.
  EXPECT_NE(log.find("] Skipping a rank status nested deeper than 64 levels: {\"task_name\""), std::string::npos) << log;
}

// The node master's pending lists are bounded: texts beyond PENDING_LIST_BYTES push out
// the oldest, and the next cycle says how many.
TEST_F(ReportTest, PendingListsDropTheOldestBeyondTheirBoundAndSaySo) {
  const std::string filler(1024 * 1024, 'x');
  // How many 1 MiB texts fit, counting the overhead charged for each. With the bound of 16777216
  // named in the log line, sixteen texts of 1 MiB plus one byte are too many, so fit is 15 as long
  // as the overhead is small. The loop then appends 18 and the three oldest deadlock records go.
  const std::size_t fit = agent::PENDING_LIST_BYTES / (filler.size() + 1 + agent::PENDING_TEXT_OVERHEAD);
  for (std::size_t i = 0; i < fit + 3; ++i) {
    agent_->status_buffer()->append(status_text("job1", 1) + " ");  // never read: it is dropped
    agent_->deadlock_buffer()->append(";rank:" + filler);
  }
  EXPECT_EQ(agent_->status_buffer()->size(), fit + 3);  // status texts are small
  // The two lists are bounded separately: the same number of small status texts stays complete
  // while the deadlock list has already dropped some.
  EXPECT_EQ(agent_->deadlock_buffer()->size(), fit);
  agent_->report_deadlock_info();
  const std::string log = agent_test::read_file(root_.path() + "/rank0/agent.log");
  EXPECT_NE(log.find("] Dropped the 3 oldest deadlock records: more than 16777216 bytes of them were waiting.\n"),
            std::string::npos)
      << log.substr(0, 2000);

  // The status list already holds fit + 3 small texts, and fit + 3 large ones follow. Being older,
  // all the small ones are pushed out first, then the three oldest large ones: with fit at 15, 36
  // appended less 15 kept gives 21 dropped. The filler after the JSON makes the kept ones
  // unreadable, but they count towards the bound all the same.
  for (std::size_t i = 0; i < fit + 3; ++i) agent_->status_buffer()->append(status_text("job1", 2) + filler);
  agent_->report_status_batch();
  const std::string later = agent_test::read_file(root_.path() + "/rank0/agent.log");
  EXPECT_NE(later.find("] Dropped the " + std::to_string(2 * (fit + 3) - fit) +
                       " oldest rank statuses: more than 16777216 bytes of them were waiting.\n"),
            std::string::npos)
      << later.substr(0, 2000);
}

// The limit of 256 is checked between messages, and a message is never split. The newest has 300
// entries and goes out whole, which ends that batch; the older message with its one entry waits
// for the second call.
TEST_F(ReportTest, StatusBatchStopsAfterTheMessageThatReaches256) {
  Json big = Json::object();
  big["task_name"] = "job1";
  big["rank_info_list"] = Json::array();
  for (int i = 0; i < 300; ++i) big["rank_info_list"].push_back(i);
  agent_->status_buffer()->append(status_text("job1", 1));
  agent_->status_buffer()->append(agent::to_json_text(big));
  agent_->report_status_batch();
  agent_->report_status_batch();
  const auto posts = sent();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Json::parse(posts[0].data)["rank_info_list"].size(), 300u);
  EXPECT_EQ(Json::parse(posts[1].data)["rank_info_list"].size(), 1u);
}

TEST_F(ReportTest, ExitDrainChecksEveryThreeSecondsUntilThePoolIsEmpty) {
  for (int i = 0; i < 40; ++i) agent_->buffer()->append("operation:send");
  // The hook sees the current sleep already recorded, so it empties the pool during the fourth one
  // and the next check ends the drain. Comparing with 4 works because start-up did not sleep: its
  // first probe was accepted.
  clock_.on_sleep = [&](double) {
    if (clock_.sleeps().size() == 4) {
      while (agent_->buffer()->size() > 0) agent_->buffer()->pop();
    }
  };
  const std::size_t before = clock_.sleeps().size();
  agent_->check_trace_pool(Agent::EXIT_TIMEOUT);
  const auto sleeps = clock_.sleeps();
  EXPECT_EQ(std::vector<double>(sleeps.begin() + static_cast<long>(before), sleeps.end()),
            (std::vector<double>{3, 3, 3, 3}));
}

// Nobody takes the trace, so the drain runs to its limit: 60 seconds in steps of 3 make 20 sleeps.
// The second call finds the pool empty and returns without sleeping, so the count stays at 20.
TEST_F(ReportTest, ExitDrainGivesUpAfterSixtySeconds) {
  agent_->buffer()->append("operation:stuck");
  clock_.on_sleep = nullptr;
  const std::size_t before = clock_.sleeps().size();
  agent_->check_trace_pool(Agent::EXIT_TIMEOUT);
  EXPECT_EQ(clock_.sleeps().size() - before, 20u);
  agent_->buffer()->pop();
  agent_->check_trace_pool(Agent::EXIT_TIMEOUT);
  EXPECT_EQ(clock_.sleeps().size() - before, 20u);
}

TEST(ParseTrace, Items) {
  // Edge cases of the item rules: a repeated key keeps its first place but takes the last value,
  // so "k:1;j:2;k:3" gives k = 3 before j. Empty keys and values are kept, while empty items are
  // dropped. Trimming covers Unicode spaces such as U+3000 and U+00A0, and the JSON text writes
  // non-ASCII characters as escapes.
  struct Case {
    std::string trace;
    std::string want;
  } cases[] = {
      {"operation:bcast;size:4; peer : 7 ;flag;a:b:c", R"({"operation": "bcast", "size": "4", "peer ": " 7"})"},
      {"  ", "{}"},
      {"no colon", "{}"},
      {"k:1;j:2;k:3", R"({"k": "3", "j": "2"})"},
      {"a:;:b;;", R"({"a": "", "": "b"})"},
      {"\u3000x:\u00e9\u00a0", R"({"x": "\u00e9"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    EXPECT_EQ(agent::to_json_text(Agent::parse_trace(c.trace)), c.want);
  }
}

}  // namespace

namespace {

// The launch outcomes as the agent reports and logs them, with the scriptable stand-in
// for the debugger server (it listens on local rank 0's first port, as the real one does).
TEST_F(AgentTest, LaunchOutcomesAreLoggedAndReported) {
  // Status 1 is a start and 2 a failure; msg alone cannot tell, since a server that exits silently
  // fails with an empty one. Not every failure is logged at ERROR either: the busy port and the
  // silent exit are reported only. The bad byte 0xff must come out as U+FFFD, because JSON text
  // has to be valid UTF-8. The busy-port message names 10039, the fortieth port counting from
  // 10000.
  struct Case {
    const char* mode;         // FAKE_LLDB_MODE; nullptr: no debugger server in the root
    std::string error_text;   // FAKE_LLDB_ERROR
    int status;
    std::string msg;          // "" for a start
    bool error_line;
  } cases[] = {
      {"run", "", 1, "", false},
      {nullptr, "", 2, "[Errno 2] No such file or directory: '" + root_.path() + "/lldb-server'", true},
      {"error-text", "error: bad \xff input\n", 2, "error: bad \ufffd input\n", true},
      {"busy-port", "", 2, "error: failed to connect to client at 'listen://0.0.0.0:10039': Address already in use\n",
       false},
      {"exit-silent", "", 2, "", false},
  };
  set_ranks("0", "0");
  // As installed: the loader would otherwise complain on every child's standard error.
  std::filesystem::create_symlink(TROVIK_LIBRARY, root_.path() + "/libtrovik.so");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "missing");
    // Takes away the link of the previous case; in the first round there is nothing to remove,
    // which is no error for this call. The case without a mode then runs with no server in the
    // root.
    std::filesystem::remove(root_.path() + "/lldb-server");
    if (c.mode) {
      std::filesystem::create_symlink(FAKE_LLDB_SERVER, root_.path() + "/lldb-server");
      setenv("FAKE_LLDB_MODE", c.mode, 1);
      setenv("FAKE_LLDB_ERROR", c.error_text.c_str(), 1);
    }
    // Lets the next agent open a log of its own. Its work directory is made afresh, so the log
    // read below holds the lines of this case only.
    agent_log::reset_logging();
    auto agent = make_agent();
    ASSERT_TRUE(agent->initialize());
    const std::size_t before = https_.posts().size();
    EXPECT_EQ(agent->launch_workload(), c.status == 1);
    agent->clear_env();
    const auto posts = https_.posts();
    ASSERT_EQ(posts.size(), before + 1);
    const Json record = Json::parse(posts.back().data)["rank_info_list"][0];
    EXPECT_EQ(record["status"], c.status);
    EXPECT_EQ(record["msg"], c.msg);
    // The port is a number only for a server that started; after a failure it is an empty string,
    // not null, because the rank itself is known.
    if (c.status == 1) {
      EXPECT_EQ(record["port"], 10000);
    } else {
      EXPECT_EQ(record["port"], "");
    }
    const std::string log = agent_test::read_file(root_.path() + "/rank0/agent.log");
    // Compares two booleans, so an ERROR line that should not be there fails the case just like
    // one that is missing.
    EXPECT_EQ(log.find("[ERROR]") != std::string::npos, c.error_line) << log;
    if (c.error_line) {
      EXPECT_NE(log.find("] Failed to launch lldbserver: " + c.msg + "."), std::string::npos) << log;
    }
    if (c.status == 1) {
      EXPECT_NE(log.find("] Success to launch lldbserver, cmd: "), std::string::npos) << log;
    }
    // Ends the agent, and with it its hold on rank0, before the next round claims the same
    // directory. An agent still holding it would make that start fail as in use.
    agent.reset();
  }
  // TearDown unsets the names in kLauncherVariables, so these two are removed here to keep them
  // from later tests.
  unsetenv("FAKE_LLDB_MODE");
  unsetenv("FAKE_LLDB_ERROR");
}

}  // namespace

namespace {

// The warning must give both the variable's name and the rejected value. From there the start
// takes the same path as with no global rank: the probe, then the status record.
TEST_F(AgentTest, RankVariableThatIsNoIntegerCountsAsAbsentWithAWarning) {
  setenv("OMPI_COMM_WORLD_RANK", "abc", 1);
  auto agent = make_agent();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(agent->initialize());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("OMPI_COMM_WORLD_RANK"), std::string::npos) << err;
  EXPECT_NE(err.find("'abc'"), std::string::npos) << err;
  // Counted as absent: the node master reports the missing global rank.
  const auto posts = https_.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[1].data.find(R"("msg": "failed to get global rank")"), std::string::npos);
}

}  // namespace

namespace {

// How a rank ends, once the agent has reaped it, decides the agent's exit status after
// its final wait. The real debugger server launches the rank and a real debugger lets it
// run; its server then exits and the agent adopts it.
TEST_F(AgentTest, RankThatTheAgentReapedGivesTheExitStatus) {
  if (std::string(LLDB).empty()) GTEST_SKIP() << "lldb not found";
  // A death by signal is kept as the negative signal number and turned into 128 plus the signal
  // for the exit status: SIGUSR1 is 10 here, so -10 becomes 138. A plain exit status passes
  // through unchanged.
  struct Case {
    const char* script;
    int returncode;
    int exit_status;
    const char* error_line;  // nullptr: none
  } cases[] = {
      {"sleep 1; exit 15", 15, 15, "failed: exit status 15."},
      {"sleep 1; kill -USR1 $$", -SIGUSR1, 128 + SIGUSR1, "failed: killed by signal 10 (User defined signal 1)."},
      {"sleep 1; exit 0", 0, 0, nullptr},
  };
  agent_test::ChildSweeper sweeper;  // the agent in this process adopts the ranks
  std::filesystem::create_symlink(std::filesystem::canonical(LLDB_SERVER), root_.path() + "/lldb-server");
  std::filesystem::create_symlink(TROVIK_LIBRARY, root_.path() + "/libtrovik.so");
  set_ranks("0", "0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    agent_log::reset_logging();
    // Set before make_agent(), which hands cmd_ to the agent. The leading sleep keeps the rank
    // alive for a while after the debugger has let it go, so its end comes later than the
    // server's.
    cmd_.workload = {"/bin/sh", "-c", c.script};
    // This process may already have children of its own, so the later check compares with this
    // list instead of expecting none.
    const std::vector<pid_t> children_before = agent_test::own_children();
    auto agent = make_agent(/*launch_window=*/2);
    ASSERT_TRUE(agent->initialize());
    ASSERT_TRUE(agent->launch_workload());
    // The launched rank is held until a debugger releases it. Attaching to local rank 0's first
    // port and detaching at once lets it run on without a debugger.
    const auto detach = agent_test::run_command(
        {LLDB, "--batch", "-o", "gdb-remote 127.0.0.1:10000", "-o", "process detach"}, 60);
    ASSERT_EQ(detach.status, 0) << detach.output;
    // The rank is adopted only once its server has gone, so the server's end is awaited before the
    // agent is asked to reap the rank.
    agent->lldb_server_process()->wait();
    EXPECT_EQ(agent->exit_status(), 0);  // not known yet: the rank runs on
    // A single call may come while the rank is still running and find nothing to collect, so it is
    // repeated until the return code is known.
    ASSERT_TRUE(agent_test::eventually(30, [&] {
      agent->reap_children();  // what the signal thread does on SIGCHLD
      return agent->rank_returncode().has_value();
    }));
    EXPECT_EQ(agent->rank_returncode(), c.returncode);
    EXPECT_EQ(agent->exit_status(), c.exit_status);
    EXPECT_EQ(agent_test::own_children(), children_before);  // nothing left, not even a zombie
    const std::string log = agent_test::read_file(root_.path() + "/rank0/agent.log");
    // A rank that ends with 0 must leave no ERROR line at all. For the others the line has to name
    // the workload with its pid and the way it ended.
    const auto at = log.find("[ERROR]");
    if (c.error_line == nullptr) {
      EXPECT_EQ(at, std::string::npos) << log;
    } else {
      ASSERT_NE(at, std::string::npos) << log;
      EXPECT_NE(log.find("] The workload (pid "), std::string::npos) << log;
      EXPECT_NE(log.find(std::string(") ") + c.error_line), std::string::npos) << log;
    }
    agent.reset();
  }
}

}  // namespace
