#include "foundation/file_text.h"

#include <gtest/gtest.h>

#include "support/fifo.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::TempDir;

// A FIFO, a device or a folder where a file is expected answers at once as unreadable: opening
// a FIFO for reading would otherwise wait for a writer, and a device would stream for ever.
TEST(FileText, OnlyRegularFilesAreRead) {
  TempDir dir;
  testing::write_file(dir / "plain.txt", "text\n");
  testing::make_fifo(dir / "fifo");
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  const Case cases[] = {
      {dir / "fifo", "not a regular file: " + (dir / "fifo").string()},
      {"/dev/zero", "not a regular file: /dev/zero"},
      {"/dev/null", "not a regular file: /dev/null"},
      {dir.path(), "not a regular file: " + dir.path().string()},
      {dir / "missing", "could not open file: " + (dir / "missing").string()},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(read_file_text(c.path, kMaxFileTextBytes, error), "") << c.path;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(read_file_text(c.path.string()), "") << c.path;
  }
  std::string error = "old";
  EXPECT_EQ(read_file_text(dir / "plain.txt", 5, error), "text\n");
  EXPECT_EQ(error, "");
  EXPECT_EQ(read_file_text((dir / "plain.txt").string()), "text\n");
  EXPECT_EQ(read_file_text(dir / "plain.txt", 4, error), "");
  EXPECT_EQ(error, "file exceeds 4 bytes: " + (dir / "plain.txt").string());
  testing::write_file(dir / "empty", "");
  EXPECT_EQ(read_file_text(dir / "empty", 0, error), "");
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace tamrel
