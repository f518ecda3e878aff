/*
 * Plays the extension side of an exchange made of files. A polling thread reads the opener log,
 * takes an id from each line that starts with its kind's execute URI, and acts on an id once. An
 * id with the registration prefix counts as a wake; another one names a command file, which is
 * parsed, recorded and perhaps answered with a result file. The mutex guards the recorded
 * commands, which a test may read while the thread appends.
 */
#include "support/vscode_fixtures.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "support/temp_dir.h"

namespace tamrel::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kPollInterval{5};
constexpr const char* kRegistrationPrefix = "__tamrel_register_bridge_";

}  // namespace

FakeVsCodeBridge::FakeVsCodeBridge(fs::path registry, Options options)
    : registry_(std::move(registry)), options_(std::move(options)) {
  fs::create_directories(folder());
  // Registering before the thread starts means the registry file is there when the constructor
  // returns, and registered_ needs no lock: afterwards only the thread touches it.
  if (!options_.register_on_wake) register_bridges();
  thread_ = std::thread([this] { run(); });
}

// The loop tests the flag between rounds, so the join waits for the round in progress, including
// an answer callback that is still running.
FakeVsCodeBridge::~FakeVsCodeBridge() {
  stop_ = true;
  thread_.join();
}

fs::path FakeVsCodeBridge::folder() const {
  return registry_ / (options_.kind == Kind::native ? "vscode-native" : "vscode-copilot");
}

std::vector<std::string> FakeVsCodeBridge::all_capabilities() {
  return {"on_demand_uri_execute_v1",
          "can_start_new_native_chat",
          "can_correlate_requested_native_name",
          "can_require_single_fresh_native_session",
          "can_observe_stable_native_title",
          "transaction_scoped_file_watch_v1",
          "can_send_to_native_existing_session",
          "can_rename_native_session",
          "can_start_copilot_cli_session",
          "can_send_to_copilot_cli_session"};
}

nlohmann::json FakeVsCodeBridge::bridge(const std::string& id, nlohmann::json extra) {
  nlohmann::json entry = {{"bridge_id", id},
                          {"status", "active"},
                          {"capabilities", all_capabilities()},
                          {"window_kind", "workspace"},
                          {"registered_at", "2026-01-01T00:00:00Z"}};
  // Keys in extra replace the defaults whole: a "capabilities" array there stands instead of the
  // full list and is not merged with it.
  entry.update(extra);
  return entry;
}

std::vector<nlohmann::json> FakeVsCodeBridge::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

void FakeVsCodeBridge::register_bridges() {
  registered_ = true;
  nlohmann::json document = {{"schema_version", 1}, {"bridges", options_.bridges}};
  // Moved in whole, as the extension would, so a reader never sees half a registry.
  write_file(folder() / "vscode-bridge.json.partial", document.dump(2));
  fs::rename(folder() / "vscode-bridge.json.partial", folder() / "vscode-bridge.json");
}

void FakeVsCodeBridge::handle(const std::string& command_id) {
  const fs::path file = folder() / "vscode-bridge-commands" / (command_id + ".json");
  nlohmann::json command = nlohmann::json::parse(read_file(file), nullptr, false);
  // Parsing runs with exceptions off, because one that left the thread would end the test program.
  // Unparsable text is neither recorded nor answered.
  if (command.is_discarded()) return;
  {
    // The lock ends before the answer callback runs, so that callback may call commands() without
    // a deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(command);
  }
  const std::string answer = options_.answer ? options_.answer(command) : "";
  if (answer.empty()) return;
  const fs::path results = folder() / "vscode-bridge-results";
  fs::create_directories(results);
  write_file(results / (command_id + ".partial"), answer);
  fs::rename(results / (command_id + ".partial"), results / (command_id + ".json"));
}

void FakeVsCodeBridge::run() {
  const std::string prefix =
      std::string("vscode://") +
      (options_.kind == Kind::native ? "tamrel.tamrel-vscode-native-bridge"
                                     : "tamrel.tamrel-vscode-copilot-bridge") +
      "/execute?command_id=";
  while (!stop_) {
    std::vector<std::string> ids;
    if (fs::exists(options_.opener_log)) {
      std::istringstream lines(read_file(options_.opener_log));
      for (std::string line; std::getline(lines, line);) {
        // The rest of the line is the id: a line ending in "command_id=abc" gives "abc". Lines for
        // the other kind do not match the prefix.
        if (line.rfind(prefix, 0) == 0) ids.push_back(line.substr(prefix.size()));
      }
    }
    for (const std::string& id : ids) {
      // The whole log is read again each round, so without this check old ids would be handled
      // every few milliseconds.
      if (std::find(seen_.begin(), seen_.end(), id) != seen_.end()) continue;
      seen_.push_back(id);
      if (id.rfind(kRegistrationPrefix, 0) == 0) {
        ++wakes_;
        if (!registered_) register_bridges();
      } else {
        handle(id);
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace tamrel::testing
