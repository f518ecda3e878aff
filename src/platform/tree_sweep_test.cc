/*
 * Runs sweep_tree_files over real folders in a temporary directory. One test changes the tree from
 * inside the chooser callback, the other puts links beside a real file and then sweeps a root that
 * does not exist. Both compare what the callbacks heard with what is left on disk.
 */
#include "platform/tree_sweep.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/temp_dir.h"

namespace tamrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A folder swapped for a link between the choice and the deletion: the deletion still names
// the file in the folder that was walked, so the link's target keeps its file.
TEST(TreeSweep, FolderSwappedForALinkMidWalkDeletesNothingOutside) {
  TempDir dir;
  const fs::path root = dir / "root";
  const fs::path outside = dir / "outside";
  write_file(root / "d" / "victim.bak", "walked");
  write_file(outside / "victim.bak", "outside");
  std::vector<std::string> removed;
  const auto error = sweep_tree_files(
      root,
      [&](const SweptFile& file) {
        // The swap happens after the file was found and before it is deleted. The tree holds a
        // single file because a second call would throw: by then root/d is a link, which cannot be
        // renamed onto the folder root/moved.
        fs::rename(root / "d", root / "moved");
        fs::create_directory_symlink(outside, root / "d");
        return file.name == "victim.bak";
      },
      [&](const SweptFile& file, SysError failure) {
        EXPECT_FALSE(failure) << failure.code;
        removed.push_back(file.path.string());
      });
  EXPECT_FALSE(error);
  // The reported path is still the walked one, although the file lay under root/moved when it was
  // deleted.
  EXPECT_EQ(removed, (std::vector<std::string>{(root / "d" / "victim.bak").string()}));
  EXPECT_EQ(testing::read_file(outside / "victim.bak"), "outside");
  EXPECT_FALSE(fs::exists(root / "moved" / "victim.bak"));
}

TEST(TreeSweep, LinksAreNeitherFollowedNorOfferedAndMissingRootIsEmpty) {
  TempDir dir;
  const fs::path root = dir / "root";
  write_file(dir / "outside" / "x.bak", "");
  write_file(root / "real.bak", "");
  fs::create_directory_symlink(dir / "outside", root / "linked");
  fs::create_symlink(dir / "outside" / "x.bak", root / "file-link.bak");
  std::vector<std::string> offered;
  const auto error = sweep_tree_files(
      root,
      [&](const SweptFile& file) {
        offered.push_back(file.name);
        return true;
      },
      [](const SweptFile&, SysError) {});
  EXPECT_FALSE(error);
  EXPECT_EQ(offered, std::vector<std::string>{"real.bak"});
  EXPECT_TRUE(fs::exists(dir / "outside" / "x.bak"));
  EXPECT_TRUE(fs::is_symlink(root / "file-link.bak"));

  EXPECT_FALSE(sweep_tree_files(
      dir / "missing", [](const SweptFile&) { return true; }, [](const SweptFile&, SysError) {}));
}

}  // namespace
}  // namespace tamrel::platform
