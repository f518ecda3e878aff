/*
 * Runs the "install" and "install-step" commands over throwaway homes and checks their exit codes,
 * output, warnings, selection manifests and the files they leave. Commands are reached in three
 * ways: directly through InstallFixture, which hands back an error as text; through run_entry,
 * which goes by the command table and so also shows the final exit code and the FATAL line; and as
 * child processes of the built tamrel-installer. The root guard tests take a snapshot of whole
 * folder trees first and compare it after each command. The last two tests repeat real installer
 * processes in rounds, two at once over one root or one killed part way, and then compare the disk
 * with the placement record.
 */
#include "installer/install/install_commands.h"

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/json_text.h"
#include "foundation/process_run.h"
#include "installer/core/installer_entry.h"
#include "installer/core/placement_record.h"
#include "platform/below_root.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "support/install_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::CommandRun;
using testing::InstallFixture;
using testing::read_file;
using testing::write_file;

// These are the four provider flags only. "--remote-module-selected" and "--a2a-selected" are not
// among them, so a run with this list begins neither remote-discovery nor relay-support.
const std::vector<std::string> kAllModules = {
    "--codex-module-selected", "--vscode-copilot-module-selected",
    "--vscode-native-module-selected", "--cursor-module-selected"};

// The names keep the order of the log lines, so comparing the result with a list checks the order
// of the features as well as which ones ran.
std::vector<std::string> begun_features(const CommandRun& run) {
  std::vector<std::string> features;
  for (const std::string& line : run.lines_starting("Install feature begin: ")) {
    features.push_back(line.substr(std::string("Install feature begin: ").size()));
  }
  return features;
}

