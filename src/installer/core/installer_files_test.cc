/*
 * Tests the installer's path and file helpers against real files, with a fresh temporary folder
 * for each test that needs one. Failures are mostly compared by their full message, taken with
 * message_of, because those texts are part of what the helpers promise. Some tests change the
 * whole process for a while, namely its environment, file size limit, signal handling or reported
 * elevation, and put it back. Folder listings come in no fixed order, so results are sorted before
 * they are compared.
 */
#include "installer/core/installer_files.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/testing/platform_overrides.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(InstallerFiles, ContainmentComparesCaseFoldedAbsoluteKeys) {
  struct Case {
    const char* path;
    const char* root;
    bool same_or_under;
    bool under;
  };
  // "/AB/x" against "/A" guards against matching a bare text prefix, and "/A/." against "/a" shows
  // that a trailing dot still names the root. An empty path on either side is under nothing and
  // equal to nothing.
  const Case cases[] = {
      {"/A/b.txt", "/a", true, true}, {"/A", "/A", true, false},  // the root itself is not under it
      {"/AB/x", "/A", false, false},  {"/A/.", "/a", true, false}, {"/a/b/../c", "/A/", true, true},
      {"", "/a", false, false},       {"/a", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_path_under(c.path, c.root), c.under) << c.path << " under " << c.root;
    EXPECT_EQ(is_same_or_under_path(c.path, c.root), c.same_or_under) << c.path << " " << c.root;
  }
}

TEST(InstallerFiles, PathListsKeepTheFirstOfEqualKeys) {
  PathList list;
  add_unique_path(list, "");
  EXPECT_TRUE(list.empty());
  add_unique_path(list, "/b");
  // Normalises to "/B", whose folded key equals that of "/b", so it is dropped and the first
  // spelling stays.
  add_unique_path(list, "/A/../B");
  add_unique_path(list, "/c/./d/");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], fs::path("/b"));
  // The normal form keeps the trailing slash, and path equality counts it: "/c/d/" and "/c/d" are
  // different values here.
  EXPECT_EQ(list[1], fs::path("/c/d/"));
  EXPECT_EQ(path_lexically_relative("/a/b/c", "/a"), fs::path("b/c"));
  // There is no relative form between a relative path and an absolute base; the answer is an empty
  // path, not an error.
  EXPECT_EQ(path_lexically_relative("a/b", "/a"), fs::path());
}

TEST(InstallerFiles, ReadKeepsBytesAndNamesAMissingFile) {
  TempDir dir;
  // The carriage returns must come back untouched, since a file that is read, edited and written
  // again would otherwise change its line ends.
  write_file(dir / "crlf.txt", "one\r\ntwo\r\n");
  EXPECT_EQ(read_text_file(dir / "crlf.txt"), "one\r\ntwo\r\n");
  EXPECT_EQ(
      testing::message_of([&] { read_text_file(dir / "missing.txt"); }),
      "could not read file: " + (dir / "missing.txt").string() + ": No such file or directory");
  // A folder can be opened on Linux but not read as a file, so it needs its own check beside the
  // missing file.
  EXPECT_EQ(testing::message_of([&] { read_text_file(dir.path()); }),
            "could not read file: " + dir.path().string() + ": Is a directory");
}

TEST(InstallerFiles, WriteReplacesWholeAndNeverCreatesTheFolder) {
  TempDir dir;
  // The old text is longer than the new one, so a write over it in place without cutting it short
  // would leave a tail and be noticed.
  write_file(dir / "config.json", "old text that is longer");
  write_whole_file(dir / "config.json", "new");
  EXPECT_EQ(read_file(dir / "config.json"), "new");

  const fs::path missing = dir / "no-folder" / "x.json";
  EXPECT_EQ(testing::message_of([&] { write_whole_file(missing, "x"); }),
            "could not write file: " + missing.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "no-folder"));
  // No temporary file is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A full disk in small: the write fails after the file was opened. The old text must survive
