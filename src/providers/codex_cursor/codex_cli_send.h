// The "codex_cli" send edge: one resumed non-interactive run of the thread with the message on
// standard input. A live upstream outbox is handed to the run (environment and a state file keyed
// by the thread), and a send-tool call written out in the run's final message goes to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/process_run.h"
#include "providers/codex_cursor/codex_executable.h"
#include "providers/delivery_records.h"

namespace tamrel {

struct CodexCliSendOptions {
  CodexResolverOptions resolver;
  int64_t run_timeout_ms = kProcessRunTimeoutMs;
};

DeliveryResult send_to_codex_cli_provider(const DeliveryRequest& request);
DeliveryResult send_to_codex_cli_provider(const DeliveryRequest& request,
                                          const CodexCliSendOptions& options);

// <state root>/runtime/codex-live-upstream/<id with other bytes than [A-Za-z0-9.:_-] as "_">.json
std::filesystem::path codex_live_upstream_state_path(const std::string& thread_id);

struct CodexLiveUpstreamStateWrite {
  bool written = false;
  std::filesystem::path path;
  std::string line;  // what was written, so the run removes only its own state
  std::string error;
};
// Writes nothing, and no error, when the thread id or the outbox path is blank.
CodexLiveUpstreamStateWrite write_codex_live_upstream_state(const std::string& thread_id,
                                                            const std::string& outbox_path);

// One "upstream_message" line through the outbox writer, which accepts only the outbox files of
// the state root's runtime folder. An empty node is written "local".
bool append_upstream_message(const std::string& outbox_path, const std::string& message_id,
                             const std::string& target, const std::string& body,
                             const std::string& sender_name, const std::string& sender_node,
                             std::string& error);

struct McpSendMessageCall {
  bool found = false;
  std::string to;
  std::string body;
};
// The first balanced object after the send tool's name whose "body" is not blank.
McpSendMessageCall find_mcp_send_message_call(const std::string& text);

}  // namespace tamrel
