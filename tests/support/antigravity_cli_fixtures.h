// A state root for Antigravity CLI tests: a home folder of its own with `agy`'s data folder,
// the fake `agy` first on PATH, a global MCP configuration naming the built program, and
// readers of the fake's run log and of an operation's journal.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/antigravity/antigravity_cli_provider.h"
#include "support/send_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel::testing {

inline constexpr const char* kAgyConversation = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kAgyOtherConversation = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class AntigravityCliRoot {
 public:
  AntigravityCliRoot();

  std::filesystem::path home() const { return state.temp() / "home"; }
  std::filesystem::path work() const { return state.temp() / "work"; }
  std::filesystem::path data() const { return home() / ".gemini" / "antigravity-cli"; }
  std::filesystem::path global_mcp_config() const {
    return home() / ".gemini" / "config" / "mcp_config.json";
  }

  // The global entry: `command` with `args` (JSON text).
  void write_mcp_config(const std::filesystem::path& command,
                        const std::string& args = R"(["mcp-server"])") const;
  // A conversation database, and its workspace record when `workspace` is not empty.
  void add_conversation(const std::string& id, const std::filesystem::path& workspace) const;
  // One line per run of the fake `agy`.
  std::vector<nlohmann::json> runs() const;
  // A short registry deadline, an ownership wait long enough for other tests' runs on the
  // same conversation, and the built program as the running one.
  AntigravityCliOptions options() const;

  SendStateRoot state;

 private:
  ScopedEnv home_;
  ScopedEnv profile_;
  ScopedEnv xdg_data_;
  ScopedEnv runs_;
};

// The fact names of an operation's journal in order.
std::vector<std::string> fact_names(const std::filesystem::path& operation_directory);
// The first fact of that name (null when there is none).
nlohmann::json first_fact(const std::filesystem::path& operation_directory,
                          const std::string& fact);

// Holds a lock file from another process (flock(1)), which a test kills with SIGKILL.
class LockHolderProcess {
 public:
  explicit LockHolderProcess(const std::filesystem::path& lock_file);
  ~LockHolderProcess();
  LockHolderProcess(const LockHolderProcess&) = delete;
  LockHolderProcess& operator=(const LockHolderProcess&) = delete;
  void kill_hard();

 private:
  int pid_ = -1;
};

}  // namespace tamrel::testing
