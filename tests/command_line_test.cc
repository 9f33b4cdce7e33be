/*
 * Runs argument vectors through the option parser into a fresh CommandLine record and checks both
 * the verdict and the stored values. The table tests go through parse_into, which turns a
 * UsageError into an ordinary result, so malformed lines can sit beside good ones in one table.
 * The process-level tests call process_command_line instead, where a malformed line ends the
 * process with status 2 and therefore needs a death test. The last test skips parsing: it fills
 * records by hand and checks which validation message is printed first.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log.h"

namespace {

using Args = std::vector<std::string>;
using agent::CommandLine;

// kComplete and kIncomplete mirror the true and false of process_args; kMalformed stands for a
// thrown UsageError. An incomplete line is still a well-formed one.
enum class Outcome { kComplete, kIncomplete, kMalformed };

// Optional fields tell an option that was not given from one given empty: "address missing"
// expects no ip, while "port empty" expects a port holding "". The interval is a plain string, so
// for it the two situations look the same.
struct Expected {
  std::optional<std::string> ip;
  std::optional<std::string> port;
  std::optional<std::string> task_name;
  bool debug = false;
  std::string deadlock_interval;
  Args workload;
};

struct ParseCase {
  const char* what;
  Args args;
  Outcome outcome;
  Expected record;  // checked unless kMalformed
};

// Parses `args` the way process_command_line() does, but reports a malformed line
// instead of ending the process.
Outcome parse_into(const Args& args, CommandLine& record) {
  // Parser and record are paired: add_options has to run before parse, or the parser would know
  // none of the record's options.
  agent::OptionParser parser("agent");
  record.add_options(parser);
  try {
    return record.process_args(parser.parse(args)) ? Outcome::kComplete : Outcome::kIncomplete;
  } catch (const agent::UsageError&) {
    // Only UsageError counts as malformed. Another exception type would escape and fail the test
    // instead of matching a kMalformed case.
    return Outcome::kMalformed;
  }
}

// The three required options without a workload, so by itself this line is incomplete. Cases
// append to it, and a later option overrides an earlier one: adding "-p", "-1" yields port "-1",
// not "443".
const Args kBase = {"-a", "10.0.0.1", "-p", "443", "-n", "job1"};

// Works on a copy, so the shared base stays unchanged from case to case. The extra arguments go
// last, which lets them override base values and supply the workload.
Args base_with(const Args& more) {
  Args args = kBase;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The record that kBase alone should produce, plus the given workload. Debug stays false and the
// interval empty until a case changes them through modified().
Expected base_record(Args workload) {
  Expected record;
  record.ip = "10.0.0.1";
  record.port = "443";
  record.task_name = "job1";
  record.workload = std::move(workload);
  return record;
}

// Takes the record by value and returns the changed copy, so a case can state just its difference
// from base_record. The change is a plain function pointer, which means the lambdas passed here
// cannot capture anything.
Expected modified(Expected record, void (*change)(Expected&)) {
  change(record);
  return record;
}

// The table pins down how words are split. In "-ddp=443" the two flags are read first, then p
// takes the rest without its equals sign, giving 443. A value keeps further equals signs, so
// "--port=4=4" gives "4=4". A long name may be shortened while it fits one option: "--dea" is
// enough for the interval, but "--de" also fits --debug and is malformed. The first argument that
// is neither an option nor an option's value starts the workload, and everything after it is left
// unparsed.
std::vector<ParseCase> parse_cases() {
  using O = Outcome;
  // Incomplete cases still carry a full expected record, because values that were given must be
  // stored even when others are missing. Malformed cases carry an empty one, as it is not
  // compared.
  return {
      {"short options", base_with({"./solver", "in.dat"}), O::kComplete, base_record({"./solver", "in.dat"})},
      {"any order", {"-n", "job1", "-p", "443", "-a", "10.0.0.1", "./solver"}, O::kComplete,
       base_record({"./solver"})},
      {"long options",
       {"--address", "10.0.0.1", "--port", "443", "--task-name", "job1", "--debug", "--deadlock-interval", "30", "w"},
       O::kComplete, modified(base_record({"w"}), [](Expected& e) { e.debug = true; e.deadlock_interval = "30"; })},
      {"attached values", {"--address=10.0.0.1", "-p443", "-njob1", "-t=20", "w"}, O::kComplete,
       modified(base_record({"w"}), [](Expected& e) { e.deadlock_interval = "20"; })},
      {"attached with equals", {"-a=10.0.0.1", "-p=443", "--task-name=job1", "w"}, O::kComplete,
       base_record({"w"})},
      {"attached value keeps further equals signs", {"-a", "h", "--port=4=4", "-n", "j=1", "w"}, O::kComplete,
       modified(base_record({"w"}), [](Expected& e) { e.ip = "h"; e.port = "4=4"; e.task_name = "j=1"; })},
      {"long prefixes", {"--a", "10.0.0.1", "--p", "443", "--t", "job1", "--deb", "--dea", "15", "w"},
       O::kComplete, modified(base_record({"w"}), [](Expected& e) { e.debug = true; e.deadlock_interval = "15"; })},
      {"prefix with attached value", {"--addr=10.0.0.1", "--po=443", "--task=job1", "--deadl=12", "w"},
       O::kComplete, modified(base_record({"w"}), [](Expected& e) { e.deadlock_interval = "12"; })},
      {"flag joined with a valued option", {"-a", "10.0.0.1", "-dp443", "-n", "job1", "w"}, O::kComplete,
       modified(base_record({"w"}), [](Expected& e) { e.debug = true; })},
      {"joined option takes the next argument", {"-a", "10.0.0.1", "-dp", "443", "-n", "job1", "w"},
       O::kComplete, modified(base_record({"w"}), [](Expected& e) { e.debug = true; })},
      {"joined option with equals", {"-a", "10.0.0.1", "-ddp=443", "-n", "job1", "w"}, O::kComplete,
       modified(base_record({"w"}), [](Expected& e) { e.debug = true; })},
      {"last value wins, debug twice stays true",
       {"-p", "1", "-a", "10.0.0.1", "--port", "2", "-d", "--debug", "-n", "x", "-p=443", "--task-name", "job1", "w"},
       O::kComplete, modified(base_record({"w"}), [](Expected& e) { e.debug = true; })},
      {"empty interval value", base_with({"-t", "", "w"}), O::kComplete, base_record({"w"})},
      {"empty attached interval", base_with({"--deadlock-interval=", "w"}), O::kComplete, base_record({"w"})},
      {"negative numbers are values", base_with({"-p", "-1", "-t", "-5", "w"}), O::kComplete,
       modified(base_record({"w"}), [](Expected& e) { e.port = "-1"; e.deadlock_interval = "-5"; })},
      {"negative decimal and full-width negative are values", base_with({"-t", "-1.5", "-p", "-\uff15", "w"}),
       O::kComplete,
       modified(base_record({"w"}), [](Expected& e) { e.port = "-\uff15"; e.deadlock_interval = "-1.5"; })},
      {"dash-led value with a blank", base_with({"-n", "-a b", "w"}), O::kComplete,
       modified(base_record({"w"}), [](Expected& e) { e.task_name = "-a b"; })},
      {"lone dash is a value", base_with({"-n", "-", "w"}), O::kComplete,
       modified(base_record({"w"}), [](Expected& e) { e.task_name = "-"; })},
      {"options after the workload belong to it", base_with({"./solver", "-d", "-p", "1"}), O::kComplete,
       base_record({"./solver", "-d", "-p", "1"})},
      {"empty argument begins the workload", base_with({"", "./solver"}), O::kComplete,
       base_record({"", "./solver"})},
      {"lone empty argument is a workload", base_with({""}), O::kComplete, base_record({""})},
      {"dash begins the workload", base_with({"-", "x"}), O::kComplete, base_record({"-", "x"})},
      {"negative number begins the workload", base_with({"-5", "-d"}), O::kComplete, base_record({"-5", "-d"})},
      {"double dash is no separator", base_with({"--", "./solver", "-d"}), O::kComplete,
       base_record({"--", "./solver", "-d"})},
      {"dash-led argument with a blank begins the workload", base_with({"-a b", "c"}), O::kComplete,
       base_record({"-a b", "c"})},
      {"workload missing", kBase, O::kIncomplete, base_record({})},
      {"nothing at all", {}, O::kIncomplete, Expected{}},
      {"address missing", {"-p", "443", "-n", "job1", "w"}, O::kIncomplete,
       modified(base_record({"w"}), [](Expected& e) { e.ip.reset(); })},
      {"port empty", {"-a", "10.0.0.1", "--port=", "-n", "job1", "w"}, O::kIncomplete,
       modified(base_record({"w"}), [](Expected& e) { e.port = ""; })},
      {"task name empty", {"-a", "10.0.0.1", "-p", "443", "-n", "", "w"}, O::kIncomplete,
       modified(base_record({"w"}), [](Expected& e) { e.task_name = ""; })},
      {"short help", {"-h"}, O::kMalformed, {}},
      {"long help", base_with({"--help", "w"}), O::kMalformed, {}},
      {"unknown short option", base_with({"-x", "w"}), O::kMalformed, {}},
      {"unknown long option", base_with({"--address-family", "4", "w"}), O::kMalformed, {}},
      {"empty long name", base_with({"--=443", "w"}), O::kMalformed, {}},
      {"ambiguous --d", base_with({"--d", "w"}), O::kMalformed, {}},
      {"ambiguous --de", base_with({"--de=1", "w"}), O::kMalformed, {}},
      {"valued option last", {"-a", "10.0.0.1", "-p"}, O::kMalformed, {}},
      {"valued option followed by an option", {"-n", "-d", "w"}, O::kMalformed, {}},
      {"task name looks like an option", {"-n", "-job", "w"}, O::kMalformed, {}},
      {"valued option followed by a double dash", {"-n", "--", "w"}, O::kMalformed, {}},
      {"value given to --debug", base_with({"--debug=1", "w"}), O::kMalformed, {}},
      {"empty value given to --debug", base_with({"--deb=", "w"}), O::kMalformed, {}},
      {"value given to -d", base_with({"-d=1", "w"}), O::kMalformed, {}},
      {"unknown letter joined to -d", base_with({"-dx", "w"}), O::kMalformed, {}},
      {"help joined to -d", base_with({"-dh", "w"}), O::kMalformed, {}},
  };
}

TEST(CommandLineParse, Table) {
  for (const ParseCase& c : parse_cases()) {
    // All cases share the assertions below, so the trace is what names the failing row.
    SCOPED_TRACE(c.what);
    // A new record for each case keeps values from an earlier line from hiding a missing one.
    CommandLine record;
    const Outcome outcome = parse_into(c.args, record);
    // A wrong outcome ends the whole test, since comparing fields would then say little; field
    // mismatches are reported without stopping the loop.
    ASSERT_EQ(outcome, c.outcome);
    if (outcome == Outcome::kMalformed) continue;
    EXPECT_EQ(record.ip, c.record.ip);
    EXPECT_EQ(record.port, c.record.port);
    EXPECT_EQ(record.task_name, c.record.task_name);
    EXPECT_EQ(record.debug, c.record.debug);
    EXPECT_EQ(record.deadlock_interval, c.record.deadlock_interval);
    EXPECT_EQ(record.workload, c.record.workload);
  }
}

// Decides whether an argument can serve as a value. Negative numbers such as "-5", "-1.5" and
// "-.5" can, also in non-ASCII digits, but "-5." has no digit after the point and counts as an
// option. A blank anywhere makes a dash-led word a value. "--" counts as an option, so it cannot
// follow "-n", yet in the parse table it starts the workload when it stands where an option could.
TEST(CommandLineParse, CountsAsOption) {
  const struct {
    std::string argument;
    bool option;
  } cases[] = {
      {"-d", true},     {"--debug", true}, {"--", true},     {"-job", true},    {"-5.", true},
      {"-", false},     {"", false},       {"x", false},     {"-5", false},     {"-1.5", false},
      {"-.5", false},   {"-a b", false},   {"--a b", false}, {"-\u0663", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(agent::counts_as_option(c.argument), c.option);
  }
}

TEST(CommandLineParse, AmbiguousPrefixNamesTheCandidates) {
  agent::OptionParser parser("agent");
  CommandLine record;
  record.add_options(parser);
  try {
    parser.parse({"--de", "w"});
    // Reached only when parse returns normally; without it, a parser that accepted the prefix
    // would pass this test unnoticed.
    FAIL() << "no error";
  } catch (const agent::UsageError& error) {
    // Compares the full text, so the order of the candidates is part of the expectation.
    EXPECT_STREQ(error.what(), "ambiguous option: --de could match --debug, --deadlock-interval");
  }
}

TEST(ProcessCommandLine, FillsTheRecordAndReportsCompleteness) {
  CommandLine record;
  // The "-x" would be malformed as an option, but behind "./solver" it belongs to the workload and
  // is kept as it is.
  EXPECT_TRUE(agent::process_command_line("agent", {&record}, base_with({"-d", "./solver", "-x"})));
  EXPECT_EQ(record.ip, "10.0.0.1");
  EXPECT_TRUE(record.debug);
  EXPECT_EQ(record.workload, (Args{"./solver", "-x"}));

  CommandLine incomplete;
  // Both streams are captured before the call, so a usage text printed to either one would be
  // noticed.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(agent::process_command_line("agent", {&incomplete}, kBase));
  // A missing value is reported by the result alone.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The values that were given remain in the record although the call returned false.
  EXPECT_EQ(incomplete.task_name, "job1");
}

TEST(ProcessCommandLine, ProcessWideRecordIsOne) {
  // Compares addresses, not contents: two equal but separate records would fail.
  EXPECT_EQ(&agent::command_line(), &agent::command_line());
}

// EXPECT_EXIT runs each call in a child process, so the exit does not end the test run. GoogleTest
// runs suites whose names end in DeathTest ahead of the others. The patterns are anchored at both
// ends, so extra output before the usage line or after the error line fails the case. "-h" gets no
// help text; it is reported like an unknown argument.
TEST(ProcessCommandLineDeathTest, MalformedLineExitsWithStatus2) {
  const struct {
    Args args;
    std::string stderr_pattern;
  } cases[] = {
      {{"-h"}, "^usage: agent\nagent: error: unrecognized arguments: -h\n$"},
      {base_with({"--d", "w"}),
       "^usage: agent\nagent: error: ambiguous option: --d could match --debug, --deadlock-interval\n$"},
      {{"-n", "-job", "w"}, "^usage: agent\nagent: error: argument -n/--task-name: expected one argument\n$"},
      {base_with({"--debug=1", "w"}),
       "^usage: agent\nagent: error: argument -d/--debug: ignored explicit argument '1'\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_pattern);
    CommandLine record;
    EXPECT_EXIT(agent::process_command_line("agent", {&record}, c.args), testing::ExitedWithCode(2),
                c.stderr_pattern);
  }
}

TEST(PreCheckForAgentInput, RunsTheChecksInOrder) {
  const std::string interval = "Invalid lock wait timeout. Enter an integer ranging from 10 to 60.\n";
  const std::string name =
      "The task name can contain 1 to 64 characters, including only letters, digits, and special "
      "characters _-+.() and cannot start with a period (.).\n";
  const std::string port = "Invalid port number. Enter an integer ranging from 1 to 65535.\n";
  // Where several inputs are bad, only the first check's message may appear: ".job", "0" and "5"
  // are all invalid, yet just the interval is reported. Leading zeros are accepted and read as
  // decimal, so "060" is within 10 to 60 and "080" is a valid port, while a sign as in "+443" is
  // refused. An empty interval means none was given and passes.
  const struct {
    const char* what;
    std::optional<std::string> task_name;
    std::optional<std::string> port;
    std::string deadlock_interval;
    bool passes;
    std::string stderr_text;
  } cases[] = {
      {"all good, no interval", "job1", "443", "", true, ""},
      {"all good with interval", "job1", "080", "060", true, ""},
      {"interval decides first", ".job", "0", "5", false, interval},
      {"interval too large", "job1", "443", "61", false, interval},
      {"negative interval", "job1", "443", "-5", false, interval},
      {"task name before port", ".job", "65536", "", false, name},
      {"absent task name", std::nullopt, "443", "", false, name},
      {"bad port", "job1", "+443", "10", false, port},
      {"negative port", "job1", "-1", "", false, port},
      {"absent port", "job1", std::nullopt, "", false, port},
  };
  agent_log::reset_logging();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The address and workload stay unset even in the passing cases, so this check must not depend
    // on them.
    CommandLine record;
    record.task_name = c.task_name;
    record.port = c.port;
    record.deadlock_interval = c.deadlock_interval;
    // Reading the captured text also ends the capture, so each case has to start its own.
    testing::internal::CaptureStderr();
    const bool passes = agent::pre_check_for_agent_input(record);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(passes, c.passes);
  }
}

}  // namespace
