#include "stack_text.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace trovik {
namespace {

// The longest frame once encoded: three fields of kMaxField - 1 bytes, each byte
// possibly three, with the separators and the numbers.
constexpr size_t kMaxEncodedFrame = 3 * 3 * (kMaxField - 1) + 64;

bool escaped(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '%' || c == ';' || c == ':' || c == '|' || c == ',' || c == '@';
}

// Appends to a buffer, never past its end.
class Out {
 public:
  Out(char* out, size_t capacity) : out_(out), capacity_(capacity) {}

  void byte(char c) {
    if (length_ < capacity_) out_[length_++] = c;
  }
  void text(std::string_view text) {
    for (char c : text) byte(c);
  }
  void hex(uint64_t value) {
    char digits[16];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, 16);
    if (error == std::errc()) text(std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  void number(uint64_t value) {
    char digits[20];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    if (error == std::errc()) text(std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  // A field, escaped as the header says.
  void field(const char* value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const size_t start = length_;
    for (const char* at = value; *at != '\0'; ++at) {
      const auto c = static_cast<unsigned char>(*at);
      if (escaped(c)) {
        byte('%');
        byte(kHex[c >> 4]);
        byte(kHex[c & 0xF]);
      } else {
        byte(*at);
      }
    }
    // The keywords: their first letter escaped, which makes no new one.
    for (std::string_view keyword : {std::string_view("operation"), std::string_view("deadlock")}) {
      for (size_t at = start; at + keyword.size() <= length_; ++at) {
        if (std::string_view(out_ + at, keyword.size()) != keyword || length_ + 2 > capacity_) continue;
        std::memmove(out_ + at + 3, out_ + at + 1, length_ - at - 1);
        out_[at] = '%';
        out_[at + 1] = kHex[static_cast<unsigned char>(keyword[0]) >> 4];
        out_[at + 2] = kHex[static_cast<unsigned char>(keyword[0]) & 0xF];
        length_ += 2;
      }
    }
  }
  size_t length() const { return length_; }

 private:
  char* out_;
  size_t capacity_;
  size_t length_ = 0;
};

size_t encode_frame(const Frame& frame, char* out) {
  Out writer(out, kMaxEncodedFrame);
  writer.field(frame.function[0] != '\0' ? frame.function : "??");
  if (frame.line > 0 && frame.file[0] != '\0') {
    writer.byte(',');
    writer.field(frame.file);
    writer.byte('@');
    writer.number(static_cast<uint64_t>(frame.line));
  } else if (frame.module[0] != '\0') {
    writer.byte(',');
    writer.field(frame.module);
    writer.text("+0x");
    writer.hex(frame.offset);
  }
  return writer.length();
}

size_t encode_gap(size_t left_out, char* out) {
  Out writer(out, kMaxEncodedFrame);
  writer.text("...");
  writer.number(left_out);
  return writer.length();
}

}  // namespace

void set_field(char* field, const char* text) {
  size_t length = text != nullptr ? strnlen(text, kMaxField - 1) : 0;
  std::memcpy(field, text, length);
  field[length] = '\0';
}

size_t write_stack_item(const Frame* frames, size_t count, char* out) {
  if (count == 0) return 0;
  constexpr std::string_view kKey = ";stack:";
  constexpr size_t kRoom = kMaxStackItem - 1 - kKey.size();  // for the frames and their separators
  // The innermost `inner` frames, a gap, then the frames from `outer` on.
  size_t inner = count;
  size_t outer = count;
  if (count > kMaxFrames) {
    inner = kMaxFrames - 1 - kOuterFramesKept;
    outer = count - kOuterFramesKept;
  }
  char encoded[kMaxEncodedFrame];
  auto length_of = [&](size_t index) { return encode_frame(frames[index], encoded) + 1; };  // with its "|"
  size_t total = 0;
  for (size_t i = 0; i < inner; ++i) total += length_of(i);
  for (size_t i = outer; i < count; ++i) total += length_of(i);
  const size_t gap_length = encode_gap(count, encoded) + 1;  // at most this long
  if (outer == count && total > kRoom + 1 && count > kOuterFramesKept + 1) {
    inner = outer = count - kOuterFramesKept;  // the middle goes from here on
  }
  // Too long: frames go from the middle, the innermost one (the call) last of all.
  while (total + (outer > inner ? gap_length : 0) > kRoom + 1 && (inner > 1 || outer < count)) {
    if (inner > 1) {
      total -= length_of(--inner);
    } else {
      total -= length_of(outer++);
    }
  }

  Out writer(out, kMaxStackItem - 1);
  writer.text(kKey);
  auto add = [&](size_t length) {
    if (writer.length() > kKey.size()) writer.byte('|');
    writer.text(std::string_view(encoded, length));
  };
  for (size_t i = 0; i < inner; ++i) add(encode_frame(frames[i], encoded));
  if (outer > inner) add(encode_gap(outer - inner, encoded));
  for (size_t i = outer; i < count; ++i) add(encode_frame(frames[i], encoded));
  out[writer.length()] = '\0';
  return writer.length();
}

}  // namespace trovik
