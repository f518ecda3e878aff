/*
 * Runs the Cursor snapshot through a save, a lenient rollback and a strict uninstall restore,
 * against two installations built in a temporary folder. A test saves first, then damages the
 * bundles, the snapshot or its manifest, restores, and compares file bytes, exception texts and
 * log lines. The fixture holds the targets found at setup, the layout, the log and the snapshot
 * root that the tests share. Discovery is run again for each restore, so damage done to an
 * installation in between is part of what the restore sees.
 */
#include "installer/install/cursor_rollback_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "installer/core/installer_files.h"

#include "foundation/text.h"
#include "installer/providers/patch_targets.h"
#include "support/cursor_bundle_fixtures.h"
#include "support/cursor_module_fixtures.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::helper_log_texts;
using testing::message_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A home with two Cursor installations in its data folder, a bridge extension and
// no Cursor MCP configuration; the snapshot goes to its own folder.
class CursorRollbackSnapshot : public ::testing::Test {
 public:
  // Members are initialised in the order they are declared, so the temporary folder exists before
  // the environment overrides and the log build paths from it.
  CursorRollbackSnapshot()
      : home_("HOME", (dir / "home").string()),
        profile_("USERPROFILE", std::nullopt),
        local_("LOCALAPPDATA", (dir / "local").string()),
        data_("XDG_DATA_HOME", std::nullopt),
        program_files_("ProgramFiles", std::nullopt),
        program_files_x86_("ProgramFiles(x86)", std::nullopt),
        log(open_helper_log(dir / "logs", {}, "test")) {
    install(dir / "local" / "cursor");
    install(dir / "local" / "cursor" / "next");
    layout.install_root = dir / "local" / "Tamrel";
    layout.cursor_extension_root = dir / "home" / ".cursor" / "extensions";
    layout.cursor_extension_dir = dir / "payload" / "cursor-extension";
    write_file(layout.cursor_extension_root / "tamrel.tamrel-cursor-bridge-1.0.0" / "package.json",
               "{}");
    // Discovery has to come last: it looks for installations under the overridden environment, and
    // both must already be on disk to give the two targets the tests index.
    targets = find_cursor_patch_targets();
  }

  // Writes the fixture bundles anew over scribbled ones, so that the next save copies original
  // bytes and not "patched".
  void reinstall() {
    install(dir / "local" / "cursor");
    install(dir / "local" / "cursor" / "next");
  }
  void install(const fs::path& folder) { testing::write_cursor_installation(folder); }
  // Six paths for two targets, three per target in the manifest's role order. Index i belongs to
  // target i / 3, so index 5 is the workbench bundle of targets[1].
  std::vector<fs::path> bundles() const {
    std::vector<fs::path> all;
    for (const auto& t : targets) {
      all.insert(all.end(), {t.mcp_process_main, t.agent_exec_main, t.workbench_glass_main});
    }
    return all;
  }
  // Gives every bundle the same text, which no fixture bundle has. A bundle that still reads
  // "patched" after a restore was therefore not restored.
  void scribble_bundles() {
    for (const auto& bundle : bundles()) write_file(bundle, "patched\n");
  }
  // Compares with the fixture's own texts and not with the snapshot copies, so a copy that was
  // saved wrongly would show up here too.
  bool bundles_original() const {
    for (const auto& t : targets) {
      if (read_file(t.mcp_process_main) != testing::mcp_process_bundle() ||
          read_file(t.agent_exec_main) != testing::agent_exec_bundle() ||
          read_file(t.workbench_glass_main) != testing::workbench_bundle())
        return false;
    }
    return true;
  }
  // Reads the log back from disk, hence the flush first. The log is not cleared between restores,
  // so in a test with several of them the result holds the lines of the earlier ones as well.
  std::vector<std::string> lines_starting(const std::string& prefix) {
    log.stream.flush();
    std::vector<std::string> found;
    for (const auto& line : helper_log_texts(log.log_path)) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }
  // Searches again on every call instead of reusing `targets`, as a real restore checks the
  // manifest against what is installed at that moment.
  CursorRestoreContext context() const { return {find_cursor_patch_targets(), elevated}; }
  fs::path manifest() const { return root / "patch-targets.tsv"; }
  void set_manifest(const std::string& text) { write_file(manifest(), text); }

