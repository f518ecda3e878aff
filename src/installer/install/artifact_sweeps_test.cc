#include "installer/install/artifact_sweeps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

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

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

void write_program(const fs::path& path) {
  write_file(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

constexpr const char* kHex = "0123456789abcdef0123456789abcdef";

// A state root as a mount that gives every file an execute bit leaves it: the user's mailbox,
// registry and logs beside what the installer placed.
void write_state_root_files(const fs::path& root) {
  for (const char* name : {"mailbox/inbox/m1.json", "registry/agents.tsv", "logs/tamrel.log",
                           "a2a/tasks/t1.json", "other/copy.EXE", "notes.txt"}) {
    write_program(root / name);
  }
}

TEST(ForbiddenBackupSweep, OnlyWhatTheInstallerLeavesGoes) {
  TempDir dir;
  const fs::path root = dir / "install";
  write_state_root_files(root);
  const std::string temp = std::string(".tmp.") + kHex;
  const std::vector<std::string> leftovers = {
      "bin/tamrel" + temp,
      "status/provider-selection-latest.json" + temp,
      "codex/plugins/tamrel-codex/.mcp.json" + temp,
      "manifest.json" + temp,
      "status/vscode-patch-backups/tx1/agentHostMain.js.0123456789abcdef.backup",
      "cursor/workbench.js.TAMREL-BACKUP-1",
      "status/main.js.tamrel_backup"};
  // The user's own backups, and a running program's write in progress outside the installer's
  // folders.
  const std::vector<std::string> users = {"registry/agents.tsv.bak",
                                          "notes~",
                                          "config.OLD",
                                          "status/BackupList.txt",
                                          "old.bak/inner.orig",
                                          "registry/agents.tsv" + temp,
                                          "mailbox/inbox/m2.json" + temp,
                                          "notes.txt" + temp,
                                          "bin/tamrel.tmp.0123",
                                          "status/vscode-patch-backups/tx1/notes.txt"};
  for (const auto& name : leftovers) write_program(root / name);
  for (const auto& name : users) write_program(root / name);
  // The preserved path is named in other letter case and through a relative detour.
  write_file(root / "status" / "vscode-patch-backups" / "tx2" / "keep.js.backup", "x");
  const fs::path preserved =
      root / "status" / ".." / "STATUS" / "vscode-patch-backups" / "tx2" / "KEEP.JS.backup";
  ConfigLogFixture f;
  remove_forbidden_backup_artifacts(root, f.log, {preserved});
  std::vector<std::string> expected = {
      "Preserved active VS Code transaction backup: " +
      (root / "status" / "vscode-patch-backups" / "tx2" / "keep.js.backup").string()};
  for (const auto& name : leftovers) {
    expected.push_back("Removed forbidden backup artifact: " + (root / name).string());
    EXPECT_FALSE(fs::exists(root / name)) << name;
  }
  EXPECT_EQ(sorted(f.lines()), sorted(expected));
  for (const auto& name : users) EXPECT_TRUE(fs::exists(root / name)) << name;
  for (const char* name : {"mailbox/inbox/m1.json", "registry/agents.tsv", "logs/tamrel.log"}) {
    EXPECT_TRUE(fs::exists(root / name)) << name;
  }
}

TEST(ForbiddenBackupSweep, LinkedFolderInsideTheRootIsNotCrossed) {
  TempDir dir;
  const fs::path root = dir / "install";
  write_file(dir / "elsewhere" / "precious.bak", "keep");
  write_file(dir / "elsewhere" / "precious.tamrel-backup-1", "keep");
  write_file(root / "mine.tamrel-backup-1", "x");
  fs::create_directory_symlink(dir / "elsewhere", root / "status");
  fs::create_symlink(dir / "elsewhere" / "precious.tamrel-backup-1", root / "link.tamrel-backup-1");
  ConfigLogFixture f;
  remove_forbidden_backup_artifacts(root, f.log, {});
  EXPECT_EQ(f.lines(), std::vector<std::string>{"Removed forbidden backup artifact: " +
                                                (root / "mine.tamrel-backup-1").string()});
  EXPECT_EQ(testing::read_file(dir / "elsewhere" / "precious.tamrel-backup-1"), "keep");
  EXPECT_TRUE(fs::is_symlink(root / "link.tamrel-backup-1"));
}

TEST(ForbiddenBackupSweep, FileThatCannotGoIsAWarningAndTheSweepGoesOn) {
  TempDir dir;
  const fs::path root = dir / "install";
  write_file(root / "a" / "stuck.tamrel-backup-1", "x");
  write_file(root / "b" / "free.tamrel-backup-1", "x");
  testing::ScopedImmutable stuck(root / "a" / "stuck.tamrel-backup-1");
  if (!stuck.supported()) GTEST_SKIP() << "immutable files are not available here";
  ConfigLogFixture f;
  remove_forbidden_backup_artifacts(root, f.log, {});
  const auto lines = f.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARNING could not remove forbidden backup artifact: " +
                          (root / "a" / "stuck.tamrel-backup-1").string() + ": " +
                          platform::system_message(EPERM) + " (permission or lock likely)."),
            lines.end());
  EXPECT_FALSE(fs::exists(root / "b" / "free.tamrel-backup-1"));
}

