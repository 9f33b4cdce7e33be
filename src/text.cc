/*
 * Checks, explains and trims text that may not be well-formed UTF-8. decode_utf8_at() is the
 * shared step: its length moves validation and trimming along, and its 0 ends them.
 * describe_utf8_error() does not decode; it classifies the bytes again at the offset where
 * validation stopped. The trimming functions return views into the caller's memory and copy
 * nothing.
 */
#include "text.h"

#include <cstdint>
#include <cstdio>

namespace agent {

namespace {

bool is_space_byte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_space_char(char32_t c) {
  if (c < 0x80) return is_space_byte(static_cast<unsigned char>(c)) || (c >= 0x1C && c <= 0x1F);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::size_t decode_utf8_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t length;
  char32_t c;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
  } else {
    // Continuation bytes, 0xC0 and 0xC1 (which could only begin overlong forms) and 0xF5 upwards
    // start no character.
    return 0;
  }
  if (i + length > s.size()) return 0;
  // Each continuation byte adds six bits: for E2 82 AC, c goes from 0x02 to 0x82 to 0x20AC.
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  // Two-byte forms need no check here, since the lowest lead, 0xC2, already gives at least 0x80.
  if ((length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
      (length == 4 && (c < 0x10000 || c > 0x10FFFF))) {
    return 0;
  }
  out = c;
  return length;
}

bool is_valid_utf8(std::string_view bytes, std::size_t* error_offset) {
  char32_t c;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = decode_utf8_at(bytes, i, c);
    if (n == 0) {
      if (error_offset != nullptr) *error_offset = i;
      return false;
    }
    i += n;
  }
  return true;
}

std::string describe_utf8_error(std::string_view bytes, std::size_t offset) {
  const auto byte_at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte_at(offset);
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  // The bytes the error covers: the lead and the continuation bytes after it that fit.
  std::size_t covered = 1;
  const char* reason = "invalid start byte";
  if (length != 0) {
    // The second byte's range excludes overlong forms, surrogates and code points beyond
    // U+10FFFF; every later byte is a plain continuation byte.
    unsigned char low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    // Stops at the first byte that does not fit: E2 82 41 at offset 0 leaves covered at 2,
    // reported as position 0-1.
    while (covered < length && offset + covered < bytes.size()) {
      const unsigned char c = byte_at(offset + covered);
      if (covered == 1 ? (c < low || c > high) : (c & 0xC0) != 0x80) break;
      ++covered;
    }
    // An ill-formed character never has its full length covered, so reaching the end of the bytes
    // means that it was cut short.
    reason = offset + covered == bytes.size() ? "unexpected end of data" : "invalid continuation byte";
  }
  char where[64];
  if (covered == 1) {
    std::snprintf(where, sizeof where, "byte 0x%02x in position %zu", lead, offset);
  } else {
    std::snprintf(where, sizeof where, "bytes in position %zu-%zu", offset, offset + covered - 1);
  }
  return std::string("'utf-8' codec can't decode ") + where + ": " + reason;
}

std::string_view trim_bytes(std::string_view bytes) {
  std::size_t begin = 0, end = bytes.size();
  while (begin < end && is_space_byte(static_cast<unsigned char>(bytes[begin]))) ++begin;
  while (end > begin && is_space_byte(static_cast<unsigned char>(bytes[end - 1]))) --end;
  return bytes.substr(begin, end - begin);
}

std::string_view trim_text(std::string_view text) {
  std::size_t begin = 0;
  char32_t c;
  while (begin < text.size()) {
    const std::size_t n = decode_utf8_at(text, begin, c);
    if (n == 0 || !is_space_char(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character: at most four bytes.
    std::size_t start = end - 1;
    // Stopping at begin keeps the step back out of what the first loop has trimmed.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::size_t n = decode_utf8_at(text, start, c);
    // The character must fill the whole stretch up to end. In "a", blank, 0x80, the step back
    // lands on the blank with a stretch of 2 while the decoded length is 1, so trimming stops and
    // both bytes stay.
    if (n != end - start || !is_space_char(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace agent
