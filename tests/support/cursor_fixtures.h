// Cursor stand-ins for tests: the bridge extension as a thread of the test (it registers in
// "cursor-bridge.json" with this process's pid and start time, picks up command files by
// watching the command folder or through the URIs the fake opener logged, and writes result
// files), Cursor's composer headers in "state.vscdb", and agent transcripts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamrel::testing {

// How long a test waits for the fake bridge to see a command; only a stalled machine takes it.
inline constexpr std::chrono::milliseconds kFakeCursorBridgeSeenBound{20000};

class FakeCursorBridge {
 public:
  struct Options {
    std::string bridge_id = "bridge-1";
    std::string surface = "cursor_agent_window";
    // Registers the queued-watch capability and watches the command folder; otherwise acts
    // on the URIs appended to `opener_log`.
    bool watcher = true;
    std::filesystem::path opener_log;
    std::string active_composer_id;
    // The result file's text for a command; empty writes no result.
    std::function<std::string(const nlohmann::json& command)> answer;
  };

  // `registry` is the state root's "registry" folder.
  FakeCursorBridge(std::filesystem::path registry, Options options);
  ~FakeCursorBridge();
  FakeCursorBridge(const FakeCursorBridge&) = delete;
  FakeCursorBridge& operator=(const FakeCursorBridge&) = delete;

  // The bridge object that registration writes, for tests that build their own registries.
  static nlohmann::json bridge_entry(const Options& options);
  std::vector<nlohmann::json> commands() const;
  // Waits until the fake has seen `count` commands: an adapter that gave up waiting may return
  // before the fake's poll saw its command. False when `bound` passed first.
  bool wait_for_commands(std::size_t count,
                         std::chrono::milliseconds bound = kFakeCursorBridgeSeenBound) const;
  // True when a command file was ever seen that did not parse whole.
  bool saw_torn_command() const { return torn_; }

  // An accepted result from this bridge for `command`, with the composer it reached.
  static std::string accepted_result(const std::string& bridge_id, const std::string& composer);

 private:
  void run();
  void handle(const std::string& command_id);

  std::filesystem::path registry_;
  Options options_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> torn_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable seen_;
  std::vector<nlohmann::json> commands_;
  std::vector<std::string> handled_;
  std::thread thread_;
};

// Adds a row to the "composerHeaders" table of `database` (created when missing).
void add_cursor_header_row(const std::filesystem::path& database, const std::string& composer_id,
                           const std::string& value_json);
// Stores `document` as the "composer.composerHeaders" value of "ItemTable".
void set_cursor_item_table_headers(const std::filesystem::path& database,
                                   const std::string& document);
// Writes home/.cursor/projects/<project>/agent-transcripts/<composer>/<composer>.jsonl.
std::filesystem::path write_cursor_transcript(const std::filesystem::path& home,
                                              const std::string& project,
                                              const std::string& composer, const std::string& text);
// A transcript whose user turn carries `marker`, ended by a turn with `status`.
std::string cursor_transcript_text(const std::string& marker, const std::string& status);

}  // namespace tamrel::testing