  testing::CapturedStdout quiet;
  TempDir dir;
  ScopedEnv home_, profile_, local_, data_, program_files_, program_files_x86_;
  InstallerHelperLog log;
  InstallerLayout layout;
  CursorTargetList targets;
  // The initialiser uses `dir`, so this member must stay declared after it.
  fs::path root = dir / "local" / "Tamrel" / "installer-snapshots" / "cursor";
  // Copied into the context by context(); only the ownership test sets it, so the other tests pass
  // on any account.
  bool elevated = false;
};

TEST_F(CursorRollbackSnapshot, SaveWritesCopiesAndManifestInTargetOrder) {
  ASSERT_EQ(targets.size(), 2u);
  // A leftover in the root shows whether the save replaces the whole folder or merely writes into
  // it.
  write_file(root / "stale", "from an earlier preflight");
  save_cursor_rollback_snapshot(layout, targets, root, log);
  EXPECT_FALSE(fs::exists(root / "stale"));
  // With no configuration to copy, the save leaves a marker file. That lets a rollback tell "there
  // was none, delete what came later" from a snapshot without this information.
  EXPECT_EQ(read_file(root / "cursor-mcp.absent"), "absent\n");
  EXPECT_FALSE(fs::exists(root / "cursor-mcp.json"));
  EXPECT_TRUE(
      fs::exists(root / "extensions" / "tamrel.tamrel-cursor-bridge-1.0.0" / "package.json"));
  // Builds the manifest text independently: one line per bundle with role, bundle path and copy
  // path, split by tabs and ended by a newline.
  std::string expected;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& t = targets[i];
    const std::string n = "target" + std::to_string(i) + "-";
    for (const auto& [role, path] : {std::pair{"mcp_process_main", t.mcp_process_main},
                                     std::pair{"agent_exec_main", t.agent_exec_main},
                                     std::pair{"workbench_glass_main", t.workbench_glass_main}}) {
      // The copy's name joins the target's index and the role, such as
      // "target1-agent_exec_main.js". The index keeps equal roles of two installations apart.
      const fs::path copy = root / "patch-targets" / (n + role + ".js");
      EXPECT_EQ(read_file(copy), read_file(path));
      expected += std::string(role) + "\t" + path.string() + "\t" + copy.string() + "\n";
    }
  }
  // Compares the whole text, so a changed order, separator or extra line fails the test.
  EXPECT_EQ(read_file(manifest()), expected);
  EXPECT_EQ(lines_starting("cursor_snapshot_saved root="),
            std::vector<std::string>{"cursor_snapshot_saved root=" + root.string() +
                                     " patch_target_count=2"});
}

