#include "foundation/arguments.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "foundation/argument_check.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::ScopedEnv;

// The one environment accessor: the exact name wins whenever it is set (even empty, and
// wherever it stands among the variables); otherwise a name equal to it ignoring case.
TEST(EnvironmentAccess, ExactNameFirstThenAnyCase) {
  ScopedEnv exact("TAMREL_ENV_PROBE", std::nullopt);
  {
    ScopedEnv other("Tamrel_Env_Probe", "  other  ");
    EXPECT_EQ(getenv_trimmed("TAMREL_ENV_PROBE"), "other");
    ScopedEnv set_exact("TAMREL_ENV_PROBE", " exact ");
    EXPECT_EQ(getenv_trimmed("TAMREL_ENV_PROBE"), "exact");
  }
  {
    ScopedEnv set_exact("TAMREL_ENV_PROBE", "");
    ScopedEnv other("tamrel_env_probe", "other");
    EXPECT_EQ(getenv_trimmed("TAMREL_ENV_PROBE"), "");
    EXPECT_EQ(getenv_trimmed("tamrel_env_probe"), "other");
  }
  EXPECT_EQ(getenv_trimmed("TAMREL_ENV_PROBE"), "");
}

TEST(Arguments, OptionsFlagsAndFirstNonEmpty) {
  const Arguments args = {"send", "--to", "a", "--quiet", "--to", "b", "--last"};
  EXPECT_EQ(option_value(args, "--to"), "a");
  EXPECT_EQ(option_value(args, "--last"), "");
  EXPECT_TRUE(has_flag(args, "--quiet"));
  EXPECT_FALSE(has_flag(args, "--QUIET"));
  EXPECT_EQ(first_non_empty_trimmed({" ", "\t b \n", "c"}), "b");
  EXPECT_EQ(first_non_empty_trimmed({" ", ""}), "");
}

// The 32-bit unsigned conversion keeps the standard conversion's leniency and its error texts.
TEST(Arguments, UnsignedThirtyTwoBitParse) {
  const std::pair<const char*, std::uint32_t> parsed[] = {
      {"53410", 53410u},           {" \t8080", 8080u},  {"8080abc", 8080u}, {"+7", 7u},
      {"4294967295", 0xFFFFFFFFu}, {"-1", 0xFFFFFFFFu}, {"007", 7u},
  };
  for (const auto& [text, value] : parsed) EXPECT_EQ(parse_unsigned_32(text), value) << text;
  for (const char* text : {"", " ", "abc", "-", "/", "x12"}) {
    try {
      parse_unsigned_32(text);
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid stoul argument");
    }
  }
  // Past the 32-bit range even where `unsigned long` has 64 bits.
  for (const char* text : {"4294967296", "-4294967296", "99999999999999999999999999"}) {
    try {
      parse_unsigned_32(text);
      ADD_FAILURE() << text;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "stoul argument out of range");
    }
  }
}

// A secret may come from a file so that it never shows in the process list.
// What every program refuses: a value that is missing, blank or another option, a second value
// (except for the options that add up), a number with other characters, an unknown word.
TEST(Arguments, OptionValueFaults) {
  const std::vector<std::string_view> values = {"--port", "--proxy", "--code-file"};
  const std::vector<std::string_view> flags = {"--public"};
  struct Case {
    Arguments args;
    std::optional<std::string> fault;
  };
  const Case cases[] = {
      {{"x", "serve", "--port", "1", "--proxy", "a", "--proxy", "b", "--public"}, std::nullopt},
      {{"x", "serve", "--code-file", "-"}, std::nullopt},
      // Words before `first` are the command's own.
      {{"--port", "serve"}, std::nullopt},
      {{"x", "serve", "--port", "--public"}, "option needs a value: --port"},
      {{"x", "serve", "--proxy", "a", "--port", "\t"}, "option needs a value: --port"},
      {{"x", "serve", "--code-file", "a", "--code-file", "a"},
       "option given more than once: --code-file"},
      // A number is whole, its sign and surrounding blanks aside.
      {{"x", "serve", "--port", " -1 "}, std::nullopt},
      {{"x", "serve", "--port", "38999x"}, "option needs a whole number: --port 38999x"},
      {{"x", "serve", "--port", "+"}, "option needs a whole number: --port +"},
      // The value of a text option is never taken for a number or an option.
      {{"x", "serve", "--proxy", "12x", "--proxy", "--bogus"}, std::nullopt},
      {{"x", "serve", "--bogus"}, "unknown option: --bogus"},
      {{"x", "serve", "--public", "stray"}, "unknown option: stray"},
      // A missing value is named before an unknown word that follows it.
      {{"x", "serve", "--bogus", "--port"}, "option needs a value: --port"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        first_argument_fault(
            c.args, 2,
            {.values = values, .flags = flags, .repeatable = {"--proxy"}, .numbers = {"--port"}}),
        c.fault)
        << ::testing::PrintToString(c.args);
  // Where a blank value is a value, it is taken; a missing one is still missing.
  for (const Case& c : std::vector<Case>{
           {{"x", "serve", "--proxy", " ", "--port", ""}, std::nullopt},
           {{"x", "serve", "--proxy", "", "--proxy"}, "option needs a value: --proxy"},
           {{"x", "serve", "--port", " ", "--bogus", ""}, "unknown option: --bogus"},
           {{"x", "serve", "--port", "7s"}, "option needs a whole number: --port 7s"}})
    EXPECT_EQ(first_argument_fault(c.args, 2,
                                   {.values = values,
                                    .flags = flags,
                                    .repeatable = {"--proxy"},
                                    .numbers = {"--port"},
                                    .blank_is_value = true}),
              c.fault)
        << ::testing::PrintToString(c.args);
}

TEST(SecretOption, FileInlineAndTheirConflicts) {
  testing::TempDir dir;
  const std::filesystem::path file = dir / "token.txt";
  testing::write_file(file, "  tmat-secret\n");
  const std::filesystem::path empty = dir / "empty.txt";
  testing::write_file(empty, " \n");
  struct Case {
    Arguments args;
    std::string value, error;
  };
  const std::vector<Case> cases = {
      {{"--token", " inline "}, "inline", ""},
      {{"--token-file", file.string()}, "tmat-secret", ""},
      {{}, "", ""},
      {{"--token", "inline", "--token-file", file.string()},
       "",
       "give --token or --token-file, not both"},
      {{"--token-file", (dir / "missing").string()},
       "",
       "could not read --token-file " + (dir / "missing").string() +
           ": could not open file: " + (dir / "missing").string()},
      {{"--token-file", dir.path().string()}, "", ""},
      {{"--token-file", empty.string()}, "", "--token-file " + empty.string() + " holds no secret"},
      {{"--token-file"}, "", "--token-file needs a file name or -"},
  };
  for (const Case& c : cases) {
    const SecretOption secret = secret_option_value(c.args, "--token");
    EXPECT_EQ(secret.value, c.value) << ::testing::PrintToString(c.args);
    if (c.args.size() == 2 && c.args[1] == dir.path().string()) {
      EXPECT_NE(secret.error, "") << "a folder is no secret file";
      continue;
    }
    EXPECT_EQ(secret.error, c.error) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tamrel
