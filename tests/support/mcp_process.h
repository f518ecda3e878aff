// Test helpers for the MCP server: runs `tamrel mcp-server` (or another tamrel command) as a real
// process over a prepared input.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tamrel::testing {

struct McpProcessOutcome {
  int exit_code = -1;
  std::string stdout_text;
  std::string stderr_text;
};

// Feeds `input` to `tamrel <args>` through files in `dir` and waits for it to end.
McpProcessOutcome run_tamrel_with_input(const TempDir& dir, const std::vector<std::string>& args,
                                        const std::string& input);

std::string mcp_log_text(const std::filesystem::path& state_root);
// The "event" values of the MCP log in order.
std::vector<std::string> mcp_log_events(const std::filesystem::path& state_root);

// Mailbox message files under the state root, waiting up to `wait` for at least `count`.
std::vector<std::filesystem::path> wait_for_mailbox_messages(
    const std::filesystem::path& state_root, std::chrono::milliseconds wait, std::size_t count = 1);

inline constexpr std::chrono::milliseconds kMailboxArrivalWait{20000};

}  // namespace tamrel::testing
