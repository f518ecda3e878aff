/*
 * Exercises the installer's command line at two levels. Option lookup, action names, module
 * selection, command dispatch and the root refusal are called in-process, while version, usage and
 * logging failures are checked by starting the real tamrel-installer that lies beside the tamrel
 * program. Log checks go through a temporary folder: the run writes there, helper_logs finds the
 * files by name prefix, and helper_log_texts gives the lines that are compared. Tests that depend
 * on where state is kept set or unset LOCALAPPDATA, XDG_STATE_HOME, USERPROFILE and HOME first, so
 * the machine's own folders do not decide the outcome.
 */
#include "installer/core/installer_entry.h"

#include <map>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include <unistd.h>

#include "foundation/process_run.h"
#include "foundation/text.h"
#include "platform/security.h"
#include "platform/testing/platform_overrides.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

fs::path installer_program() {
  return testing::tamrel_program().parent_path() / "tamrel-installer";
}

// A folder that is missing or cannot be opened gives an empty list, because the iterator built
// with an error code then equals the end. Callers therefore check the count before they index. The
// order is whatever the file system yields, so a test that expects several logs must tell them
// apart by name.
std::vector<fs::path> helper_logs(const fs::path& folder) {
  std::vector<fs::path> logs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with("installer-helper-")) logs.push_back(entry);
  }
  return logs;
}

TEST(InstallerEntry, FindOptionValue) {
  struct Case {
    Arguments args;
    std::string name;
    std::string value;
  };
  // The edges are in the values. A following word is taken even when it looks like an option
  // ("--status-path"), but "--log-dir=" is an empty value and does not reach for the next word
  // "x". Names must match whole and in case, so "--log-directory=x" and "--LOG-DIR" give nothing.
  const Case cases[] = {
      {{"--log-dir"}, "--log-dir", ""},
      {{"--log-dir=a", "--log-dir", "b"}, "--log-dir", "b"},
      {{"--log-dir", "--status-path", "x"}, "--log-dir", "--status-path"},
      {{"install", "--log-dir=", "x"}, "--log-dir", ""},
      {{"install", "--log-dir=/l"}, "--log-dir", "/l"},
      {{"x", "--log-dir"}, "--log-dir", ""},
      {{"--log-directory=x"}, "--log-dir", ""},
      {{"--LOG-DIR", "x"}, "--log-dir", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_option_value(c.args, c.name), c.value) << join_strings(c.args, " ");
  }
  EXPECT_EQ(option_value_as_path({"--install-root", "/r"}, "--install-root"), fs::path("/r"));
  // For install-step and remove-feature the second word becomes part of the action, so logs of
  // different steps can be told apart. Other commands, like cleanup here, ignore it.
  EXPECT_EQ(installer_action({"install-step", "prepare"}, "install-step"), "install-step-prepare");
  EXPECT_EQ(installer_action({"install-step"}, "install-step"), "install-step");
  EXPECT_EQ(installer_action({"remove-feature", "relay-support"}, "remove-feature"),
            "remove-feature-relay-support");
  EXPECT_EQ(installer_action({"cleanup", "x"}, "cleanup"), "cleanup");
}

// With no arguments antigravity counts as selected, while codex needs its flag. The flag must be
// the bare word: "--codex-module-selected=1" does not select it, and one module's flag says
// nothing about another's.
TEST(InstallerEntry, ModuleSelection) {
  EXPECT_TRUE(is_provider_module_selected({}, "antigravity"));
  EXPECT_FALSE(is_provider_module_selected({}, "codex"));
  EXPECT_FALSE(is_provider_module_selected({"--codex-module-selected=1"}, "codex"));
  EXPECT_TRUE(is_provider_module_selected({"install", "--codex-module-selected"}, "codex"));
  EXPECT_FALSE(is_provider_module_selected({"--codex-module-selected"}, "cursor"));
  // The module id and its flag differ here: "vscode_copilot_backed" answers to
  // "--vscode-copilot-module-selected", so the flag cannot be built from the id alone.
  EXPECT_TRUE(
      is_provider_module_selected({"--vscode-copilot-module-selected"}, "vscode_copilot_backed"));
  // Running the remote-deploy step does not by itself select the remote module; the flag is still
  // needed.
  EXPECT_FALSE(is_provider_module_selected({"install-step", "remote-deploy"}, "remote"));
  EXPECT_TRUE(is_provider_module_selected({"--remote-module-selected"}, "remote"));
}

