/*
 * Tests the launcher from both sides: as a copied program run beside a fake installer, and through
 * its log functions called in this process. The fake installer echoes its folder and arguments and
 * ends as they tell it, so the tests can compare what was passed on and which status came back.
 * The log tests point PROGRAMDATA and TEMP into a temporary directory and override elevation to
 * reach both the plain and the guarded way of writing. A quoting test also checks that Windows
 * command lines split back into the same arguments.
 */
#include "launcher/silent_launcher.h"

#include <gtest/gtest.h>

#include "foundation/command_line.h"
#include "foundation/process_run.h"
#include "platform/testing/platform_overrides.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedElevation;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(SilentLauncher, QuotedArgumentsSplitBackUnchanged) {
  // Backslashes are doubled only in front of a quote: the one that ends "C:\Some Folder\" becomes
  // two before the closing quote, and the two before the quote in a\\"b become four plus one that
  // escapes it. In "back\slash in" the backslash stays single, and text without blanks or quotes
  // stays bare. The empty argument needs a pair of quotes, or it would vanish.
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"C:\\path\\no-space\\", "C:\\path\\no-space\\"},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"vertical\vtab", "\"vertical\vtab\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Some Folder\\", "\"C:\\Some Folder\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"back\\slash in", "\"back\\slash in\""},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(quote_windows_argument(argument), quoted) << argument;
    // The x takes the program name's place, so the argument under test is split as an ordinary
    // one.
    EXPECT_EQ(split_windows_command_line("x " + quote_windows_argument(argument)),
              (std::vector<std::string>{"x", argument}))
        << argument;
  }
}

TEST(SilentLauncher, NoninteractiveIsAddedOnce) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(installer_arguments({}), (Args{"--noninteractive"}));
  EXPECT_EQ(installer_arguments({"a b", "--noninteractive"}), (Args{"a b", "--noninteractive"}));
  // Neither spelling equals the flag exactly, so it is appended as a third argument.
  EXPECT_EQ(installer_arguments({"--noninteractive=1", "--NonInteractive"}),
            (Args{"--noninteractive=1", "--NonInteractive", "--noninteractive"}));
}

// The launcher and a fake installer side by side in a folder with a space in its name.
struct LauncherKit {
  // Declared first because the paths and the environment below are built from it, and destroyed
  // last so that the folder outlives them.
  TempDir dir;
  fs::path folder = dir / "Kit Folder";
  fs::path launcher = folder / "installer-silent-launcher";
  fs::path machine_log = dir / "programdata" / "Tamrel" / "logs" / "installer-silent-launcher.log";
  EnvironmentOverrides env{{"PROGRAMDATA", (dir / "programdata").string()},
                           {"TEMP", (dir / "temp").string()}};

  explicit LauncherKit(bool with_installer = true) {
    fs::create_directories(folder);
    // The program is copied and not linked, so that the folder it finds for itself is the kit's
    // and the installer is looked for there.
    fs::copy_file(testing::tamrel_program().parent_path() / "installer-silent-launcher", launcher);
    if (with_installer) {
      fs::copy_file(testing::fixture_program("fake_installer"), folder / "tamrel-installer");
    }
  }
  BoundedProcessResult run(const std::vector<std::string>& args) const {
    return run_process_with_environment(launcher.string(), args, env);
  }
};

TEST(SilentLauncher, RunsTheInstallerBesideItAndReturnsItsStatus) {
  LauncherKit kit;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> received;
    int status;
  };
  // "exit:7" makes the fake installer return 7, and "signal:9" ends it by a signal, which arrives
  // as 128 + 9 = 137. The empty argument and the trailing backslash must come through unchanged.
  const Case cases[] = {
      {{}, {"--noninteractive"}, 0},
      {{"two words", "--noninteractive"}, {"two words", "--noninteractive"}, 0},
      {{"C:\\Some Folder\\", "", "exit:7"},
       {"C:\\Some Folder\\", "", "exit:7", "--noninteractive"},
       7},
      {{"signal:9"}, {"signal:9", "--noninteractive"}, 128 + 9},
      {{"signal:15"}, {"signal:15", "--noninteractive"}, 128 + 15},
  };
  for (const auto& c : cases) {
    const auto result = kit.run(c.args);
    EXPECT_EQ(result.exit_code, c.status) << result.output;
    // The folder printed is the kit's although the test runs elsewhere, since the launcher sets
    // the installer's working directory.
    std::string expected = "cwd=" + kit.folder.string() + "\n";
    for (const auto& arg : c.received) expected += "arg=[" + arg + "]\n";
    EXPECT_EQ(result.standard_output, expected);
  }
  EXPECT_FALSE(fs::exists(kit.machine_log)) << "a run that succeeds writes no log";
}

