/*
 * Runs the three file sweeps on real folder trees and checks both sides of the rule: what goes and
 * what must stay. Each test fills an install root or a home folder, calls one sweep with a fresh
 * log, then compares log lines and the files left on disk. Most checks take the whole log, so an
 * extra deletion or an unexpected warning fails them too. Where a sweep goes by the placement
 * record, the test writes that record with record_placed_file before the sweep runs.
 */
#include "installer/install/artifact_sweeps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "installer/core/placement_record.h"
#include "platform/errors.h"
#include "support/immutable_file.h"
#include "support/installer_config_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ConfigLogFixture;
using testing::FixtureHome;
using testing::message_of;
using testing::TempDir;
using testing::write_file;

// Lets whole logs be compared without relying on the order in which a folder walk yields its
// entries, which the filesystem library leaves open. Duplicates stay, so a line logged twice still
// fails the comparison.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Files made here share the same bytes and mode, so a sweep can tell them apart only by name,
// place and record.
void write_program(const fs::path& path) {
  write_file(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// 32 hex digits, the length the temporary and retired name rules ask for. "bin/tamrel.tmp.0123"
// below has only four and so must stay.
constexpr const char* kHex = "0123456789abcdef0123456789abcdef";

// A state root as a mount that gives every file an execute bit leaves it: the user's mailbox,
// registry and logs beside what the installer placed.
void write_state_root_files(const fs::path& root) {
  for (const char* name : {"mailbox/inbox/m1.json", "registry/agents.tsv", "logs/tamrel.log",
                           "a2a/tasks/t1.json", "other/copy.EXE", "notes.txt"}) {
    // Mailbox, registry and logs get the execute bit as well: a sweep that took files for programs
    // by their mode would delete them here.
    write_program(root / name);
  }
}

// Sorts names into three groups: leftovers are deleted with a line each, `named` files stay and
// share one "Kept" line, and the other user files stay without a word in the log.
TEST(ForbiddenBackupSweep, OnlyWhatTheInstallerLeavesGoes) {
  TempDir dir;
  const fs::path root = dir / "install";
  write_state_root_files(root);
  const std::string temp = std::string(".tmp.") + kHex;
  // The first four are temporary copies of a program, a status file, a recorded plug-in file and
  // the manifest; the last two are backups that count because they lie in "status".
  const std::vector<std::string> leftovers = {
      "bin/tamrel" + temp,
      "status/provider-selection-latest.json" + temp,
      "codex/plugins/tamrel-codex/.mcp.json" + temp,
      "manifest.json" + temp,
      "status/vscode-patch-backups/tx1/agentHostMain.js.0123456789abcdef.backup",
      "status/main.js.tamrel_backup"};
  // The user's own backups (whatever their names), and a running program's write in progress
  // outside the installer's folders. Those with a backup or temporary name are named in one line.
  const std::vector<std::string> named = {
      "cursor/workbench.js.TAMREL-BACKUP-1",  "my-tamrel-backup.tar",
      "codex/plugins/other/.mcp.json" + temp, "registry/agents.tsv" + temp,
      "mailbox/inbox/m2.json" + temp,         "notes.txt" + temp};
  // Near misses that get no log line: common backup endings, a folder named like a backup, a
  // temporary suffix that is too short, and a plain file inside a transaction's backup folder.
  std::vector<std::string> users = {"registry/agents.tsv.bak",
                                    "notes~",
                                    "config.OLD",
                                    "status/BackupList.txt",
                                    "old.bak/inner.orig",
                                    "bin/tamrel.tmp.0123",
                                    "status/vscode-patch-backups/tx1/notes.txt"};
  // From here `users` holds both groups that must survive, while `named` alone still gives the
  // text of the "Kept" line.
  users.insert(users.end(), named.begin(), named.end());
  for (const auto& name : leftovers) write_program(root / name);
  for (const auto& name : users) write_program(root / name);
  // The plug-in's file is the record's, so its temporary copy is the installer's.
  write_file(root / "codex/plugins/tamrel-codex/.mcp.json", "{}");
  // Only this path enters the record, not "codex/plugins/other/.mcp.json". The two temporary
  // copies differ in nothing but their folder, so one goes and the other is kept: the file name
  // alone does not decide.
  record_placed_file(root, root / "codex/plugins/tamrel-codex/.mcp.json");
  // The preserved path is named in other letter case and through a relative detour.
  write_file(root / "status" / "vscode-patch-backups" / "tx2" / "keep.js.backup", "x");
  const fs::path preserved =
      root / "status" / ".." / "STATUS" / "vscode-patch-backups" / "tx2" / "KEEP.JS.backup";
  ConfigLogFixture f;
  remove_forbidden_backup_artifacts(root, f.log, {preserved});
  // The line shows the path as it is on disk, in lower case and without the detour, not as the
  // caller spelled it.
  std::vector<std::string> expected = {
      "Preserved active VS Code transaction backup: " +
      (root / "status" / "vscode-patch-backups" / "tx2" / "keep.js.backup").string()};
  std::vector<std::string> kept = named;
  // The sweep lists names sorted and relative to the root: here six, from
  // "codex/plugins/other/..." to "registry/agents.tsv.tmp...".
  std::sort(kept.begin(), kept.end());
  std::string kept_line = "Kept " + std::to_string(kept.size()) + " file(s) in " + root.string() +
                          " that the installer did not place: ";
  for (std::size_t i = 0; i < kept.size(); ++i) kept_line += (i ? ", " : "") + kept[i];
  expected.push_back(kept_line);
  for (const auto& name : leftovers) {
    expected.push_back("Removed forbidden backup artifact: " + (root / name).string());
    EXPECT_FALSE(fs::exists(root / name)) << name;
  }
  // Eight lines in all: one preserved path, one "Kept" line and six removals. The silent user
  // files are covered by this too, as a line about one of them would break the equality.
  EXPECT_EQ(sorted(f.lines()), sorted(expected));
  for (const auto& name : users) EXPECT_TRUE(fs::exists(root / name)) << name;
  for (const char* name : {"mailbox/inbox/m1.json", "registry/agents.tsv", "logs/tamrel.log"}) {
    EXPECT_TRUE(fs::exists(root / name)) << name;
  }
}

// The files outside the root carry names that would match, so they survive only if the walk stops
// at the link. The link with a backup name is itself neither deleted nor listed as kept.
TEST(ForbiddenBackupSweep, LinkedFolderInsideTheRootIsNotCrossed) {
  TempDir dir;
  const fs::path root = dir / "install";
  const std::string temp = std::string(".tmp.") + kHex;
  write_file(dir / "elsewhere" / "precious.tamrel-backup-1", "keep");
  write_file(dir / "elsewhere" / ("agents.tsv" + temp), "keep");
  // A real leftover beside the links proves that "status" was walked; without it a sweep that did
  // nothing would pass.
  write_file(root / "status" / ("a.json" + temp), "x");
  fs::create_directory_symlink(dir / "elsewhere", root / "status" / "linked");
  fs::create_symlink(dir / "elsewhere" / "precious.tamrel-backup-1",
                     root / "status" / "link.tamrel-backup-1");
  ConfigLogFixture f;
  remove_forbidden_backup_artifacts(root, f.log, {});
  EXPECT_EQ(f.lines(), std::vector<std::string>{"Removed forbidden backup artifact: " +
                                                (root / "status" / ("a.json" + temp)).string()});
  EXPECT_EQ(testing::read_file(dir / "elsewhere" / "precious.tamrel-backup-1"), "keep");
  EXPECT_EQ(testing::read_file(dir / "elsewhere" / ("agents.tsv" + temp)), "keep");
  EXPECT_TRUE(fs::is_symlink(root / "status" / "link.tamrel-backup-1"));
}

TEST(ForbiddenBackupSweep, FileThatCannotGoIsAWarningAndTheSweepGoesOn) {
  TempDir dir;
  const fs::path root = dir / "install";
  write_file(root / "status" / "a" / "stuck.tamrel-backup-1", "x");
  write_file(root / "status" / "b" / "free.tamrel-backup-1", "x");
  // Declared after `dir` and so destroyed before it, which ends the immutable state before the
  // tree is cleaned up. Linux refuses to unlink an immutable file with EPERM even for root, so the
  // failure does not depend on who runs the test.
  testing::ScopedImmutable stuck(root / "status" / "a" / "stuck.tamrel-backup-1");
  if (!stuck.supported()) GTEST_SKIP() << "immutable files are not available here";
  ConfigLogFixture f;
  remove_forbidden_backup_artifacts(root, f.log, {});
  const auto lines = f.lines();
  // One warning and one removal. Either may come first, as the order of "a" and "b" in the walk is
  // open, so the warning is searched for rather than taken by index.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARNING could not remove forbidden backup artifact: " +
                          (root / "status" / "a" / "stuck.tamrel-backup-1").string() + ": " +
                          platform::system_message(EPERM) + " (permission or lock likely)."),
            lines.end());
  EXPECT_FALSE(fs::exists(root / "status" / "b" / "free.tamrel-backup-1"));
}

