#include "platform/below_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/temp_dir.h"

namespace tamrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A link at either level of "a/f" (the folder or the file) turns every operation away from the
// user's folder it names: reads and removals refuse or act on the link itself, writes land
// nowhere outside, and the user's file keeps its bytes.
TEST(BelowRoot, NoOperationFollowsALinkAtAnyLevel) {
  struct Case {
    const char* name;
    const char* link;  // made a link into the user's folder
  };
  const Case cases[] = {{"the folder a link", "a"}, {"the file a link", "a/f"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir / "root";
    const fs::path user = dir / "user";
    write_file(user / "f", "mine");
    fs::create_directories(root / "a");
    if (std::string(c.link) == "a") {
      fs::remove(root / "a");
      fs::create_directory_symlink(user, root / "a");
    } else {
      fs::create_symlink(user / "f", root / "a" / "f");
    }
    BelowEntry entry;
    ASSERT_FALSE(inspect_below(root, "a/f", entry));
    EXPECT_EQ(entry.kind, BelowKind::link);
    EXPECT_EQ(entry.at, fs::path(c.link));
    EXPECT_EQ(entry.link_target,
              std::string(c.link) == "a" ? user.string() : (user / "f").string());
    std::string bytes;
    EXPECT_EQ(read_file_below(root, "a/f", bytes).kind, ErrorKind::denied);
    std::vector<std::string> names;
    EXPECT_EQ(list_folder_below(root, "a", names).kind,
              std::string(c.link) == "a" ? ErrorKind::denied : ErrorKind::none);
    const SysError wrote = write_file_below(root, "a/f", "theirs");
    const SysError removed = remove_file_below(root, "a/f");
    if (std::string(c.link) == "a") {
      EXPECT_EQ(wrote.kind, ErrorKind::denied);
      EXPECT_EQ(removed.kind, ErrorKind::denied);
      EXPECT_EQ(create_folders_below(root, "a/b").kind, ErrorKind::denied);
      EXPECT_FALSE(fs::exists(user / "b"));
    } else {
      // The rename replaced the link itself, and the removal took that file.
      EXPECT_FALSE(wrote);
      EXPECT_FALSE(removed);
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / "a" / "f")));
    }
    EXPECT_EQ(testing::read_file(user / "f"), "mine");
    EXPECT_EQ(std::distance(fs::directory_iterator(user), fs::directory_iterator()), 1);
  }
}

TEST(BelowRoot, WritesReadsAndRemovesWithinTheRoot) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  ASSERT_FALSE(write_file_below(root, "s/t/f.txt", "one"));
  ASSERT_FALSE(write_file_below(root, "s/t/f.txt", "two"));
  std::string bytes;
  ASSERT_FALSE(read_file_below(root, "s/t/f.txt", bytes));
  EXPECT_EQ(bytes, "two");
  struct stat info {};
  ASSERT_EQ(stat((root / "s/t/f.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  std::vector<std::string> names;
  ASSERT_FALSE(list_folder_below(root, "s/t", names));
  EXPECT_EQ(names, std::vector<std::string>{"f.txt"});  // no temporary copy left
  ASSERT_FALSE(list_folder_below(root, "", names));
  EXPECT_EQ(names, std::vector<std::string>{"s"});
  EXPECT_EQ(remove_empty_folder_below(root, "s/t").code, ENOTEMPTY);
  EXPECT_EQ(remove_file_below(root, "s/t").code, EISDIR);
  EXPECT_FALSE(remove_file_below(root, "s/t/f.txt"));
  EXPECT_EQ(remove_file_below(root, "s/t/f.txt").kind, ErrorKind::not_found);
  EXPECT_EQ(read_file_below(root, "s/t/f.txt", bytes).kind, ErrorKind::not_found);
  EXPECT_FALSE(remove_empty_folder_below(root, "s/t"));
  // Nothing walks up or out.
  for (const char* escape : {"../x", "s/../../x", "/etc/passwd", ""}) {
    SCOPED_TRACE(escape);
    EXPECT_EQ(read_file_below(root, escape, bytes).code, EINVAL);
    EXPECT_EQ(write_file_below(root, escape, "x").code, EINVAL);
  }
}

}  // namespace
}  // namespace tamrel::platform
