#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Trim, BytesAndText) {
  struct Case {
    std::string input;
    std::string bytes;  // after trim_bytes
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

}  // namespace
