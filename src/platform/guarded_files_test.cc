/*
 * Runs overwrite_single_link_file on real files in a temporary folder: first a copy that is
 * accepted, then a table of arrangements it must refuse, then a refusal by the callback. Each part
 * begins with the same reset, so none depends on what the one before left behind.
 */
#include "platform/guarded_files.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tamrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(OverwriteSingleLinkFile, WritesInPlaceOnlyBetweenPlainFilesItAccepts) {
  testing::TempDir dir;
  const fs::path from = dir / "from", to = dir / "to", other = dir / "other";
  auto reset = [&] {
    // The links go before the files are written. A left-over "second" would keep the link count of
    // `other` at 2.
    for (const fs::path& p : {from, to, other, dir / "link", dir / "second"}) fs::remove(p);
    write_file(from, "new bytes");
    write_file(to, "old");
    write_file(other, "other");
  };
  auto accept_all = [](const FileIdentity&, const FileIdentity&) { return true; };
  std::string bytes;

  reset();
  const auto before = file_identity(to);
  ASSERT_TRUE(overwrite_single_link_file(from, to, accept_all, bytes).ok());
  EXPECT_EQ(read_file(to), "new bytes");
  EXPECT_EQ(bytes, "new bytes");
  // The same inode shows that the file was rewritten, not replaced by a new one under its name.
  EXPECT_EQ(file_identity(to)->inode, before->inode);

  struct Case {
    const char* name;
    std::function<std::pair<fs::path, fs::path>()> arrange;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"link as source",
       [&] {
         fs::create_symlink(other, dir / "link");
         return std::pair{dir / "link", to};
       },
       ErrorKind::denied},
      {"link as destination",
       [&] {
         fs::create_symlink(other, dir / "link");
         return std::pair{from, dir / "link"};
       },
       ErrorKind::denied},
      {"destination with a second name",
       [&] {
         // `other` now has a link count of 2 and is refused under its first name too.
         fs::create_hard_link(other, dir / "second");
         return std::pair{from, other};
       },
       ErrorKind::denied},
      {"missing destination",
       [&] {
         fs::remove(to);
         return std::pair{from, to};
       },
       ErrorKind::not_found},
  };
  for (const auto& c : cases) {
    reset();
    const auto [source, target] = c.arrange();
    EXPECT_EQ(overwrite_single_link_file(source, target, accept_all, bytes).kind, c.kind) << c.name;
    // `other` is where the links lead, so its old text shows that nothing was written through
    // them.
    EXPECT_EQ(read_file(other), "other") << c.name;
  }

  reset();
  // Both files are plain here, so only the callback refuses; the old text below shows that it is
  // asked before the truncation.
  EXPECT_EQ(overwrite_single_link_file(
                from, to, [](const FileIdentity&, const FileIdentity&) { return false; }, bytes)
                .kind,
            ErrorKind::cancelled);
  EXPECT_EQ(read_file(to), "old");
}

}  // namespace
}  // namespace tamrel::platform
