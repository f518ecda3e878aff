#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

struct CliRun {
  int code;
  std::string out;
  std::string err;
};

CliRun run(const Arguments& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = run_tamrel(args);
  return {code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

TEST(Dispatch, HelpVersionAndUsageTouchNoState) {
  testing::TempDir dir;
  testing::ScopedEnv root("LOCALAPPDATA", dir.path().string());
  const CliRun none = run({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out.rfind("usage:\n  tamrel send --to <agent>", 0), 0u);
  EXPECT_NE(none.out.find("\n  tamrel a2a serve [--host 127.0.0.1] [--port 37661] [(--token-file"),
            std::string::npos);
  EXPECT_EQ(std::count(none.out.begin(), none.out.end(), '\n'), 43);
  EXPECT_EQ(run({"-h"}).code, 0);
  EXPECT_EQ(run({"--help", "send"}).code, 0);
  const CliRun version = run({"version", "extra"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "tamrel 0.1.0\n");
  EXPECT_FALSE(fs::exists(dir / "Tamrel"));
}

TEST(Dispatch, UnknownWordsPrepareStateThenPrintUsage) {
  testing::TempDir dir;
  testing::ScopedEnv root("LOCALAPPDATA", dir.path().string());
  for (const Arguments& args : std::vector<Arguments>{
           {"Send"}, {"help"}, {"relay-session"}, {"relay-session", "x", "--stdio"}}) {
    const CliRun r = run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.out.rfind("usage:\n", 0), 0u);
  }
  EXPECT_TRUE(fs::exists(dir / "Tamrel" / "test-runs"));
  EXPECT_NE(
      testing::read_file(dir / "Tamrel" / "registry" / "agents.tsv").find("tamrel_mailbox:default"),
      std::string::npos);
}

TEST(Dispatch, UnresolvableStateRootIsTheErrorLine) {
  testing::ScopedEnv a("LOCALAPPDATA", std::nullopt), b("XDG_STATE_HOME", std::nullopt),
      c("USERPROFILE", std::nullopt), d("HOME", std::nullopt);
  for (const Arguments& args : std::vector<Arguments>{{"send"}, {"nonsense"}}) {
    const CliRun r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "tamrel error: could not resolve state directory: LOCALAPPDATA, USERPROFILE, and "
              "HOME are unset\n");
  }
}

TEST(Arguments, OptionValueFlagsAndIntegers) {
  EXPECT_EQ(option_value({"send", "--to"}, "--to"), "");
  EXPECT_EQ(option_value({"send", "--to", "--body", "x"}, "--to"), "--body");
  EXPECT_EQ(option_value({"--to", "a", "--to", "b"}, "--to"), "a");
  EXPECT_TRUE(has_flag({"send", "--to", "--strict"}, "--strict"));
  EXPECT_EQ(first_non_empty_trimmed({" ", " b ", "c"}), "b");
  EXPECT_EQ(parse_int_option("3s"), 3);
  EXPECT_EQ(parse_int_option(" -4"), -4);
  try {
    parse_int_option("abc");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid stoi argument");
  }
  try {
    parse_int_option("99999999999");
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stoi argument out of range");
  }
}

}  // namespace
}  // namespace tamrel
