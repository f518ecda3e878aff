#include "installer/core/installer_options.h"

#include <gtest/gtest.h>

#include "installer/core/installer_entry.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What one run leaves behind. handled counts command calls: 0 means the entry stopped before the
// command, 1 that it ran once.
struct EntryResult {
  int exit_code = 0;
  std::string out;
  std::string err;
  int handled = 0;
};

// The entry over commands that only count their calls, with the logs kept in `logs`.
EntryResult run_counted(Arguments args, const fs::path& logs) {
  // The handlers hold a reference to this local, which is sound because they are only called by
  // the run inside this function.
  EntryResult result;
  auto count = [&result](const Arguments&, InstallerHelperLog&) {
    ++result.handled;
    return 0;
  };
  // Only these four names are known to the entry here, so "reinstall" further down is an unknown
  // command.
  const std::vector<InstallerCommand> commands = {{"install", count},
                                                  {"install-step", count},
                                                  {"cleanup", count},
                                                  {"patch-vscode-file", count}};
  if (std::find(args.begin(), args.end(), "--log-dir") == args.end() &&
      std::none_of(args.begin(), args.end(),
                   [](const std::string& a) { return a.starts_with("--log-dir="); })) {
    // Appended at the end, which changes what some cases test: "install --install-root" reaches
    // the entry as "install --install-root --log-dir <folder>", so the missing folder is noticed
    // by the option that follows it, not by the end of the list.
    args.insert(args.end(), {"--log-dir", logs.string()});
  }
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  result.exit_code = run_installer(args, commands);
  result.err = ::testing::internal::GetCapturedStderr();
  result.out = ::testing::internal::GetCapturedStdout();
  return result;
}

// Refused before the command runs and before the helper log is opened, with one line that
// names the fault and the command's own usage.
TEST(InstallerOptions, UsageErrorsStopBeforeAnythingIsWritten) {
  // Blank values, "" and "  ", count as missing, and a repeated value is refused even when both
  // are the same "/a". "--codex-module" shows that the beginning of a known flag is not accepted
  // for the flag.
  const struct {
    Arguments args;
    std::string line;  // empty: accepted
  } cases[] = {
      {{"install", "--install-root"}, "tamrel-installer: --install-root needs a folder"},
      {{"install", "--install-root", ""}, "tamrel-installer: --install-root needs a folder"},
      {{"install", "--install-root", "  "}, "tamrel-installer: --install-root needs a folder"},
      {{"install", "--install-root="}, "tamrel-installer: --install-root needs a folder"},
      {{"install", "--install-root", "--codex-module-selected"},
       "tamrel-installer: --install-root needs a folder"},
      {{"install", "--install-root", "--frobnicate"},
       "tamrel-installer: --install-root needs a folder"},
      {{"cleanup", "--warnings-path"}, "tamrel-installer: --warnings-path needs a file"},
      {{"install", "--install-root", "/a", "--install-root", "/b"},
       "tamrel-installer: --install-root is given more than once"},
      {{"install", "--install-root=/a", "--install-root", "/a"},
       "tamrel-installer: --install-root is given more than once"},
      {{"install", "--frobnicate"}, "tamrel-installer: unknown option: --frobnicate"},
      {{"install", "--codex-module"}, "tamrel-installer: unknown option: --codex-module"},
      {{"install", "--noninteractive=1"}, "tamrel-installer: unknown option: --noninteractive=1"},
      {{"install", "--version"}, "tamrel-installer: unknown option: --version"},
      {{"install", "prepare"}, "tamrel-installer: unexpected argument: prepare"},
      {{"install-step", "path", "extra"}, "tamrel-installer: unexpected argument: extra"},
      // Near misses that are fine: both option forms, a repeated flag, a feature word.
      {{"install", "--install-root=/a", "--codex-module-selected", "--codex-module-selected"}, ""},
      {{"install-step", "path", "--install-root", "/a", "--noninteractive", "--noninteractive"},
       ""},
      {{"--command=patch-vscode-file", "--path", "/x/agentHostMain.js",
        "--vscode-copilot-module-selected"},
       ""},
      {{"--command", "cleanup", "--extension-root", "/e"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join_strings(c.args, " "));
    TempDir dir;
    const EntryResult run = run_counted(c.args, dir / "logs");
    // An accepted case needs only a successful run of its command. Its log folder is not checked,
    // since a run that goes ahead may open one.
    if (c.line.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.handled, 1);
      continue;
    }
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.handled, 0);
    // The fault comes first and the usage of that one command follows. The command is read from
    // args[0], so a refused case must begin with its command word and not with "--command".
    EXPECT_TRUE(run.err.starts_with(c.line + "\nusage:\n  tamrel-installer " + c.args[0] + " "))
        << run.err;
    EXPECT_EQ(run.out, "");
    // Meaningful because none of the cases names a log folder itself, so the helper has pointed
    // the log exactly here.
    EXPECT_FALSE(fs::exists(dir / "logs")) << "a helper log was opened";
  }
  // The word that names no command keeps its own handling: usage and a helper log.
  TempDir dir;
  // "--frobnicate" is unknown too, but no line about it comes first: the options are judged only
  // once the command is known.
  const EntryResult unknown = run_counted({"reinstall", "--frobnicate"}, dir / "logs");
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_TRUE(unknown.err.starts_with("usage:\n")) << unknown.err;
  EXPECT_TRUE(fs::exists(dir / "logs"));
}

TEST(InstallerOptions, HelpShowsTheCommandsUsageAndRunsNothing) {
  const struct {
    Arguments args;
    std::string first_line;  // the line after "usage:"
    // Counts the "usage:" line as well: 2 is a command with a single form, 4 is install-step with
    // three, 21 is the whole program.
    std::size_t lines;
  } cases[] = {
      {{"--help"}, "  tamrel-installer install [", 21},
      {{"help"}, "  tamrel-installer install [", 21},
      {{"install", "-h"}, "  tamrel-installer install [", 2},
      {{"install", "--help"}, "  tamrel-installer install [", 2},
      {{"install", "help"}, "  tamrel-installer install [", 2},
      {{"help", "cleanup"}, "  tamrel-installer cleanup [", 2},
      {{"cleanup", "--install-root", "/r", "--help"}, "  tamrel-installer cleanup [", 2},
      // Help wins over a fault in the same arguments.
      {{"cleanup", "--install-root", "--help"}, "  tamrel-installer cleanup [", 2},
      {{"install-step", "--help"}, "  tamrel-installer install-step <feature>", 4},
      {{"--command=patch-vscode-file", "-h"}, "  tamrel-installer --command=patch-vscode-file ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join_strings(c.args, " "));
    TempDir dir;
    const EntryResult run = run_counted(c.args, dir / "logs");
    // Asked-for help is a success: exit code 0 and the text on standard output, where a usage
    // error gives 2 and writes to standard error.
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.handled, 0);
    EXPECT_EQ(run.err, "");
    const auto lines = split_string(run.out, '\n');
    // ASSERT because the lines are indexed next; a shorter output would otherwise be read past its
    // end.
    ASSERT_EQ(lines.size(), c.lines + 1) << run.out;  // and the empty rest
    EXPECT_EQ(lines[0], "usage:");
    EXPECT_TRUE(lines[1].starts_with(c.first_line)) << run.out;
    // Help must leave nothing on disk, although the helper has passed a log folder along.
    EXPECT_FALSE(fs::exists(dir / "logs"));
  }
}

}  // namespace
}  // namespace tamrel