// A status folder that does not exist counts as no manifests, because a refused command may never
// have made it and directory_iterator would throw. The names are sorted since a directory is
// listed in no fixed order; expected lists must therefore be in sorted order too.
std::vector<std::string> selection_files(const InstallFixture& f) {
  std::vector<std::string> names;
  if (!fs::exists(f.status())) return names;
  for (const auto& entry : fs::directory_iterator(f.status())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("provider-selection-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The record of one provider in a selection manifest, read by an independent parser.
nlohmann::json selection_record(const fs::path& manifest, const std::string& provider) {
  const auto document = parse_untrusted_json(read_file(manifest));
  if (!document) return {};
  for (const auto& record : (*document)["providers"]) {
    if (record["provider_id"] == provider) return record;
  }
  // A manifest that does not parse and a provider that has no record both give a null value, which
  // fails a caller's comparison with an expected field.
  return {};
}

// A stand-in for the installed program: the right version and a working status and discovery.
void install_scripted_program(const InstallFixture& f) {
  // An argument other than --version prints nothing and still ends with 0, because the last line,
  // not the test before it, sets the script's exit code.
  write_file(f.installed_exe(),
             "#!/bin/sh\n[ \"$1\" = --version ] && echo 'tamrel 0.1.0'\nexit 0\n");
  // The owner's execute bit is what lets the script be started as a program; writing the text
  // alone would not be enough.
  fs::permissions(f.installed_exe(), fs::perms::owner_all);
}

// `status` is pasted into the JSON as it stands, so the caller brings the quotes: "\"ready\""
// gives {"status": "ready"}.
void write_preflight(const InstallFixture& f, const std::string& status) {
  write_file(f.status() / "cursor-preflight.json", "{\"status\": " + status + "}\n");
}

TEST(InstallCommand, NoModuleFlag) {
  InstallFixture f;
  // A flag with a value is not the flag.
  const CommandRun run = f.run(run_install_command, {"install", "--codex-module-selected=1"});
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 0);
  // Nine features need no module flag. Had "--codex-module-selected=1" counted as the flag,
  // provider-lifecycle-close-codex and codex-plugin would be in this list as well.
  EXPECT_EQ(begun_features(run),
            (std::vector<std::string>{"running-app-detection", "prepare", "local-exe", "path",
                                      "mcp-wrapper", "antigravity-mcp", "local-discovery-core",
                                      "finalize", "provider-lifecycle-restart"}));
  EXPECT_EQ(run.lines_starting("Install feature completed: ").size(), 9u);
  const std::string verdict =
      "\nTamrel installed successfully.\nBinary: " + f.installed_exe().string() +
      "\nLog: " + (f.install_root() / "logs" / "installer-helper-").string();
  const auto at = run.output.find(verdict);
  ASSERT_NE(at, std::string::npos) << run.output;
  // The rest of the log's file name varies, so the verdict is matched only up to
  // "installer-helper-". The next newline must then be the last character of the output: nothing
  // may be printed after the Log line.
  EXPECT_EQ(run.output.find('\n', at + verdict.size()), run.output.size() - 1);
  EXPECT_TRUE(run.logged("Tamrel native installer completed successfully."));
  // Of the nine features only antigravity-mcp leaves a provider selection, once under its own name
  // and once as the latest.
  EXPECT_EQ(selection_files(f), (std::vector<std::string>{"provider-selection-antigravity-mcp.json",
                                                          "provider-selection-latest.json"}));
  EXPECT_EQ(read_file(f.installed_exe()), read_file(f.payload / "tamrel"));
  EXPECT_TRUE(fs::exists(f.home.home / ".gemini" / "config" / "mcp_config.json"));
}

TEST(InstallCommand, AllFourModules) {
  InstallFixture f;
  Arguments args = {"install"};
  args.insert(args.end(), kAllModules.begin(), kAllModules.end());
  const CommandRun run = f.run(run_install_command, args);
  ASSERT_EQ(run.error, "");
  // The nine features that need no flag, plus nine more: three closes, codex-plugin, three Copilot
  // features and two VS Code native ones. The closes come before the first provider feature, and
  // the two VS Code modules share one close. The Cursor flag adds only its close here; cursor-mcp
  // is not part of this list.
  EXPECT_EQ(begun_features(run),
            (std::vector<std::string>{
                "running-app-detection", "prepare", "local-exe", "path", "mcp-wrapper",
                "provider-lifecycle-close-codex", "provider-lifecycle-close-vscode",
                "provider-lifecycle-close-cursor", "codex-plugin", "vscode-copilot-patch",
                "vscode-copilot-extension", "vscode-copilot-mcp", "vscode-native-extension",
                "vscode-native-mcp", "antigravity-mcp", "local-discovery-core", "finalize",
                "provider-lifecycle-restart"}));
  EXPECT_EQ(
      selection_files(f),
      (std::vector<std::string>{
          "provider-selection-antigravity-mcp.json", "provider-selection-codex-plugin.json",
          "provider-selection-latest.json", "provider-selection-vscode-copilot-extension.json",
          "provider-selection-vscode-copilot-mcp.json",
          "provider-selection-vscode-copilot-patch.json",
          "provider-selection-vscode-native-extension.json",
          "provider-selection-vscode-native-mcp.json"}));
  // "latest" holds what the last recording feature wrote. That is antigravity-mcp, since
  // local-discovery-core, finalize and provider-lifecycle-restart come after it and record no
  // selection.
  EXPECT_EQ(read_file(f.status() / "provider-selection-latest.json"),
            read_file(f.status() / "provider-selection-antigravity-mcp.json"));
  const nlohmann::json codex =
      selection_record(f.status() / "provider-selection-codex-plugin.json", "codex");
  EXPECT_EQ(codex["selected"], true);
  EXPECT_EQ(codex["selection_source"], "install-step-module-authorization");
  EXPECT_EQ(run.lines_starting("codex_module_authorized action=codex-plugin").size(), 1u);
  EXPECT_EQ(run.lines_starting("Install feature completed: codex-plugin").size(), 1u);
  EXPECT_EQ(run.lines_starting("Install feature completed: vscode-native-extension").size(), 1u);
  EXPECT_EQ(run.lines_starting("Install feature completed: vscode-copilot-mcp").size(), 1u);
  // The fixture has no VS Code installation to patch: a selected module that did nothing.
  EXPECT_EQ(run.exit_code, kInstallerExitCompletedWithWarning);
  // The warning line names the feature that caused exit code 3, so this check ties the code to
  // vscode-copilot-patch and not to some other soft failure.
  EXPECT_NE(
      run.output.find("\nTamrel install feature completed with warning: vscode-copilot-patch: "),
      std::string::npos)
      << run.output;
}

TEST(InstallCommand, VerdictWithoutTheCopilotModule) {
  InstallFixture f;
  const CommandRun run =
      f.run(run_install_command, {"install", "--codex-module-selected",
                                  "--vscode-native-module-selected", "--cursor-module-selected"});
  ASSERT_EQ(run.error, "");
  // Eighteen features with all four modules, less the three Copilot ones, makes fifteen.
  // provider-lifecycle-close-vscode stays, because the VS Code native module still needs it.
  EXPECT_EQ(begun_features(run).size(), 15u);
  EXPECT_NE(run.output.find("Tamrel installed successfully.\nBinary: " +
                            f.installed_exe().string() + "\nLog: "),
            std::string::npos)
      << run.output;
  // A run without a soft failure leaves no warnings file at all, not an empty one.
  EXPECT_FALSE(fs::exists(f.warnings()));
}

TEST(InstallCommand, OneSoftFailureIsOneWarning) {
  InstallFixture f;
  // The user PATH's folder is a file, so the "path" feature fails; the closes still run.
  write_file(f.home.home / ".config" / "environment.d", "not a folder");
  // A leftover line from an earlier run. It names the same feature as the new warning, so only the
  // count of one below shows that the file is started afresh and not appended to.
  write_file(f.warnings(), "[t] feature=path left by an earlier installation\n");
  const CommandRun run = f.run(run_install_command, {"install", "--codex-module-selected"});
  ASSERT_EQ(run.error, "");
  // The path feature belongs to no module, so its failure changes the verdict text and the
  // warnings file but not the exit code.
  EXPECT_EQ(run.exit_code, 0);
  // The nine features without a flag plus provider-lifecycle-close-codex and codex-plugin: the
  // failure of path, the fourth in order, stops none of those after it.
  EXPECT_EQ(begun_features(run).size(), 11u);
  // The trim takes off the final newline, so that the split yields one element for each warning
  // and no empty one at the end.
  const std::vector<std::string> warnings = split_string(trim_ascii(read_file(f.warnings())), '\n');
  ASSERT_EQ(warnings.size(), 1u) << read_file(f.warnings());
  EXPECT_NE(warnings[0].find("feature=path "), std::string::npos);
  EXPECT_EQ(run.lines_starting("WARNING: feature=path ").size(), 1u);
  EXPECT_NE(run.output.find("Tamrel installed with warnings.\nBinary: "), std::string::npos);
  EXPECT_TRUE(run.logged("Tamrel native installer completed with warnings."));
}

// A per-user install needs no root: only the sweep of every user's editor folders is left out.
TEST(InstallCommand, RunsForTheUserWithoutRoot) {
  InstallFixture f;
  // It has to stand before the run and live until the test ends, so that the command sees a user
  // without root rights even where the tests themselves run as root.
  platform::testing::ScopedElevation not_elevated(false);
  const CommandRun run = f.run(run_install_command, {"install"});
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines_starting("Install feature completed: ").size(), 9u);
  EXPECT_TRUE(run.logged("prepare cleanup skipped the VS Code folders of all users: not root."));
  EXPECT_EQ(read_file(f.installed_exe()), read_file(f.payload / "tamrel"));
  EXPECT_NE(run.output.find("Tamrel installed successfully."), std::string::npos);
}

// A failure in a module the user selected is the run's result; one outside any module is a
// warning line only.
TEST(InstallCommand, AFailedModuleFeatureEndsNonZero) {
  InstallFixture f;
  // Two soft failures in one run: the removed plugin folder breaks codex-plugin, which belongs to
  // the selected module, and the file in place of environment.d breaks path, which belongs to
  // none. Only the first may raise the exit code, but both must be printed.
  fs::remove_all(f.payload / "plugins" / "tamrel-codex");
  write_file(f.home.home / ".config" / "environment.d", "not a folder");
  const CommandRun run = f.run(run_install_command, {"install", "--codex-module-selected"});
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, kInstallerExitCompletedWithWarning);
  // The tail starts at the Log line, the + 1 skipping the newline before it. Split at newlines it
  // has four parts: the Log line, the path warning, the codex-plugin warning, and the empty text
  // after the final newline. The warnings follow the order in which the features ran.
  const std::string tail = run.output.substr(run.output.find("\nLog: ") + 1);
  const std::vector<std::string> lines = split_string(tail, '\n');
  ASSERT_EQ(lines.size(), 4u) << tail;
  EXPECT_TRUE(lines[1].starts_with("Tamrel install feature completed with warning: path: "))
      << lines[1];
  EXPECT_EQ(lines[2],
            "Tamrel install feature completed with warning: codex-plugin: Codex plugin install "
            "failed: plugin directory payload not found: ");

  // Without the module flag the same home installs with a warning only.
  InstallFixture g;
  write_file(g.home.home / ".config" / "environment.d", "not a folder");
  // The same path failure as above, now alone: with no selected module's feature failing, the run
  // ends with 0.
  EXPECT_EQ(g.run(run_install_command, {"install"}).exit_code, 0);
}

