#include "status_batch.h"

#include <string>
#include <utility>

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
    // Two bodies in one receive, or a body cut across two, cannot be read; the rest of
    // the batch still goes out.
    LOG_WARNING("Skipping a rank status that is not a JSON object: %s", quoted(text));
    return false;
  }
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
  return true;
}

std::size_t StatusBatch::size() const { return body_.at(RANK_INFO_LIST).size(); }

}  // namespace agent
