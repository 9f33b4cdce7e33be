// The node master's outbox: what it keeps of the posts the central server did not take,
// what it sends again and when, and what it says, against a recording HTTPS component
// that answers as the test chooses.
#include "outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fake_clock.h"
#include "log.h"
#include "recording_https.h"
#include "test_support.h"

namespace {

using agent::Json;
using agent::Outbox;
using agent::PostOutcome;
using agent_test::RecordingHttps;

const Outbox::Paths kPaths{"/rank_info/", "/group_info/", "/deadlock/"};

PostOutcome taken() { return {true, 200, false, ""}; }
PostOutcome away() { return {false, 0, false, "cannot connect to https://velmar:443 (Connection refused)"}; }
PostOutcome answered(int status) { return {false, status, false, "the server answered " + std::to_string(status)}; }
PostOutcome no_answer() { return {false, 0, true, "no answer from https://velmar:443 within 15 s of the post"}; }

Json status_body(std::vector<std::pair<int, int>> rank_status, const char* task = "job") {
  Json body = Json::object();
  body["task_name"] = task;
  body["rank_info_list"] = Json::array();
  for (const auto& [rank, status] : rank_status) {
    body["rank_info_list"].push_back({{"port", 10000}, {"rank", rank}, {"pid", 1}, {"status", status}, {"msg", ""}});
  }
  return body;
}

Json findings(int first, int count) {
  Json list = Json::array();
  for (int i = first; i < first + count; ++i) list.push_back({{"rank", std::to_string(i)}, {"operation", "MPI_Recv"}});
  return list;
}

Json traces(int count) {
  Json body = Json::object();
  body["task_name"] = "job";
  body["group_info_list"] = Json::array();
  for (int i = 0; i < count; ++i) body["group_info_list"].push_back({{"operation", "MPI_Send"}, {"n", std::to_string(i)}});
  return body;
}

class OutboxTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent_log::config_logging(log_path_)); }
  void TearDown() override { agent_log::reset_logging(); }

  bool post(Outbox& outbox, const std::string& url, const Json& body) {
    return outbox.post(url, body, agent::to_json_text(body));
  }
  std::vector<std::string> log_lines(const std::string& needle) {
    return agent_test::lines_with(agent_test::read_file(log_path_), needle);
  }
  // What reached the server: the bodies of the posts from `first` on, parsed.
  std::vector<Json> bodies(std::size_t first = 0) {
    std::vector<Json> result;
    const auto posts = https_.posts();
    for (std::size_t i = first; i < posts.size(); ++i) result.push_back(Json::parse(posts[i].data));
    return result;
  }

  agent_test::TempDir dir_;
  const std::string log_path_ = dir_.path() + "/agent.log";
  RecordingHttps https_;
  agent_test::FakeClock clock_;
};

// The server away: each rank's newest status is kept (a newer one replaces the one kept,
// the newest of a batch being its first), every finding in order, and nothing is posted
// while something waits; once the server is back, all of it goes out, statuses first, in
// bodies of at most 256 records. The failure is said once with its reason, a new reason
// once more, and the recovery once.
TEST_F(OutboxTest, WhatTheServerDidNotTakeGoesOutOnceItIsBack) {
  Outbox outbox(https_, clock_, kPaths);
  https_.queue_outcomes({away()});
  EXPECT_FALSE(post(outbox, "/rank_info/", status_body({{0, 1}})));
  EXPECT_FALSE(post(outbox, "/rank_info/", status_body({{1, 1}, {2, 1}, {1, 2}})));  // rank 1's newest first
  EXPECT_FALSE(post(outbox, "/rank_info/", status_body({{0, 2}})));
  EXPECT_FALSE(post(outbox, "/deadlock/", findings(0, 300)));
  EXPECT_FALSE(post(outbox, "/group_info/", traces(3)));
  EXPECT_EQ(https_.posts().size(), 1u);  // only the first was tried
  EXPECT_EQ(outbox.kept().statuses, 3u);
  EXPECT_EQ(outbox.kept().findings, 300u);
  EXPECT_EQ(outbox.kept().traces, 3u);

  https_.queue_outcomes({answered(503)});
  clock_.sleep(20);
  outbox.resend();  // still refused: one post, and the new reason said
  EXPECT_EQ(https_.posts().size(), 2u);

  https_.queue_outcomes({taken(), taken(), taken(), taken()});
  clock_.sleep(10);
  outbox.resend();
  const std::vector<Json> sent = bodies(2);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(https_.posts()[2].url, "/rank_info/");
  EXPECT_EQ(sent[0]["task_name"], "job");
  std::map<int, int> statuses;
  for (const Json& record : sent[0]["rank_info_list"]) statuses[record["rank"].get<int>()] = record["status"];
  EXPECT_EQ(statuses, (std::map<int, int>{{0, 2}, {1, 1}, {2, 1}}));
  EXPECT_EQ(https_.posts()[3].url, "/deadlock/");
  EXPECT_EQ(sent[1], findings(0, 256));
  EXPECT_EQ(sent[2], findings(256, 44));
  EXPECT_EQ(https_.posts()[5].url, "/group_info/");
  EXPECT_EQ(sent[3], traces(3));
  EXPECT_EQ(outbox.kept().statuses + outbox.kept().findings + outbox.kept().traces, 0u);

  // Delivered: the next post goes out at once.
  EXPECT_TRUE(post(outbox, "/deadlock/", findings(7, 1)));
  const auto failing = log_lines("Posts to the velmar server fail: cannot connect to https://velmar:443");
  EXPECT_EQ(failing.size(), 1u);
  EXPECT_NE(failing.at(0).find("[WARNING]"), std::string::npos);
  EXPECT_EQ(log_lines("still fail, now: the server answered 503.").size(), 1u);
  const auto back = log_lines("The velmar server takes posts again, 30 s after the first that failed");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].find("(3 rank statuses, 300 deadlock findings, 3 trace records)"), std::string::npos) << back[0];
}

