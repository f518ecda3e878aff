// "tamrel provider smoke-test --all-local": sends each local provider a message asking for an
// exact reply token and watches the Codex session logs for the replies.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "registry/agent_record.h"

namespace tamrel {

// The two waits are whole seconds, 20 and 100 minutes, while the poll interval is in milliseconds;
// the default wait spans 600 intervals of 2000 ms.
inline constexpr int kSmokeTestDefaultWaitSeconds = 1200;
inline constexpr int kSmokeTestMaxWaitSeconds = 6000;
inline constexpr std::chrono::milliseconds kSmokeTestPollInterval{2000};
inline constexpr size_t kSmokeTestMaxScannedFiles = 200;

struct SmokeTestRow {
  std::string provider;
  std::string target;
  std::string message_id;
  std::string contract;
  std::string final_stage;
  std::string result;
  std::string error;
  bool accepted = false;
};

struct SmokeTestOptions {
  // A default-constructed value keeps the two-second interval; another pace has to go in through
  // run_provider_smoke_test_with_options.
  std::chrono::milliseconds poll_interval = kSmokeTestPollInterval;
};

int run_provider_smoke_test(const Arguments& args);
int run_provider_smoke_test_with_options(const Arguments& args, const SmokeTestOptions& options);
int smoke_test_wait_seconds(const Arguments& args);
// The record comes back by value, so it does not depend on rows staying alive, and an empty result
// stands for no selection.
std::optional<AgentRecord> select_local_sendable_agent(const std::vector<AgentRecord>& rows,
                                                       const std::string& provider);
std::string smoke_test_reply_token(const std::string& provider, const std::string& test_id);
bool find_smoke_test_reply(const std::string& token, std::filesystem::file_time_type start);
bool file_has_smoke_test_reply(const std::filesystem::path& file, const std::string& token);
bool is_smoke_test_reply_line(const std::string& line, const std::string& token);
// Stage and result are logged as passed here; the row's own final_stage and result are not read.
void record_smoke_test_stage(const SmokeTestRow& row, const std::string& test_id,
                             const std::string& stage, const std::string& result,
                             const std::string& detail);

}  // namespace tamrel