// One row of the table below: the command line, the state prepared for it and all that is expected
// of it. `setup` and `check` may be left empty and are then skipped.
struct StepCase {
  std::string name;
  Arguments args;
  std::function<void(InstallFixture&)> setup;
  // With a leading "*" the rest need only occur somewhere in the error; without it the whole error
  // must be equal. A text here also makes the expected exit code -1.
  std::string error;   // empty: exit 0
  std::string output;  // the first line the command prints itself
  // The complete list of selection manifests the run may leave, in sorted order. An empty list
  // therefore demands that none was written.
  std::vector<std::string> manifests;
  std::function<void(const InstallFixture&, const CommandRun&)> check;
};

TEST(InstallStepCommand, Cases) {
  // The quotes are part of the value, because write_preflight writes it into the JSON unchanged.
  const std::string ready = "\"ready\"";
  const std::vector<StepCase> cases = {
      {"no feature",
       {"install-step"},
       {},
       "install-step requires a feature name.",
       "",
       {},
       [](const InstallFixture&, const CommandRun& run) {
         // The missing name is found before the run writes its "Native install root" line.
         EXPECT_TRUE(run.lines_starting("Native install root").empty());
       }},
      {"cursor without a preflight",
       {"install-step", "cursor-mcp", "--cursor-module-selected"},
       install_scripted_program,
       "",
       "Tamrel Cursor install feature skipped after unsuccessful preflight: cursor-mcp",
       {},
       [](const InstallFixture& f, const CommandRun& run) {
         // A skipped Cursor feature ends with 0 but never begins: it logs no begin line, records
         // no selection and makes no mcp.json.
         EXPECT_TRUE(run.lines_starting("Install feature begin").empty());
         EXPECT_FALSE(fs::exists(f.home.home / ".cursor" / "mcp.json"));
       }},
      {"cursor with a preflight in another case",
       {"install-step", "cursor-mcp", "--cursor-module-selected"},
       [](InstallFixture& f) {
         install_scripted_program(f);
         // The status is compared with its case, so "Ready" is not "ready" and the feature is
         // skipped as if the preflight had failed.
         write_preflight(f, "\"Ready\"");
       },
       "",
       "Tamrel Cursor install feature skipped after unsuccessful preflight: cursor-mcp",
       {},
       {}},
      {"cursor without its flag",
       {"install-step", "cursor-mcp", "--cursor-module-selected=yes"},
       [&](InstallFixture& f) {
         // The preflight is ready here, so the flag given with a value is the only thing left that
         // can cause the refusal. It also shows that a missing flag is an error, whereas a missing
         // preflight is a skip with exit code 0.
         install_scripted_program(f);
         write_preflight(f, ready);
       },
       "Cursor module action 'cursor-mcp' requires --cursor-module-selected. Refusing to touch "
       "Cursor outside the Cursor module.",
       "",
       {},
       {}},
      {"cursor after a ready preflight",
       {"install-step", "cursor-mcp", "--cursor-module-selected"},
       [&](InstallFixture& f) {
         install_scripted_program(f);
         write_preflight(f, ready);
       },
       "",
       "Tamrel install feature completed: cursor-mcp",
       {"provider-selection-cursor-mcp.json", "provider-selection-latest.json"},
       [](const InstallFixture& f, const CommandRun&) {
         EXPECT_TRUE(fs::exists(f.home.home / ".cursor" / "mcp.json"));
         EXPECT_EQ(selection_record(f.status() / "provider-selection-cursor-mcp.json",
                                    "cursor")["selected"],
                   true);
       }},
      {"codex plugin refused by the close gate softly",
       {"install-step", "codex-plugin", "--codex-module-selected"},
       install_scripted_program,
       "",
       "Tamrel install feature completed with warning: codex-plugin",
       {"provider-selection-codex-plugin.json", "provider-selection-latest.json"},
       [](const InstallFixture& f, const CommandRun&) {
         // A single step has no provider-lifecycle-close-codex before it, as the full install
         // does, so the gate finds no completed close and blocks the plugin. The manifests are
         // there all the same, because the selection is recorded before the feature runs.
         const std::string warnings = read_file(f.warnings());
         EXPECT_NE(warnings.find("feature=codex-plugin Codex plugin mutation blocked because "
                                 "selected-provider close did not complete."),
                   std::string::npos)
             << warnings;
         // The manifest also has records for providers this step did not select, and their source
         // tells them apart from the one that was authorized.
         const nlohmann::json peer =
             selection_record(f.status() / "provider-selection-codex-plugin.json", "vscode_native");
         EXPECT_EQ(peer["selection_source"], "install-step-unselected-peer");
       }},
      {"antigravity needs no flag",
       {"install-step", "antigravity-mcp"},
       install_scripted_program,
       "",
       "Tamrel install feature completed: antigravity-mcp",
       {"provider-selection-antigravity-mcp.json", "provider-selection-latest.json"},
       [](const InstallFixture& f, const CommandRun&) {
         const nlohmann::json record = selection_record(
             f.status() / "provider-selection-antigravity-mcp.json", "antigravity");
         EXPECT_EQ(record["default_reason"], "explicit selected module flag present");
       }},
      {"path writes no manifest",
       {"install-step", "path"},
       {},
       "",
       "Tamrel install feature completed: path",
       {},
       {}},
      {"soft failure",
       {"install-step", "mcp-wrapper"},
       {},
       "",
       "Tamrel install feature completed with warning: mcp-wrapper",
       {},
       {}},
      {"hard failure",
       {"install-step", "local-exe"},
       [](InstallFixture& f) { fs::remove(f.payload.parent_path() / "manifest.json"); },
       "*Installer artifact manifest source is missing: ",
       "",
       {},
       {}},
      {"module refusal of a soft feature is fatal",
       {"install-step", "vscode-native-mcp", "--vscode-copilot-module-selected"},
       install_scripted_program,
       "VS Code native module action 'vscode-native-mcp' requires "
       "--vscode-native-module-selected. Refusing to touch VS Code native outside its module.",
       "",
       {},
       {}},
      {"a2a without its flag",
       {"install-step", "relay-support"},
       {},
       "A2A action 'relay-support' requires --a2a-selected. Refusing to touch its service, relay "
       "process, config, or payload.",
       "",
       {},
       {}},
      {"remote discovery without its flag",
       {"install-step", "remote-discovery"},
       install_scripted_program,
       "Remote module action 'remote-discovery' requires --remote-module-selected. Refusing to "
       "touch remote nodes outside the Remote module.",
       "",
       {},
       [](const InstallFixture&, const CommandRun& run) {
         // The refusal is also logged, exactly once, with the action and the missing flag in a
         // fixed key=value form.
         EXPECT_EQ(run.lines_starting("remote_module_authorization_failed action=remote-discovery "
                                      "reason=missing_--remote-module-selected")
                       .size(),
                   1u);
       }},
      {"remote discovery with its flag",
       {"install-step", "remote-discovery", "--remote-module-selected"},
       install_scripted_program,
       "",
       "Tamrel install feature completed: remote-discovery",
       {"provider-selection-latest.json", "provider-selection-remote-discovery.json"},
       [](const InstallFixture& f, const CommandRun&) {
         const nlohmann::json record =
             selection_record(f.status() / "provider-selection-remote-discovery.json", "remote");
         // The remote provider's source is "user", unlike codex in the full install, whose source
         // is "install-step-module-authorization".
         EXPECT_EQ(record["selection_source"], "user");
         EXPECT_EQ(record["selected"], true);
       }},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a home of its own, so that manifests, warnings or a preflight of one row
    // cannot change the result of the next.
    InstallFixture f;
    if (c.setup) c.setup(f);
    const CommandRun run = f.run(run_install_step_command, c.args);
    if (c.error.starts_with("*")) {
      EXPECT_NE(run.error.find(c.error.substr(1)), std::string::npos) << run.error;
    } else {
      EXPECT_EQ(run.error, c.error);
    }
    const bool warned = c.output.starts_with("Tamrel install feature completed with warning");
    // -1 stands for a command that left with an error, since the fixture calls it directly and no
    // exit code was returned. The program itself turns such an error into exit code 1, as the
    // tests that go through the command table or a child process show.
    EXPECT_EQ(run.exit_code, !c.error.empty() ? -1
                             : warned         ? kInstallerExitCompletedWithWarning
                                              : 0);
    if (!c.output.empty()) {
      // The newline in front and the Log line behind make the match a whole line. "Tamrel install
      // feature completed: path" can thus not be satisfied by a warning line or by a longer
      // feature name.
      EXPECT_NE(run.output.find("\n" + c.output + "\nLog: " + f.install_root().string()),
                std::string::npos)
          << run.output;
    }
    EXPECT_EQ(selection_files(f), c.manifests);
    if (c.check) c.check(f, run);
  }
}

