/*
 * Table tests for trimming white space and for finding and wording UTF-8 errors. Both trims get
 * the same input, so one row shows where they differ. For the decoder, the offset that
 * is_valid_utf8 reports is handed on to describe_utf8_error, and the whole message is compared.
 * The inputs come from C literals, so a row with a NUL byte would be cut short there.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Trim, BytesAndText) {
  // Some literals are split in two because a hex escape takes every hex digit after it: "\x1c" "a"
  // written as one literal would read the a as part of the escape.
  struct Case {
    std::string input;
    // Only ASCII white space is removed here; the controls 0x1c and 0x1f and the bytes of U+00A0
    // stay.
    std::string bytes;  // after trim_bytes
    // Unicode white space goes as well, and so do 0x1c and 0x1f. For " \xc2\xa0" the byte trim
    // leaves the two bytes of U+00A0, while this one leaves nothing.
    std::string text;   // after trim_text
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {" a b ", "a b", "a b"},
      {"\x1c" "a" "\x1f", "\x1c" "a" "\x1f", "a"},
      {"\u00a0x\u3000", "\u00a0x\u3000", "x"},
      {"\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085y", "\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085y", "y"},
      {"\u200bz", "\u200bz", "\u200bz"},  // zero-width space is not white space
      {"\xff \xc2", "\xff \xc2", "\xff \xc2"},  // broken bytes are never trimmed
      {" \xc2\xa0", "\xc2\xa0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(agent::trim_bytes(c.input), c.bytes);
    EXPECT_EQ(agent::trim_text(c.input), c.text);
  }
}

// Each row was checked against Python 3's bytes.decode("utf-8"), the decoder whose
// words the collector's report uses (without its "'utf-8' codec " prefix here).
TEST(Utf8, DecodeErrorInTheReferenceDecodersWords) {
  struct Case {
    std::string bytes;
    // The range covers the bytes that were still a possible start of a character. In "\xe2\x82x"
    // the first two fit and the x does not, so positions 0-1 are named; in "\xe0\x80\x80" the
    // second byte is already not allowed after 0xe0, so only position 0 is. Input that stops too
    // early reads "unexpected end of data" instead.
    std::string error;
  } cases[] = {
      {"\xff", "can't decode byte 0xff in position 0: invalid start byte"},
      {"ab\x80" "cd", "can't decode byte 0x80 in position 2: invalid start byte"},
      {"\xc0\xaf", "can't decode byte 0xc0 in position 0: invalid start byte"},  // overlong
      {"\xc1\xbf", "can't decode byte 0xc1 in position 0: invalid start byte"},
      {"\xf5\x80\x80\x80", "can't decode byte 0xf5 in position 0: invalid start byte"},
      {"caf\xc3", "can't decode byte 0xc3 in position 3: unexpected end of data"},
      {"caf\xc3(", "can't decode byte 0xc3 in position 3: invalid continuation byte"},
      {"\xc3 ", "can't decode byte 0xc3 in position 0: invalid continuation byte"},
      {"\xe2", "can't decode byte 0xe2 in position 0: unexpected end of data"},
      {"\xe2\x82", "can't decode bytes in position 0-1: unexpected end of data"},
      {"\xe2\x82x", "can't decode bytes in position 0-1: invalid continuation byte"},
      {"\xe2\x82\xe2\x82\xac", "can't decode bytes in position 0-1: invalid continuation byte"},
      {"\xe0\x80\x80", "can't decode byte 0xe0 in position 0: invalid continuation byte"},  // overlong
      {"\xe0\xa0", "can't decode bytes in position 0-1: unexpected end of data"},
      {"\xed\xa0\x80", "can't decode byte 0xed in position 0: invalid continuation byte"},  // surrogate
      {"\xed\x9f", "can't decode bytes in position 0-1: unexpected end of data"},
      {"\xf0\x80\x80\x80", "can't decode byte 0xf0 in position 0: invalid continuation byte"},
      {"\xf0\x90", "can't decode bytes in position 0-1: unexpected end of data"},
      {"\xf0\x90\x80", "can't decode bytes in position 0-2: unexpected end of data"},
      {"\xf0\x90\x80x", "can't decode bytes in position 0-2: invalid continuation byte"},
      {"\xf4\x90\x80\x80", "can't decode byte 0xf4 in position 0: invalid continuation byte"},  // > U+10FFFF
      {"\xf4\x8f\xbf", "can't decode bytes in position 0-2: unexpected end of data"},
      {"\xf4\x8f\xbf\xc0", "can't decode bytes in position 0-2: invalid continuation byte"},
      {"\xe2\x82\xac\x80", "can't decode byte 0x80 in position 3: invalid start byte"},
      // White space counts like any byte: it is part of what was received.
      {"  \x80", "can't decode byte 0x80 in position 2: invalid start byte"},
      {"  x\xc3(  ", "can't decode byte 0xc3 in position 3: invalid continuation byte"},
      {"\xe2\x82  ", "can't decode bytes in position 0-1: invalid continuation byte"},
      {"\t\xf0\x9f\x98  ", "can't decode bytes in position 1-3: invalid continuation byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::size_t offset = 0;
    // An accepted row ends the test here, since there would be no error offset to describe.
    ASSERT_FALSE(agent::is_valid_utf8(c.bytes, &offset));
    EXPECT_EQ(agent::describe_utf8_error(c.bytes, offset), "'utf-8' codec " + c.error);
  }
}

}  // namespace
