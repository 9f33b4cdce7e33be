// The status batch built from received status texts: the input cut at NUL into the
// texts, taken in that order as the status thread takes them (newest first).
//
// Properties, against a model that reads each text with nlohmann's own parser: a text
// is read exactly when it is a JSON object, or two or more objects one after the other
// with only white space between (bodies that one receive brought together, read the
// last first), nested at most MAX_STATUS_DEPTH deep; the batch holds "task_name" then
// "rank_info_list" and nothing else, the task name by the rule of the first non-empty
// one, and every record of the texts read, in order; the body's text is ASCII, reads
// back the same and nests no deeper than the texts may.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent.h"
#include "fuzz_support.h"
#include "json_text.h"
#include "log.h"
#include "status_batch.h"

namespace {

using agent::Json;

// How deep a parsed value nests its objects and arrays.
std::size_t depth_of(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const Json& element : value) deepest = std::max(deepest, depth_of(element));
  return deepest + 1;
}

// The objects of a text that holds two or more whole JSON objects one after the other,
// JSON's white space between and around them, each read by nlohmann from the stream
// where the one before ended; nothing when the text is anything else.
std::optional<std::vector<Json>> several_objects(const std::string& text) {
  std::istringstream in(text);
  std::vector<Json> objects;
  for (;;) {
    while (in.peek() == ' ' || in.peek() == '\t' || in.peek() == '\n' || in.peek() == '\r') in.get();
    if (in.peek() == std::char_traits<char>::eof()) break;
    if (in.peek() != '{') return std::nullopt;
    Json object;
    try {
      in >> object;
    } catch (const Json::exception&) {
      return std::nullopt;
    }
    objects.push_back(std::move(object));
  }
  if (objects.size() < 2) return std::nullopt;
  return objects;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent_log::config_logging("/dev/null");  // the WARNINGs for skipped texts
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  agent::StatusBatch batch;
  Json want_name = "";
  std::vector<std::string> want_records;  // each as the writer writes it
  for (const std::string& text : fuzz::split_at_nul(fuzz::as_text(data, size))) {
    if (batch.size() >= agent::Agent::BATCH_LIMIT) break;
    const std::optional<std::size_t> depth = fuzz::parsed_depth(text);
    const Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    std::vector<Json> messages;  // in the order they are taken
    if (depth && *depth <= agent::MAX_STATUS_DEPTH && message.is_object()) {
      messages.push_back(message);
    } else if (std::optional<std::vector<Json>> objects = several_objects(text)) {
      std::size_t deepest = 0;
      for (const Json& object : *objects) deepest = std::max(deepest, depth_of(object));
      if (deepest <= agent::MAX_STATUS_DEPTH) messages.assign(objects->rbegin(), objects->rend());
    }
    FUZZ_CHECK(batch.add(text) == !messages.empty());
    for (const Json& read : messages) {
      if (want_name.is_null() || want_name == "") {
        want_name = read.contains("task_name") ? read["task_name"] : Json(nullptr);
      }
      const auto records = read.find("rank_info_list");
      if (records != read.end() && records->is_array()) {
        for (const Json& record : *records) want_records.push_back(agent::to_json_text(record));
      }
    }
  }

  const Json& body = batch.body();
  FUZZ_CHECK(body.size() == 2);
  FUZZ_CHECK(body.begin().key() == "task_name");
  FUZZ_CHECK(agent::to_json_text(body["task_name"]) == agent::to_json_text(want_name));
  const Json& list = body["rank_info_list"];
  FUZZ_CHECK(list.is_array() && list.size() == want_records.size() && batch.size() == list.size());
  for (std::size_t i = 0; i < list.size(); ++i) FUZZ_CHECK(agent::to_json_text(list[i]) == want_records[i]);

  const std::string written = agent::to_json_text(body);
  FUZZ_CHECK(fuzz::is_ascii(written));
  const std::optional<std::size_t> depth = fuzz::parsed_depth(written);
  FUZZ_CHECK(depth && *depth <= agent::MAX_STATUS_DEPTH);
  FUZZ_CHECK(agent::json_nesting_depth(written) == *depth);
  FUZZ_CHECK(agent::to_json_text(Json::parse(written)) == written);
  return 0;
}