TEST_F(CursorRollbackSnapshot, RollbackPutsEverythingBackAndWarnsOnBadLines) {
  save_cursor_rollback_snapshot(layout, targets, root, log);
  scribble_bundles();
  // The configuration appears only after the save, so the rollback must delete it and has nothing
  // to write back.
  write_file(dir / "home" / ".cursor" / "mcp.json", "{\"mcpServers\":{}}");
  fs::remove_all(layout.cursor_extension_root / "tamrel.tamrel-cursor-bridge-1.0.0");
  // A bridge folder of another version is absent from the snapshot. The rollback has to remove it
  // as well as bring 1.0.0 back.
  write_file(layout.cursor_extension_root / "tamrel.tamrel-cursor-bridge-2.0.0" / "package.json",
             "{}");
  const std::string good = read_file(manifest());
  // Moving the copy away leaves the sixth original line without its source. The two lines appended
  // next have four fields, and a copy outside "patch-targets". Of eight lines, five can be
  // restored and three must warn.
  fs::rename(root / "patch-targets" / "target1-workbench_glass_main.js", root / "moved.js");
  set_manifest(good + "mcp_process_main\ta\tb\tstray\n" + "workbench_glass_main\t" +
               targets[1].workbench_glass_main.string() + "\t" + (root / "moved.js").string() +
               "\n");

  restore_cursor_rollback_snapshot(layout, root, log, context());
  EXPECT_FALSE(fs::exists(dir / "home" / ".cursor" / "mcp.json"));
  EXPECT_TRUE(fs::exists(layout.cursor_extension_root / "tamrel.tamrel-cursor-bridge-1.0.0"));
  EXPECT_FALSE(fs::exists(layout.cursor_extension_root / "tamrel.tamrel-cursor-bridge-2.0.0"));
  // The first five bundles come before the bad lines; the index is printed to name the one that
  // failed.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NE(read_file(bundles()[i]), "patched\n") << i;
  // Neither the line with the missing copy nor the one pointing at moved.js may write this bundle.
  EXPECT_EQ(read_file(targets[1].workbench_glass_main), "patched\n");
  EXPECT_EQ(lines_starting("cursor_rollback_restored patch_target=").size(), 5u);
  // Warnings follow manifest order. Tabs are logged as a backslash and a t, so a manifest line
  // stays readable as one value.
  EXPECT_EQ(
      lines_starting("cursor_rollback_warning "),
      (std::vector<std::string>{
          "cursor_rollback_warning missing_patch_snapshot=" +
              (root / "patch-targets" / "target1-workbench_glass_main.js").string(),
          "cursor_rollback_warning malformed_patch_snapshot_line=mcp_process_main\\ta\\tb\\tstray",
          "cursor_rollback_warning refused_patch_snapshot_line=workbench_glass_main\\t" +
              targets[1].workbench_glass_main.string() + "\\t" + (root / "moved.js").string()}));
  EXPECT_EQ(lines_starting("cursor_rollback_restored mcp_config_absent=").size(), 1u);

  // The snapshot stays; a second rollback with it gone is a logged skip.
  fs::remove_all(root);
  restore_cursor_rollback_snapshot(layout, root, log, context());
  EXPECT_EQ(
      lines_starting("cursor_rollback_restore_skipped reason=no_snapshot root=" + root.string())
          .size(),
      1u);
}

TEST_F(CursorRollbackSnapshot, UninstallRestoreGivesBackTheBytesAndLeavesItsMarker) {
  save_cursor_rollback_snapshot(layout, targets, root, log);
  scribble_bundles();
  // Two targets with three bundles each give six files, the same number the marker must hold.
  EXPECT_EQ(restore_cursor_uninstall_elevated(root, log, context()), 6u);
  EXPECT_TRUE(bundles_original());
  EXPECT_EQ(read_file(root / "uninstall-restored.marker"), "restored_patch_file_count=6\n");
  const auto restored = lines_starting("cursor_uninstall_elevated_restored path=");
  ASSERT_EQ(restored.size(), 6u);
  // The logged hash is that of the original bundle text, so the log itself shows which bytes were
  // put back.
  EXPECT_EQ(restored[0],
            "cursor_uninstall_elevated_restored path=" + targets[0].mcp_process_main.string() +
                " sha256=" + sha256_hex(testing::mcp_process_bundle()));
}