// and the failure must be reported.
TEST(InstallerFiles, WriteThatRunsOutOfSpaceRaisesAndKeepsTheOldText) {
  TempDir dir;
  const fs::path target = dir / ".claude.json";
  write_file(target, "{\"keep\": true}");
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, the write fails
  // with "File too large" instead, which is the error under test.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Lowers the soft limit and leaves the hard one, so the old value can be restored without
  // special rights.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // 8192 bytes against a limit of 1024: the write is cut off after it has begun, not refused at
  // the start.
  const std::string message =
      testing::message_of([&] { write_whole_file(target, std::string(8192, 'x')); });
  // Limit and handler are restored before the first expectation, because a report written by the
  // test program would fall under the limit too.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(message, "could not write file: " + target.string() + ": File too large");
  EXPECT_EQ(read_file(target), "{\"keep\": true}");
  // One entry means that the half-written temporary file was removed after the failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(InstallerFiles, WriteThroughALinkOfTheSameOwnerKeepsTheLink) {
  TempDir dir;
  write_file(dir / "dotfiles" / "config.toml", "old");
  fs::create_symlink(dir / "dotfiles" / "config.toml", dir / "config.toml");
  write_whole_file(dir / "config.toml", "new");
  // Both halves matter: the link is still a link, and the new text has arrived in the file it
  // names.
  EXPECT_TRUE(fs::is_symlink(dir / "config.toml"));
  EXPECT_EQ(read_file(dir / "dotfiles" / "config.toml"), "new");
}

// A link that may not be written through is refused, never replaced by a regular file: the
// file in use and the one the link names would part for good.
TEST(InstallerFiles, WriteRefusesALinkItMayNotWriteThroughAndKeepsIt) {
  TempDir dir;
  // The link exists but its target does not. Writing must neither create "gone.txt" through the
  // link nor put a regular file in the link's place.
  fs::create_symlink(dir / "gone.txt", dir / "dangling.txt");
  const std::string dangling = message_of([&] { write_whole_file(dir / "dangling.txt", "x"); });
  EXPECT_EQ(dangling, "could not write file: " + (dir / "dangling.txt").string() +
                          ": it is a link whose target cannot be read");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.txt"));
  EXPECT_FALSE(fs::exists(dir / "gone.txt"));
  if (geteuid() != 0) return;  // only root can give the file another owner
  write_file(dir / "other.txt", "theirs");
  // Gives the target to another id, while the link made next belongs to root, who runs this part.
  // The owners then differ, which is the condition for the refusal.
  ASSERT_EQ(chown((dir / "other.txt").c_str(), 65534, 65534), 0);
  fs::create_symlink(dir / "other.txt", dir / "mine.txt");
  bool refused = false;
  // Catches the type itself instead of using message_of: install-step ends in failure for a
  // UserFileRefusal, so the class matters as much as the text.
  try {
    write_whole_file(dir / "mine.txt", "ours");
  } catch (const UserFileRefusal& refusal) {
    refused = true;
    EXPECT_EQ(std::string(refusal.what()), "could not write file: " + (dir / "mine.txt").string() +
                                               ": it is a link to a file of another owner");
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(fs::is_symlink(dir / "mine.txt"));
  EXPECT_EQ(read_file(dir / "other.txt"), "theirs");
}

TEST(InstallerFiles, StalePublishTempsAreOnlyThoseOfTheFileAndItsLinkTarget) {
  TempDir dir;
  const std::string hex = "0123456789abcdef0123456789abcdef";
  write_file(dir / "dotfiles" / "a.json", "{}");
  fs::create_symlink(dir / "dotfiles" / "a.json", dir / "a.json");
  // One leftover beside the link and one beside the file it names; both must be found from the
  // link's path alone.
  for (const char* name : {"a.json.tmp.", "dotfiles/a.json.tmp."}) {
    write_file(dir / (std::string(name) + hex), "partial");
  }
  // Near misses: another file's copy, a short or upper-case suffix, a folder, a link.
  write_file(dir / ("b.json.tmp." + hex), "x");
  write_file(dir / "a.json.tmp.0123", "x");
  write_file(dir / "a.json.tmp.0123456789ABCDEF0123456789ABCDEF", "x");
  // The suffix is valid, 31 letters and one more, so only the entry's type can rule this folder
  // out.
  fs::create_directories(dir / ("a.json.tmp." + std::string(31, 'a') + "b"));
  // This name is valid as well and the link leads to a regular file, so it is left out only
  // because links are tested for separately.
  fs::create_symlink(dir / ("b.json.tmp." + hex), dir / ("a.json.tmp." + std::string(32, 'c')));
  PathList found = stale_publish_temps(dir / "a.json");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found,
            (PathList{dir / ("a.json.tmp." + hex), dir / "dotfiles" / ("a.json.tmp." + hex)}));
  // A folder that does not exist gives an empty list, so cleaning up needs no check beforehand.
  EXPECT_TRUE(stale_publish_temps(dir / "missing" / "x.json").empty());
}