// Both words are rows of the installer program's table.
TEST(InstallStepCommand, TheInstallerProgramRunsIt) {
  testing::FixtureHome home;
  // The installer is looked for in the folder of the tamrel program, so both must have been built
  // before this test runs.
  const std::string program =
      (testing::tamrel_program().parent_path() / "tamrel-installer").string();
  // A missing feature name is a fatal error with exit code 1, not a usage error with 2.
  const BoundedProcessResult bare = run_process(program, {"install-step"});
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_TRUE(bare.standard_error.ends_with("\nFATAL: install-step requires a feature name.\n"))
      << bare.standard_error;
  // Nothing is installed in this new home, so antigravity-mcp fails softly and the process ends
  // with 3. The same step completes in the table above, where the scripted program stands in its
  // place. The log's name carries the step and the feature.
  const BoundedProcessResult soft =
      run_process(program, {"install-step", "antigravity-mcp", "--noninteractive"});
  EXPECT_EQ(soft.exit_code, kInstallerExitCompletedWithWarning) << soft.standard_error;
  EXPECT_NE(soft.standard_output.find("-install-step-antigravity-mcp.log\n"), std::string::npos);
  EXPECT_NE(soft.standard_output.find("\nTamrel install feature completed with warning: "
                                      "antigravity-mcp\nLog: "),
            std::string::npos)
      << soft.standard_output;
}

// A user's file the step will not change ends install-step with exit 1, not a warning: the one
// step asked for did not happen. The file stays as it was.
TEST(InstallStepCommand, ARefusedUserFileFailsTheStep) {
  testing::FixtureHome home;
  const std::string program =
      (testing::tamrel_program().parent_path() / "tamrel-installer").string();
  const fs::path root = home.dir / "install";
  write_file(root / "bin" / "tamrel", "program");
  // The record makes this non-empty root count as Tamrel's. Without it the step could be refused
  // for its root before it ever looked at .claude.json, and the errors expected below would not
  // appear.
  record_placed_file(root, root / "bin" / "tamrel");
  const fs::path claude = home.home / ".claude.json";
  struct Case {
    std::string text;
    std::string fatal;
  };
  const Case cases[] = {
      {"{\"mcpServers\": {\"tamrel\": {\"command\": \"node\", \"args\": [\"dev.js\"]}}}",
       "FATAL: MCP config " + claude.string() + " already holds the user's own entry 'tamrel'"},
      {"{\n  // mine\n  \"a\": 1\n  oops\n}", "FATAL: could not read MCP config " +
                                                  claude.string() +
                                                  ": JSON object key expected (line 4, column 3)"},
  };
  for (const Case& c : cases) {
    // The file is written anew for each case, so the second does not depend on what the first
    // left.
    write_file(claude, c.text);
    const BoundedProcessResult run =
        run_process(program, {"install-step", "claude-mcp", "--install-root", root.string(),
                              "--log-dir", (home.dir / "logs").string(), "--noninteractive"});
    EXPECT_EQ(run.exit_code, 1) << run.standard_output;
    EXPECT_NE(run.standard_error.find(c.fatal), std::string::npos) << run.standard_error;
    EXPECT_EQ(read_file(claude), c.text);
  }
}

