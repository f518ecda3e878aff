/*
 * Runs the preflight in the test process against a made-up machine with its own home, payload,
 * Cursor bundles and snapshot folder. PreflightBench arranges that machine and the options, run()
 * returns the published state, and the tests compare state, log, warnings and files with what they
 * expect. Two tests cover the ways to "ready", and a table of cases breaks one check at a time.
 */
#include "installer/install/cursor_preflight.h"

#include <gtest/gtest.h>

#include "foundation/text.h"
#include "installer/cursor/mcp_structural_patch.h"
#include "support/cursor_bundle_fixtures.h"
#include "support/cursor_module_fixtures.h"
#include "support/installer_test_helpers.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::helper_log_texts;
using testing::read_file;
using testing::write_file;

// The preflight in this process over the fixture machine: its payload instead of the test
// program's folder, the real installer for the version check, and a quick settle.
struct PreflightBench {
  // Sets only what the real defaults would get wrong here. The layout lambda captures `this`, so a
  // bench must stay where it was built; the tests use it as a fixture or as a local.
  PreflightBench() : log(open_helper_log(machine.logs, {}, "test")) {
    options.installer_program = machine.installer;
    // No pause between attempts and only five of them, so the case without Cursor does not hold up
    // the test run.
    options.wait.pace = std::chrono::milliseconds(0);
    options.wait.attempts = 5;
    options.layout = [this](const Arguments& args, InstallerHelperLog& l) {
      // The real layout is built first, so options such as "--cursor-extension-root" still take
      // effect. Only the two payload paths are replaced.
      InstallerLayout layout = build_installer_layout(args, l);
      layout.cursor_extension_dir = machine.payload / "cursor-extension";
      layout.cursor_vsix = machine.payload / "tamrel-cursor-bridge.vsix";
      return layout;
    };
  }

