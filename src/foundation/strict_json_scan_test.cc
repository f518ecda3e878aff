/*
 * Holds the strict scan to the verdict of the full JSON parse. The fixed list and the random lines
 * carry no expected answers: each text goes through both, and the two must agree, so a change in
 * what the parser accepts has to be matched in the scan. A separate test fixes what the parse
 * cannot tell, namely the exact end offset and the nesting limit. RandomLines builds its texts
 * from one seeded generator, mixing sound pieces with broken ones at set percentages.
 */
#include "foundation/strict_json_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/json_text.h"

namespace tamrel {
namespace {

// Each value is judged as the full parse judges it, and a value that ends is stepped over whole.
TEST(StrictJsonScan, AcceptsWhatTheParserAccepts) {
  // In the raw literals a backslash reaches the scan as a JSON escape; in the ordinary ones \x
  // puts the byte itself into the text. Among those, C0 AF and E0 80 AF are overlong forms, ED A0
  // 80 is a surrogate written as UTF-8, and F4 90 80 80 lies past U+10FFFF. The number pairs
  // straddle the double range: 100e306 is 1e308 and fits, 1000e306 is 1e309 and does not.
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
      // At and past a double's range: the parse refuses an overflow and reads an underflow as 0.
      "1e308",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "1e309",
      "-1e400",
      "1E+400",
      "1e-400",
      "-1e-99999999999999999999",
      "1e99999999999999999999",
      "0.00000000000000000000000000000000001e330",
      "1000e306",
      "100e306",
      std::string(309, '9'),
      "-" + std::string(310, '9'),
      std::string(400, '1') + "e-100",
      std::string(400, '1') + "e-50",
      "[1,1e400]",
      R"({"id":"t1","metadata":{"n":1e400}})",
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
    // The scan wants the value exactly at its start offset, so leading space is skipped here.
    const std::size_t start = skip_json_space(text, 0);
    const std::size_t end = strict_json_value_end(text, start, kMaxJsonDepth);
    // A bare value ends where its grammar does, so the end alone proves little: "01" ends after
    // the 0, and only the leftover 1 shows that the text is bad.
    const bool scanned = end != std::string_view::npos && skip_json_space(text, end) == text.size();
    EXPECT_EQ(scanned, is_valid_json_text(value)) << value;
  }
}

TEST(StrictJsonScan, EndsWhereTheValueEndsAndBoundsTheNesting) {
  // The closing brace is at offset 12, so the end is 13, and the text behind it is not looked at.
  EXPECT_EQ(strict_json_value_end(R"({"a":[1,"x"]},"b")", 0, kMaxJsonDepth), 13u);
  EXPECT_EQ(strict_json_value_end("12,", 0, kMaxJsonDepth), 2u);
  EXPECT_EQ(strict_json_value_end("true}", 0, kMaxJsonDepth), 4u);
  EXPECT_EQ(strict_json_value_end("", 0, kMaxJsonDepth), std::string_view::npos);
  // Three containers fill a limit of 3; on the next line the fourth opening bracket is refused
  // before its content is read.
  EXPECT_EQ(strict_json_value_end("[[[]]]", 0, 3), 6u);
  EXPECT_EQ(strict_json_value_end("[[[[]]]]", 0, 3), std::string_view::npos);
  // Deep enough to exhaust the call stack of a scan that recursed for each level.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(strict_json_value_end(deep, 0, kMaxJsonDepth), std::string_view::npos);
}

// Random task-like lines, most of them with one broken member of some kind, judged by the scan
// and by the parse: the two agree on every one. Seeded, so that a disagreement reproduces.
class RandomLines {
 public:
  explicit RandomLines(std::uint32_t seed) : random_(seed) {}

  // The line is one object at depth 1 with one to six members. Keys are drawn independently, so
  // the same key can turn up twice.
  std::string line() {
    std::string out = "{";
    const int members = pick(1, 6);
    for (int i = 0; i < members; ++i) {
      if (i > 0) out += ',';
      out += '"' + key() + "\":" + value(1);
    }
    return out + '}';
  }

 private:
  // Both ends are included, which is why one_of asks for N - 1 at most.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  template <std::size_t N>
  const std::string& one_of(const std::string (&choices)[N]) {
    return choices[static_cast<std::size_t>(pick(0, static_cast<int>(N) - 1))];
  }

  std::string key() {
    static const std::string keys[] = {"id", "contextId", "status", "metadata", "history", "n"};
    return one_of(keys);
  }

  std::string number() {
    // Each of these is sound and in range, though several sit right at an edge:
    // 18446744073709551616 is one past the largest unsigned 64-bit integer, and 308 nines still
    // stay below the largest double.
    static const std::string good[] = {"0",
                                       "-0",
                                       "7",
                                       "-12",
                                       "3.25",
                                       "1e5",
                                       "-2.5E-7",
                                       "18446744073709551615",
                                       "18446744073709551616",
                                       "-9223372036854775809",
                                       "1e308",
                                       "1.7976931348623157e308",
                                       "1.7976931348623158e308",
                                       "-1.7976931348623158e308",
                                       "1e-400",
                                       "4.9e-324",
                                       "100e306",
                                       "0.0001e311",
                                       std::string(308, '9')};
    // Two kinds of fault: values that overflow a double, and spellings outside the grammar. With
    // "1.5.2" the scan takes 1.5 as a complete number and fails on the second point, which is
    // neither a comma nor a closer.
    static const std::string bad[] = {"1.7976931348623159e308",
                                      "1e309",
                                      "-1e400",
                                      "1E+400",
                                      "1000e306",
                                      "1e99999999999999999999",
                                      std::string(310, '9'),
                                      "01",
                                      "1.",
                                      ".5",
                                      "-",
                                      "+1",
                                      "1e",
                                      "1e+",
                                      "0x10",
                                      "1.5.2",
                                      "NaN",
                                      "Infinity",
                                      "-Infinity"};
    // About 70 percent come from the good list, and the rest is split evenly between the edge of
    // the range and the bad list. At the edge, 1000e305 is 1e308 and fits, 1000e306 overflows, and
    // 0e320 is simply zero.
    if (chance(70)) return one_of(good);
    // Around the edge of the range, on both sides.
    if (chance(50)) return std::to_string(pick(-1000, 1000)) + "e" + std::to_string(pick(300, 320));
    return one_of(bad);
  }

