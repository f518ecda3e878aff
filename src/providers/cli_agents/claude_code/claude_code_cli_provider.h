// The "claude_code_cli" provider edges: a staged create behind a readiness gate, a send proven by
// the send-tool call of the resumed turn, and a rename through Claude's own name option verified
// in the transcript.
#pragma once

#include <cstdint>

#include "providers/create_rename_records.h"
#include "providers/delivery_records.h"

namespace tamrel {

inline constexpr const char* kClaudeWarmupText =
    "Hello, thank you for helping. I will send the actual question next. Stand by and do nothing.";

// The waits of the Claude runs; tests shorten them.
struct ClaudeCodeCliTimings {
  std::int64_t readiness_timeout_ms = 30000;
  std::int64_t create_timeout_ms = 180000;
  std::int64_t rename_timeout_ms = 30000;
  // The gate searches the projects tree at most this often until it found the transcript.
  std::int64_t transcript_search_interval_ns = 100000000;
};

CreateResult create_claude_code_cli_provider(const CreateRequest& request);
CreateResult create_claude_code_cli_provider(const CreateRequest& request,
                                             const ClaudeCodeCliTimings& timings);
DeliveryResult send_claude_code_cli_message(const DeliveryRequest& request);
DeliveryResult send_claude_code_cli_message(const DeliveryRequest& request,
                                            const ClaudeCodeCliTimings& timings);
RenameResult rename_claude_code_cli_provider(const RenameRequest& request);
RenameResult rename_claude_code_cli_provider(const RenameRequest& request,
                                             const ClaudeCodeCliTimings& timings);

}  // namespace tamrel
