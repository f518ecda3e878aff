/*
 * Drives the helper log through real files in temporary folders and reads the results back line by
 * line. Standard output is captured around most logging calls, to check the echo or to keep it out
 * of the test report. Where the end line is counted, the log is first closed, by scope or by
 * close_helper_log, and the exact line counts also prove that nothing else was logged.
 */
#include "installer/core/helper_log.h"

#include <regex>

#include <gtest/gtest.h>

#include "foundation/text.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The newline ending the last line leaves one empty piece after the split, which is dropped; blank
// lines elsewhere still count.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines = split_string(read_file(path), '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// "[<UTC time>] " and the text.
std::string text_of(const std::string& line) {
  // A dot matches neither a carriage return nor a newline, so a raw line break in a logged value
  // comes back as unstamped and fails the comparison.
  static const std::regex stamped(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] (.*)$)");
  std::smatch match;
  return std::regex_match(line, match, stamped) ? match[1].str() : "(unstamped) " + line;
}

TEST(HelperLog, NamesCarryTimePidAndCleanedAction) {
  EXPECT_TRUE(std::regex_match(helper_log_time_stamp(),
                               std::regex(R"(\d{4}_\d\d_\d\dT\d\d_\d\d_\d\d_\d{3}Z)")))
      << helper_log_time_stamp();
  // Only underscores are trimmed, so leading hyphens stay. In the fourth row the space and the two
  // bytes of the accented letter each become an underscore: "_a_b___", trimmed to "a_b".
  const std::pair<const char*, const char*> actions[] = {
      {"install-step-local-agent-api-service", "install-step-local-agent-api-service"},
      {"--command=x", "--command_x"},
      {"___", ""},
      {"_a b\xC3\xA9_", "a_b"},
      {"fatal-Install", "fatal-Install"},
  };
  for (const auto& [action, cleaned] : actions) {
    EXPECT_EQ(sanitize_log_name_part(action), cleaned) << action;
  }

  TempDir dir;
  {
    InstallerHelperLog log = open_helper_log(dir.path(), {}, "install-step-prepare");
    EXPECT_TRUE(std::regex_match(
        log.log_path.filename().string(),
        std::regex(
            R"(installer-helper-\d{4}_\d\d_\d\dT\d\d_\d\d_\d\d_\d{3}Z-pid\d+-install-step-prepare\.log)")))
        << log.log_path;
    EXPECT_EQ(log.warnings_path, dir / "installer-warnings.log");
    // An action that cleans to nothing becomes "unknown" in the file name, and opening also makes
    // the folder of a given warnings path.
    InstallerHelperLog unnamed = open_helper_log(dir.path(), dir / "w" / "warn.log", "___");
    EXPECT_TRUE(unnamed.log_path.string().ends_with("-unknown.log"));
    EXPECT_TRUE(fs::is_directory(dir / "w"));
  }
}

TEST(HelperLog, LinesGoToBothAndTheEndLineToTheFileOnly) {
  TempDir dir;
  fs::path path;
  ::testing::internal::CaptureStdout();
  {
    // The inner scope ends the log before the captured output is read, so an echoed end line would
    // show up there as a third piece.
    InstallerHelperLog log = open_helper_log(dir / "logs", {}, "install");
    path = log.log_path;
    write_helper_log_line(log, "first line");
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text_of(lines[0]), "first line");
  EXPECT_TRUE(std::regex_match(
      text_of(lines[1]),
      std::regex(R"(Tamrel installer helper ended action=install elapsed_ms=\d+)")))
      << lines[1];
  EXPECT_EQ(split_string(out, '\n').size(), 2u) << out;
  EXPECT_EQ(text_of(split_string(out, '\n')[0]), "first line");
}

TEST(HelperLog, AFolderThatCannotBeMadeOnlyLosesTheFileCopy) {
  TempDir dir;
  // A regular file as the parent makes creating the folder fail whatever rights the test runs
  // with.
  write_file(dir / "blocked", "a file where the folder should be");
  ::testing::internal::CaptureStdout();
  {
    InstallerHelperLog log = open_helper_log(dir / "blocked" / "logs", {}, "install");
    write_helper_log_line(log, "still shown");
  }
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("still shown"), std::string::npos);
}

TEST(HelperLog, RotatesAFullLogBeforeTheNextLine) {
  TempDir dir;
  ::testing::internal::CaptureStdout();
  InstallerHelperLog log = open_helper_log(dir.path(), {}, "rotate");
  write_helper_log_line(log, "before");
  // Resizing reaches 10485759 bytes without writing them. The size is checked before a line is
  // written, so the next line still goes in whole and passes the limit, and the one after it
  // rotates.
  fs::resize_file(log.log_path, kHelperLogMaxBytes - 1);
  write_helper_log_line(log, "still in the first file");
  EXPECT_FALSE(fs::exists(log.log_path.string() + ".1"));
  write_helper_log_line(log, "starts a new file");
  ::testing::internal::GetCapturedStdout();
  const fs::path backup = log.log_path.string() + ".1";
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_GE(fs::file_size(backup), kHelperLogMaxBytes);
  const auto lines = lines_of(log.log_path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text_of(lines[0]), "starts a new file");
}

