/*
 * Runs the path removals and the payload copies against real temporary folders, then checks what
 * is left on disk and the exact helper-log lines. Outside the permission test, each test holds a
 * LogFixture, hands its log to the calls under test and reads the lines once at the end, because
 * reading closes the log. The permission test forks children that give up root and reports their
 * outcome through a file, since a child's memory and assertions do not reach the parent.
 */
#include "installer/core/path_removal.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/text.h"
#include "installer/core/payload_copy.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Serves as both user and group id: the parent gives files to it with chown, and the child
// switches to it.
constexpr uid_t kNobody = 65534;

// A helper log in its own folder whose lines the test reads back.
struct LogFixture {
  // Returns a value only so that it can initialize `captured`.
  static bool start_capture() {
    ::testing::internal::CaptureStdout();
    return true;
  }
  TempDir logs;
  // Members are initialized in declaration order, so the capture begins before the log is opened.
  // Moved below `log`, it would miss anything printed while opening.
  bool captured = start_capture();
  InstallerHelperLog log = open_helper_log(logs.path(), {}, "removal");
  // Ends the capture when a test stops before lines(), as after a failed ASSERT. GoogleTest allows
  // one stdout capture at a time, so one left open would abort the next fixture.
  ~LogFixture() {
    if (captured) ::testing::internal::GetCapturedStdout();
  }
  // The lines so far, without the end line.
  std::vector<std::string> lines() {
    // Closing comes first because it writes the end line that pop_back drops below. Call lines()
    // once per fixture: it ends both the log and the capture.
    close_helper_log(log);
    ::testing::internal::GetCapturedStdout();
    captured = false;
    auto texts = testing::helper_log_texts(log.log_path);
    texts.pop_back();
    return texts;
  }
};

// Runs `action` in a child as an unprivileged user (modes do not stop root) and returns what it
// wrote to its result file.
std::string run_unprivileged(const fs::path& result, const std::function<std::string()>& action) {
  const pid_t child = fork();
  if (child == 0) {
    // The group has to change first, since after setuid the process no longer has the right to
    // change it.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(90);
    std::string text;
    try {
      text = action();
    } catch (const std::exception& error) {
      // An exception becomes ordinary result text, so the parent's comparison shows it when it
      // fails.
      text = std::string("raised: ") + error.what();
    }
    // The result file must lie in a folder that kNobody can write. An exception leaving this block
    // would carry on into the child's copy of the test.
    try {
      write_file(result, text);
    } catch (...) {
      _exit(91);
    }
    // _exit ends the child without unwinding the stack, so the caller's TempDir is not destroyed
    // here while the parent still uses it.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return read_file(result);
}

TEST(PathRemoval, RemovesFilesAndTreesAndLogsEach) {
  TempDir dir;
  LogFixture f;
  write_file(dir / "tree" / "a" / "b" / "c.txt", "x");
  write_file(dir / "single.txt", "x");
  // The link's target never exists, so a removal that followed the link would take it for absent
  // and leave it behind.
  fs::create_symlink(dir / "gone", dir / "dangling");
  remove_path_and_log(dir / "tree", f.log);
  remove_path_and_log(dir / "single.txt", f.log);
  remove_path_and_log(dir / "dangling", f.log);
  remove_path_and_log(dir / "absent", f.log);
  try_remove_path(dir / "absent", f.log);
  try_remove_path({}, f.log);
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "single.txt"));
  // is_symlink looks at the link itself; exists would be false here even if the link were still
  // there.
  EXPECT_FALSE(fs::is_symlink(dir / "dangling"));
  // Six calls give three lines: the absent path, strict and tolerant, and the empty path log
  // nothing.
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"REMOVED " + (dir / "tree").string(),
                                                 "REMOVED " + (dir / "single.txt").string(),
                                                 "REMOVED " + (dir / "dangling").string()}));
}

