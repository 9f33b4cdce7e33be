// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "reference_utf8.h"

// A broken property: says which, with the input's size, and aborts so that libFuzzer
// keeps the input as a crash.
#define FUZZ_CHECK(condition)                                                           \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace fuzz {

inline std::string_view as_text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `bytes` cut at every NUL; n NULs give n + 1 pieces.
inline std::vector<std::string> split_at_nul(std::string_view bytes) {
  std::vector<std::string> pieces(1);
  for (char c : bytes) {
    if (c == '\0') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

inline bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Well-formed UTF-8 by two decoders that share no code with the agent: the fuzz
// targets' own table, and nlohmann's (its strict dump rejects ill-formed strings).
inline bool valid_utf8_by_both(const std::string& text) {
  bool by_nlohmann = true;
  try {
    (void)nlohmann::json(text).dump();
  } catch (const nlohmann::json::type_error&) {
    by_nlohmann = false;
  }
  FUZZ_CHECK(by_nlohmann == reference_utf8::well_formed(text));
  return by_nlohmann;
}

// How deeply arrays and objects nest in a parsed value, found by nlohmann's own parser
// (the depth its callback is given), not by the agent's scan. Absent for no JSON.
inline std::optional<std::size_t> parsed_depth(std::string_view text) {
  std::size_t deepest = 0;
  const auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) {
      deepest = std::max(deepest, static_cast<std::size_t>(depth) + 1);
    }
    return true;
  };
  const nlohmann::json value = nlohmann::json::parse(text, callback, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return deepest;
}

}  // namespace fuzz
