/*
 * Checks how the logger fills in its messages and where its lines go: bare to standard error
 * before configuration, to a file afterwards, and to standard output as well in debug mode. The
 * logger's state is shared by the whole process, so each LogLines test resets it first.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "test_support.h"

namespace {

using agent_test::read_file;

// Text put in for a placeholder is not scanned again, so an argument of "%s" stays "%s"; a
// placeholder left without an argument also stays as written.
TEST(LogFormat, FillsPlaceholdersInOrder) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {agent_log::format("Recieved signal[%s]", 15), "Recieved signal[15]"},
      {agent_log::format("url: %s, data: %s.", "/a", std::string("{}")), "url: /a, data: {}."},
      {agent_log::format("%s", "%s"), "%s"},
      {agent_log::format("100%% of %s", 3), "100% of 3"},
      {agent_log::format("missing %s"), "missing %s"},
      {agent_log::format("%s"), "%s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogLines, BareOnStandardErrorUntilConfigured) {
  agent_log::reset_logging();
  testing::internal::CaptureStderr();
  LOG_DEBUG("dropped %s", 1);
  LOG_INFO("dropped too");
  LOG_WARNING("Recieved signal[%s]", 15);
  LOG_ERROR("Failed to access the velmar server.");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Recieved signal[15]\nFailed to access the velmar server.\n");
}

TEST(LogLines, FileFormatAndLevels) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    agent_test::TempDir dir;
    const std::string file = dir.path() + "/agent.log";
    agent_log::reset_logging();
    ASSERT_TRUE(agent_log::config_logging(file, debug));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    LOG_DEBUG("debug %s", "line");
    LOG_INFO("Create uds server");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    agent_log::reset_logging();

    const std::string log = read_file(file);
    // GoogleTest compiles a test's body into a method named TestBody, hence the function field.
    // The search is unanchored because in the debug pass another line comes first.
    const std::regex line(
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}\] \[INFO\] \[processID:\d+\] \[MainThread\] \[log_test:TestBody:\d+\] Create uds server\n)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
    // Comparing with `debug` demands the text in one pass and its absence in the other.
    EXPECT_EQ(log.find("debug line") != std::string::npos, debug) << log;
    EXPECT_EQ(out.find("Create uds server") != std::string::npos, debug) << out;
    EXPECT_EQ(out.find("[DEBUG]") != std::string::npos, debug) << out;
  }
}

TEST(LogLines, UnopenableFileLeavesLoggerAsItWas) {
  agent_log::reset_logging();
  EXPECT_FALSE(agent_log::config_logging("/nonexistent-dir/agent.log"));
  // INFO is on after a successful configuration even without debug, so finding it off shows that
  // the failed call changed nothing.
  EXPECT_FALSE(agent_log::enabled(agent_log::Level::INFO));
}

}  // namespace
