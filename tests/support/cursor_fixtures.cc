/*
 * Plays the editor's bridge extension from a background thread and builds the files and tables
 * that go with it. The constructor writes the registration and then starts run(), which gathers
 * command ids on each pass and gives them to handle(). That method reads the command file, records
 * it under the mutex, wakes waiting tests and then writes the result file if the test supplied an
 * answer. The destructor stops and joins the thread. The free functions below share no state with
 * the bridge and only prepare databases and transcripts.
 */
#include "support/cursor_fixtures.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "support/discovery_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kPollInterval{5};

std::string command_id_from_uri(const std::string& uri) {
  const std::string key = "command_id=";
  auto at = uri.find(key);
  return at == std::string::npos ? "" : uri.substr(at + key.size());
}

}  // namespace

FakeCursorBridge::FakeCursorBridge(fs::path registry, Options options)
    : registry_(std::move(registry)), options_(std::move(options)) {
  // The registration is on disk before the thread starts and before the constructor returns, so a
  // test can look for the bridge at once.
  fs::create_directories(registry_);
  nlohmann::json document = {{"schema_version", 1},
                             {"bridges", nlohmann::json::array({bridge_entry(options_)})}};
  write_file(registry_ / "cursor-bridge.json", document.dump(2));
  thread_ = std::thread([this] { run(); });
}

FakeCursorBridge::~FakeCursorBridge() {
  // Must be set before the join, since run() only leaves its loop when it sees the flag. The join
  // then waits for the current pass, including a running answer callback, and its sleep.
  stop_ = true;
  thread_.join();
}

nlohmann::json FakeCursorBridge::bridge_entry(const Options& options) {
  nlohmann::json capabilities = nlohmann::json::array({"send"});
  if (options.watcher) capabilities.push_back("queued_command_watch_v1");
  // The pid and start time are those of the test process itself, so the entry names a process that
  // is running. The start time falls back to 0 when it can't be read.
  return {{"bridge_id", options.bridge_id},
          {"surface", options.surface},
          {"capabilities", capabilities},
          {"workspace_name", "project"},
          {"workspace_uri", "file:///project"},
          {"registered_at", "2026-01-01T00:00:00Z"},
          {"extension_host_process_id", getpid()},
          {"extension_host_started_at_unix_ms",
           platform::process_creation_time_unix_ms(getpid()).value_or(0)},
          {"command_watcher_active", options.watcher},
          {"active_composer_id", options.active_composer_id},
          {"selected_composer_ids", nlohmann::json::array()}};
}

std::string FakeCursorBridge::accepted_result(const std::string& bridge_id,
                                              const std::string& composer) {
  return nlohmann::json{{"status", "accepted_by_provider"},
                        {"accepted_by_provider", true},
                        {"details", "submitted"},
                        {"winning_method", "surface_then_direct_loaded_agent_submit"},
                        {"internal_method", "loaded_agent"},
                        {"attempt_count", 1},
                        {"bridge_id", bridge_id},
                        {"cursor_composer_id", composer},
                        {"surface", "cursor_agent_window"},
                        {"workspace_name", "project"},
                        {"workspace_uri", "file:///project"}}
      .dump();
}