TEST(InstallerEntry, VersionAndUsageWithoutAHelperLog) {
  TempDir dir;
  // Points the state root into the temporary folder, so that a helper log opened by mistake would
  // create "Tamrel" there and fail the last check of this test.
  const EnvironmentOverrides env{{"LOCALAPPDATA", dir.path().string()}};
  for (const Arguments& args : {Arguments{"--version"}, Arguments{"version", "extra"}}) {
    const auto run = run_process_with_environment(installer_program().string(), args, env);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.standard_output, std::string("tamrel-installer ") + TAMREL_VERSION + "\n");
  }
  // No arguments at all is a usage error: exit code 2, the text on standard error and nothing on
  // standard output, so a script that captures output never takes usage text for a result.
  const auto bare = run_process_with_environment(installer_program().string(), {}, env);
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.standard_output, "");
  EXPECT_TRUE(bare.standard_error.starts_with("usage:\n  tamrel-installer install ["));
  EXPECT_TRUE(bare.standard_error.ends_with("\n  tamrel-installer --version\n"));
  EXPECT_EQ(split_string(bare.standard_error, '\n').size(), 22u);  // 21 lines and the empty rest
  EXPECT_FALSE(fs::exists(dir / "Tamrel"));
}

TEST(InstallerEntry, UnknownWordsGetUsageAndALog) {
  struct Case {
    Arguments args;
    std::string command;
    std::string action;
    std::string file_action;
  };
  // Each row gives the command as read, its action and the form used in file names. Matching is
  // case-sensitive ("Install" is unknown), "--version" counts for nothing after another word, and
  // "--command" overrides the first word. The first word is the command even if it is an option,
  // as in the "--log-dir" row. A blank is kept in the action "x y" but becomes "_" in the file
  // name.
  const Case cases[] = {
      {{"Install"}, "Install", "Install", "Install"},
      {{"reinstall", "--version"}, "reinstall", "reinstall", "reinstall"},
      {{"--command=x y"}, "x y", "x y", "x_y"},
      {{"--log-dir", "LOGS", "install"}, "--log-dir", "--log-dir", "--log-dir"},
      {{"install", "prepare", "--command", "Install-Step"},
       "Install-Step",
       "Install-Step",
       "Install-Step"},
  };
  // The two words that name a feature are real commands, so their action is checked here.
  EXPECT_EQ(installer_action({"install-step", "prepare"}, "install-step"), "install-step-prepare");
  EXPECT_EQ(installer_action({"remove-feature", "relay-support"}, "remove-feature"),
            "remove-feature-relay-support");
  EXPECT_EQ(installer_action({"install-step"}, "install-step"), "install-step");
  for (const auto& c : cases) {
    TempDir dir;
    Arguments args = c.args;
    // The row that starts with "--log-dir" has its placeholder LOGS replaced in place. The others
    // get the option at the end, since in front it would become the command word.
    if (args.front() == "--log-dir") {
      args[1] = (dir / "logs").string();
    } else {
      args.push_back("--log-dir");
      args.push_back((dir / "logs").string());
    }
    const auto run = run_process_with_environment(installer_program().string(), args,
                                                  {{"LOCALAPPDATA", (dir / "local").string()}});
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_TRUE(run.standard_error.starts_with("usage:\n")) << run.standard_error;
    const fs::path folder = dir / "logs";
    const auto logs = helper_logs(folder);
    // Must stop the test on failure, because logs[0] is read right after; the same holds for the
    // three texts below.
    ASSERT_EQ(logs.size(), 1u) << folder;
    EXPECT_TRUE(logs[0].filename().string().ends_with("-" + c.file_action + ".log")) << logs[0];
    const auto texts = testing::helper_log_texts(logs[0]);
    ASSERT_EQ(texts.size(), 3u);
    // The words are spliced into a pattern, so "-" and "." are escaped first: "Install-Step"
    // becomes "Install\-Step". That leaves the process id as the one open part of the line.
    EXPECT_TRUE(std::regex_match(
        texts[0],
        std::regex("Tamrel installer helper started command=" +
                   std::regex_replace(c.command, std::regex(R"([-.])"), "\\$&") + " action=" +
                   std::regex_replace(c.action, std::regex(R"([-.])"), "\\$&") + R"( pid=\d+)")))
        << texts[0];
    EXPECT_EQ(texts[1], "helper log: " + logs[0].string());
    // The closing line carries the file form of the action ("x_y"), whereas the opening line has
    // the raw one ("x y").
    EXPECT_TRUE(texts[2].starts_with("Tamrel installer helper ended action=" + c.file_action +
                                     " elapsed_ms="))
        << texts[2];
    // Log lines are echoed to standard output as well, which is why usage text is looked for on
    // standard error alone.
    EXPECT_NE(run.standard_output.find("Tamrel installer helper started command="),
              std::string::npos);
  }
}

