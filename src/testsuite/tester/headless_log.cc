/*
 * Builds one-line JSON records, appends them to a log file and prints console lines. A record goes
 * from append_headless_log_event, which stamps the time, through format_headless_log_event to
 * write_line. A log has to be opened first, because opening creates the folder and empties the
 * file that later appends extend. The log and the console are guarded by separate mutexes, so the
 * order between an event and its console line is the caller's to keep.
 */
#include "testsuite/tester/headless_log.h"

#include <memory>
#include <stdexcept>

#include "foundation/file_publish.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "testsuite/test_runs/test_run_store.h"

namespace tamrel {

namespace fs = std::filesystem;

// The mutex belongs to the object, so writers exclude each other only when they share one
// HeadlessTestLog.
void HeadlessTestLog::write_line(const std::string& line) {
  std::lock_guard lock(mutex_);
  append_line_or_throw(path_, line, "could not write headless test log");
}

fs::path default_headless_log_path() {
  return test_runs_directory() / "headless" / ("test-all-" + random_hex_id() + ".jsonl");
}

std::unique_ptr<HeadlessTestLog> open_headless_test_log(const fs::path& path) {
  if (const platform::SysError made = platform::create_private_directories(path.parent_path());
      made) {
    throw std::runtime_error("could not create headless test log directory: " +
                             platform::system_message(made.code));
  }
  // Made empty through the platform first, so the log gets the private mode of every state file.
  publish_file_or_throw(path, "", "could not open headless test log");
  return std::make_unique<HeadlessTestLog>(path);
}

std::string format_headless_log_event(const std::string& timestamp, const HeadlessLogEvent& event) {
  std::string line = "{";
  append_json_string_member(line, "timestamp", timestamp);
  append_json_string_member(line, "event", event.event);
  append_json_string_member(line, "provider", event.provider);
  append_json_string_member(line, "preset_id", event.preset_id);
  append_json_string_member(line, "test_id", event.test_id);
  append_json_string_member(line, "state", event.state);
  append_json_string_member(line, "detail", event.detail);
  line += "}";
  return line;
}

void append_headless_log_event(HeadlessTestLog& log, const HeadlessLogEvent& event) {
  log.write_line(format_headless_log_event(utc_timestamp(), event));
}

void write_console_line(std::ostream& out, const std::string& text) {
  // One mutex serves every stream passed in, so lines for two streams on the same terminal do not
  // mix when both come through here.
  static std::mutex console_mutex;
  std::lock_guard lock(console_mutex);
  out << text << '\n';
  out.flush();
}

}  // namespace tamrel
