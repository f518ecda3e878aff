/*
 * Runs the scan and the file helpers on real files in temporary folders and pins their caps, tie
 * rules and fallbacks with exact counts and texts. The scan tests build a folder tree, then
 * compare the files found and the issues, in places also the cut-short flag. Where write times
 * matter they are set explicitly, so the results don't depend on how quickly files are created.
 */
#include "discovery/file_scan.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The files are empty because the scan selects by type and name and never by content.
void make_files(const fs::path& folder, int count, const std::string& extension) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    write_file(folder / ("f" + std::to_string(i) + extension), "");
  }
}

TEST(BoundedFileScan, LimitSpansRootsAndNamesTheRootWhereItStopped) {
  TempDir dir;
  // The first root gives 2000 files and the second only 500 before the total reaches 2500, so the
  // issue must name "b".
  make_files(dir / "a", 2000, ".jsonl");
  make_files(dir / "b", 2000, ".jsonl");
  std::vector<std::string> issues;
  bool cut_short = false;
  auto files = bounded_file_scan({dir / "a", dir / "b"}, {".jsonl"}, issues, &cut_short);
  EXPECT_EQ(files.size(), kBoundedScanFileLimit);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0], "bounded scan stopped at file limit under " + (dir / "b").string());
  EXPECT_TRUE(cut_short);
}

TEST(BoundedFileScan, ExactlyTheLimitInTheFirstRootStopsBeforeTheSecond) {
  TempDir dir;
  make_files(dir / "a", 2500, ".jsonl");
  make_files(dir / "b", 3, ".jsonl");
  std::vector<std::string> issues;
  // Leaving out the last argument also covers the call without a cut-short flag.
  auto files = bounded_file_scan({dir / "a", dir / "b"}, {".jsonl"}, issues);
  EXPECT_EQ(files.size(), 2500u);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0], "bounded scan stopped at file limit under " + (dir / "a").string());
  for (const auto& file : files) EXPECT_EQ(file.parent_path(), dir / "a");
}

TEST(BoundedFileScan, ExtensionsMissingRootsAndLinks) {
  TempDir dir;
  write_file(dir / "r" / "a.JSONL", "");
  write_file(dir / "r" / "sub" / "b.jsonl", "");
  // The whole name counts as the stem, so this file is missing from the filtered scan but present
  // in the unfiltered one.
  write_file(dir / "r" / ".jsonl", "");
  write_file(dir / "r" / "c.txt", "");
  write_file(dir / "elsewhere" / "d.jsonl", "");
  // A scan that followed the link would find d.jsonl. This call throws, and so fails the test,
  // where the system doesn't permit creating links.
  fs::create_directory_symlink(dir / "elsewhere", dir / "r" / "link");
  std::vector<std::string> issues;
  // Starting from true shows that a complete scan clears the flag and doesn't just leave it alone.
  bool cut_short = true;
  auto files = bounded_file_scan({dir / "missing", dir / "r" / "c.txt", dir / "r"}, {".jsonl"},
                                 issues, &cut_short);
  // Directory order is unspecified, so the names are compared as a set.
  std::set<std::string> names;
  for (const auto& file : files) names.insert(file.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.JSONL", "b.jsonl"}));
  EXPECT_TRUE(issues.empty());
  EXPECT_FALSE(cut_short);

  auto all = bounded_file_scan({dir / "r"}, {}, issues);
  // The four are a.JSONL, b.jsonl, .jsonl and c.txt; neither the link nor the file behind it
  // counts.
  EXPECT_EQ(all.size(), 4u);
}

TEST(ReadFileHead, CapsAtTheLimit) {
  TempDir dir;
  write_file(dir / "exact", std::string(kFileHeadLimit, 'x'));
  // One byte past the limit tells a real cap from a file that merely happens to fit.
  write_file(dir / "over", std::string(kFileHeadLimit + 1, 'y'));
  EXPECT_EQ(read_file_head(dir / "exact").size(), kFileHeadLimit);
  EXPECT_EQ(read_file_head(dir / "over").size(), kFileHeadLimit);
  EXPECT_EQ(read_file_head(dir / "missing"), "");
}

TEST(FileTimes, NewestFileAndUtcText) {
  TempDir dir;
  write_file(dir / "old", "");
  write_file(dir / "new", "");
  write_file(dir / "same", "");
  auto base = fs::last_write_time(dir / "old");
  fs::last_write_time(dir / "new", base + std::chrono::seconds(10));
  fs::last_write_time(dir / "same", base);
  EXPECT_EQ(newest_existing_file({dir / "missing", dir / "old", dir / "new"}), dir / "new");
  // Both times are equal, so the earlier candidate must win.
  EXPECT_EQ(newest_existing_file({dir / "old", dir / "same"}), dir / "old");
  EXPECT_EQ(newest_existing_file({dir / "missing"}), fs::path());

  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  EXPECT_TRUE(std::regex_match(file_time_utc(dir / "old"), utc));
  // A missing file yields the current time, so only the shape can be checked.
  EXPECT_TRUE(std::regex_match(file_time_utc(dir / "missing"), utc));
  // The extra half second must be rounded down, giving 07:00:01 and not 07:00:02.
  auto when = std::chrono::system_clock::from_time_t(1709622001) + std::chrono::milliseconds(500);
  fs::last_write_time(dir / "old", std::chrono::file_clock::from_sys(when));
  EXPECT_EQ(file_time_utc(dir / "old"), "2024-03-05T07:00:01Z");
}

TEST(FileTimes, ListedActivityTimes) {
  // The same instant is given in seconds, milliseconds and text forms, which must all agree. The
  // 16-digit number is refused for its length alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1767225600", "2026-01-01T00:00:00Z"},
      {"1767225600999", "2026-01-01T00:00:00Z"},
      {" 0 ", "1970-01-01T00:00:00Z"},
      {"2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
      {"2026-01-01T00:00:00.123456Z", "2026-01-01T00:00:00Z"},
      {"2026-01-01T00:00:00", "2026-01-01T00:00:00Z"},
      // Nothing that needs a guess: an offset, a date alone, a sign, a fraction without digits.
      {"2026-01-01T00:00:00+02:00", ""},
      {"2026-01-01", ""},
      {"-5", ""},
      {"2026-01-01T00:00:00.Z", ""},
      {"1234567890123456", ""},
      {"builtin", ""},
      {"", ""},
  };
  for (const auto& [listed, expected] : cases)
    EXPECT_EQ(activity_time_utc(listed), expected) << listed;
}

}  // namespace
}  // namespace tamrel
