// The VS Code bridge extensions as a thread of the test: it registers its bridges in the
// registry of its kind (at once, or only when a registration URI reaches the fake opener),
// acts on the execute URIs the fake opener logged, and answers command files with result files.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamrel::testing {

class FakeVsCodeBridge {
 public:
  enum class Kind { native, copilot };
  struct Options {
    Kind kind = Kind::native;
    std::filesystem::path opener_log;
    // The registry's "bridges" array.
    nlohmann::json bridges = nlohmann::json::array();
    // Registers only once a registration URI was opened.
    bool register_on_wake = false;
    // The result file's text for a command; empty writes no result.
    std::function<std::string(const nlohmann::json& command)> answer;
  };

  // `registry` is the state root's "registry" folder.
  FakeVsCodeBridge(std::filesystem::path registry, Options options);
  ~FakeVsCodeBridge();
  FakeVsCodeBridge(const FakeVsCodeBridge&) = delete;
  FakeVsCodeBridge& operator=(const FakeVsCodeBridge&) = delete;

  std::filesystem::path folder() const;
  std::vector<nlohmann::json> commands() const;
  int wake_uris() const { return wakes_; }

  // A bridge object: active, with every capability either bridge may be asked for.
  static nlohmann::json bridge(const std::string& id,
                               nlohmann::json extra = nlohmann::json::object());
  static std::vector<std::string> all_capabilities();

 private:
  void run();
  void register_bridges();
  void handle(const std::string& command_id);

  std::filesystem::path registry_;
  Options options_;
  std::atomic<bool> stop_{false};
  std::atomic<int> wakes_{0};
  bool registered_ = false;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> commands_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

}  // namespace tamrel::testing