TEST(VscodeBackupSweep, EachInstallationFolderOnceAndOnlyTamrelBackups) {
  FixtureHome home;
  // The data folder reached twice (LOCALAPPDATA and the home's own) is swept once.
  const fs::path data = home.home / ".local" / "share";
  // The added "/." makes the two spellings of one folder differ as text, so only a comparison of
  // normalised paths finds them equal.
  home.set("LOCALAPPDATA", (data / ".").string());
  const fs::path vscode = data / "VSCode-linux-x64";
  write_file(vscode / "resources" / "workbench.js.tamrel-backup-1", "x");
  write_file(vscode / "main.js.TAMREL_BACKUP", "x");
  write_file(vscode / "settings.bak", "x");
  const auto folders = vscode_installation_directories();
  // Checked on the list itself: a second pass over a swept folder would find nothing to delete and
  // leave the log unchanged.
  EXPECT_EQ(std::count(folders.begin(), folders.end(), vscode), 1);
  ConfigLogFixture f;
  remove_vscode_backup_artifacts(f.log);
  EXPECT_EQ(sorted(f.lines()),
            sorted({"Removed VS Code Tamrel backup artifact: " +
                        (vscode / "resources" / "workbench.js.tamrel-backup-1").string(),
                    "Removed VS Code Tamrel backup artifact: " +
                        (vscode / "main.js.TAMREL_BACKUP").string()}));
  EXPECT_TRUE(fs::exists(vscode / "settings.bak"));
}