// What each answer gets: a 4xx other than 408 and 429 is the server's last word on that
// body (dropped, and said); 408, 429 and 5xx are kept for later. A body that had left
// whole before the answer failed to come may have arrived: statuses and findings are
// sent again (a second copy changes nothing the server shows), trace records are not.
TEST_F(OutboxTest, EachFailureGetsWhatItsAnswerSays) {
  const struct {
    const char* what;
    PostOutcome outcome;
    bool status_kept;
    bool trace_kept;
  } cases[] = {
      {"400", answered(400), false, false}, {"404", answered(404), false, false},
      {"408", answered(408), true, true},   {"429", answered(429), true, true},
      {"500", answered(500), true, true},   {"503", answered(503), true, true},
      {"no connection", away(), true, true}, {"no answer after the whole body", no_answer(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool trace : {false, true}) {
      Outbox outbox(https_, clock_, kPaths);
      https_.queue_outcomes({c.outcome});
      EXPECT_FALSE(trace ? post(outbox, "/group_info/", traces(2)) : post(outbox, "/rank_info/", status_body({{4, 1}})));
      const Outbox::Kept kept = outbox.kept();
      EXPECT_EQ(trace ? kept.traces : kept.statuses, (trace ? c.trace_kept : c.status_kept) ? (trace ? 2u : 1u) : 0u);
    }
  }
  EXPECT_EQ(log_lines("The velmar server refused 1 rank status for good (the server answered 400)").size(), 1u);
  EXPECT_EQ(log_lines("The velmar server refused 2 trace records for good (the server answered 404)").size(), 1u);
  EXPECT_EQ(log_lines("2 trace records may have reached the velmar server before it failed to answer").size(), 1u);
}

// The connection probe is never kept, and its failures are its caller's to say.
TEST_F(OutboxTest, TheProbeIsNeitherKeptNorSaid) {
  Outbox outbox(https_, clock_, kPaths);
  Json probe = Json::object();
  probe["task_name"] = "job";
  probe["group_info_list"] = "";
  https_.queue_outcomes({away(), away()});
  EXPECT_FALSE(post(outbox, "/group_info/", probe));
  EXPECT_FALSE(post(outbox, "/group_info/", probe));  // tried again: nothing waits
  EXPECT_EQ(https_.posts().size(), 2u);
  EXPECT_EQ(outbox.last_error(), away().error);
  EXPECT_EQ(outbox.kept().traces, 0u);
  EXPECT_TRUE(log_lines("[WARNING]").empty());
}

// Within the bound, the oldest findings make room first, then the oldest statuses;
// traces have a bound of their own. What is dropped is counted and said.
TEST_F(OutboxTest, PastItsBoundsTheOldestAreDroppedCountedAndSaid) {
  const std::size_t finding = agent::to_json_text(findings(0, 1)[0]).size() + agent::KEPT_RECORD_OVERHEAD;
  // A status counts its task's name too.
  const std::size_t status = agent::to_json_text(status_body({{0, 1}})["rank_info_list"][0]).size() +
                             std::string("\"job\"").size() + agent::KEPT_RECORD_OVERHEAD;
  const std::size_t trace = agent::to_json_text(traces(1)["group_info_list"][0]).size() + agent::KEPT_RECORD_OVERHEAD;
  // What follows counts on a status being larger than a finding, but not twice as large.
  ASSERT_LT(finding, status);
  ASSERT_LE(status, 2 * finding);
  Outbox outbox(https_, clock_, kPaths, /*byte_limit=*/2 * status + 2 * finding, /*trace_byte_limit=*/4 * trace);
  https_.queue_outcomes({away()});
  post(outbox, "/rank_info/", status_body({{0, 1}, {1, 1}}));
  post(outbox, "/deadlock/", findings(0, 3));  // one too many
  post(outbox, "/group_info/", traces(6));     // two too many
  EXPECT_EQ(outbox.kept().findings, 2u);
  EXPECT_EQ(outbox.kept().traces, 4u);
  post(outbox, "/rank_info/", status_body({{2, 1}}));  // the findings make room
  post(outbox, "/rank_info/", status_body({{3, 1}}));  // then rank 0's status, the oldest
  post(outbox, "/rank_info/", status_body({{4, 1}}));  // then rank 1's
  EXPECT_EQ(outbox.kept().findings, 0u);
  EXPECT_EQ(outbox.kept().statuses, 3u);

  https_.queue_outcomes({taken(), taken()});
  outbox.resend();
  const std::vector<Json> sent = bodies(1);
  ASSERT_EQ(sent.size(), 2u);
  std::set<int> ranks;
  for (const Json& record : sent[0]["rank_info_list"]) ranks.insert(record["rank"].get<int>());
  EXPECT_EQ(ranks, (std::set<int>{2, 3, 4}));
  Json newest_traces = traces(6)["group_info_list"];
  newest_traces.erase(newest_traces.begin(), newest_traces.begin() + 2);
  EXPECT_EQ(sent[1]["group_info_list"], newest_traces);
  const auto dropped = [&](int statuses, int found, int traced) {
    return log_lines("the " + std::to_string(statuses) + " oldest rank statuses, the " + std::to_string(found) +
                     " oldest deadlock findings and the " + std::to_string(traced) + " oldest trace records.")
        .size();
  };
  EXPECT_EQ(dropped(0, 1, 0), 1u);
  EXPECT_EQ(dropped(0, 0, 2), 1u);
  EXPECT_EQ(dropped(0, 2, 0), 1u);
  EXPECT_EQ(dropped(1, 0, 0), 2u);
  EXPECT_EQ(log_lines("Dropped what the velmar server had not taken").size(), 5u);
}

// What is still kept at the end is said once, with what it was.
TEST_F(OutboxTest, WhatIsNeverDeliveredIsSaidAtTheEnd) {
  Outbox outbox(https_, clock_, kPaths);
  outbox.report_undelivered();
  EXPECT_TRUE(log_lines("Never delivered").empty());
  https_.queue_outcomes({away()});
  post(outbox, "/deadlock/", findings(0, 2));
  clock_.sleep(300);
  outbox.report_undelivered();
  EXPECT_EQ(log_lines("Never delivered to the velmar server, which has not taken posts since 300 s: 0 rank statuses, "
                      "2 deadlock findings and 0 trace records.")
                .size(),
            1u);
}

// The main, report and status threads post at once while the server comes and goes:
// every rank's newest status reaches it in the end, none after a newer one of its rank.
TEST_F(OutboxTest, ConcurrentPostersLoseNoRanksNewestStatus) {
  std::atomic<bool> up{false};
  struct Flaky : agent::HttpsComponent {
    explicit Flaky(std::atomic<bool>& server_up) : up(server_up) {}
    bool set_info(const std::string&, int, const std::string&) override { return true; }
    bool post(const std::string& url, const std::string& data) override {
      std::lock_guard<std::mutex> lock(mutex);
      if (!up) return false;
      if (url == "/rank_info/") {
        const Json body = Json::parse(data);
        for (const Json& record : body["rank_info_list"]) {
          const int rank = record["rank"];
          EXPECT_GE(record["status"].get<int>(), latest[rank]) << "an older status came after a newer one";
          latest[rank] = record["status"];
        }
      }
      return true;
    }
    std::atomic<bool>& up;
    std::mutex mutex;
    std::map<int, int> latest;
  } server(up);
  Outbox flaky(server, clock_, kPaths);
  std::vector<std::thread> posters;
  for (int rank = 0; rank < 4; ++rank) {
    posters.emplace_back([&, rank] {
      for (int status = 1; status <= 200; ++status) {
        const Json body = status_body({{rank, status}});
        flaky.post("/rank_info/", body, agent::to_json_text(body));
      }
    });
  }
  std::thread resender([&] {
    for (int i = 0; i < 200; ++i) {
      up = i % 3 != 0;
      flaky.resend();
    }
  });
  for (std::thread& poster : posters) poster.join();
  resender.join();
  up = true;
  flaky.resend();
  EXPECT_EQ(server.latest, (std::map<int, int>{{0, 200}, {1, 200}, {2, 200}, {3, 200}}));
}

}  // namespace
