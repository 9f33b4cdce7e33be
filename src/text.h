// White-space trimming shared by the command line, the collector and the trace parser.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent {

// Trims the six white-space bytes (tab, line feed, vertical tab, form feed, carriage
// return, blank) from both ends of raw bytes.
std::string_view trim_bytes(std::string_view bytes);

// Trims white-space characters from both ends of UTF-8 text: the six bytes above, 0x1C
// to 0x1F, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000. Bytes that are not valid UTF-8 are never trimmed.
std::string_view trim_text(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// beyond U+10FFFF). `error_offset`, when given, receives the offset of the first
// ill-formed byte.
bool is_valid_utf8(std::string_view bytes, std::size_t* error_offset = nullptr);

// Decodes the well-formed character that starts at `bytes[i]` into `out`; returns its
// length in bytes, or 0 when the bytes there do not form a character.
std::size_t decode_utf8_at(std::string_view bytes, std::size_t i, char32_t& out);

// Why `bytes` cannot be decoded at `offset`, its first ill-formed byte, in the words of
// the reference decoder the node's clients were written against (Python's "utf-8"
// codec): "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte", or
// "can't decode bytes in position 0-1: invalid continuation byte" when a character's
// first bytes fit and a later one does not, or "unexpected end of data" when the bytes
// end inside a character. Positions count from the start of `bytes`.
// REQUIRES: offset < bytes.size().
std::string describe_utf8_error(std::string_view bytes, std::size_t offset);

}  // namespace agent