// Every file and folder below `root` with its bytes; folders as "/".
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    // is_directory follows links, but the iterator does not enter them: a link to a folder appears
    // as "/" without its contents. Two equal maps mean that no name was added or removed and no
    // file's bytes changed; permissions and times are not compared.
    tree[name] = entry.is_directory() ? "/" : read_file(entry.path());
  }
  return tree;
}

// What a caller of the program would see: its exit code and its standard error text.
struct EntryRun {
  int exit_code;
  std::string errors;
};

// Runs a command in this process through the installer's own command table, so that usage errors
// and FATAL lines arise as they do in the program. Standard output is captured and dropped;
// standard error is captured from just before the call until the return, and tests look for their
// messages there.
EntryRun run_entry(Arguments args) {
  args.push_back("--noninteractive");
  testing::CapturedStdout quiet;
  ::testing::internal::CaptureStderr();
  const int code = run_installer(args, installer_command_table());
  return {code, ::testing::internal::GetCapturedStderr()};
}

// A root that holds someone else's files ("~/.local", a project folder) is refused by install,
// install-step and cleanup before anything changes, there or in the user's files; an empty value
// is a usage error, never the default root.
TEST(InstallRootGuard, AForeignRootIsRefusedBeforeAnythingChanges) {
  InstallFixture f;
  const fs::path local = f.home.home / ".local";
  write_file(local / "bin" / "claude", "#!/bin/sh\n");
  fs::permissions(local / "bin" / "claude", fs::perms(0755));
  write_file(local / "config" / "settings.json", "{}");
  const fs::path project = f.home.dir / "project";
  write_file(project / "scripts" / "build.sh", "#!/bin/sh\n");
  // This folder shares names with an install root, a manifest.json and a status folder, but the
  // manifest is that of a web app. Names alone must not make the root pass.
  write_file(project / "manifest.json", R"({"name": "app", "start_url": "/"})");
  write_file(project / "status" / "todo.txt", "x");
  // The logs go outside both folders, since a log file written into either would show up as a
  // difference in the snapshots.
  const fs::path logs = f.home.dir / "helper-logs";
  // Taken once for all eight runs, two roots with four commands each. That works only because no
  // run may change anything, so a change made by one run also fails those after it.
  const auto home_before = tree_of(f.home.home);
  const auto project_before = tree_of(project);
  const std::vector<Arguments> commands = {
      {"install"}, {"install-step", "path"}, {"install-step", "claude-mcp"}, {"cleanup"}};
  for (const fs::path& root : {local, project}) {
    for (const Arguments& command : commands) {
      SCOPED_TRACE(root.string() + " " + command.front());
      Arguments args = command;
      args.insert(args.end(), {"--install-root", root.string(), "--log-dir", logs.string()});
      const EntryRun run = run_entry(args);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_NE(run.errors.find("FATAL: Install root refused: " + root.string() +
                                " is not empty and is not Tamrel's"),
                std::string::npos)
          << run.errors;
      EXPECT_EQ(tree_of(f.home.home), home_before);
      EXPECT_EQ(tree_of(project), project_before);
    }
  }
  // Four ways to give no folder: an empty argument, the option as the last word, nothing after
  // "=", and another flag where the folder should be. In the second, run_entry appends
  // "--noninteractive" behind it, and that must not be taken for the folder either.
  for (const Arguments& args :
       std::vector<Arguments>{{"install", "--install-root", ""},
                              {"cleanup", "--install-root"},
                              {"install-step", "path", "--install-root="},
                              {"install", "--install-root", "--codex-module-selected"}}) {
    SCOPED_TRACE(args.front() + " " + args.back());
    const EntryRun run = run_entry(args);
    // 2 is the usage error; a folder that was given but refused ends with 1, as above.
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(run.errors.starts_with("tamrel-installer: --install-root needs a folder\nusage:"))
        << run.errors;
    EXPECT_EQ(tree_of(f.home.home), home_before);
  }
  // Neither the "path" steps nor the full installs among these runs may have got as far as writing
  // the user's PATH file.
  EXPECT_FALSE(fs::exists(platform::user_path_file()));
}

// A system folder is never an install root: it is refused as the system's before its links are
// looked at ("/bin" links to "usr/bin"), with no advice to remove a link, and nothing is made
// there. A folder of the user's that holds a link "bin" is refused as not Tamrel's, no more.
TEST(InstallRootGuard, SystemFoldersAreRefusedAsTheSystems) {
  InstallFixture f;
  const fs::path logs = f.home.dir / "helper-logs";
  const fs::path home = f.home.dir / "a-home";
  write_file(home / ".local" / "bin" / "claude", "#!/bin/sh\n");
  // The link makes this home look like a root whose "bin" is a link. The refusal must still be the
  // plain one for a foreign folder, because advice to remove the link would cost the user a link
  // of their own.
  fs::create_directory_symlink(home / ".local" / "bin", home / "bin");
  const std::vector<Arguments> commands = {
      {"install-step", "prepare"}, {"install"}, {"install-step", "path"}, {"cleanup"}};
  // The spellings matter as much as the folders: "/etc/" ends in a slash, "/usr/local/.." is
  // "/usr" by another way, and "/lib" is itself a link on many Linux systems.
  const struct {
    std::string root;
    std::string refusal;
  } cases[] = {
      {"/", " is a system folder, not a folder of Tamrel's."},
      {"/usr", " is a system folder, not a folder of Tamrel's."},
      {"/etc/", " is a system folder, not a folder of Tamrel's."},
      {"/usr/local/..", " is a system folder, not a folder of Tamrel's."},
      {"/var/lib", " is a system folder, not a folder of Tamrel's."},
      {"/lib", " is a system folder, not a folder of Tamrel's."},
      {home.string(), " is not empty and is not Tamrel's"},
  };
  for (const auto& c : cases) {
    for (const Arguments& command : commands) {
      SCOPED_TRACE(c.root + " " + command.front());
      Arguments args = command;
      args.insert(args.end(), {"--install-root", c.root, "--log-dir", logs.string()});
      const EntryRun run = run_entry(args);
      EXPECT_EQ(run.exit_code, 1);
      // The message repeats the root as it was given, so "/usr/local/.." is expected in that form
      // and not as "/usr".
      EXPECT_NE(
          run.errors.find("FATAL: Install root refused: " + fs::path(c.root).string() + c.refusal),
          std::string::npos)
          << run.errors;
      EXPECT_EQ(run.errors.find("link"), std::string::npos) << run.errors;
    }
  }
  // The root "/" would have its lock at this path, so the refusal must come before the lock is
  // taken.
  EXPECT_FALSE(fs::exists("/status/install.lock"));
  EXPECT_TRUE(fs::is_symlink(home / "bin"));
  EXPECT_FALSE(fs::exists(platform::user_path_file()));
}

