#include "status_batch.h"

#include <string>
#include <utility>
#include <vector>

#include "constant.h"
#include "log.h"

namespace agent {

namespace {

// `text` as a WARNING quotes it: whole when short, else its first MAX_QUOTED_STATUS
// bytes, cut before a character that does not fit, and the full length.
std::string quoted(std::string_view text) {
  if (text.size() <= MAX_QUOTED_STATUS) return std::string(text);
  std::size_t end = MAX_QUOTED_STATUS;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// `text` cut after each whole top-level object or array, white space between them left
// out: the bodies that one receive brought together ("{...}{...}"). Empty when something
// else stands between or after them.
std::vector<std::string_view> whole_values(std::string_view text) {
  std::vector<std::string_view> values;
  std::size_t depth = 0;
  std::size_t start = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (depth == 0) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c != '{' && c != '[') return {};
      start = i;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) values.push_back(text.substr(start, i + 1 - start));
    }
  }
  if (depth != 0 || in_string) return {};
  return values;
}

}  // namespace

StatusBatch::StatusBatch() : body_(Json::object()) {
  body_[TASK_NAME] = "";
  body_[RANK_INFO_LIST] = Json::array();
}

bool StatusBatch::add(std::string_view text) {
  if (json_nesting_depth(text) > MAX_STATUS_DEPTH) {
    LOG_WARNING("Skipping a rank status nested deeper than %s levels: %s", MAX_STATUS_DEPTH, quoted(text));
    return false;
  }
  Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) {
    // Bodies that one receive brought together (an agent that reports twice in a row) are
    // read each, the newest, the last written, first.
    const std::vector<std::string_view> bodies = whole_values(text);
    if (bodies.size() > 1) {
      std::vector<Json> messages;
      for (const std::string_view body : bodies) {
        messages.push_back(Json::parse(body, nullptr, /*allow_exceptions=*/false));
        if (!messages.back().is_object()) messages.clear();
        if (messages.empty()) break;
      }
      for (auto it = messages.rbegin(); it != messages.rend(); ++it) add_message(std::move(*it));
      if (!messages.empty()) return true;
    }
    // A body cut across two receives cannot be read; the rest of the batch still goes out.
    LOG_WARNING("Skipping a rank status that is not a JSON object: %s", quoted(text));
    return false;
  }
  add_message(std::move(message));
  return true;
}

void StatusBatch::add_message(Json message) {
  Json& name = body_[TASK_NAME];
  if (name.is_null() || (name.is_string() && name.get_ref<const std::string&>().empty())) {
    const auto found = message.find(TASK_NAME);
    name = found != message.end() ? std::move(*found) : Json(nullptr);
  }
  const auto records = message.find(RANK_INFO_LIST);
  if (records != message.end() && records->is_array()) {
    Json& list = body_[RANK_INFO_LIST];
    for (Json& record : *records) list.push_back(std::move(record));
  }
}

std::size_t StatusBatch::size() const { return body_.at(RANK_INFO_LIST).size(); }

}  // namespace agent
