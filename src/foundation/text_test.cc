/*
 * Checks the text helpers against literal inputs and exact outputs, mostly at their edges: empty
 * text, malformed UTF-8, cuts at a byte limit and dates around calendar limits. Random ids and the
 * current time have no fixed value, so those tests check shape and, for ids, distinctness across
 * threads.
 */
#include "foundation/text.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace tamrel {
namespace {

TEST(Text, TrimAndLower) {
  EXPECT_EQ(trim_ascii("\t inner text \r\n"), "inner text");
  EXPECT_EQ(trim_ascii(" \v\f "), "");
  // A no-break space is white space in Unicode but not in ASCII, so its two bytes stay.
  EXPECT_EQ(trim_ascii("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
  EXPECT_EQ(to_lower_ascii("ABC xyz \xC3\x84"), "abc xyz \xC3\x84");
}

TEST(Text, SplitAndJoin) {
  // A separator at the very end still opens one more, empty field.
  EXPECT_EQ(split_string("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split_string("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(join_strings({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join_strings({}, ","), "");
}

TEST(Text, Utf8Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBD", true},
      {"\xC0\x80", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut at the end
      {"\x80", false},
      {"\xF5\x80\x80\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_is_valid(c.text), c.valid) << c.text;
}

TEST(Text, Utf8RepairReplacesOneByteAtATime) {
  // The literal is split because a hexadecimal escape takes in every hexadecimal digit after it,
  // and "b" would become part of \xFF.
  EXPECT_EQ(utf8_repair("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  // Both bytes of the cut sequence are replaced, so two bad bytes give two replacement characters.
  EXPECT_EQ(utf8_repair("x\xE2\x82"), "x\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_repair("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(Text, JsonEscape) {
  EXPECT_EQ(json_escape("q\"b\\t\tesc\x1b"), "q\\\"b\\\\t\\tesc\\u001b");
  EXPECT_EQ(json_escape(std::string("\x01\x1f\b\f\r\n/\x7f", 8)),
            "\\u0001\\u001f\\b\\f\\r\\n/\x7f");
  EXPECT_EQ(json_escape("\xFF"), "\xEF\xBF\xBD");
  // Plain ASCII is copied as it stands; one byte to escape or repair anywhere is still found.
  EXPECT_EQ(json_escape("plain / text ~ 0123"), "plain / text ~ 0123");
  EXPECT_EQ(json_escape("plain\x7f"), "plain\x7f");
  EXPECT_EQ(json_escape("plain text\xC3"), "plain text\xEF\xBF\xBD");
  EXPECT_EQ(json_escape("plain text\""), "plain text\\\"");
  // Appending keeps what stands before, on both roads.
  std::string out = "{\"";
  append_json_escaped(out, "plain");
  append_json_escaped(out, "a\nb");
  EXPECT_EQ(out, "{\"plaina\\nb");
}

TEST(Text, DisplayNameKey) {
  EXPECT_EQ(display_name_key("  Codex Agent "), "codex");
  // The suffix includes its blank, so a name that is just "agent" keeps it.
  EXPECT_EQ(display_name_key("agent"), "agent");
  // Removing " agent" leaves "x" and a blank, so the key has to be trimmed at the end as well.
  EXPECT_EQ(display_name_key("X  AGENT"), "x");
  EXPECT_EQ(display_name_key("a agent agent"), "a agent");
  EXPECT_EQ(display_name_key("Reagent"), "reagent");
}

TEST(Text, RandomIdsAreHexAndDistinctAcrossThreads) {
  std::set<std::string> ids;
  std::mutex guard;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // The id is made outside the lock so that the threads can overlap in the generator; the
        // mutex guards only the set.
        std::string id = random_hex_id();
        std::lock_guard lock(guard);
        ids.insert(id);
      }
    });
  }
  // Joining first makes it valid to read the set below without the lock. Four threads with 100 ids
  // each give 400 entries only if no id repeats.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ids.size(), 400u);
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
}

TEST(Text, UtcTimestampShape) {
  EXPECT_TRUE(
      std::regex_match(utc_timestamp(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")));
}

TEST(Text, OneLineExcerpt) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // CR and LF each become a blank, hence the two between b and c. Text of exactly the limit stays
  // whole, while 7 bytes against a limit of 6 give 6 bytes plus the dots, so a result can be
  // longer than the limit.
  const Case cases[] = {
      {"  a\tb\r\nc  ", 100, "a b  c"},
      {"\n\n", 10, ""},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef..."},
      // The cut falls inside the two bytes of an e-acute.
      {"ab\xC3\xA9", 3, "ab\xC3..."},
  };
  for (const Case& c : cases) EXPECT_EQ(one_line_excerpt(c.text, c.limit), c.expected) << c.text;
}

TEST(Text, PercentEncodeUriComponent) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Encoding goes byte by byte, so a lone UTF-8 lead byte is encoded too, and "%" itself becomes
  // %25.
  const Case cases[] = {
      {"a b", "a%20b"}, {"x/y", "x%2Fy"},         {"AZaz09-._~", "AZaz09-._~"},
      {"\xC3", "%C3"},  {"?&=%", "%3F%26%3D%25"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode_uri_component(c.text), c.expected);
}

TEST(Text, FormatUtcTimestampCalendar) {
  // One second before the epoch must fall on the previous day, 2000 is a leap year because 400
  // divides it, and a year past 9999 widens to five digits.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {4102444799, "2099-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(format_utc_timestamp(std::chrono::sys_seconds(std::chrono::seconds(seconds))), text);
  }
}

TEST(Text, UuidTextAndBlankHelpers) {
  EXPECT_TRUE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(is_uuid_text("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  // In turn: a letter that is not hexadecimal, a hyphen one place late, one digit too few, a
  // leading blank that still gives 36 characters, and nothing.
  for (const char* bad :
       {"0f8fad5b-d9cb-469f-a165-70867728950g", "0f8fad5bd-9cb-469f-a165-70867728950e",
        "0f8fad5b-d9cb-469f-a165-70867728950", " 0f8fad5b-d9cb-469f-a165-7086772895e", ""}) {
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
  }
  EXPECT_TRUE(is_blank(" \t\r\n\v\f"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_EQ(trimmed_view("\t x y \n"), "x y");
  EXPECT_TRUE(equals_ignoring_ascii_case("PATH", "path"));
  EXPECT_FALSE(equals_ignoring_ascii_case("PATH", "paths"));
  // These bytes differ by 0x20, as ASCII letter pairs do, yet must not be folded.
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC4", "\xE4"));
}

}  // namespace
}  // namespace tamrel
