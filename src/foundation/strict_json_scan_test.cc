#include "foundation/strict_json_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json_text.h"

namespace tamrel {
namespace {

// Each value is judged as the full parse judges it, and a value that ends is stepped over whole.
TEST(StrictJsonScan, AcceptsWhatTheParserAccepts) {
  const std::vector<std::string> values = {
      R"("plain")",
      R"("")",
      "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \x7f\"",
      R"("\" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00")",
      R"("a long run of plain ASCII that spans more than one block of sixteen bytes")",
      "\"a long run of plain ASCII, then a byte that is no UTF-8: \xff\"",
      "\"\xc0\xaf\"",
      "\"\xe0\x80\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf0\x80\x80\xaf\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xc3\"",
      "\"cut \xe2\x82\"",
      "\"\x80\"",
      "\"tab\there\"",
      "\"a long run of plain ASCII text, then a control byte \x1f\"",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\ud800x")",
      R"("\u12g4")",
      R"("\x")",
      R"("unterminated)",
      R"("ends in a backslash\)",
      "0",
      "-0",
      "12.5e-3",
      "1E+2",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "+1",
      "true",
      "false",
      "null",
      "tru",
      "nul",
      "True",
      "{}",
      "[]",
      R"({"a":[1,{"b":null}],"c":"d"})",
      R"( { "a" : [ 1 , 2 ] } )",
      "[1,]",
      "[,1]",
      R"({"a":1,})",
      R"({"a"})",
      R"({"a":})",
      R"({1:2})",
      "[1 2]",
      "[1}",
      R"({"a":1])",
      "[[[]]",
  };
  for (const std::string& value : values) {
    const std::string_view text = value;
    const std::size_t start = skip_json_space(text, 0);
    const std::size_t end = strict_json_value_end(text, start, kMaxJsonDepth);
    const bool scanned = end != std::string_view::npos && skip_json_space(text, end) == text.size();
    EXPECT_EQ(scanned, is_valid_json_text(value)) << value;
  }
}

TEST(StrictJsonScan, EndsWhereTheValueEndsAndBoundsTheNesting) {
  EXPECT_EQ(strict_json_value_end(R"({"a":[1,"x"]},"b")", 0, kMaxJsonDepth), 13u);
  EXPECT_EQ(strict_json_value_end("12,", 0, kMaxJsonDepth), 2u);
  EXPECT_EQ(strict_json_value_end("true}", 0, kMaxJsonDepth), 4u);
  EXPECT_EQ(strict_json_value_end("", 0, kMaxJsonDepth), std::string_view::npos);
  EXPECT_EQ(strict_json_value_end("[[[]]]", 0, 3), 6u);
  EXPECT_EQ(strict_json_value_end("[[[[]]]]", 0, 3), std::string_view::npos);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(strict_json_value_end(deep, 0, kMaxJsonDepth), std::string_view::npos);
}

}  // namespace
}  // namespace tamrel