// What goes: a program the record names that nobody changed, and the exact leftovers of placing
// an allowed program. Everything else in "bin" is the user's, named in one line.
TEST(UnexpectedExecutableSweep, OnlyTheProgramsFolderIsSwept) {
  TempDir dir;
  const fs::path root = dir / "install";
  write_state_root_files(root);
  write_program(root / "bin" / "tamrel");
  write_program(root / "bin" / "tamrel-tester");
  write_program(root / "bin" / "tamrel-old");
  write_program(root / "bin" / "tamrel-edited");
  record_placed_file(root, root / "bin" / "tamrel-old");
  // Must be recorded before the rewrite on the next line. The record then describes the 10-byte
  // script while 20 bytes lie on disk, so the file counts as changed and is kept.
  record_placed_file(root, root / "bin" / "tamrel-edited");
  write_file(root / "bin" / "tamrel-edited", "#!/bin/sh\necho mine\n");
  const std::vector<std::string> removed = {
      "bin/tamrel-old", std::string("bin/tamrel.tmp.") + kHex,
      std::string("bin/retired-runtime/tamrel-") + kHex + ".retired"};
  for (const auto& name : removed) {
    if (!fs::exists(root / name)) write_program(root / name);
  }
  // Each breaks one part of the rule: no record entry, or a correct leftover pattern around a name
  // ("notes", "other") that is not an allowed program.
  const std::vector<std::string> users = {
      "bin/copy.EXE", "bin/my-helper", std::string("bin/notes.tmp.") + kHex,
      std::string("bin/retired-runtime/other-") + kHex + ".retired", "bin/setup.exe.txt"};
  for (const auto& name : users) write_program(root / name);
  // A subfolder other than "retired-runtime" is not entered, so this file is missing from the
  // "Kept" line, whereas the link made next lies directly in "bin" and is named there.
  write_program(root / "bin" / "tools" / "helper");
  fs::create_symlink(root / "notes.txt", root / "bin" / "linked");
  ConfigLogFixture f;
  // Both allowed paths need normalising to match: "bin/./tamrel" is "bin/tamrel". Neither program
  // is in the record, so a missed match would show up as an extra name in the "Kept" line.
  remove_unexpected_installed_executables(
      root, {root / "bin" / "." / "tamrel", root / "other" / ".." / "bin" / "tamrel-tester"},
      f.log);
  std::vector<std::string> expected;
  for (const auto& name : removed) {
    expected.push_back("Removed unexpected installed EXE: " + (root / name).string());
    EXPECT_FALSE(fs::exists(root / name)) << name;
  }
  // Seven is the five `users` files plus the link and the edited program, which alone carries a
  // reason because the record still names it.
  expected.push_back("Kept 7 file(s) in " + (root / "bin").string() +
                     " that the installer did not place: bin/copy.EXE, bin/linked, bin/my-helper, "
                     "bin/notes.tmp." +
                     kHex + ", bin/retired-runtime/other-" + kHex +
                     ".retired, bin/setup.exe.txt, bin/tamrel-edited (changed since the installer "
                     "placed it)");
  EXPECT_EQ(sorted(f.lines()), sorted(expected));
  for (const auto& name : users) EXPECT_TRUE(fs::exists(root / name)) << name;
  for (const char* kept : {"bin/tamrel", "bin/tamrel-tester", "bin/tamrel-edited",
                           "bin/tools/helper", "mailbox/inbox/m1.json", "registry/agents.tsv",
                           "logs/tamrel.log", "a2a/tasks/t1.json", "other/copy.EXE", "notes.txt"}) {
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(root / "bin" / "linked"));
  // The removed program left the record; the changed one is still named there.
  const auto record = read_placement_record(root);
  ASSERT_TRUE(record.has_value());
  // An assertion that stops the test, since front() on an empty list would be undefined.
  ASSERT_EQ(record->files.size(), 1u);
  EXPECT_EQ(record->files.front().relative, fs::path("bin/tamrel-edited"));
}