TEST(VscodeBackupSweep, EachInstallationFolderOnceAndOnlyTamrelBackups) {
  FixtureHome home;
  // The data folder reached twice (LOCALAPPDATA and the home's own) is swept once.
  const fs::path data = home.home / ".local" / "share";
  home.set("LOCALAPPDATA", (data / ".").string());
  const fs::path vscode = data / "VSCode-linux-x64";
  write_file(vscode / "resources" / "workbench.js.tamrel-backup-1", "x");
  write_file(vscode / "main.js.TAMREL_BACKUP", "x");
  write_file(vscode / "settings.bak", "x");
  const auto folders = vscode_installation_directories();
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

TEST(UnexpectedExecutableSweep, OnlyTheProgramsFolderIsSwept) {
  TempDir dir;
  const fs::path root = dir / "install";
  write_state_root_files(root);
  write_program(root / "bin" / "tamrel");
  write_program(root / "bin" / "tamrel-tester");
  const std::vector<std::string> strays = {
      "bin/stray", "bin/copy.EXE", std::string("bin/tamrel.tmp.") + kHex,
      std::string("bin/retired-runtime/tamrel-") + kHex + ".retired"};
  for (const auto& name : strays) write_program(root / name);
  write_file(root / "bin" / "setup.exe.txt", "not a program");
  write_program(root / "bin" / "tools" / "helper");
  ConfigLogFixture f;
  remove_unexpected_installed_executables(
      root, {root / "bin" / "." / "tamrel", root / "other" / ".." / "bin" / "tamrel-tester"},
      f.log);
  std::vector<std::string> expected;
  for (const auto& name : strays) {
    expected.push_back("Removed unexpected installed EXE: " + (root / name).string());
  }
  EXPECT_EQ(sorted(f.lines()), sorted(expected));
  for (const char* kept : {"bin/tamrel", "bin/tamrel-tester", "bin/setup.exe.txt",
                           "bin/tools/helper", "mailbox/inbox/m1.json", "registry/agents.tsv",
                           "logs/tamrel.log", "a2a/tasks/t1.json", "other/copy.EXE", "notes.txt"}) {
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
  }
}

TEST(UnexpectedExecutableSweep, StrayThatCannotGoFailsTheStep) {
  TempDir dir;
  const fs::path root = dir / "install";
  write_program(root / "bin" / "stray");
  testing::ScopedImmutable stuck(root / "bin" / "stray");
  if (!stuck.supported()) GTEST_SKIP() << "immutable files are not available here";
  ConfigLogFixture f;
  EXPECT_EQ(message_of([&] { remove_unexpected_installed_executables(root, {}, f.log); }),
            "could not remove unexpected installed EXE: " + (root / "bin" / "stray").string() +
                ": " + platform::system_message(EPERM));
}

}  // namespace
}  // namespace tamrel
