// The command line: the input cut at NUL into the arguments after the program name.
//
// Properties: a parse either fails with a usage error or keeps the workload verbatim as
// a suffix of the arguments; the record is complete exactly when workload, address,
// port and task name are there; and the input checks pass exactly when a model of the
// rules written here (ASCII values only) says so.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "fuzz_support.h"
#include "log.h"

namespace {

// A natural number of ASCII digits within [low, high]; absent when the text holds
// anything but ASCII (whose digits of other scripts the model does not know).
std::optional<bool> natural_within(const std::string& text, long low, long high) {
  if (!fuzz::is_ascii(text)) return std::nullopt;
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
  const std::string digits = text.substr(first);
  if (digits.size() > 6) return false;
  const long value = digits.empty() ? 0 : std::stol(digits);
  return value >= low && value <= high;
}

bool task_name_allowed(const std::string& name) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_+-()").find(c) != std::string_view::npos;
  };
  if (name.empty() || name.size() > 64 || !allowed(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return allowed(c) || c == '.'; });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The checks' ERROR lines would flood the fuzzer's output.
  agent_log::config_logging("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const std::vector<std::string> args = size == 0 ? std::vector<std::string>{} : fuzz::split_at_nul(bytes);

  agent::OptionParser parser("agent");
  agent::CommandLine record;
  record.add_options(parser);
  agent::ParsedArgs parsed;
  try {
    parsed = parser.parse(args);
  } catch (const agent::UsageError&) {
    return 0;
  }
  FUZZ_CHECK(parsed.remainder.size() <= args.size());
  FUZZ_CHECK(std::equal(parsed.remainder.begin(), parsed.remainder.end(), args.end() - parsed.remainder.size()));

  const bool complete = record.process_args(parsed);
  const auto given = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  FUZZ_CHECK(complete == (!record.workload.empty() && given(record.ip) && given(record.port) && given(record.task_name)));
  FUZZ_CHECK(record.workload == parsed.remainder);
  if (!complete) return 0;

  const bool passed = agent::pre_check_for_agent_input(record);
  const std::optional<bool> interval =
      record.deadlock_interval.empty() ? std::optional<bool>(true) : natural_within(record.deadlock_interval, 10, 60);
  const std::optional<bool> port = natural_within(*record.port, 1, 65535);
  if (interval && port) {
    FUZZ_CHECK(passed == (*interval && task_name_allowed(*record.task_name) && *port));
  } else if (passed) {
    // Digits of other scripts may pass; the task name is ASCII or fails.
    FUZZ_CHECK(task_name_allowed(*record.task_name));
  }
  return 0;
}
