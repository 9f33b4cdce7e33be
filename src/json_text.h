// The JSON text form of every body the agent sends: members in insertion order,
// ", " and ": " as separators, ASCII only, no trailing newline.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace agent {

using Json = nlohmann::ordered_json;

// Writes `value` in the text form. Strings that are not valid UTF-8 are written as if
// decoded with U+FFFD replacements.
std::string to_json_text(const Json& value);

// `bytes` with every ill-formed sequence replaced by U+FFFD (maximal subparts, as
// Python's and ICU's decoders do).
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace agent