// A damaged record stops install and install-step before their first step, naming the line; the
// root is still the one the record was written for, so it is not refused as another's.
TEST(InstallRootGuard, ADamagedRecordStopsAnInstallBeforeItsFirstStep) {
  InstallFixture f;
  const fs::path root = f.home.dir / "root";
  write_file(root / kPlacementRecordPath, "# record\nroot\t" + root.string() + "\nfile\t1\t" +
                                              std::string(64, 'a') + "\t/etc/passwd\n");
  const std::string record = read_file(root / kPlacementRecordPath);
  for (const Arguments& command : std::vector<Arguments>{{"install"}, {"install-step", "path"}}) {
    SCOPED_TRACE(command.front());
    Arguments args = command;
    args.insert(args.end(), {"--install-root", root.string()});
    const EntryRun run = run_entry(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.errors.find("FATAL: could not read the installer's record " +
                              (root / kPlacementRecordPath).string() +
                              ": line 3 is damaged: an absolute path: file\\x091\\x09"),
              std::string::npos)
        << run.errors;
    EXPECT_FALSE(fs::exists(root / "bin"));
    EXPECT_FALSE(fs::exists(platform::user_path_file()));
    // The damaged record must stay as it is: the command neither repairs nor replaces it.
    EXPECT_EQ(read_file(root / kPlacementRecordPath), record);
  }
}

// The user's files beside and below the install root, and what stands where an owned folder
// should: install, a second install, install-step local-exe and cleanup each either refuse
// before anything changes (the whole fixture tree stays byte for byte) or remove nothing of the
// user's (each of the user's files stays byte for byte).
TEST(InstallRootGuard, TheUsersFilesSurviveEveryCommand) {
  // Thirty-two hex digits behind ".tmp." give the user's files the look of temporary files, so a
  // cleanup that went by the name alone would delete them.
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    // Prepares the fixture; returns the root to pass, or empty for the state root.
    std::function<fs::path(InstallFixture&)> setup;
    std::string refusal;             // after "FATAL: Install root refused: <root>"; empty: accepted
    std::vector<std::string> users;  // below the fixture's folder, for accepted cases
  };
  // Makes three programs in the user's ~/.local/bin and returns that folder, for use as the target
  // of a link.
  const auto user_programs = [](InstallFixture& f) {
    const fs::path local_bin = f.home.home / ".local" / "bin";
    for (const char* name : {"claude", "pipx-app", "my-script"}) {
      write_file(local_bin / name, std::string("#!/bin/sh\necho ") + name + "\n");
      fs::permissions(local_bin / name, fs::perms(0755));
    }
    return local_bin;
  };
  // Fills a root with folders named like Tamrel's but holding the user's files. Each case that
  // uses it adds one sign of Tamrel, which must not be enough to have the root accepted.
  const auto users_folders = [](const fs::path& root) {
    write_file(root / "bin" / "helper", "#!/bin/sh\n");
    write_file(root / "config" / "settings.json", "{}");
    write_file(root / "registry" / "agents.tsv", "mine\n");
  };
  const Case cases[] = {
      {"bin a link to the user's programs",
       [&](InstallFixture& f) {
         // Through this link, anything placed in or removed from the root's "bin" would really
         // happen among the user's programs.
         fs::create_directories(f.install_root());
         fs::create_directory_symlink(user_programs(f), f.install_root() / "bin");
         return fs::path();
       },
       "/bin is a link to ",
       {}},
      {"a link one level down",
       [&](InstallFixture& f) {
         // The link sits below "mcp", so a check of the root's direct children would miss it. The
         // user's file also has the name of a plugin file that a package carries.
         const fs::path plugins = f.home.home / ".config" / "opencode" / "plugins";
         write_file(plugins / "tamrel-metadata.js", "// mine\n");
         fs::create_directories(f.install_root() / "mcp");
         fs::create_directory_symlink(plugins, f.install_root() / "mcp" / "opencode");
         return fs::path();
       },
       "/mcp/opencode is a link to ",
       {}},
      {"a copied Tamrel manifest beside the user's folders",
       [&](InstallFixture& f) {
         const fs::path root = f.home.home / "work";
         fs::create_directories(root);
         // This manifest is a real one, byte for byte, yet a copy of it proves only that a package
         // was at hand, not that Tamrel was installed here.
         fs::copy_file(f.payload.parent_path() / "manifest.json", root / "manifest.json");
         users_folders(root);
         return root;
       },
       " is not empty and is not Tamrel's",
       {}},
      {"a forged manifest",
       [&](InstallFixture& f) {
         const fs::path root = f.home.home / "work";
         write_file(root / "manifest.json",
                    R"({"artifacts": [{"logical_name": "payload/tamrel.exe", "sha256": "00"}]})");
         users_folders(root);
         return root;
       },
       " is not empty and is not Tamrel's",
       {}},
      {"a lone status file",
       [&](InstallFixture& f) {
         const fs::path root = f.home.home / "work";
         write_file(root / "status" / "running-app-detection.txt", "none\n");
         users_folders(root);
         return root;
       },
       " is not empty and is not Tamrel's",
       {}},
      {"the package folder itself",
       [&](InstallFixture& f) { return f.payload.parent_path(); },
       " is a Tamrel package folder",
       {}},
      {"a user's program in bin",
       [&](InstallFixture& f) {
         write_file(f.install_root() / "bin" / "my-helper", "#!/bin/sh\necho mine\n");
         fs::permissions(f.install_root() / "bin" / "my-helper", fs::perms(0755));
         return fs::path();
       },
       "",
       {"home/.local/state/tamrel/bin/my-helper"}},
      {"a user's backup in the state root",
       [&](InstallFixture& f) {
         // Both names contain "tamrel" and "backup", and still both files must survive the
         // installs and the cleanup.
         write_file(f.install_root() / "my-tamrel-backup.tar", "archive");
         write_file(f.install_root() / "bin" / "tamrel.tamrel-backup-1", "mine");
         return fs::path();
       },
       "",
       {"home/.local/state/tamrel/my-tamrel-backup.tar",
        "home/.local/state/tamrel/bin/tamrel.tamrel-backup-1"}},
      {"a user's temporary names",
       [&](InstallFixture& f) {
         write_file(f.install_root() / ("notes.tmp." + hex), "draft");
         write_file(f.install_root() / "bin" / ("notes.tmp." + hex), "draft");
         write_file(f.install_root() / "mcp" / ("notes.tmp." + hex), "draft");
         return fs::path();
       },
       "",
       {"home/.local/state/tamrel/notes.tmp." + hex,
        "home/.local/state/tamrel/bin/notes.tmp." + hex,
        "home/.local/state/tamrel/mcp/notes.tmp." + hex}},
  };
  // The order counts. The second install and the local-exe step run over an existing installation,
  // and cleanup comes last so that the end state can be checked. In a refused case each of the
  // four must be refused by itself.
  const std::vector<Arguments> commands = {
      {"install"}, {"install"}, {"install-step", "local-exe"}, {"cleanup"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    // The logs need a folder outside the fixture, because the snapshot below covers the fixture's
    // whole folder.
    testing::TempDir logs;
    const fs::path given = c.setup(f);
    // An empty path means the default state root. In that case no "--install-root" is passed
    // below, and the root is worked out here only for the expected message.
    const fs::path root = given.empty() ? f.install_root() : given;
    // Taken after the setup, so that it includes the links and files the case made.
    const auto before = tree_of(f.home.dir.path());
    std::map<std::string, std::string> users;
    for (const std::string& name : c.users) users[name] = read_file(f.home.dir / name);
    for (const Arguments& command : commands) {
      SCOPED_TRACE(command.back());
      Arguments args = command;
      args.insert(args.end(), {"--log-dir", logs.path().string()});
      if (!given.empty()) args.insert(args.end(), {"--install-root", given.string()});
      const EntryRun run = run_entry(args);
      if (!c.refusal.empty()) {
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.errors.find("FATAL: Install root refused: " + root.string() + c.refusal),
                  std::string::npos)
            << run.errors;
        EXPECT_EQ(tree_of(f.home.dir.path()), before);
        continue;
      }
      EXPECT_EQ(run.exit_code, 0) << run.errors;
      for (const auto& [name, bytes] : users) {
        ASSERT_TRUE(fs::exists(f.home.dir / name)) << name;
        EXPECT_EQ(read_file(f.home.dir / name), bytes) << name;
      }
    }
    if (c.refusal.empty()) {
      // Shows that the cleanup did its work: the program is gone, so the user's files did not
      // survive merely because nothing was removed.
      EXPECT_FALSE(fs::exists(f.installed_exe()));
    }
  }
}

