#include "installer/cursor/preflight_state.h"

#include <regex>

#include <gtest/gtest.h>

#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::helper_log_texts;
using testing::message_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(CursorPreflightState, PublishesFiveLinesAndReplacesLeftovers) {
  TempDir dir;
  InstallerHelperLog log = open_helper_log(dir / "logs", {}, "test");
  const fs::path path = dir / "root" / "status" / "cursor-preflight.json";
  fs::create_directories(path.parent_path());
  write_file(path.string() + ".tmp", "left over");
  write_file(path, "old");
  write_cursor_preflight_state(dir / "root", "ready",
                               "Cursor targets are stable and the rollback snapshot is complete", 2,
                               log);
  EXPECT_TRUE(std::regex_match(
      read_file(path),
      std::regex("\\{\n  \"status\": \"ready\",\n  \"updated_at\": "
                 "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\",\n  \"target_count\": 2,\n"
                 "  \"detail\": \"Cursor targets are stable and the rollback snapshot is "
                 "complete\"\n\\}\n")))
      << read_file(path);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  log.stream.flush();
  EXPECT_EQ(helper_log_texts(log.log_path).back(),
            "cursor_preflight_state_written status=ready target_count=2 path=" + path.string());

  write_cursor_preflight_state(dir / "root", "blocked", "said \"no\"\nthen stopped", 0, log);
  EXPECT_NE(read_file(path).find("  \"detail\": \"said \\\"no\\\"\\nthen stopped\"\n}\n"),
            std::string::npos);
}

TEST(CursorPreflightState, AFolderInThePlaceCannotBeInvalidated) {
  TempDir dir;
  InstallerHelperLog log = open_helper_log(dir / "logs", {}, "test");
  const fs::path path = dir / "root" / "status" / "cursor-preflight.json";
  fs::create_directories(path / "inside");
  EXPECT_TRUE(
      message_of([&] {
        write_cursor_preflight_state(dir / "root", "checking", "x", 0, log);
      }).starts_with("could not invalidate prior Cursor preflight state: " + path.string() + ": "));
}

}  // namespace
}  // namespace tamrel
