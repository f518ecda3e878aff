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

TEST(ForbiddenBackupSweep, NameRulesFoldersAndPreservedPaths) {
  TempDir dir;
  const fs::path root = dir / "install";
  for (const char* name : {"settings.json.bak", "config.OLD", "notes~", "status/BackupList.txt",
                           "readme.txt", "old.bak/inner.txt", "old.bak/inner.orig",
                           "status/keep.json.BAK", "bak", "notes.old.txt"}) {
    write_file(root / name, "x");
  }
  // The preserved path is named in other letter case and through a relative detour.
  const fs::path preserved = root / "status" / ".." / "STATUS" / "KEEP.JSON.bak";
  ConfigLogFixture f;
  remove_forbidden_backup_artifacts(root, f.log, {preserved});
  auto removed = [&](const char* name) {
    return "Removed forbidden backup artifact: " + (root / name).string();
  };
  EXPECT_EQ(sorted(f.lines()),
            sorted({removed("settings.json.bak"), removed("config.OLD"), removed("notes~"),
                    removed("status/BackupList.txt"), removed("old.bak/inner.orig"),
                    "Preserved active VS Code transaction backup: " +
                        (root / "status" / "keep.json.BAK").string()}));
  for (const char* kept :
       {"readme.txt", "old.bak/inner.txt", "status/keep.json.BAK", "bak", "notes.old.txt"}) {
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(root / "notes~"));
}

TEST(ForbiddenBackupSweep, LinkedFolderInsideTheRootIsNotCrossed) {
  TempDir dir;
  const fs::path root = dir / "install";
  write_file(dir / "elsewhere" / "precious.bak", "keep");
  write_file(root / "mine.bak", "x");
  fs::create_directory_symlink(dir / "elsewhere", root / "status");
  fs::create_symlink(dir / "elsewhere" / "precious.bak", root / "link.bak");
  ConfigLogFixture f;
  remove_forbidden_backup_artifacts(root, f.log, {});
  EXPECT_EQ(f.lines(), std::vector<std::string>{"Removed forbidden backup artifact: " +
                                                (root / "mine.bak").string()});
  EXPECT_EQ(testing::read_file(dir / "elsewhere" / "precious.bak"), "keep");
  EXPECT_TRUE(fs::is_symlink(root / "link.bak"));
}

TEST(ForbiddenBackupSweep, FileThatCannotGoIsAWarningAndTheSweepGoesOn) {
  TempDir dir;
  const fs::path root = dir / "install";
  write_file(root / "a" / "stuck.bak", "x");
  write_file(root / "b" / "free.bak", "x");
  testing::ScopedImmutable stuck(root / "a" / "stuck.bak");
  if (!stuck.supported()) GTEST_SKIP() << "immutable files are not available here";
  ConfigLogFixture f;
  remove_forbidden_backup_artifacts(root, f.log, {});
  const auto lines = f.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARNING could not remove forbidden backup artifact: " +
                          (root / "a" / "stuck.bak").string() + ": " +
                          platform::system_message(EPERM) + " (permission or lock likely)."),
            lines.end());
  EXPECT_FALSE(fs::exists(root / "b" / "free.bak"));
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

TEST(UnexpectedExecutableSweep, OnlyTheAllowedProgramsStay) {
  TempDir dir;
  const fs::path root = dir / "install";
  write_program(root / "bin" / "tamrel");
  write_program(root / "bin" / "tamrel-tester");
  write_program(root / "other" / "copy.EXE");
  write_program(root / "other" / "stray");
  write_file(root / "other" / "setup.exe.txt", "not a program");
  ConfigLogFixture f;
  remove_unexpected_installed_executables(
      root, {root / "bin" / "." / "tamrel", root / "other" / ".." / "bin" / "tamrel-tester"},
      f.log);
  EXPECT_EQ(sorted(f.lines()),
            sorted({"Removed unexpected installed EXE: " + (root / "other" / "copy.EXE").string(),
                    "Removed unexpected installed EXE: " + (root / "other" / "stray").string()}));
  EXPECT_TRUE(fs::exists(root / "bin" / "tamrel"));
  EXPECT_TRUE(fs::exists(root / "bin" / "tamrel-tester"));
  EXPECT_TRUE(fs::exists(root / "other" / "setup.exe.txt"));
}

TEST(UnexpectedExecutableSweep, StrayThatCannotGoFailsTheStep) {
  TempDir dir;
  const fs::path root = dir / "install";
  write_program(root / "stray");
  testing::ScopedImmutable stuck(root / "stray");
  if (!stuck.supported()) GTEST_SKIP() << "immutable files are not available here";
  ConfigLogFixture f;
  EXPECT_EQ(message_of([&] { remove_unexpected_installed_executables(root, {}, f.log); }),
            "could not remove unexpected installed EXE: " + (root / "stray").string() + ": " +
                platform::system_message(EPERM));
}

}  // namespace
}  // namespace tamrel