  std::string run(Arguments args = {}) {
    // Put in front so that a case's own arguments follow the command word and the module flag. The
    // exit code is expected to be 0 for blocked runs as well.
    args.insert(args.begin(), {"cursor-preflight", "--cursor-module-selected"});
    EXPECT_EQ(run_cursor_preflight(args, log, options), 0);
    log.stream.flush();
    return machine.preflight_state();
  }
  std::vector<std::string> lines() {
    // The log is read back from disk, so lines still in the stream's buffer must be written out
    // first.
    log.stream.flush();
    return helper_log_texts(log.log_path);
  }
  // Compares whole lines, so an expected text has to include each field of the log line.
  bool logged(const std::string& text) {
    for (const auto& line : lines()) {
      if (line == text) return true;
    }
    return false;
  }
  std::string script(const std::string& name, const std::string& output) {
    const fs::path path = machine.dir / name;
    // `output` becomes a printf format inside single quotes, so it must hold no quote or percent
    // sign. A case writes "\\n" in C++, the script contains \n, and printf turns that into the
    // newline.
    write_file(path, "#!/bin/sh\nprintf '" + output + "'\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  // The order of these members matters: the log is opened in machine.logs, so the machine has to
  // be constructed first.
  testing::CursorModuleMachine machine;
  InstallerHelperLog log;
  CursorPreflightOptions options;
};

class CursorPreflight : public ::testing::Test, public PreflightBench {
 protected:
  testing::CapturedStdout quiet;
};

TEST_F(CursorPreflight, ReadyAfterDryRunsAndProbesWithTheSnapshotTaken) {
  const std::string state = run();
  EXPECT_NE(state.find("\"status\": \"ready\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"target_count\": 1,"), std::string::npos) << state;
  // The patch dry run works on text in memory, so a successful preflight must leave the bundles as
  // they were.
  EXPECT_TRUE(machine.bundles_original());
  EXPECT_TRUE(fs::exists(machine.snapshot_root / "patch-targets.tsv"));
  // The probe's log line shows that it was written, and its absence on disk shows that it was
  // removed again; neither alone would prove both.
  for (const fs::path* bundle : {&machine.target.mcp_process_main, &machine.target.agent_exec_main,
                                 &machine.target.workbench_glass_main}) {
    const fs::path probe = bundle->parent_path() / kCursorPreflightProbeName;
    EXPECT_TRUE(logged("cursor_preflight_probe_write_ok path=" + probe.string()));
    EXPECT_FALSE(fs::exists(probe));
  }
  EXPECT_TRUE(logged("cursor_preflight_patch_target_detected app_root=" +
                     machine.target.app_root.string()));
  EXPECT_TRUE(logged("cursor_preflight_mcp_config_absent_but_creatable path=" +
                     (machine.home / ".cursor" / "mcp.json").string()));
  EXPECT_TRUE(logged("cursor_preflight_completed target_count=1"));
}

// A bundle an earlier installation patched passes when a further pass changes nothing, and a
// configuration that is a folder counts as absent.
TEST_F(CursorPreflight, AcceptsItsOwnPatchAndAFolderForTheConfiguration) {
  std::string text = testing::mcp_process_bundle();
  // The expected text comes from the patch itself, so this test keeps its meaning when the patch's
  // output changes.
  patch_cursor_structural_metadata_text(text);
  write_file(machine.target.mcp_process_main, text);
  fs::create_directories(machine.home / ".cursor" / "mcp.json");
  EXPECT_NE(run().find("\"status\": \"ready\""), std::string::npos);
  EXPECT_EQ(read_file(machine.target.mcp_process_main), text);
  EXPECT_TRUE(logged("cursor_preflight_mcp_config_absent_but_creatable path=" +
                     (machine.home / ".cursor" / "mcp.json").string()));
}

// Each case breaks one check; the state says "blocked" with the check's message, the warning
// is appended, the exit code stays 0 and no bundle changes.
TEST(CursorPreflightChecks, EveryFailedCheckBlocksTheModule) {
  testing::CapturedStdout quiet;
  // `arrange` runs on a fresh bench before the preflight, and `detail` runs after it because
  // several messages contain paths of that bench.
  struct Case {
    const char* name;
    std::function<void(PreflightBench&)> arrange;
    std::function<std::string(PreflightBench&)> detail;  // empty: the patch's own refusal
    Arguments args;
  };
  const std::string version =
      "Cursor preflight failed: installer helper version check failed. Output: ";
  const Case cases[] = {
      {"close not complete",
       [](auto& b) { b.machine.record_cursor_close("blocked"); },
       [](auto&) {
         return std::string(
             "Cursor preflight blocked because selected-provider close did not complete.");
       },
       {}},
      {"other version",
       [](auto& b) { b.options.installer_program = b.script("v", "tamrel-installer 0.1.1\\n"); },
       [&](auto&) { return version + "tamrel-installer 0.1.1"; },
       {}},
      {"extra words",
       [](auto& b) { b.options.installer_program = b.script("v", " tamrel-installer 0.1.0 b\\n"); },
       [&](auto&) { return version + "tamrel-installer 0.1.0 b"; },
       {}},
      {"installer is a link",
       [](auto& b) {
         // The link leads to the real installer, which would answer with the right version, so the
         // refusal can only come from the file type check.
         fs::create_symlink(b.machine.installer, b.machine.dir / "linked");
         b.options.installer_program = b.machine.dir / "linked";
       },
       [](auto&) {
         return std::string(
             "Cursor preflight failed: current installer helper is not a regular file.");
       },
       {}},
      {"installed program missing",
       [](auto& b) { fs::remove(b.machine.install_root / "bin" / "tamrel"); },
       [](auto& b) {
         return "Install feature 'cursor-preflight' requires missing file: " +
                (b.machine.install_root / "bin" / "tamrel").string();
       },
       {}},
      {"extension root elsewhere",
       [](auto&) {},
       [](auto& b) {
         return "Cursor preflight failed: Cursor extension root is outside the expected user "
                "Cursor extensions directory: " +
                (b.machine.home / ".cursor" / "extensions-old").string();
       },
       {"--cursor-extension-root", "EXT"}},
      {"no Cursor",
       [](auto& b) { fs::remove_all(b.machine.target.app_root.parent_path()); },
       [](auto&) {
         // The three lists are empty because the folder above the app root is gone and nothing is
         // left to discover.
         return std::string(
             "Cursor updater or staged update layout did not settle before patch mutation. "
             "phase=preflight staged_roots= targets= updaters=");
       },
       {}},
      {"unknown bundle shape",
       [](auto& b) { write_file(b.machine.target.mcp_process_main, "function f(){return 1}\n"); },
       [](auto&) { return std::string(); },
       {}},
  };
  for (const auto& c : cases) {
    PreflightBench bench;
    c.arrange(bench);
    Arguments args = c.args;
    // "EXT" only holds the place of a path that is unknown until the bench exists. Index 1 is
    // right here because run() has not yet put its two words in front.
    if (!args.empty()) args[1] = (bench.machine.home / ".cursor" / "extensions-old").string();
    // Read after `arrange`, so a case that replaces the bundle is compared with its replacement
    // and not with the fixture's text.
    const std::string before = read_file(bench.machine.target.mcp_process_main);
    const std::string state = bench.run(args);
    EXPECT_NE(state.find("\"status\": \"blocked\""), std::string::npos) << c.name << state;
    EXPECT_NE(state.find("\"target_count\": 0,"), std::string::npos) << c.name;
    const std::string detail = c.detail(bench);
    // The unknown bundle case gives no detail, so its wording is left to the patch; the state, the
    // count and the untouched files are still checked.
    if (!detail.empty()) {
      EXPECT_NE(state.find("\"detail\": \"" + json_escape(detail) + "\""), std::string::npos)
          << c.name << state;
      // The state is compared with the JSON-escaped text but the log with the plain one. A new
      // case therefore needs a message that escape_log_value leaves unchanged.
      EXPECT_TRUE(bench.logged(
          "cursor_preflight_failed cursor_module_mutations_blocked=true detail=" + detail))
          << c.name;
      EXPECT_NE(read_file(bench.log.warnings_path).find("feature=cursor-preflight " + detail),
                std::string::npos)
          << c.name;
    }
    EXPECT_EQ(read_file(bench.machine.target.mcp_process_main), before) << c.name;
    // Each case fails before the snapshot step, so a snapshot folder here would mean that a check
    // had moved behind it.
    EXPECT_FALSE(fs::exists(bench.machine.snapshot_root)) << c.name;
  }
}

}  // namespace
}  // namespace tamrel
