// The tester's JSON-lines event log and its console lines; each line is written whole under a
// mutex and flushed at once, so a reader follows the run as it happens.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace tamrel {

class HeadlessTestLog {
 public:
  explicit HeadlessTestLog(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  // One line: the text and a line feed, appended whole; throws with the system's cause.
  void write_line(const std::string& line);

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
};

struct HeadlessLogEvent {
  std::string event;
  std::string provider;
  std::string preset_id;
  std::string test_id;
  std::string state;
  std::string detail;
};

// "test-all-" + 32 hexadecimal digits + ".jsonl" in the folder "headless" of the test runs.
std::filesystem::path default_headless_log_path();
// Creates the folder and truncates the file; throws with the folder's or the file's failure.
std::unique_ptr<HeadlessTestLog> open_headless_test_log(const std::filesystem::path& path);
// {"timestamp":..,"event":..,"provider":..,"preset_id":..,"test_id":..,"state":..,"detail":..}
std::string format_headless_log_event(const std::string& timestamp, const HeadlessLogEvent& event);
void append_headless_log_event(HeadlessTestLog& log, const HeadlessLogEvent& event);
// The text and a line feed, flushed, under one console mutex.
void write_console_line(std::ostream& out, const std::string& text);

}  // namespace tamrel
