// The collector's handling of one receive: trimming, the UTF-8 check with its error
// text, and the sorting into trace records, deadlock records and status texts.
//
// Properties, against a model written here: a receive that is not UTF-8 queues nothing
// and is described exactly as the fuzz targets' own decoder (Python's words) describes
// it, in the bytes received; one that is only white space queues nothing; any other is
// cut and queued as the model cuts it, into one buffer only.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "log.h"
#include "server.h"
#include "text.h"
#include "trace_pool.h"

namespace {

agent::TracePool* g_pool;
agent::PendingList* g_status;
agent::PendingList* g_deadlock;

std::string_view trim_space_bytes(std::string_view s) {
  const std::string_view space = " \t\n\v\f\r";
  const std::size_t begin = s.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(space) - begin + 1);
}

// The pieces of `text` between occurrences of `word`.
std::vector<std::string> pieces(std::string_view text, std::string_view word) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(word, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + word.size();
  }
}

// A whole JSON object with a "rank_info_list" member. The braces are asked for at both
// ends because nlohmann's reader, which both the agent and this model use, takes a NUL
// for the end of the input.
bool is_status_body(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return value.is_object() && value.contains("rank_info_list");
}

std::vector<std::string> drain(agent::PendingList& list) {
  std::vector<std::string> out;
  while (auto text = list.take()) out.push_back(std::move(*text));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent_log::config_logging("/dev/null");
  char dir[] = "/tmp/fuzz_collector.XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  g_pool = new agent::TracePool(agent::BUFFER_CAPACITY);
  g_status = new agent::PendingList;
  g_deadlock = new agent::PendingList;
  // Only the process-wide buffers are wanted: the server is never started, and its
  // socket file goes with it at once.
  auto server = agent::AgentServer::create(std::string(dir) + "/server.sock", g_pool, g_status, g_deadlock);
  if (!server) std::abort();
  server.reset();
  ::rmdir(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  std::string error;
  const bool kept = agent::take_receive(bytes, error);

  std::vector<std::string> traces;
  while (g_pool->size() > 0) traces.push_back(g_pool->pop());
  const std::vector<std::string> deadlocks = drain(*g_deadlock);
  const std::vector<std::string> statuses = drain(*g_status);

  const std::string_view text = trim_space_bytes(bytes);
  const std::string expected_error = reference_utf8::decode_error(bytes);
  FUZZ_CHECK(expected_error.empty() == fuzz::valid_utf8_by_both(std::string(bytes)));
  if (text.empty() || !expected_error.empty()) {
    FUZZ_CHECK(!kept);
    FUZZ_CHECK(error == (text.empty() ? "" : expected_error));
    FUZZ_CHECK(traces.empty() && deadlocks.empty() && statuses.empty());
    return 0;
  }
  FUZZ_CHECK(kept && error.empty());

  const bool has_operation = text.find("operation") != std::string_view::npos;
  const bool has_deadlock = text.find("deadlock") != std::string_view::npos;
  std::vector<std::string> want_traces, want_deadlocks, want_statuses;
  if (!(has_operation || has_deadlock) || is_status_body(text)) {
    want_statuses.emplace_back(text);
  } else if (has_operation) {
    // The agent trims the text once more, also of white space beyond ASCII.
    for (const std::string& piece : pieces(agent::trim_text(text), "operation")) {
      if (!piece.empty()) want_traces.push_back("operation" + piece);
    }
    if (want_traces.size() > agent::BUFFER_CAPACITY) {
      want_traces.erase(want_traces.begin(), want_traces.end() - agent::BUFFER_CAPACITY);
    }
  } else {
    for (const std::string& piece : pieces(agent::trim_text(text), "deadlock")) {
      if (!piece.empty()) want_deadlocks.insert(want_deadlocks.begin(), piece);  // taken newest first
    }
  }
  FUZZ_CHECK(traces == want_traces);
  FUZZ_CHECK(deadlocks == want_deadlocks);
  FUZZ_CHECK(statuses == want_statuses);
  return 0;
}
