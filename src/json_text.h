// The JSON text form of every body the agent sends: members in insertion order,
// ", " and ": " as separators, ASCII only, no trailing newline.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace agent {

using Json = nlohmann::ordered_json;

// Writes `value` in the text form. Strings that are not valid UTF-8 are written as if
// decoded with U+FFFD replacements. Any depth of nesting is written without recursion.
std::string to_json_text(const Json& value);

// How deeply arrays and objects nest in the JSON text `text`: 0 for a bare number or
// string, 1 for [] or {"a": 1}, 2 for [[]]. Reads brackets outside strings only, in
// one pass, so it is cheap to ask before a text is parsed; for text that is no JSON the
// figure means nothing, but such text fails to parse anyway.
std::size_t json_nesting_depth(std::string_view text);

// `bytes` with every ill-formed sequence replaced by U+FFFD (maximal subparts, as
// Python's and ICU's decoders do).
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace agent
