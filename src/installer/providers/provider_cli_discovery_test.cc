/*
 * Runs the three searches against fake command lines placed in a temporary home and on a private
 * PATH. Files beside each fake set its exit code and record its runs, so a test can check which
 * candidate was returned, how often each one was started and what the helper log says. Every
 * search test begins with a CliSearch, which must exist before any fake is placed because it
 * supplies the folders. Expected orders follow the candidate lists, so a change of priority in a
 * search shows up here.
 */
#include "installer/providers/provider_cli_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/process.h"
#include "platform/testing/platform_overrides.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A home of its own (the user's extracted editors under home/.local/share), a PATH of one empty
// folder unless a test adds fakes to it, and a helper log.
struct CliSearch {
  // Must stay the first member: the overrides and the log below are built from its path, and
  // members are destroyed in reverse order, so the folder outlives them.
  TempDir dir;
  // The tests may run as root; the elevated rule has a test of its own.
  platform::testing::ScopedElevation not_elevated{false};
  ScopedEnv home{"HOME", (dir / "homes" / "u").string()};
  // This and the next four variables are cleared so that values from the machine running the tests
  // cannot point a search at real install folders.
  ScopedEnv profile{"USERPROFILE", std::nullopt};
  ScopedEnv local{"LOCALAPPDATA", std::nullopt};
  ScopedEnv xdg_data{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv program_files{"ProgramFiles", std::nullopt};
  ScopedEnv program_files_x86{"ProgramFiles(x86)", std::nullopt};
  // Replaces PATH as a whole, so a real "code", "codex" or "cursor" on the machine cannot answer a
  // bare name.
  ScopedEnv path{"PATH", (dir / "path").string()};
  testing::CapturedStdout capture;
  InstallerHelperLog log = open_helper_log(dir / "logs", {}, "cli");

  CliSearch() { fs::create_directories(dir / "path"); }

  fs::path local_share() const { return dir / "homes" / "u" / ".local" / "share"; }
  fs::path programs() const { return local_share(); }

  std::vector<std::string> lines() {
    // The log is read back from disk, so lines still held in the stream's buffer would be missed
    // without this.
    log.stream.flush();
    return testing::helper_log_texts(log.log_path);
  }
};

// A copy of the fake command line at `file`, answering with `exit_code`.
fs::path place_fake(const fs::path& file, int exit_code) {
  fs::create_directories(file.parent_path());
  fs::copy_file(testing::fixture_program("fake_provider_cli"), file,
                fs::copy_options::overwrite_existing);
  // Gives mode 0750, which has no write bit for group or others; a test that needs a file refused
  // for its mode has to add one.
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // The exit code goes into a file beside the fake, so one program can play both answering and
  // refusing candidates.
  write_file(fs::path(file.string() + ".exit"), std::to_string(exit_code));
  return file;
}

// Counts one newline per run in the fake's record; a fake that was never started has no such file
// and counts as 0.
int runs_of(const fs::path& file) {
  const std::string runs =
      fs::exists(file.string() + ".runs") ? read_file(file.string() + ".runs") : "";
  return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> probe_begins(const std::vector<std::string>& lines,
                                      const std::string& label) {
  std::vector<std::string> begins;
  for (const auto& line : lines) {
    // The 8 is the length of " begin: ", so "codex-cli-probe begin: codex --version" leaves "codex
    // --version".
    if (line.starts_with(label + " begin: ")) begins.push_back(line.substr(label.size() + 8));
  }
  return begins;
}

TEST(ProviderCliDiscovery, CodexTriesTheBareNameThenEveryCopyUnderItsFolder) {
  CliSearch search;
  const fs::path bin = search.local_share() / "OpenAI" / "Codex" / "bin";
  const fs::path refusing = place_fake(bin / "codex", 1);
  const fs::path answering = place_fake(bin / "1.2" / "codex", 0);
  // Would answer with 0 as well, but its name is not exactly "codex", so it must not appear among
  // the probes.
  place_fake(bin / "1.2" / "codex-helper", 0);

  EXPECT_EQ(find_codex_cli(search.log), answering);
  const auto lines = search.lines();
  // The top-level file is listed by name and again by the walk, and probed twice.
  EXPECT_EQ(probe_begins(lines, "codex-cli-probe"),
            (std::vector<std::string>{"codex --version", refusing.string() + " --version",
                                      refusing.string() + " --version",
                                      answering.string() + " --version"}));
  EXPECT_EQ(runs_of(refusing), 2);
  // The whole record is compared, which proves both a single run and "--version" as the only
  // argument.
  EXPECT_EQ(read_file(answering.string() + ".runs"), "--version\n");
  EXPECT_TRUE(has_line(lines, "Selected Codex CLI: " + answering.string()));
}

TEST(ProviderCliDiscovery, VsCodeBareNameFirstThenInstallFolders) {
  CliSearch search;
  const fs::path root = search.programs() / "VSCode-linux-x64";
  const fs::path refusing = place_fake(root / "bin" / "code", 1);
  const fs::path versioned = place_fake(root / "1.99" / "bin" / "code", 0);
  EXPECT_EQ(find_vscode_cli(search.log), versioned);
  auto begins = probe_begins(search.lines(), "vscode-cli-probe");
  // Only a lower bound, because launcher names without a file are candidates too; the checks below
  // pin the first two probes and the last.
  ASSERT_GE(begins.size(), 3u);
  EXPECT_EQ(begins.front(), "code --version");
  EXPECT_EQ(begins[1], refusing.string() + " --version");
  EXPECT_EQ(begins.back(), versioned.string() + " --version");

  // A "code" on PATH answers before any install folder is tried.
  place_fake(search.dir / "path" / "code", 0);
  // The result is the bare name as listed, not the place on PATH where it was found.
  EXPECT_EQ(find_vscode_cli(search.log), fs::path("code"));
  // Still the one run from the first search: the second stopped before it reached the install
  // folders.
  EXPECT_EQ(runs_of(refusing), 1);
  EXPECT_TRUE(has_line(search.lines(), "Selected VS Code CLI: code"));
}

TEST(ProviderCliDiscovery, ElevatedRunsNoCandidateThatAUserCouldHavePlanted) {
  CliSearch search;
  platform::testing::ScopedElevation elevated(true);
  // Files others may change: refused by owner (a test that is not root) and by mode (root).
  auto planted_by_a_user = [](const fs::path& file) {
    place_fake(file, 0);
    // Turns 0750 into 0770, and 0770 masked with 022 leaves 020, so the mode alone is enough for a
    // refusal. Each of these fakes would exit 0, so nothing but the elevated rule can keep it from
    // being selected.
    fs::permissions(file, fs::perms::group_write, fs::perm_options::add);
    return file;
  };
  const fs::path planted =
      planted_by_a_user(search.programs() / "code-insiders" / "bin" / "codium");
  planted_by_a_user(search.dir / "path" / "code");
  planted_by_a_user(search.local_share() / "OpenAI" / "Codex" / "bin" / "codex");
  EXPECT_EQ(find_vscode_cli(search.log), fs::path());
  EXPECT_EQ(find_codex_cli(search.log), fs::path());
  EXPECT_EQ(runs_of(planted), 0);
  EXPECT_EQ(runs_of(search.dir / "path" / "code"), 0);
  EXPECT_TRUE(probe_begins(search.lines(), "vscode-cli-probe").empty());
}

TEST(ProviderCliDiscovery, CursorNothingInstalledIsOneAttemptWithoutWaiting) {
  CliSearch search;
  platform::testing::ScopedProcessTable own_children;
  // Uses the default options on purpose: a search that waited here would go on for about two
  // minutes instead of ending after one attempt.
  EXPECT_EQ(find_cursor_cli(search.log), fs::path());
  const auto lines = search.lines();
  EXPECT_EQ(probe_begins(lines, "cursor-cli-probe"), std::vector<std::string>{"cursor --version"});
  for (const auto& line : lines)
    EXPECT_EQ(line.find("cursor_cli_wait_for_live_install"), std::string::npos);
}

TEST(ProviderCliDiscovery, CursorSkipsStagedAndVanishedCandidates) {
  CliSearch search;
  platform::testing::ScopedProcessTable own_children;
  const fs::path root = search.programs() / "cursor";
  const fs::path vanishing = place_fake(root / "resources/app/bin/cursor", 0);
  // Makes the fake disappear when it runs: it answers with 0, yet is gone by the check that
  // follows the probe.
  write_file(vanishing.string() + ".vanish", "");
  // Also exits 0, so only its place under the "_" folder keeps it from being chosen.
  const fs::path staged = place_fake(root / "_/resources/app/bin/cursor", 0);
  // Covers the second layout searched below a root's subfolders, "bin/cursor" without
  // "resources/app".
  const fs::path refusing = place_fake(root / "0.2/bin/cursor", 1);
  place_fake(search.dir / "path" / "cursor", 0);

  // The bare name comes after every install folder.
  EXPECT_EQ(find_cursor_cli(search.log), fs::path("cursor"));
  const auto lines = search.lines();
  EXPECT_TRUE(
      has_line(lines, "cursor_cli_candidate_rejected reason=staged_updater_path attempt=1 path=" +
                          staged.string()));
  EXPECT_TRUE(
      has_line(lines, "cursor_cli_candidate_rejected reason=changed_after_probe attempt=1 path=" +
                          vanishing.string()));
  EXPECT_TRUE(has_line(lines, "Selected Cursor CLI: cursor"));
  // The staged file is turned down by its path before any run, whereas the vanishing one has to
  // run once before it can be rejected.
  EXPECT_EQ(runs_of(staged), 0);
  EXPECT_EQ(runs_of(vanishing), 1);
  EXPECT_EQ(runs_of(refusing), 1);
  EXPECT_EQ(probe_begins(lines, "cursor-cli-probe").back(), "cursor --version");
}

TEST(ProviderCliDiscovery, CursorWaitsWhileAnUpdaterRuns) {
  CliSearch search;
  platform::testing::ScopedProcessTable own_children;
  // The folder and file name make this process count as a Cursor updater; the program itself is
  // only a test child that sleeps.
  const fs::path updater = search.dir / "apps" / "cursor" / "cursorupdater";
  fs::create_directories(updater.parent_path());
  fs::copy_file(testing::fixture_program("test_child"), updater);
  platform::SpawnRequest request;
  request.executable = updater;
  request.arguments = {"sleep:20000"};
  request.environment = platform::environment_entries();
  const platform::SpawnOutcome started = platform::spawn(request);
  // Stops the test here if the start failed, since the search would find no updater and there
  // would be no valid process to kill.
  ASSERT_EQ(started.error, 0);

  // A candidate that exists but refuses keeps every attempt unsuccessful, so the number of
  // attempts depends only on the updater and the limit.
  const fs::path refusing =
      place_fake(search.programs() / "Cursor" / "resources/app/bin/cursor", 1);
  EXPECT_EQ(find_cursor_cli(search.log,
                            {.max_attempts = 3, .attempt_delay = std::chrono::milliseconds(10)}),
            fs::path());
  // The sleeping child would outlast the test, so it is killed and then reaped, which keeps it
  // from remaining as a zombie.
  platform::kill_tree(started.pid, 5000);
  platform::reap(started.pid, true);

  const auto lines = search.lines();
  // The third attempt logs its wait line too, although no sleep follows it.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(
        has_line(lines, "cursor_cli_wait_for_live_install attempt=" + std::to_string(attempt) +
                            " updater_count=1 staged_root_count=0"))
        << attempt;
  }
  EXPECT_EQ(runs_of(refusing), 3);
}

TEST(ProviderCliDiscovery, NodeDeprecationWarnings) {
  // The rows cover mixed letter case, the hint line without a code, and DEP0005, a real
  // deprecation warning that must still be reported as false.
  const struct {
    const char* line;
    bool warning;
  } cases[] = {
      {"(node:12) [DEP0040] DeprecationWarning: The `punycode` module is deprecated.", true},
      {"(node:12) [dep0169] deprecationWARNING: url.parse()", true},
      {"(Use `node --trace-deprecation ...` to show where the warning was created)", true},
      {"(node:12) [DEP0005] DeprecationWarning: Buffer()", false},
      {"Extension 'tamrel.bridge' was successfully installed.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_node_deprecation_warning(c.line), c.warning) << c.line;
}

}  // namespace
}  // namespace tamrel
