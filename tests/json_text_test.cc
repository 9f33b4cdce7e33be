/*
 * Checks that a JSON value is written as one exact text: keys in insertion order, a space after
 * each comma and colon, and ASCII only, whatever bytes the strings hold. The result is also parsed
 * back and matched with the lossy decoding of the input, and nesting depth is measured on raw
 * text, including the writer's own.
 */
#include "json_text.h"

#include <gtest/gtest.h>

#include "text.h"

namespace {

using agent::Json;

// Characters above U+FFFF take a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits
// 0x3D give d83d and lower ten bits 0x200 give de00.
TEST(JsonText, StringEscapes) {
  // The inputs are std::string so that one can hold a NUL; it needs the explicit length 3, as a
  // plain literal would end there.
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"/path/to", R"("/path/to")"},
      {"caf\u00e9", R"("caf\u00e9")"},
      {"\u20ac\uffff", R"("\u20ac\uffff")"},
      {"\U0001F600", R"("\ud83d\ude00")"},
      {"\U0010FFFF", R"("\udbff\udfff")"},
      // Ill-formed bytes become U+FFFD, one per maximal subpart.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(agent::to_json_text(Json(c.input)), c.want);
  }
}

TEST(JsonText, SeparatorsOrderAndValues) {
  Json record = Json::object();
  record["port"] = 10000;
  record["rank"] = 0;
  record["pid"] = 812;
  record["status"] = 1;
  record["msg"] = "";
  Json body = Json::object();
  body["task_name"] = "mpi_task";
  body["rank_info_list"] = Json::array({record});
  EXPECT_EQ(agent::to_json_text(body),
            R"({"task_name": "mpi_task", "rank_info_list": [{"port": 10000, "rank": 0, "pid": 812, "status": 1, "msg": ""}]})");

  Json other = Json::object();
  other["z"] = nullptr;
  other["a"] = Json::array({-1, "", Json::object(), Json::array()});
  other["b"] = true;
  EXPECT_EQ(agent::to_json_text(other), R"({"z": null, "a": [-1, "", {}, []], "b": true})");
}

TEST(JsonText, OutputIsAsciiAndReadsBack) {
  // ff and fe become one U+FFFD each; in e2 28 a1 the 28 cannot continue e2, so it stays as a
  // bracket between two U+FFFD.
  const std::string nasty = "\xff\xfe mixed \u00e9\U0001F600 \"q\" \x01 \xe2\x28\xa1";
  Json body = Json::object();
  body["msg"] = nasty;
  const std::string text = agent::to_json_text(body);
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  const Json back = Json::parse(text);
  EXPECT_EQ(back["msg"].get<std::string>(), agent::decode_utf8_lossy(nasty));
  EXPECT_TRUE(agent::is_valid_utf8(back["msg"].get<std::string>()));
}

// A value nested far deeper than the call stack could follow is written all the same.
TEST(JsonText, WritesAnyDepthWithoutRecursion) {
  constexpr std::size_t DEPTH = 1000000;
  Json value = Json::array({Json::object({{"k", 1}})});
  // Starts at 1 because the value already has one array; the object inside adds the last level of
  // DEPTH + 1.
  for (std::size_t i = 1; i < DEPTH; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  const std::string text = agent::to_json_text(value);
  // A plain truth check keeps a mismatch from printing two texts of two million characters.
  EXPECT_TRUE(text == std::string(DEPTH, '[') + R"({"k": 1})" + std::string(DEPTH, ']')) << text.substr(0, 100);
  EXPECT_EQ(agent::json_nesting_depth(text), DEPTH + 1);
}

// Depth is the largest number of brackets open at once: object, array, inner object and empty
// array make 4 in the sixth case.
TEST(JsonText, NestingDepth) {
  struct Case {
    std::string text;
    std::size_t depth;
  } cases[] = {
      {"", 0},
      {"7", 0},
      {R"("[{")", 0},  // brackets inside a string do not count
      {"[]", 1},
      {R"({"a": 1})", 1},
      {R"({"a": [1, {"b": []}], "c": {}})", 4},
      {R"(["\"[[", ["\\", [[]]]])", 4},  // nor after an escaped quote
      {R"({"task_name": "job1", "rank_info_list": [{"port": 10000, "msg": "a]b"}]})", 3},
      {std::string(30000, '[') + std::string(30000, ']'), 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(agent::json_nesting_depth(c.text), c.depth);
  }
}

// After e0 only a0 to bf may follow, so e0 80 80 gives three replacements, while e4 b8 is a proper
// beginning and gives one.
TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string input;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"ascii", true, "ascii"},
      {"\u00e9\u4e2d\U0001F600", true, "\u00e9\u4e2d\U0001F600"},
      {"\xff", false, "\ufffd"},
      {"a\xc3", false, "a\ufffd"},               // cut short at the end
      {"\xe4\xb8", false, "\ufffd"},             // half a character
      {"\xe0\x80\x80", false, "\ufffd\ufffd\ufffd"},  // overlong
      {"\xf4\x90\x80\x80", false, "\ufffd\ufffd\ufffd\ufffd"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(agent::is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(agent::decode_utf8_lossy(c.input), c.lossy);
  }
}

}  // namespace