TEST(PathRemoval, StrictRaisesAndTolerantWarns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TempDir dir;
  // Deleting an entry needs write permission on the folder that holds it, so the child needs this
  // one open to be able to remove `tree` itself.
  fs::permissions(dir.path(), fs::perms::all);
  // The tree is the user's, but one folder in it is root's: its file cannot be removed.
  const fs::path tree = dir / "tree";
  write_file(tree / "mine.txt", "x");
  write_file(tree / "locked" / "root.txt", "x");
  fs::create_directories(dir / "logs");
  // `locked` and its file are left out and so stay root's. The logs folder is handed over because
  // the child writes both its log and its result there.
  for (const fs::path& p : {tree, tree / "mine.txt", dir / "logs"}) {
    ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
  }
  // Mode 0755 lets the child list and enter the folder but not delete from it, which makes
  // root.txt the entry that fails.
  fs::permissions(tree / "locked", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);

  const std::string strict = run_unprivileged(dir / "logs" / "strict", [&] {
    InstallerHelperLog log = open_helper_log(dir / "logs", {}, "strict");
    return testing::message_of([&] { remove_path_and_log(tree, log); });
  });
  // The message names the path that was passed in, not the nested file that could not go.
  EXPECT_EQ(strict, "could not remove path: " + tree.string() + ": Permission denied");
  EXPECT_TRUE(fs::exists(tree / "locked" / "root.txt"));

  // Works on the same tree, which still stands because the strict removal failed on it.
  const std::string tolerant = run_unprivileged(dir / "logs" / "tolerant", [&] {
    InstallerHelperLog log = open_helper_log(dir / "logs", {}, "tolerant");
    try_remove_path(tree, log);
    close_helper_log(log);
    const auto texts = testing::helper_log_texts(log.log_path);
    // With no lines at all, at() throws and the parent receives a "raised: " text instead of the
    // warning.
    return texts.at(0);
  });
  EXPECT_EQ(tolerant,
            "cleanup warning: could not remove path: " + tree.string() + ": Permission denied");
}

TEST(PathRemoval, PrefixedFoldersAndPatchBackups) {
  TempDir dir;
  LogFixture f;
  fs::create_directories(dir / "ext" / "Tamrel.Bridge-1.0");
  fs::create_directories(dir / "ext" / "other");
  // Matches the prefix but is a file, so it has to survive the call below.
  write_file(dir / "ext" / "tamrel.bridge-file", "a file, not a folder");
  remove_subdirectories_with_prefixes(dir / "ext", {"tamrel.bridge"}, f.log);
  remove_subdirectories_with_prefixes(dir / "missing", {"tamrel.bridge"}, f.log);
  EXPECT_FALSE(fs::exists(dir / "ext" / "Tamrel.Bridge-1.0"));
  EXPECT_TRUE(fs::exists(dir / "ext" / "other"));
  EXPECT_TRUE(fs::exists(dir / "ext" / "tamrel.bridge-file"));

  const fs::path bundle = dir / "app" / "workbench.js";
  // Two of the four names match. The .bak file lacks the suffix, and the capital W shows that
  // backup names are compared with case, unlike the folder prefixes above.
  for (const char* name : {"workbench.js.tamrel-backup-1", "workbench.js.tamrel-backup-old",
                           "workbench.js.bak", "Workbench.js.tamrel-backup-2"}) {
    write_file(dir / "app" / name, "x");
  }
  fs::create_directories(dir / "app" / "workbench.js.tamrel-backup-folder");
  // The second file's folder does not exist; the count of three lines below shows that this adds
  // no warning.
  remove_patch_backups({bundle, dir / "no-such-folder" / "x.js"}, f.log);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir / "app")) {
    left.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so the names are sorted; by byte value the capital W comes
  // first.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Workbench.js.tamrel-backup-2", "workbench.js.bak",
                                            "workbench.js.tamrel-backup-folder"}));
  auto lines = f.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "REMOVED " + (dir / "ext" / "Tamrel.Bridge-1.0").string());
  // The two backups may go in either order, so only their lines are sorted; the first line belongs
  // to the earlier call.
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines[1], "REMOVED BACKUP " + (dir / "app" / "workbench.js.tamrel-backup-1").string());
  EXPECT_EQ(lines[2],
            "REMOVED BACKUP " + (dir / "app" / "workbench.js.tamrel-backup-old").string());
}