TEST(HelperLog, AWarningIsOneEscapedLineInBothFiles) {
  TempDir dir;
  ::testing::internal::CaptureStdout();
  InstallerHelperLog log = open_helper_log(dir.path(), {}, "warn");
  // The literal is split because the "e" of "end" is a hex digit and would be read as part of the
  // escape.
  append_installer_warning(log, "codex-plugin",
                           "first\r\nsecond\tthird\x01"
                           "end");
  close_helper_log(log);
  ::testing::internal::GetCapturedStdout();
  const auto warnings = lines_of(log.warnings_path);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(text_of(warnings[0]), "feature=codex-plugin first\\r\\nsecond\\tthird end");
  const auto lines = lines_of(log.log_path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text_of(lines[0]), "WARNING: feature=codex-plugin first\\r\\nsecond\\tthird end");

  // Changed after opening, so nothing has made this folder and the append has to fail.
  log.warnings_path = dir / "missing-folder" / "warnings.log";
  ::testing::internal::CaptureStdout();
  // The inner catch checks the message and rethrows, so the outer macro still sees the exception
  // type.
  EXPECT_THROW(
      {
        try {
          append_installer_warning(log, "x", "y");
        } catch (const std::runtime_error& error) {
          EXPECT_EQ(std::string(error.what()),
                    "could not append file: " + log.warnings_path.string() +
                        ": No such file or directory");
          throw;
        }
      },
      std::runtime_error);
  ::testing::internal::GetCapturedStdout();
}

TEST(HelperLog, WarningsSummaryAndClearing) {
  TempDir dir;
  ::testing::internal::CaptureStdout();
  InstallerHelperLog log = open_helper_log(dir.path(), {}, "finalize");
  // No file, and a blank one: no summary and nothing logged.
  EXPECT_EQ(installer_warnings_summary_text(log), "");
  // White space alone counts as no warnings, so showing it logs nothing; the line count at the end
  // relies on that.
  write_file(log.warnings_path, " \n\t\n");
  show_warnings_summary(log, false);
  EXPECT_EQ(installer_warnings_summary_text(log), "");

  const std::string head = "Tamrel installer completed with warnings.\n\n";
  const std::string tail = "\n\nInstall log: " + log.log_path.string();
  const std::string note = "\n\nWarning text truncated. See log file for full details.";
  // 5000 bytes exactly stay whole; 5001 are cut to 5000 and the note.
  write_file(log.warnings_path, std::string(5000 - head.size() - tail.size(), 'w'));
  EXPECT_EQ(installer_warnings_summary_text(log).size(), 5000u);
  // One byte over: the cut takes the last byte of the log path, and the note is added after the
  // cut, so the result exceeds 5000 bytes.
  const std::string warnings(5001 - head.size() - tail.size(), 'w');
  write_file(log.warnings_path, warnings);
  const std::string summary = installer_warnings_summary_text(log);
  EXPECT_EQ(summary, (head + warnings + tail).substr(0, 5000) + note);

  show_warnings_summary(log, false);
  clear_prior_warnings_file(log);
  EXPECT_FALSE(fs::exists(log.warnings_path));
  clear_prior_warnings_file(log);  // already gone: nothing to do, nothing logged
  close_helper_log(log);
  ::testing::internal::GetCapturedStdout();
  const auto lines = lines_of(log.log_path);
  // Two lines from the suppressed summary, one from the first clearing, and the end line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(text_of(lines[0]),
            "Installer completed with warnings. Warning file: " + log.warnings_path.string());
  EXPECT_EQ(text_of(lines[1]), "Installer warning dialog suppressed for noninteractive execution.");
  EXPECT_EQ(text_of(lines[2]),
            "Cleared prior installer warning file: " + log.warnings_path.string());
}

TEST(HelperLog, RetentionKeepsTheNewestAndDropsTheOld) {
  TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 300; ++i) {
    const fs::path file = dir / ("installer-helper-" + std::to_string(i) + ".log");
    write_file(file, "x");
    // Set times give a sure order. The oldest file is 299 minutes old, far inside the limit of
    // 2592000 seconds (30 days), so only the count decides: 0 to 255 stay and 44 go.
    fs::last_write_time(file, now - std::chrono::minutes(i));
  }
  write_file(dir / "installer-warnings.log", "kept");
  fs::last_write_time(dir / "installer-warnings.log", now - std::chrono::days(60));
  // The folder has the prefix and is as new as the newest file, yet it must neither be removed nor
  // take one of the 256 places.
  fs::create_directories(dir / "installer-helper-folder");
  prune_helper_logs(dir.path(), "installer-helper-", 256, 2592000, false);
  int left = 0;
  for (int i = 0; i < 300; ++i) {
    const bool exists = fs::exists(dir / ("installer-helper-" + std::to_string(i) + ".log"));
    EXPECT_EQ(exists, i < 256) << i;
    left += exists;
  }
  EXPECT_EQ(left, 256);
  EXPECT_TRUE(fs::exists(dir / "installer-warnings.log"));
  EXPECT_TRUE(fs::exists(dir / "installer-helper-folder"));

  // Two files are far below the count, so only the age limit can remove the one that is 31 days
  // old.
  TempDir few;
  write_file(few / "installer-helper-new.log", "x");
  write_file(few / "installer-helper-old.log", "x");
  fs::last_write_time(few / "installer-helper-old.log", now - std::chrono::days(31));
  prune_helper_logs(few.path(), "installer-helper-", 256, 2592000, false);
  EXPECT_TRUE(fs::exists(few / "installer-helper-new.log"));
  EXPECT_FALSE(fs::exists(few / "installer-helper-old.log"));

  prune_helper_logs(dir / "missing", "installer-helper-", 1, 0, false);
}

}  // namespace
}  // namespace tamrel
