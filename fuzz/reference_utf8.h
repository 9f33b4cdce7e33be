// A UTF-8 decoder of the fuzz targets' own, written apart from the agent's (src/text.*)
// to check it: it walks the table of well-formed byte sequences (Unicode, table 3-7)
// row by row and words its errors as Python 3's bytes.decode("utf-8") does.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace reference_utf8 {

// One row of the table: a lead byte range and the range of each byte after it.
struct Row {
  unsigned char lead_low, lead_high;
  int length;
  unsigned char next_low[3], next_high[3];
};

inline constexpr Row ROWS[] = {
    {0x00, 0x7F, 1, {}, {}},
    {0xC2, 0xDF, 2, {0x80}, {0xBF}},
    {0xE0, 0xE0, 3, {0xA0, 0x80}, {0xBF, 0xBF}},
    {0xE1, 0xEC, 3, {0x80, 0x80}, {0xBF, 0xBF}},
    {0xED, 0xED, 3, {0x80, 0x80}, {0x9F, 0xBF}},
    {0xEE, 0xEF, 3, {0x80, 0x80}, {0xBF, 0xBF}},
    {0xF0, 0xF0, 4, {0x90, 0x80, 0x80}, {0xBF, 0xBF, 0xBF}},
    {0xF1, 0xF3, 4, {0x80, 0x80, 0x80}, {0xBF, 0xBF, 0xBF}},
    {0xF4, 0xF4, 4, {0x80, 0x80, 0x80}, {0x8F, 0xBF, 0xBF}},
};

inline const Row* row_of(unsigned char lead) {
  for (const Row& row : ROWS) {
    if (lead >= row.lead_low && lead <= row.lead_high) return &row;
  }
  return nullptr;
}

// Python's error message for `bytes` ("'utf-8' codec can't decode ..."), or "" when
// `bytes` is well-formed.
inline std::string decode_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const Row* row = row_of(lead);
    char text[128];
    if (row == nullptr) {
      std::snprintf(text, sizeof text, "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid start byte",
                    lead, i);
      return text;
    }
    int fit = 1;  // bytes of the sequence that match their row
    while (fit < row->length && i + fit < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[i + fit]);
      if (b < row->next_low[fit - 1] || b > row->next_high[fit - 1]) break;
      ++fit;
    }
    if (fit == row->length) {
      i += fit;
      continue;
    }
    const char* reason = i + fit == bytes.size() ? "unexpected end of data" : "invalid continuation byte";
    if (fit == 1) {
      std::snprintf(text, sizeof text, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", lead, i, reason);
    } else {
      std::snprintf(text, sizeof text, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", i,
                    i + fit - 1, reason);
    }
    return text;
  }
  return "";
}

inline bool well_formed(std::string_view bytes) { return decode_error(bytes).empty(); }

}  // namespace reference_utf8
