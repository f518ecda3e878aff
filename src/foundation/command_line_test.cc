/*
 * Pins the exact text produced by the quoting, line-building and conversion functions. Narrow and
 * wide variants are run on the same cases, so a difference between them fails here.
 */
#include "foundation/command_line.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tamrel {
namespace {

TEST(CommandLine, QuotesArgumentsSoWindowsParsingGivesThemBack) {
  struct Case {
    std::string argument;
    std::string quoted;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"dir\\", "dir\\"},
      {"my dir\\", "\"my dir\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\b c", "\"a\\\\b c\""},
      {"line\nfeed\vtab\\", "line\nfeed\vtab\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_process_argument_ansi(c.argument), c.quoted) << c.argument;
    EXPECT_EQ(quote_process_argument(utf8_to_wide_argument(c.argument)),
              utf8_to_wide_argument(c.quoted))
        << c.argument;
  }
}

TEST(CommandLine, BuildsLinesWithEveryArgumentKept) {
  EXPECT_EQ(build_process_command_line("/opt/my tools/run", {"", "x y", "z"}),
            u"\"/opt/my tools/run\" \"\" \"x y\" z");
  EXPECT_EQ(build_process_command_line_ansi("run", {"a", ""}), "run a \"\"");
  // A lone continuation byte in a later argument makes the whole build throw; no partial line is
  // returned.
  EXPECT_THROW(build_process_command_line("/bin/run", {"ok", "\x80"}), std::runtime_error);
}

TEST(CommandLine, ConvertsUtf8Strictly) {
  EXPECT_EQ(utf8_to_wide_argument(""), u"");
  EXPECT_EQ(utf8_to_wide_argument("h\xC3\xA9"), u"h\u00e9");
  EXPECT_EQ(utf8_to_wide_argument("\xF0\x9F\x98\x80"), std::u16string({0xD83D, 0xDE00}));
  // In order: a stray continuation byte, a truncated sequence, an overlong form, a surrogate, and
  // a value above 0x10FFFF.
  for (const char* bad : {"\x80", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    try {
      utf8_to_wide_argument(bad);
      ADD_FAILURE() << "accepted invalid UTF-8";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid UTF-8 process argument");
    }
  }
}

TEST(CommandLine, SmallTextHelpers) {
  EXPECT_EQ(uint_to_wstring(0), u"0");
  // The largest 32-bit value covers the full ten digits.
  EXPECT_EQ(uint_to_wstring(4294967295u), u"4294967295");
  EXPECT_EQ(double_quote_argument(""), "\"\"");
  EXPECT_EQ(double_quote_argument("a\\\"b c"), "\"a\\\\\"b c\"");
}

}  // namespace
}  // namespace tamrel
