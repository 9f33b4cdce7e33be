// A trace record through the trace parser and the JSON writer, and the writer and the
// lossy decoder on their own.
//
// Properties: every parsed member is a key and a value free of ";" and ":"; the
// writer's output is ASCII and parses back to the parsed map with its strings decoded
// lossily; the lossy decoder always yields well-formed UTF-8, leaves well-formed input
// unchanged and changes nothing a second time; any JSON the input holds, however deep,
// is written so that reading and writing it again gives the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent.h"
#include "fuzz_support.h"
#include "json_text.h"

namespace {

using agent::Json;

void check_lossy_decoder(const std::string& bytes) {
  const std::string decoded = agent::decode_utf8_lossy(bytes);
  FUZZ_CHECK(fuzz::valid_utf8_by_both(decoded));
  if (reference_utf8::well_formed(bytes)) FUZZ_CHECK(decoded == bytes);
  FUZZ_CHECK(agent::decode_utf8_lossy(decoded) == decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(fuzz::as_text(data, size));
  check_lossy_decoder(bytes);

  const Json map = agent::Agent::parse_trace(bytes);
  FUZZ_CHECK(map.is_object());
  Json expected = Json::object();  // as the writer's text must read back
  for (const auto& [key, value] : map.items()) {
    FUZZ_CHECK(value.is_string());
    const std::string& text = value.get_ref<const std::string&>();
    FUZZ_CHECK(key.find_first_of(";:") == std::string::npos);
    FUZZ_CHECK(text.find_first_of(";:") == std::string::npos);
    // Keys that differ only in ill-formed bytes become one key, as in any reader.
    expected[agent::decode_utf8_lossy(key)] = agent::decode_utf8_lossy(text);
  }
  const std::string written = agent::to_json_text(map);
  FUZZ_CHECK(fuzz::is_ascii(written));
  const Json back = Json::parse(written, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(back == expected);  // flat: the comparison does not recurse

  // Any JSON value at all. Reading and the writer keep no call stack per level, and
  // the comparison is of texts, so depth costs nothing here.
  const Json value = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) {
    const std::string first = agent::to_json_text(value);
    FUZZ_CHECK(fuzz::is_ascii(first));
    const Json reread = Json::parse(first, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(!reread.is_discarded());
    FUZZ_CHECK(agent::to_json_text(reread) == first);
  }
  return 0;
}
