/*
 * Checks the masked command line as plain text, then runs real /bin/sh children and reads the
 * helper log back. The four runs share one log, so the expected indexes follow from the order of
 * the calls and the number of lines each child prints. Adding a run or an output line shifts the
 * indexes after it.
 */
#include "installer/core/logged_process.h"

#include <gtest/gtest.h>

#include "foundation/text.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(LoggedProcess, KeyArgumentsAreRedactedInTheDisplayOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  // Covers a trigger used as a value, a trigger in last place, spellings that must not match, and
  // an empty argument, which still adds its separating space.
  const Case cases[] = {
      {{"-i", "/home/u/.ssh/id", "host"}, "ssh -i <redacted> host"},
      {{"--key", "--key", "x"}, "ssh --key <redacted> x"},
      {{"-KeyPath", "k", "-i"}, "ssh -KeyPath <redacted> -i"},
      {{"-I", "k", "--Key", "k2", "-i=k3"}, "ssh -I k --Key k2 -i=k3"},
      {{"a b", ""}, "ssh a b "},
      {{}, "ssh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_redacted_command_line("ssh", c.args), c.shown) << c.shown;
  }
}

TEST(LoggedProcess, OutputLinesAndExitCodesReachTheLog) {
  TempDir dir;
  ::testing::internal::CaptureStdout();
  InstallerHelperLog log = open_helper_log(dir.path(), {}, "child");
  // With "sh -c", arguments after the script become its $0 and $1, so "--key secret" leaves the
  // script's behaviour alone and shows up just in the begin line.
  EXPECT_EQ(run_logged_child_process(
                log, "probe", "/bin/sh",
                {"-c", R"(printf 'a\n\nb'; printf 'not logged' >&2; exit 3)", "--key", "secret"}),
            3);
  EXPECT_EQ(run_logged_child_process(log, "quiet", "/bin/sh", {"-c", R"(printf 'line\r\n')"}), 0);
  EXPECT_EQ(run_logged_child_process(log, "silent", "/bin/sh", {"-c", "exit 0"}), 0);
  EXPECT_EQ(
      run_logged_child_process(log, "missing", (dir / "no-such-program").string(), {"-i", "k"}),
      -1);
  close_helper_log(log);
  ::testing::internal::GetCapturedStdout();
  const auto texts = testing::helper_log_texts(log.log_path);
  ASSERT_GE(texts.size(), 12u);
  EXPECT_EQ(
      texts[0],
      R"(probe begin: /bin/sh -c printf 'a\n\nb'; printf 'not logged' >&2; exit 3 --key <redacted>)");
  EXPECT_EQ(texts[1], "probe> a");
  EXPECT_EQ(texts[2], "probe> ");
  EXPECT_EQ(texts[3], "probe> b");
  EXPECT_EQ(texts[4], "probe end exit_code=3");
  EXPECT_EQ(texts[5], R"(quiet begin: /bin/sh -c printf 'line\r\n')");
  // Lines are split at "\n" alone, so the carriage return stays in the logged text.
  EXPECT_EQ(texts[6], "quiet> line\r");
  EXPECT_EQ(texts[7], "quiet end exit_code=0");
  EXPECT_EQ(texts[8], "silent begin: /bin/sh -c exit 0");
  EXPECT_EQ(texts[9], "silent end exit_code=0");
  EXPECT_EQ(texts[10], "missing begin: " + (dir / "no-such-program").string() + " -i <redacted>");
  // A program that cannot start: the runner's -1, as a negative number.
  EXPECT_EQ(texts[texts.size() - 2], "missing end exit_code=-1");
}

}  // namespace
}  // namespace tamrel