TEST(InstallerEntry, AFailureWithNowhereToLogEndsOnStandardError) {
  // No state root can be resolved and no "--log-dir" is given: the run's own log fails to
  // open, and so does the failure path's.
  testing::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  testing::ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  testing::ScopedEnv home("HOME", std::nullopt);
  // The child is given no environment of its own, so it inherits the four variables unset above.
  // Both modes must end with the same FATAL line and exit code 1; they differ in whether the
  // dialog text comes before it.
  for (const bool noninteractive : {true, false}) {
    Arguments args{"install"};
    if (noninteractive) args.push_back("--noninteractive");
    const auto run = run_process(installer_program().string(), args);
    EXPECT_EQ(run.exit_code, 1);
    const std::string message =
        "could not resolve state directory: LOCALAPPDATA, USERPROFILE, and HOME are unset";
    EXPECT_TRUE(run.standard_error.ends_with("FATAL: " + message + "\n")) << run.standard_error;
    // The dialog stands on standard error unless the run is non-interactive.
    EXPECT_EQ(run.standard_error.find("Tamrel Installer Error") != std::string::npos,
              !noninteractive)
        << run.standard_error;
  }
}

TEST(InstallerEntry, HandlersDecideTheExitCodeAndFailuresEndInAFatalLog) {
  TempDir dir;
  // "boom" is listed twice on purpose: the second handler would return 0, so an exit code of 1
  // proves that the first entry with a matching name runs. The 7 from "ok" shows that a handler's
  // own result is passed on unchanged.
  const std::vector<InstallerCommand> commands = {
      {"ok",
       [](const Arguments&, InstallerHelperLog& log) {
         write_helper_log_line(log, "handler ran");
         return 7;
       }},
      {"boom",
       [](const Arguments&, InstallerHelperLog&) -> int {
         throw std::runtime_error("step failed: /x");
       }},
      {"boom", [](const Arguments&, InstallerHelperLog&) { return 0; }},
  };
  const std::string logs = (dir / "logs").string();
  ::testing::internal::CaptureStdout();
  // Standard output is captured around both runs because run_installer works inside the test
  // process and echoes its log lines there.
  EXPECT_EQ(run_installer({"ok", "--log-dir", logs}, commands), 7);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_installer({"--command=boom", "--log-dir", logs}, commands), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("Tamrel Installer Error"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("FATAL: step failed: /x\n")) << err;

  std::map<std::string, std::vector<std::string>> by_action;
  for (const auto& log : helper_logs(dir / "logs")) {
    const std::string name = log.filename().string();
    // Cuts the action out of the log name: find("-pid") + 4 lands on the first digit of the
    // process id, and the next "-" ends the number. A name ending in "-pid42-ok.log" gives
    // "ok.log". Later hyphens stay, which "fatal---command_boom.log" relies on.
    const std::string action = name.substr(name.find('-', name.find("-pid") + 4) + 1);
    by_action[action] = testing::helper_log_texts(log);
  }
  // Two runs leave three logs: one for each command, and one more that the failure path opens for
  // itself.
  ASSERT_EQ(by_action.size(), 3u);
  // Index 2, because the opening line and the line with the log's own path come first.
  EXPECT_EQ(by_action["ok.log"][2], "handler ran");
  // The command's own log was closed before the failure was reported.
  EXPECT_TRUE(
      by_action["boom.log"].back().starts_with("Tamrel installer helper ended action=boom"));
  // The failure log is named after the first argument as typed, not after the command found in it:
  // "fatal-" followed by "--command=boom", with "=" turned into "_".
  const auto& fatal = by_action["fatal---command_boom.log"];
  // It holds the message and the closing line, without the opening lines of a command's log.
  ASSERT_EQ(fatal.size(), 2u);
  EXPECT_EQ(fatal[0], "FATAL: step failed: /x");
  EXPECT_TRUE(fatal[1].starts_with("Tamrel installer helper ended action=fatal---command_boom"));
}