// An emptied "retired-runtime" goes with its last leftover.
TEST(UnexpectedExecutableSweep, EmptiedRetiredFolderGoes) {
  TempDir dir;
  const fs::path root = dir / "install";
  write_program(root / "bin" / "tamrel");
  // No record is written in this test: the leftover goes because its name is built from the
  // allowed "tamrel". In the test above a user's file keeps the same folder alive.
  write_program(root / "bin" / "retired-runtime" / (std::string("tamrel-") + kHex + ".retired"));
  ConfigLogFixture f;
  remove_unexpected_installed_executables(root, {root / "bin" / "tamrel"}, f.log);
  EXPECT_FALSE(fs::exists(root / "bin" / "retired-runtime"));
  EXPECT_TRUE(fs::exists(root / "bin" / "tamrel"));
}

TEST(UnexpectedExecutableSweep, StrayThatCannotGoFailsTheStep) {
  TempDir dir;
  const fs::path root = dir / "install";
  write_program(root / "bin" / "stray");
  // Without this entry the stray would count as the user's file and be kept, and no deletion would
  // be tried.
  record_placed_file(root, root / "bin" / "stray");
  testing::ScopedImmutable stuck(root / "bin" / "stray");
  if (!stuck.supported()) GTEST_SKIP() << "immutable files are not available here";
  ConfigLogFixture f;
  // With no allowed paths nothing shields the stray. The failure must surface as an exception
  // here, while the backup sweep only logs a warning for the same error.
  EXPECT_EQ(message_of([&] { remove_unexpected_installed_executables(root, {}, f.log); }),
            "could not remove unexpected installed EXE: " + (root / "bin" / "stray").string() +
                ": " + platform::system_message(EPERM));
}

}  // namespace
}  // namespace tamrel