// Two placements of the program over one root at once, as two installer processes: both end
// well (the second waits for the first), the program is whole, nothing of either placement is
// left behind, and no failure ever names "Success" as its cause.
// A package of the real installer and a stand-in program large enough that its copy takes a
// while (two copies overlap); the program's bytes.
std::string write_stand_in_package(const fs::path& payload) {
  fs::create_directories(payload);
  fs::copy_file(testing::tamrel_program().parent_path() / "tamrel-installer",
                payload / "tamrel-installer");
  // The text ends in "#", so the filler added next is one long comment behind "exit 0". The script
  // behaves like a small one although it is large.
  std::string program = "#!/bin/sh\n[ \"$1\" = --version ] && echo 'tamrel 0.1.0'\nexit 0\n#";
  // 4 << 20 is 4,194,304 bytes of filler.
  program += std::string(4 << 20, 'x') + "\n";
  write_file(payload / "tamrel", program);
  fs::permissions(payload / "tamrel", fs::perms(0755));
  write_file(payload / "plugins" / "opencode" / "tamrel-metadata.js",
             "export const Plugin = async () => ({});\n");
  // The manifest holds the program's checksum, so it has to be written after the program has its
  // final bytes. Its entry is called "payload/tamrel.exe" although the file here is "tamrel".
  write_file(payload.parent_path() / "manifest.json",
             testing::artifact_manifest_text(
                 {{"payload/tamrel.exe", testing::file_sha256_text(payload / "tamrel")}}));
  return program;
}

TEST(InstallRootLock, TwoPlacementsAtOnceOverOneRoot) {
  testing::FixtureHome home;
  const fs::path payload = home.dir / "package" / "payload";
  const std::string program = write_stand_in_package(payload);
  const std::string installer = (payload / "tamrel-installer").string();
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path root = home.dir / ("root-" + std::to_string(round));
    // Every other round over an earlier install, so that the old program is retired too.
    if (round % 2 == 1) {
      // The old program is recorded as placed by the installer. This makes the non-empty root
      // acceptable and lets the two runs replace the file as their own.
      write_file(root / "bin" / "tamrel", "#!/bin/sh\nexit 0\n");
      record_placed_file(root, root / "bin" / "tamrel");
    }
    BoundedProcessResult results[2];
    {
      // The end of this block joins both threads, so both results are complete before they are
      // read. Each thread writes through its own pointer into its own element, and no lock is
      // needed.
      std::vector<std::jthread> runs;
      for (BoundedProcessResult& result : results) {
        runs.emplace_back([&, out = &result] {
          *out = run_process(
              installer, {"install-step", "local-exe", "--install-root", root.string(), "--log-dir",
                          (home.dir / "logs").string(), "--noninteractive"});
        });
      }
    }
    for (const BoundedProcessResult& result : results) {
      // A run that gives up because the root is busy is accepted too, but no other failure is. The
      // checks after this loop hold in either case.
      EXPECT_TRUE(result.exit_code == 0 ||
                  (result.exit_code == 1 &&
                   result.standard_error.find("FATAL: Install root busy: ") != std::string::npos))
          << result.exit_code << " " << result.standard_error;
      EXPECT_EQ(result.output.find("Success"), std::string::npos) << result.output;
    }
    // Comparing all the bytes would show a program cut short or mixed from two overlapping copies.
    EXPECT_EQ(read_file(root / "bin" / "tamrel"), program);
    std::vector<std::string> bin;
    for (const auto& entry : fs::directory_iterator(root / "bin")) {
      bin.push_back(entry.path().filename().string());
    }
    // Exactly one name may be in "bin": no temporary file of either run and, in the odd rounds, no
    // retired old program.
    EXPECT_EQ(bin, std::vector<std::string>{"tamrel"});
    EXPECT_TRUE(holds_placement_record_for(root)) << read_file(root / kPlacementRecordPath);
  }
}

