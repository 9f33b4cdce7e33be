#include "status_batch.h"

#include <gtest/gtest.h>

#include <string>

#include "log.h"
#include "test_support.h"

namespace {

using agent::Json;
using agent::StatusBatch;

std::string nested_status(std::size_t levels) {
  // The body and its list are two levels; the rest nests inside one record.
  return R"({"task_name": "job1", "rank_info_list": [)" + std::string(levels - 2, '[') +
         std::string(levels - 2, ']') + "]}";
}

// The WARNING lines a batch writes, in a log of the test's own.
class StatusBatchTest : public testing::Test {
 protected:
  void SetUp() override {
    agent_log::reset_logging();
    agent_log::config_logging(dir_.path() + "/agent.log");
  }
  void TearDown() override { agent_log::reset_logging(); }
  std::string log() const { return agent_test::read_file(dir_.path() + "/agent.log"); }

  agent_test::TempDir dir_;
};

TEST_F(StatusBatchTest, TextsNestedDeeperThanAnyStatusAreSkipped) {
  struct Case {
    std::string text;
    bool read;
    std::string warning;  // the start of the WARNING's message; empty when none
  } cases[] = {
      {nested_status(3), true, ""},
      {nested_status(agent::MAX_STATUS_DEPTH), true, ""},
      {nested_status(agent::MAX_STATUS_DEPTH + 1), false,
       R"(Skipping a rank status nested deeper than 64 levels: {"task_name": "job1", "rank_info_list": [[[)"},
      // The text that ended the node master before: 30,000 levels, 60 KB.
      {nested_status(30002), false, "Skipping a rank status nested deeper than 64 levels: "},
      // Brackets in strings are no nesting.
      {R"({"task_name": "[[[[", "rank_info_list": [{"msg": ")" + std::string(100, '[') + R"("}]})", true, ""},
      {"[1, 2]", false, "Skipping a rank status that is not a JSON object: [1, 2]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 100));
    const std::size_t before = log().size();
    StatusBatch batch;
    EXPECT_EQ(batch.add(c.text), c.read);
    EXPECT_EQ(batch.size(), c.read ? 1u : 0u);
    const std::string said = log().substr(before);
    if (c.warning.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find("[WARNING]"), std::string::npos) << said;
      EXPECT_NE(said.find("] " + c.warning), std::string::npos) << said;
    }
  }
}

// A skipped text is quoted up to MAX_QUOTED_STATUS bytes, never cutting a character,
// with its full length.
TEST_F(StatusBatchTest, WarningQuotesTheStartOfALongText) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {std::string(256, 'x'), std::string(256, 'x')},
      {std::string(1048576, 'x'), std::string(256, 'x') + "... (1048576 bytes)"},
      {std::string(255, 'x') + "\u00e9" + std::string(100, 'y'), std::string(255, 'x') + "... (357 bytes)"},
      {nested_status(30002), R"({"task_name": "job1", "rank_info_list": [)" + std::string(215, '[') + "... (60043 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted.substr(0, 40));
    const std::size_t before = log().size();
    StatusBatch batch;
    EXPECT_FALSE(batch.add(c.text));
    const std::string said = log().substr(before);
    EXPECT_NE(said.find(": " + c.quoted + "\n"), std::string::npos) << said.substr(0, 400);
    EXPECT_LT(said.size(), 512u);
  }
}

TEST_F(StatusBatchTest, ReadTextsAreMergedNewestFirst) {
  StatusBatch batch;
  EXPECT_EQ(batch.body(), Json::parse(R"({"task_name": "", "rank_info_list": []})"));
  EXPECT_TRUE(batch.add(R"({"rank_info_list": [{"rank": 3}]})"));
  EXPECT_FALSE(batch.add(nested_status(65)));
  EXPECT_TRUE(batch.add(R"({"task_name": "job1", "rank_info_list": [{"rank": 2}, {"rank": 1}]})"));
  EXPECT_TRUE(batch.add(R"({"task_name": "other", "rank_info_list": "none"})"));
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_EQ(agent::to_json_text(batch.body()),
            R"({"task_name": "job1", "rank_info_list": [{"rank": 3}, {"rank": 2}, {"rank": 1}]})");
}

// An agent that reports twice in a row (its launch, then its debugger's detach) may have
// both bodies arrive in one receive: each is read, the last written first, as newest.
TEST_F(StatusBatchTest, BodiesThatArrivedInOneReceiveAreReadEach) {
  const std::string older = R"({"task_name": "job1", "rank_info_list": [{"rank": 2, "msg": ""}]})";
  const std::string newer = R"({"task_name": "job1", "rank_info_list": [{"rank": 2, "msg": "a } and a \" {"}]})";
  StatusBatch batch;
  EXPECT_TRUE(batch.add(older + newer));
  EXPECT_TRUE(batch.add(" " + older + "\n" + newer + "  " + older));
  EXPECT_EQ(batch.size(), 5u);
  const Json& list = batch.body()["rank_info_list"];
  EXPECT_EQ(list[0]["msg"], "a } and a \" {");
  EXPECT_EQ(list[1]["msg"], "");
  EXPECT_EQ(list[2]["msg"], "");
  EXPECT_EQ(list[3]["msg"], "a } and a \" {");
  EXPECT_EQ(log(), "");
  // What cannot be read whole stays skipped, with its WARNING.
  for (const std::string& text : {older + newer.substr(0, 20), older + "x" + newer, older + "[1]"}) {
    SCOPED_TRACE(text);
    StatusBatch skipped;
    EXPECT_FALSE(skipped.add(text));
    EXPECT_EQ(skipped.size(), 0u);
  }
  EXPECT_EQ(agent_test::lines_with(log(), "Skipping a rank status that is not a JSON object").size(), 3u) << log();
}

}  // namespace
