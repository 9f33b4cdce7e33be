/*
 * Turns a JSON tree into ASCII text and measures or repairs raw text on the way in or out. The
 * serializer walks the tree with an explicit stack and hands leaves and object keys to the scalar
 * and string helpers, which append to one output string. Both the string writer and the lossy
 * decoder draw their characters from one UTF-8 walker, so they put U+FFFD in the same places. The
 * depth scan stands apart: it looks at single bytes and decodes nothing.
 */
#include "json_text.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "text.h"

namespace agent {

namespace {

// Six characters and the terminator fit the buffer because the mask holds the value to four hex
// digits.
void append_u_escape(std::string& out, unsigned unit) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit & 0xFFFFu);
  out += buffer;
}

void append_char(std::string& out, char32_t c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  // DEL (0x7F) is left out of the range and so is escaped like the control characters.
  if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else if (c <= 0xFFFF) {
    append_u_escape(out, static_cast<unsigned>(c));
  } else {
    const unsigned v = static_cast<unsigned>(c) - 0x10000u;
    append_u_escape(out, 0xD800u + (v >> 10));
    append_u_escape(out, 0xDC00u + (v & 0x3FFu));
  }
}

// Length of the maximal subpart of an ill-formed sequence at `s[i]`: the bytes that
// begin a well-formed sequence but stop short, or the one offending byte.
std::size_t ill_formed_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t expected;
  // Bounds for the second byte only. The leads E0 and F0 raise the lower one to exclude overlong
  // forms, ED lowers the upper one to exclude surrogates, and F4 to stay within U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    expected = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    expected = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    expected = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  // The lead byte always counts, so the result is at least 1 and the caller's loop advances. E2 82
  // 41 gives 2, leaving the 41 to be read as "A"; ED A0 80 gives 1 three times, hence three
  // replacements.
  std::size_t n = 1;
  if (i + n < s.size() && byte(i + n) >= low && byte(i + n) <= high) {
    ++n;
    while (n < expected && i + n < s.size() && (byte(i + n) & 0xC0) == 0x80) ++n;
  }
  return n;
}

template <typename Sink>
void for_each_char(std::string_view bytes, Sink sink) {
  char32_t c;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = decode_utf8_at(bytes, i, c);
    if (n == 0) {
      sink(U'\uFFFD');
      i += ill_formed_length(bytes, i);
    } else {
      sink(c);
      i += n;
    }
  }
}

void append_string(std::string& out, std::string_view bytes) {
  out += '"';
  for_each_char(bytes, [&](char32_t c) { append_char(out, c); });
  out += '"';
}

// Everything but arrays and objects.
void write_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    // The library's dump() writes NaN and infinities as null, since JSON has no form for them.
    case Json::value_t::number_float: out += value.dump(); return;
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; return;
  }
}

}  // namespace

std::string to_json_text(const Json& value) {
  // The arrays and objects being written, innermost last, each with its next member:
  // a stack of our own instead of the call stack, which a deep value would overflow.
  struct Open {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Open> open;
  std::string out;
  // The value to write next; null means carry on with the innermost open container. It points into
  // the caller's tree, which must stay unchanged during the call.
  const Json* pending = &value;
  for (;;) {
    if (pending != nullptr) {
      if (pending->is_array() || pending->is_object()) {
        out += pending->is_array() ? '[' : '{';
        open.push_back({pending, pending->cbegin()});
      } else {
        write_scalar(out, *pending);
      }
      pending = nullptr;
    }
    if (open.empty()) return out;
    // Fetched anew on each round, because push_back and pop_back on the stack invalidate
    // references to its top.
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ", ";
    if (top.container->is_object()) {
      append_string(out, top.next.key());
      out += ": ";
    }
    pending = &*top.next;
    // Advanced before the member is written, so that when a nested container closes, its parent
    // resumes at the following member.
    ++top.next;
  }
}

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, which may be a quote
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The depth is raised before the comparison, so a lone [ already counts as 1.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closer without an opener is ignored, which keeps the unsigned depth from wrapping below
      // zero.
      --depth;
    }
  }
  return deepest;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: a replacement takes three bytes and may stand for a single one, so the
  // string can still grow.
  out.reserve(bytes.size());
  for_each_char(bytes, [&](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // U+00E9 becomes C3 A9: the top bits 3 go into the lead, the low six bits 0x29 into the
      // continuation byte.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  });
  return out;
}

}  // namespace agent