// Every regular file below the folder with its bytes, links not followed; "logs" left out (the
// helper logs stay by design).
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), root).generic_string();
    // The name is relative to the root, so only the top folder "logs" is left out. The recursion
    // has to be switched off before the iterator moves on, which is why the loop holds the
    // iterator itself.
    if (name == "logs") {
      it.disable_recursion_pending();
      continue;
    }
    // symlink_status looks at the link and not at its target, so links are left out. Folders are
    // not listed either: an empty folder that stays behind does not count as a leftover.
    if (fs::is_regular_file(fs::symlink_status(it->path()))) files[name] = read_file(it->path());
  }
  return files;
}

// An install killed (SIGKILL) at seeded random moments, each followed by a cleanup or a second
// install: the record names every file the installer placed or began to place, so the cleanup
// leaves nothing of Tamrel's below the root and every file of the user's, and a second install
// ends well with a record that matches the disk (no pending entry, every file as recorded, no
// temporary file left). The kill points are spread over the placement steps; every outcome, the
// install finished included, must hold the same.
TEST(InstallKills, AnInstallCutAtAnyMomentLeavesNothingTheRecordDoesNotName) {
  testing::FixtureHome fixture;
  const fs::path payload = fixture.dir / "package" / "payload";
  (void)write_stand_in_package(payload);
  const std::string installer = (payload / "tamrel-installer").string();
  // The user's files stand in folders below the root, "bin" and "mcp" among them, where the
  // installer places files too. One has the look of a temporary file. Paths are relative to the
  // root, in the same form files_below returns, so the two maps can be compared directly.
  const std::map<std::string, std::string> users = {
      {"bin/my-helper", "#!/bin/sh\necho mine\n"},
      {"bin/notes.tmp.0123456789abcdef0123456789abcdef", "my notes"},
      {"mcp/my-server.json", "{}"},
      {"mailbox/messages/m1.json", "{\"body\": \"hello\"}"}};

  // The same two variables that `run` sets, so that the killed install and the commands after it
  // work on the same root.
  auto environment = [](const fs::path& home) {
    return std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  };
  auto run = [&](const fs::path& home, const std::string& command) {
    // "env -i" empties the environment, so nothing of the test process reaches the installer. No
    // root is passed: HOME alone leads it to the ".tamrel" folder that the checks look at.
    return run_process("/usr/bin/env", {"-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                        installer, command, "--noninteractive"});
  };
  auto expect_cleaned = [&](const fs::path& home) {
    const BoundedProcessResult cleaned = run(home, "cleanup");
    EXPECT_EQ(cleaned.exit_code, 0) << cleaned.output;
    // Equality works both ways: a file of the user's that is missing or changed fails, and so does
    // a file of Tamrel's that was left, apart from the logs.
    EXPECT_EQ(files_below(home / ".tamrel"), users);
  };

  // The fixed seed repeats the same choices in every run with the same standard library. Where the
  // install really stands at the kill still depends on the machine's timing.
  std::mt19937 random(88);
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path home = fixture.dir / ("home-" + std::to_string(round));
    for (const auto& [name, bytes] : users) write_file(home / ".tamrel" / name, bytes);
    // Every third round over an earlier install, so that placed files are replaced too.
    if (round % 3 == 2) {
      ASSERT_EQ(run(home, "install").exit_code, 0);
    }

    platform::SpawnRequest request;
    request.executable = installer;
    request.arguments = {"install", "--noninteractive"};
    request.environment = environment(home);
    // The kill point: a little after the record's n-th change (each placement step writes it),
    // or wherever the install is when it has ended.
    const int kill_after = std::uniform_int_distribution<int>(0, 8)(random);
    const auto extra =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
    // The result of the read is ignored on purpose: before the first write there is no record,
    // which is taken as empty text, so that its first appearance counts as a change.
    auto record_text = [&] {
      std::string text;
      (void)platform::read_file_below(home / ".tamrel", kPlacementRecordPath, text);
      return text;
    };
    // Read before the process starts. In a round over an earlier install this is the old record,
    // which must not count as a change, and a write made right after the start is not missed.
    std::string last = record_text();
    const platform::SpawnOutcome outcome = platform::spawn(request);
    ASSERT_EQ(outcome.error, 0);
    // Ends at the wanted number of changes or when the install is over, whichever comes first. The
    // record is polled about every 100 microseconds, so two quick writes may be seen as one and
    // the kill then falls a little later.
    for (int changes = 0; changes < kill_after && !platform::exited_code(outcome.pid);) {
      std::string now = record_text();
      if (now != last) {
        ++changes;
        last = std::move(now);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    std::this_thread::sleep_for(extra);
    ::kill(outcome.pid, SIGKILL);
    // The killed process is collected before the next command starts, so that the two do not work
    // on one root together.
    platform::reap(outcome.pid, true);
    // About half the rounds clean up straight after the kill; the others install again first. This
    // way the cleanup is tried both on a half-done root and on a repaired one.
    if (random() % 2 == 0) {
      expect_cleaned(home);
      continue;
    }
    // The second install runs straight over what the kill left, and must end with 0 without a
    // cleanup in between.
    const BoundedProcessResult again = run(home, "install");
    EXPECT_EQ(again.exit_code, 0) << again.output;
    const fs::path root = home / ".tamrel";
    const auto record = read_placement_record(root);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->pending.empty());
    std::set<std::string> recorded;
    for (const PlacedFile& file : record->files) {
      // One direction of the comparison: every recorded file is on disk just as the record
      // describes it.
      EXPECT_EQ(placed_file_state(root, file), PlacedState::same) << file.relative;
      recorded.insert(file.relative.generic_string());
    }
    // The other direction: files on disk that the record does not know. Only those in "bin" and
    // "mcp" and the manifest must be recorded; for the rest, such as the record itself, it is
    // enough that none is a temporary file. The user's files are passed over first, as one of them
    // has ".tmp." in its name.
    for (const auto& [name, bytes] : files_below(root)) {
      if (users.contains(name)) continue;
      EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
      if (name.starts_with("bin/") || name.starts_with("mcp/") || name == "manifest.json") {
        EXPECT_TRUE(recorded.contains(name)) << name;
      }
    }
    expect_cleaned(home);
  }
}

}  // namespace
}  // namespace tamrel