// Asked first, the launcher tells its own usage and starts nothing; after a command word the
// question is the installer's, about that command.
TEST(SilentLauncher, ItsOwnUsageWhenAskedFirst) {
  LauncherKit kit;
  // launcher_usage() is also called in this process and names the machine log, so both processes
  // need the same PROGRAMDATA for the texts to match.
  ScopedEnv machine{"PROGRAMDATA", (kit.dir / "programdata").string()};
  for (const std::string asked : {"--help", "-h", "help"}) {
    const auto result = kit.run({asked});
    EXPECT_EQ(result.exit_code, 0) << asked;
    EXPECT_EQ(result.standard_output, launcher_usage()) << asked;
    EXPECT_TRUE(result.standard_output.starts_with("usage: installer-silent-launcher "));
  }
  // Here "--help" is not the first argument, so it goes through to the installer with the flag
  // added.
  const auto passed_on = kit.run({"install", "--help"});
  EXPECT_EQ(
      passed_on.standard_output,
      "cwd=" + kit.folder.string() + "\narg=[install]\narg=[--help]\narg=[--noninteractive]\n");
  EXPECT_FALSE(fs::exists(kit.machine_log));
}

TEST(SilentLauncher, AMissingInstallerIsOneLogLine) {
  LauncherKit kit(false);
  const auto result = kit.run({"install"});
  // The failed start reports errno 2 for the absent file, and that number becomes the exit status.
  EXPECT_EQ(result.exit_code, 2);
  // Running as root the machine log is used; otherwise the private temporary folder's.
  const fs::path log = fs::exists(kit.machine_log)
                           ? kit.machine_log
                           : kit.dir / "temp" / "Tamrel" / "logs" / "installer-silent-launcher.log";
  EXPECT_EQ(read_file(log), "starting " + (kit.folder / "tamrel-installer").string() +
                                " failed: no such file or directory (errno 2)\n");
}

struct LogFixture {
  // The directory has to come before the overrides and paths that use it.
  TempDir dir;
  ScopedEnv machine{"PROGRAMDATA", (dir / "programdata").string()};
  ScopedEnv temp{"TEMP", (dir / "temp").string()};
  fs::path log = dir / "programdata" / "Tamrel" / "logs" / "installer-silent-launcher.log";
  fs::path fallback = dir / "temp" / "Tamrel" / "logs" / "installer-silent-launcher.log";
};

TEST(SilentLauncher, LogPathsAndRotation) {
  LogFixture f;
  ScopedElevation user(false);
  EXPECT_EQ(launcher_log_path(), f.log);
  EXPECT_EQ(launcher_fallback_log_path(), f.fallback);
  {
    // PROGRAMDATA alone is 301 characters here, past the limit of 260, so the temporary folder's
    // log is chosen.
    ScopedEnv long_root("PROGRAMDATA", "/" + std::string(300, 'p'));
    EXPECT_EQ(launcher_log_path(), f.fallback);
  }
  // The file is one byte under the limit: limit - 2 letters and a newline. It is therefore not
  // rotated, and "one more" with its newline adds 9 bytes.
  write_file(f.log, std::string(kLauncherLogMaxBytes - 2, 'x') + "\n");
  append_launcher_log_line("one more");
  EXPECT_EQ(fs::file_size(f.log), kLauncherLogMaxBytes - 1 + 9);
  EXPECT_FALSE(fs::exists(f.log.string() + ".1"));

  write_file(f.log.string() + ".1", "older backup");
  // Exactly at the limit the next append rotates, and the full log replaces the older backup.
  fs::resize_file(f.log, kLauncherLogMaxBytes);
  append_launcher_log_line("fresh");
  EXPECT_EQ(fs::file_size(f.log.string() + ".1"), kLauncherLogMaxBytes);
  EXPECT_EQ(read_file(f.log), "fresh\n");
}

TEST(SilentLauncher, ElevatedItRefusesLinksAndOpenFolders) {
  LogFixture f;
  ScopedElevation root(true);
  write_file(f.dir / "victim.txt", "precious");
  fs::create_directories(f.log.parent_path());
  // An append that followed this link would change victim.txt; the refused line goes to the
  // fallback log.
  fs::create_symlink(f.dir / "victim.txt", f.log);
  append_launcher_log_line("through a link");
  EXPECT_EQ(read_file(f.dir / "victim.txt"), "precious");
  EXPECT_EQ(read_file(f.fallback), "through a link\n");

  // A full log that is a link is neither moved nor emptied.
  fs::resize_file(f.dir / "victim.txt", kLauncherLogMaxBytes);
  append_launcher_log_line("full link");
  EXPECT_TRUE(fs::is_symlink(f.log));
  EXPECT_EQ(fs::file_size(f.dir / "victim.txt"), kLauncherLogMaxBytes);
  EXPECT_FALSE(fs::exists(f.log.string() + ".1"));

  fs::remove(f.log);
  write_file(f.dir / "other.txt", "");
  // A hard link looks like a regular file, so only its link count of 2 gives it away.
  fs::create_hard_link(f.dir / "other.txt", f.log);
  append_launcher_log_line("through a second name");
  EXPECT_EQ(read_file(f.dir / "other.txt"), "");

  fs::remove(f.log);
  // Write access for everybody means the folder is not closed, so the append stops before a log
  // file is created.
  fs::permissions(f.log.parent_path(), fs::perms::all);
  append_launcher_log_line("open folder");
  EXPECT_FALSE(fs::exists(f.log));
  EXPECT_EQ(read_file(f.fallback),
            "through a link\nfull link\nthrough a second name\nopen folder\n");

  // These bits are 0755: others may read and enter but not write, which is enough for the folder
  // to count as closed.
  fs::permissions(f.log.parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
  append_launcher_log_line("closed folder");
  EXPECT_EQ(read_file(f.log), "closed folder\n");
}

}  // namespace
}  // namespace tamrel