std::vector<nlohmann::json> FakeCursorBridge::commands() const {
  // The caller gets a copy made under the lock, because the bridge thread may append at the same
  // moment.
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

bool FakeCursorBridge::wait_for_commands(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before waiting, so commands that came earlier count and a count of 0
  // returns true at once. More commands than asked for also satisfy it.
  return seen_.wait_for(lock, bound, [&] { return commands_.size() >= count; });
}

void FakeCursorBridge::handle(const std::string& command_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each pass offers the same ids again, as command files and log lines stay in place; this
    // check makes a command count once. Only the bridge thread changes the list, so releasing the
    // lock before the push below opens no race.
    if (std::find(handled_.begin(), handled_.end(), command_id) != handled_.end()) return;
  }
  const fs::path file = registry_ / "cursor-bridge-commands" / (command_id + ".json");
  // With exceptions turned off, broken JSON comes back as a discarded value. A throw here would
  // leave the thread's function and end the whole test program.
  nlohmann::json command = nlohmann::json::parse(read_file(file), nullptr, false);
  if (command.is_discarded()) {
    // The id is not marked as handled, so the next pass reads the file again. The flag stays set
    // even when that later read succeeds.
    torn_ = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handled_.push_back(command_id);
    commands_.push_back(command);
  }
  // Waiters wake before the answer is produced, so a successful wait_for_commands() does not mean
  // that the result file exists yet.
  seen_.notify_all();
  // The callback runs on the bridge thread with the mutex released, so it may call commands()
  // without a deadlock.
  const std::string answer = options_.answer ? options_.answer(command) : "";
  if (answer.empty()) return;
  const fs::path results = registry_ / "cursor-bridge-results";
  fs::create_directories(results);
  // Written aside and moved in, as a careful extension would.
  write_file(results / (command_id + ".partial"), answer);
  // A rename within one folder shows the result under its final name in one step, so a reader
  // waiting for the ".json" file can't meet half of it.
  fs::rename(results / (command_id + ".partial"), results / (command_id + ".json"));
}

void FakeCursorBridge::run() {
  while (!stop_) {
    std::vector<std::string> ids;
    if (options_.watcher) {
      // The command folder may not exist yet. The error code turns that into a pass without ids
      // instead of an exception on this thread.
      std::error_code error;
      for (fs::directory_iterator it(registry_ / "cursor-bridge-commands", error);
           !error && it != fs::directory_iterator(); it.increment(error)) {
        // The stem is the command id: "abc.json" gives "abc". Files with another extension are
        // passed over.
        if (it->path().extension() == ".json") ids.push_back(it->path().stem().string());
      }
    } else if (!options_.opener_log.empty() && fs::exists(options_.opener_log)) {
      // The whole log is read again on each pass; handle() drops the ids it has already dealt
      // with.
      std::istringstream lines(read_file(options_.opener_log));
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("cursor://", 0) == 0) ids.push_back(command_id_from_uri(line));
      }
    }
    for (const std::string& id : ids) handle(id);
    std::this_thread::sleep_for(kPollInterval);
  }
}

namespace {

// Builds an SQL string literal by doubling each single quote, so it's becomes 'it''s' and JSON
// with apostrophes doesn't end the literal early.
std::string sql_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

void add_cursor_header_row(const fs::path& database, const std::string& composer_id,
                           const std::string& value_json) {
  // The table has no unique key, so adding the same composer twice leaves two rows.
  discovery_sqlite_exec(database,
                        "create table if not exists composerHeaders(composerId text, value text);"
                        "insert into composerHeaders values(" +
                            sql_quoted(composer_id) + "," + sql_quoted(value_json) + ");");
}

void set_cursor_item_table_headers(const fs::path& database, const std::string& document) {
  // The old row is deleted first because the table has no unique key. Exactly one row remains for
  // this key, and rows with other keys are kept.
  discovery_sqlite_exec(database,
                        "create table if not exists ItemTable(key text, value text);"
                        "delete from ItemTable where key='composer.composerHeaders';"
                        "insert into ItemTable values('composer.composerHeaders'," +
                            sql_quoted(document) + ");");
}

fs::path write_cursor_transcript(const fs::path& home, const std::string& project,
                                 const std::string& composer, const std::string& text) {
  const fs::path file = home / ".cursor" / "projects" / project / "agent-transcripts" / composer /
                        (composer + ".jsonl");
  fs::create_directories(file.parent_path());
  write_file(file, text);
  return file;
}

std::string cursor_transcript_text(const std::string& marker, const std::string& status) {
  // Each record ends with a newline, the last one too, so the text is whole JSON lines and more
  // can be appended to it.
  return nlohmann::json{{"role", "user"}, {"text", "warm-up " + marker}}.dump() + "\n" +
         nlohmann::json{{"role", "assistant"}, {"text", "standing by"}}.dump() + "\n" +
         nlohmann::json{{"type", "turn_ended"}, {"status", status}}.dump() + "\n";
}

}  // namespace tamrel::testing