TEST(PayloadCopy, FilesReplaceAndTreesMerge) {
  TempDir dir;
  LogFixture f;
  write_file(dir / "payload" / "tamrel", "new program");
  // Longer and written later than the payload, so a copy that skipped newer files or left the old
  // tail in place would be noticed.
  write_file(dir / "install" / "bin" / "tamrel", "old program, newer than the payload");
  copy_payload_file(dir / "payload" / "tamrel", dir / "install" / "bin" / "tamrel", f.log);
  EXPECT_EQ(read_file(dir / "install" / "bin" / "tamrel"), "new program");
  copy_payload_file(dir / "payload" / "tamrel", dir / "fresh" / "deep" / "tamrel", f.log);
  EXPECT_EQ(read_file(dir / "fresh" / "deep" / "tamrel"), "new program");

  write_file(dir / "payload" / "ext" / "package.json", "{}");
  write_file(dir / "payload" / "ext" / "out" / "lib" / "main.js", "main");
  fs::create_directories(dir / "payload" / "ext" / "empty" / "inner");
  write_file(dir / "outside.txt", "outside");
  fs::create_symlink(dir / "outside.txt", dir / "payload" / "ext" / "linked.txt");
  write_file(dir / "dest" / "ext" / "kept.txt", "kept");
  write_file(dir / "dest" / "ext" / "package.json", "old");
  copy_payload_directory(dir / "payload" / "ext", dir / "dest" / "ext", f.log);
  EXPECT_EQ(read_file(dir / "dest" / "ext" / "package.json"), "{}");
  EXPECT_EQ(read_file(dir / "dest" / "ext" / "out" / "lib" / "main.js"), "main");
  EXPECT_TRUE(fs::is_directory(dir / "dest" / "ext" / "empty" / "inner"));
  EXPECT_EQ(read_file(dir / "dest" / "ext" / "kept.txt"), "kept");
  // A link in the source is copied as the file it names, in its own place.
  EXPECT_EQ(read_file(dir / "dest" / "ext" / "linked.txt"), "outside");
  EXPECT_FALSE(fs::exists(dir / "dest" / "outside.txt"));

  fs::create_directories(dir / "payload" / "empty");
  copy_payload_directory(dir / "payload" / "empty", dir / "made" / "here", f.log);
  EXPECT_TRUE(fs::is_directory(dir / "made" / "here"));

  const auto lines = f.lines();
  // Two single files and two trees give one line each; files inside a tree get none of their own.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "COPIED " + (dir / "payload" / "tamrel").string() + " -> " +
                          (dir / "install" / "bin" / "tamrel").string());
  EXPECT_EQ(lines[2], "COPIED DIRECTORY " + (dir / "payload" / "ext").string() + " -> " +
                          (dir / "dest" / "ext").string());
}

TEST(PayloadCopy, MissingSourcesAndFailedEntries) {
  TempDir dir;
  LogFixture f;
  fs::create_directories(dir / "payload" / "folder");
  write_file(dir / "payload" / "file", "x");
  EXPECT_EQ(testing::message_of(
                [&] { copy_payload_file(dir / "payload" / "folder", dir / "d" / "x", f.log); }),
            "installer payload file missing: " + (dir / "payload" / "folder").string());
  EXPECT_EQ(testing::message_of(
                [&] { copy_payload_file(dir / "payload" / "none", dir / "d" / "x", f.log); }),
            "installer payload file missing: " + (dir / "payload" / "none").string());
  // Neither refused copy may have created the destination's parent, so the source check has to
  // come first.
  EXPECT_FALSE(fs::exists(dir / "d"));
  EXPECT_EQ(testing::message_of(
                [&] { copy_payload_directory(dir / "payload" / "file", dir / "d", f.log); }),
            "installer payload directory missing: " + (dir / "payload" / "file").string());
  EXPECT_FALSE(fs::exists(dir / "d"));

  // A file stands where the tree needs a folder: that entry fails, the copy stops there.
  write_file(dir / "src" / "a.txt", "a");
  write_file(dir / "src" / "sub" / "b.txt", "b");
  write_file(dir / "dst" / "sub", "a file where a folder belongs");
  const std::string message =
      testing::message_of([&] { copy_payload_directory(dir / "src", dir / "dst", f.log); });
  // The folder entry is visited before its contents, so the error names `sub` and not b.txt. Only
  // the start is compared, as the system's wording follows it.
  EXPECT_TRUE(message.starts_with("could not copy directory entry " +
                                  (dir / "src" / "sub").string() + " to " +
                                  (dir / "dst" / "sub").string() + ": "))
      << message;
  const std::string into_file = testing::message_of(
      [&] { copy_payload_file(dir / "src" / "a.txt", dir / "dst" / "sub" / "a.txt", f.log); });
  EXPECT_TRUE(into_file.starts_with("could not create directory: ")) << into_file;
  // A tree's line is written after the whole walk, so a copy that stopped early must not have one.
  for (const auto& line : f.lines()) EXPECT_FALSE(line.starts_with("COPIED DIRECTORY")) << line;
}

}  // namespace
}  // namespace tamrel