// Each case spoils a saved snapshot (or the installation) and names the message the strict
// restore ends with; no marker is written.
TEST_F(CursorRollbackSnapshot, UninstallRestoreIsStrict) {
  // `spoil` runs after the save. `message` is a function because the expected text contains paths
  // that belong to the running fixture.
  struct Case {
    const char* name;
    std::function<void(CursorRollbackSnapshot&)> spoil;
    std::function<std::string(CursorRollbackSnapshot&)> message;
  };
  const Case cases[] = {
      {"no root", [](auto& t) { fs::remove_all(t.root); },
       [](auto& t) {
         return "Cursor uninstall cannot restore the pre-install state because its snapshot is "
                "missing: " +
                t.root.string();
       }},
      {"no manifest", [](auto& t) { fs::remove(t.manifest()); },
       [](auto& t) {
         return "Cursor uninstall patch manifest is missing: " + t.manifest().string();
       }},
      {"stray tab", [](auto& t) { t.set_manifest(read_file(t.manifest()) + "a\tb\tc\td\r\n"); },
       [](auto&) {
         // The line is split off at the newline alone, so the carriage return stays in the last
         // field and appears escaped in the message.
         return std::string(
             "Cursor uninstall snapshot contains a malformed patch entry: "
             "a\\tb\\tc\\td\\r");
       }},
      {"vanished bundle", [](auto& t) { fs::remove(t.targets[1].mcp_process_main); },
       [](auto& t) {
         // The snapshot still has a copy of this bundle, yet the strict restore must not create a
         // file that the installation no longer has.
         return "Cursor uninstall patch target no longer exists; refusing to recreate provider "
                "files: " +
                t.targets[1].mcp_process_main.string();
       }},
      {"missing copy",
       [](auto& t) { fs::remove(t.root / "patch-targets" / "target0-agent_exec_main.js"); },
       [](auto& t) {
         return "Cursor uninstall patch snapshot is missing: " +
                (t.root / "patch-targets" / "target0-agent_exec_main.js").string();
       }},
      {"empty manifest", [](auto& t) { t.set_manifest(""); },
       [](auto&) {
         // A manifest that is present but empty is an error too; a restore of zero files must not
         // count as success.
         return std::string(
             "Cursor uninstall snapshot did not contain any restorable patch files.");
       }},
  };
  for (const auto& c : cases) {
    // A fresh save before each case undoes the previous damage to the snapshot, including a
    // removed root or manifest.
    save_cursor_rollback_snapshot(layout, targets, root, log);
    c.spoil(*this);
    EXPECT_EQ(message_of([&] { restore_cursor_uninstall_elevated(root, log, context()); }),
              c.message(*this))
        << c.name;
    EXPECT_FALSE(fs::exists(root / "uninstall-restored.marker")) << c.name;
    // The vanished-bundle case deletes a file of an installation, and the next save needs every
    // bundle to be there to copy it.
    install(dir / "local" / "cursor" / "next");
  }
}

// The snapshot lies where its user writes, the uninstall restore runs as root: a manifest may
// only put a discovered bundle back from the snapshot's own copy of it.
TEST_F(CursorRollbackSnapshot, RestoresRefuseWhatTheSnapshotDoesNotOwn) {
  const fs::path victim = dir / "elsewhere" / "victim.js";
  const fs::path planted = dir / "elsewhere" / "planted.js";
  const fs::path copy0 = root / "patch-targets" / "target0-mcp_process_main.js";
  const std::string mcp0 = targets[0].mcp_process_main.string();
  struct Case {
    const char* name;
    // Some cases also plant links inside the root. They must run after the save, which replaces
    // that folder.
    std::function<std::string()> line;  // after the snapshot was saved
    fs::path untouched;
  };
  const Case cases[] = {
      {"file outside the targets",
       [&] { return "mcp_process_main\t" + victim.string() + "\t" + copy0.string(); }, victim},
      {"bundle of another role", [&] { return "agent_exec_main\t" + mcp0 + "\t" + copy0.string(); },
       targets[0].mcp_process_main},
      {"copy outside patch-targets",
       [&] { return "mcp_process_main\t" + mcp0 + "\t" + planted.string(); },
       targets[0].mcp_process_main},
      {"copy through a folder link",
       [&] {
         // The copy's path begins with "patch-targets" as text, but the link leads to another
         // folder. A comparison of path prefixes alone would accept it.
         fs::create_directory_symlink(dir / "elsewhere", root / "patch-targets" / "via");
         return "mcp_process_main\t" + mcp0 + "\t" +
                (root / "patch-targets" / "via" / "planted.js").string();
       },
       targets[0].mcp_process_main},
      {"linked copy",
       [&] {
         // The expected name has to be freed before a link can take it; the manifest line itself
         // then looks entirely normal.
         fs::remove(copy0);
         fs::create_symlink(planted, copy0);
         return "mcp_process_main\t" + mcp0 + "\t" + copy0.string();
       },
       targets[0].mcp_process_main},
      {"hard-linked copy",
       [&] {
         // A hard link is a regular file under the right name, so a test for symbolic links does
         // not notice it. Its link count of two gives it away.
         fs::remove(copy0);
         fs::create_hard_link(planted, copy0);
         return "mcp_process_main\t" + mcp0 + "\t" + copy0.string();
       },
       targets[0].mcp_process_main},
  };
  for (const auto& c : cases) {
    write_file(victim, "victim\n");
    // Must exist before line() makes a hard link to it. Its text differs from "patched", so a
    // restore that took these bytes would change the bundle.
    write_file(planted, "planted\n");
    save_cursor_rollback_snapshot(layout, targets, root, log);
    write_file(targets[0].mcp_process_main, "patched\n");
    const std::string before = read_file(c.untouched);
    const std::string line = c.line();
    // The tested line becomes the only one, so the strict restore cannot end on another line
    // first.
    set_manifest(line + "\n");
    // Each reason for refusal gives the same message, naming field 1 of the line: the bundle path,
    // even where the copy is at fault.
    EXPECT_EQ(message_of([&] { restore_cursor_uninstall_elevated(root, log, context()); }),
              "Cursor uninstall snapshot names a file that is not a discovered Cursor patch "
              "target: " +
                  split_string(line, '\t')[1])
        << c.name;
    EXPECT_EQ(read_file(c.untouched), before) << c.name;
    EXPECT_EQ(read_file(victim), "victim\n") << c.name;

    // The lenient restore gets the same snapshot and must refuse the same line, but with a warning
    // instead of an exception.
    restore_cursor_rollback_snapshot(layout, root, log, context());
    EXPECT_EQ(read_file(c.untouched), before) << c.name;
    // Earlier cases left their own warnings in the log, so only the last one belongs to this case.
    EXPECT_EQ(lines_starting("cursor_rollback_warning refused_patch_snapshot_line=").back(),
              "cursor_rollback_warning refused_patch_snapshot_line=" + escape_log_value(line))
        << c.name;
  }
}