// Root over a home another user owns would leave that user's files owned by root: refused
// before anything is made, naming the user; the user's own run and root's own home go ahead.
TEST(InstallerEntry, RootOverAnotherUsersHomeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home to another user";
  TempDir dir;
  // Gives a user id from 63000 to 63999 that depends on the process id: process 12345 uses 63345.
  // It can never be root's 0, and the expected text asks user_name_of for the name, so no account
  // has to exist.
  const uid_t other = 63000 + static_cast<uid_t>(::getpid() % 1000);
  const fs::path own = dir / "own";
  const fs::path theirs = dir / "theirs";
  fs::create_directories(own);
  fs::create_directories(theirs / "state");
  // The inner folder is handed over too, since it is the nearest existing folder in the install
  // root case and its owner is what gets compared.
  for (const fs::path& folder : {theirs, theirs / "state"}) {
    ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
  }
  testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  testing::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  testing::ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  const std::string refusal = "tamrel-installer is running as root over ";
  const std::string named = ", which belongs to " + platform::user_name_of(other) + ";";
  const struct {
    const char* name;
    bool elevated;
    fs::path home;
    Arguments args;
    std::string over;  // empty: no refusal
  } cases[] = {
      {"root's own home", true, own, {"install"}, ""},
      {"the user's own run", false, theirs, {"install"}, ""},
      {"sudo -E", true, theirs, {"install"}, theirs.string()},
      // The state root does not exist yet: its nearest folder decides.
      {"an install root in their home",
       true,
       own,
       {"cleanup", "--install-root", (theirs / "state" / "new" / "root").string()},
       (theirs / "state" / "new" / "root").string()},
  };
  for (const auto& c : cases) {
    // The test process stays root throughout; only the reported elevation changes. That is how the
    // user's own run can be tried without switching users.
    platform::testing::ScopedElevation elevation(c.elevated);
    testing::ScopedEnv home("HOME", c.home.string());
    const std::string message = foreign_home_refusal(c.args);
    if (c.over.empty()) {
      EXPECT_EQ(message, "") << c.name;
    } else {
      // Compares the start of the message up to the ";" after the user's name and leaves the
      // advice after it free to change.
      EXPECT_TRUE(message.starts_with(refusal + c.over + named)) << c.name << ": " << message;
    }
  }
  // An iterator equal to the end means an empty folder: asking about "state/new/root" must not
  // have created "new".
  EXPECT_EQ(fs::directory_iterator(theirs / "state"), fs::directory_iterator()) << "nothing made";
}

}  // namespace
}  // namespace tamrel