TEST(InstallerFiles, DirectoriesAndStatus) {
  TempDir dir;
  create_directories_or_throw(dir / "a" / "b");
  // The second call finds the folder in place, which counts as success; repeated installs depend
  // on it.
  create_directories_or_throw(dir / "a" / "b");
  EXPECT_TRUE(is_existing_directory(dir / "a" / "b"));
  EXPECT_FALSE(is_existing_directory(dir / "missing"));
  EXPECT_FALSE(is_existing_directory(dir / "missing" / "deeper"));
  write_file(dir / "file", "x");
  // A regular file stands where a parent folder is needed. Only the start of the message is
  // compared, which leaves the system's wording open.
  const std::string message =
      testing::message_of([&] { create_directories_or_throw(dir / "file" / "sub"); });
  EXPECT_TRUE(
      message.starts_with("could not create directory: " + (dir / "file" / "sub").string() + ": "))
      << message;
  EXPECT_EQ(path_status(dir / "missing").type(), fs::file_type::not_found);
  // A path below a regular file is answered with not_found as well, not with an exception.
  EXPECT_EQ(path_status(dir / "file" / "x").type(), fs::file_type::not_found);
}

TEST(InstallerFiles, EnvironmentPathsAreTrimmed) {
  // A variable holding only blanks must read like an unset one, otherwise a path made of spaces
  // would be used as a folder.
  testing::ScopedEnv blank("TAMREL_TEST_BLANK", "   ");
  testing::ScopedEnv padded("TAMREL_TEST_PADDED", "  /x/y \t");
  testing::ScopedEnv unset("TAMREL_TEST_UNSET", std::nullopt);
  EXPECT_EQ(get_environment_path("TAMREL_TEST_BLANK"), fs::path());
  EXPECT_EQ(get_environment_path("TAMREL_TEST_PADDED"), fs::path("/x/y"));
  EXPECT_EQ(get_environment_path("TAMREL_TEST_UNSET"), fs::path());
}

TEST(InstallerFiles, SubdirectoriesByLowerCasePrefix) {
  TempDir dir;
  fs::create_directories(dir / "ABC-1");
  fs::create_directories(dir / "abcdef");
  fs::create_directories(dir / "xyz");
  // Fits the prefix "abc" but is a file, so it must not appear in any of the results below.
  write_file(dir / "abc.txt", "file");
  PathList found = list_subdirectories_with_prefixes(dir.path(), {"abc"});
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (PathList{dir / "ABC-1", dir / "abcdef"}));
  // Names are lowered but prefixes are not, so an upper-case prefix finds nothing. The empty
  // prefix in the next check fits all three folders.
  EXPECT_EQ(list_subdirectories_with_prefixes(dir.path(), {"ABC"}).size(), 0u);
  EXPECT_EQ(list_subdirectories_with_prefixes(dir.path(), {""}).size(), 3u);
  EXPECT_TRUE(list_subdirectories_with_prefixes(dir.path(), {}).empty());
  EXPECT_TRUE(list_subdirectories_with_prefixes(dir / "missing", {"a"}).empty());

  PathList candidates{dir / "xyz"};
  add_subdirectory_candidates(candidates, dir.path());
  // "xyz" was listed already and is not added again: one entry plus "ABC-1" and "abcdef" makes
  // three, with the first still in front.
  EXPECT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates.front(), dir / "xyz");
}

TEST(InstallerFiles, RequiredFilesAndErrorTexts) {
  TempDir dir;
  write_file(dir / "tamrel", "x");
  require_install_file(dir / "tamrel", "local-exe");
  // A folder at the path does not satisfy the requirement and is reported just like a missing
  // file.
  EXPECT_EQ(testing::message_of([&] { require_install_file(dir.path(), "local-exe"); }),
            "Install feature 'local-exe' requires missing file: " + dir.path().string());
  EXPECT_EQ(system_error_text(2), std::string(std::strerror(2)));
  // The system has no message for this number, so the plain "error <n>" form is used; the next
  // value does not even fit the system call's int.
  EXPECT_EQ(system_error_text(123456), "error 123456");
  EXPECT_EQ(system_error_text(0xFFFFFFFFu), "error 4294967295");
  {
    // The inner block ends this override before the next one begins, so the two never overlap.
    platform::testing::ScopedElevation elevated(false);
    EXPECT_FALSE(is_process_elevated());
  }
  platform::testing::ScopedElevation elevated(true);
  EXPECT_TRUE(is_process_elevated());
}

}  // namespace
}  // namespace tamrel
