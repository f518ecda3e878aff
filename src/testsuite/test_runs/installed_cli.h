// Runs the installed `tamrel` program as a user would: where it is found, how one run is
// bounded and cancelled, how its result lines are read, the discovery run, and the registry
// agents a test may address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "registry/agent_record.h"
#include "testsuite/test_runs/test_run_store.h"

namespace tamrel {

inline constexpr std::int64_t kInstalledCliDefaultTimeoutMs = 720000;
inline constexpr std::int64_t kInstalledCliMinTimeoutMs = 5000;
inline constexpr std::int64_t kInstalledCliMaxTimeoutMs = 900000;

struct InstalledCliResult {
  int exit_code = -1;
  bool succeeded = false;
  bool timed_out = false;
  bool cancelled = false;
  std::string output;
  std::string error;
};

// Empty when the text is the report `discover all --json` prints: one JSON object a line, each
// with a "type", a "discovery_summary" among them; else what is wrong with it.
std::string discovery_report_problem(const std::string& output);

struct InstalledCliDiscoveryResult {
  bool ok = false;
  std::string output;
  std::string error;
};

// How the test code runs the program; tests shorten the bound here.
struct InstalledCliOptions {
  // Unset: installed_cli_timeout_ms().
  std::optional<std::int64_t> timeout_ms;
};

// TAMREL_MAILBOX_TEST_CLI, else `tamrel` beside the running program, else in the state root's
// "bin" folder, else the bare name found on PATH (never in the current folder). A bare name that
// the search does not find is returned as it is.
std::filesystem::path locate_installed_cli();
// TAMREL_MAILBOX_TEST_TIMEOUT_MS clamped to 5000..900000; 720000 when unset or not a number.
std::int64_t installed_cli_timeout_ms();

InstalledCliResult run_installed_cli(const std::vector<std::string>& arguments,
                                     std::stop_token stop = {},
                                     const InstalledCliOptions& options = {});
// The trimmed rest of the last line that begins with `prefix`; empty when there is none.
std::string output_line_value(const std::string& output, const std::string& prefix);
// "discover all --json".
InstalledCliDiscoveryResult run_installed_cli_discovery(std::stop_token stop = {},
                                                        const InstalledCliOptions& options = {});

// What the provider's own files say of one chat, as `discover <provider> --target <session>
// --json` reports it: whether the chat was seen, and the title it has of its own (empty when it
// has none: the name shown is then Tamrel's).
struct ProviderChatTitle {
  bool found = false;
  std::string title;
  std::string error;  // why the chat could not be looked at
};
ProviderChatTitle read_provider_chat_title(const std::string& provider, const std::string& session,
                                           std::stop_token stop = {},
                                           const InstalledCliOptions& options = {});

// Enabled, sendable, non-mailbox rows of the store's registry for the provider (every provider
// when the key is blank), by display name (lower-cased), then session id.
std::vector<AgentRecord> registry_agents_for_provider(const TestRunStore& store,
                                                      const std::string& provider_key);
bool is_excluded_test_agent(const AgentRecord& row, const std::string& provider_key);
bool test_agent_order(const AgentRecord& a, const AgentRecord& b);

}  // namespace tamrel