  std::string string_value() {
    static const std::string good[] = {"plain",
                                       "",
                                       "\\u00e9 \\ud83d\\ude00",
                                       "\\\\ \\/ \\\" \\b\\f\\n\\r\\t",
                                       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
                                       "a run of plain ASCII longer than one block of sixteen"};
    // The last entry is a lone backslash: it escapes the closing quote added below, so the string
    // runs on into whatever follows it in the line.
    static const std::string bad[] = {"\xff",
                                      "\xc0\xaf",
                                      "\xe0\x80\xaf",
                                      "\xed\xa0\x80",
                                      "\xf0\x80\x80\xaf",
                                      "\xf4\x90\x80\x80",
                                      "\xf5\x80\x80\x80",
                                      "\xc3",
                                      "cut \xe2\x82",
                                      "\x80",
                                      "tab\there",
                                      "\x01",
                                      "\\ud800",
                                      "\\udc00",
                                      "\\ud800\\u0041",
                                      "\\u12g4",
                                      "\\x",
                                      "\\"};
    const std::string& body = chance(80) ? one_of(good) : one_of(bad);
    // The body at every place of a block of sixteen, as the block scan steps over them.
    return '"' + std::string(static_cast<std::size_t>(pick(0, 17)), 'x') + body + '"';
  }

  std::string value(int depth) {
    // Beyond depth 3 only the first four cases remain, which ends the recursion; arrays and
    // objects of random content come from 4 to 7.
    switch (pick(0, depth > 3 ? 3 : 7)) {
      case 0:
        return number();
      case 1:
        return string_value();
      case 2: {
        static const std::string literals[] = {"true", "false", "null", "tru",
                                               "nul",  "True",  "nulll"};
        // The first three entries are the real literals and the other four are misspelled, so the
        // two index ranges must follow the order of the array.
        return literals[static_cast<std::size_t>(chance(85) ? pick(0, 2) : pick(3, 6))];
      }
      case 3:
        // The levels run from two below the limit to one above it. For a member of the line's own
        // object that straddles the limit exactly; every further container around it adds one
        // level.
        return chance(97) ? string_value() : nested(pick(kMaxJsonDepth - 2, kMaxJsonDepth + 1));
      case 4:
      case 5: {
        std::string out = "[";
        const int count = pick(0, 4);
        for (int i = 0; i < count; ++i) out += (i > 0 ? "," : "") + value(depth + 1);
        if (count > 0 && chance(3)) out += ",";
        return out + (chance(98) ? "]" : "}");
      }
      // Each part of the object can fail by itself: a space for the comma, a number for the key, a
      // missing colon, a trailing comma or the wrong closer.
      default: {
        std::string out = "{";
        const int count = pick(0, 4);
        for (int i = 0; i < count; ++i) {
          if (i > 0) out += chance(98) ? "," : " ";
          out += chance(98) ? string_value() : number();
          if (chance(98)) out += ":";
          out += value(depth + 1);
        }
        if (count > 0 && chance(3)) out += ",";
        return out + (chance(98) ? "}" : "]");
      }
    }
  }

  // Arrays that take a member `levels` deep, the line's own object counted.
  static std::string nested(int levels) {
    // The line's object is the first level, so 4 levels give three arrays, "[[[]]]". `levels` must
    // be at least 1, or the count would wrap around.
    const auto count = static_cast<std::size_t>(levels - 1);
    return std::string(count, '[') + std::string(count, ']');
  }

  // Every draw advances this state, so an added draw or a longer list changes all the lines after
  // it.
  std::mt19937 random_;
};

TEST(StrictJsonScan, AgreesWithTheParseOnRandomBrokenLines) {
  // The seed repeats a run for the same build. Another standard library may map the generator's
  // output to a range differently, and compilers may order the draws within one expression
  // differently.
  constexpr std::uint32_t kSeed = 20260612;
  RandomLines lines(kSeed);
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string line = lines.line();
    const std::size_t end = strict_json_value_end(line, 0, kMaxJsonDepth);
    // The line starts with its brace and ends with its closer, without space around them, so a
    // sound line must be consumed to its last byte.
    const bool scanned = end == line.size();
    const bool parsed = parse_untrusted_json(line).has_value();
    // Stops at the first disagreement and prints the line itself, which can then be added to the
    // fixed list above.
    ASSERT_EQ(scanned, parsed) << "seed " << kSeed << ", line " << i << ": " << line;
    ++(parsed ? accepted : refused);
  }
  // Both answers are common enough that the run says something about each.
  EXPECT_GT(accepted, 2000);
  EXPECT_GT(refused, 2000);
}

}  // namespace
}  // namespace tamrel