// Elevated, a copy or manifest of a third account cannot be written over a bundle; root's own
// and the bundle owner's can.
TEST_F(CursorRollbackSnapshot, ElevatedRestoreWantsTheBundleOwnersCopy) {
  if (!is_process_elevated()) GTEST_SKIP() << "changing owners needs root";
  elevated = true;
  const fs::path copy0 = root / "patch-targets" / "target0-mcp_process_main.js";
  // The first pass gives the copy to a third account, the second the manifest. Either one alone
  // must be enough for a refusal.
  for (const bool spoil_manifest : {false, true}) {
    reinstall();
    save_cursor_rollback_snapshot(layout, targets, root, log);
    scribble_bundles();
    // The bundle belongs to 4242 and the spoiled file to 4343, which is neither the bundle's owner
    // nor root.
    ASSERT_EQ(::chown(targets[0].mcp_process_main.c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chown((spoil_manifest ? manifest() : copy0).c_str(), 4343, 4343), 0);
    EXPECT_EQ(message_of([&] { restore_cursor_uninstall_elevated(root, log, context()); }),
              "Cursor uninstall snapshot names a file that is not a discovered Cursor patch "
              "target: " +
                  targets[0].mcp_process_main.string());
    EXPECT_EQ(read_file(targets[0].mcp_process_main), "patched\n");
  }
  // The bundle owner's copy: restored, and the bundle keeps its owner.
  reinstall();
  save_cursor_rollback_snapshot(layout, targets, root, log);
  scribble_bundles();
  ASSERT_EQ(::chown(targets[0].mcp_process_main.c_str(), 4242, 4242), 0);
  // Copy and bundle now share the owner 4242, while the manifest is left as the save wrote it.
  ASSERT_EQ(::chown(copy0.c_str(), 4242, 4242), 0);
  EXPECT_EQ(restore_cursor_uninstall_elevated(root, log, context()), 6u);
  EXPECT_TRUE(bundles_original());
  struct stat owner {};
  ASSERT_EQ(::stat(targets[0].mcp_process_main.c_str(), &owner), 0);
  // Root does the writing, so a bundle replaced by a newly created file would show uid 0 unless
  // its owner was set back.
  EXPECT_EQ(owner.st_uid, 4242u);
}

}  // namespace
}  // namespace tamrel
