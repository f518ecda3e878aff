/*
 * Drives both writers into real file-system failures in a temporary folder and compares the whole
 * message, then checks that a publish and an append to the same file add up.
 */
#include "foundation/file_publish.h"

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/file_text.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::TempDir;

// Another exception type passes through and fails the test. A write that succeeds gives "no
// failure", which matches none of the expected messages.
std::string failure_of(const std::function<void()>& write) {
  try {
    write();
  } catch (const std::runtime_error& failure) {
    return failure.what();
  }
  return "no failure";
}

// A failed write names its file and the system's cause, for both kinds of writer.
TEST(FilePublish, FailedWritesCarryTheirCause) {
  TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  EXPECT_EQ(
      failure_of([&] { publish_file_or_throw(dir / "folder", "x", "could not write notes"); }),
      "could not write notes: " + (dir / "folder").string() + ": Is a directory");
  // The parent folder is absent: the publish reports that and does not create it.
  EXPECT_EQ(
      failure_of(
          [&] { publish_file_or_throw(dir / "missing" / "f", "x", "could not write notes"); }),
      "could not write notes: " + (dir / "missing" / "f").string() + ": No such file or directory");
  EXPECT_EQ(failure_of([&] { append_line_or_throw(dir / "folder", "x", "could not write log"); }),
            "could not write log: " + (dir / "folder").string() + ": Is a directory");

  publish_file_or_throw(dir / "f", "one\n", "could not write notes");
  // "two" is given without a line end, yet the file ends in one: the append supplies it.
  append_line_or_throw(dir / "f", "two", "could not write log");
  EXPECT_EQ(read_file_text(dir / "f"), "one\ntwo\n");
}

}  // namespace
}  // namespace tamrel
