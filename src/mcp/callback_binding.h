// Exact Antigravity CLI callbacks: a chat started for an operation answers it once through
// the send tool; the answer is checked against the operation's journal, claimed, and bound
// to the message id the send path gave it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "mcp/caller_identity.h"
#include "mcp/cli_run.h"
#include "mcp/host_config.h"

namespace tamrel {

struct CallbackValidation {
  bool ok = false;
  std::filesystem::path operation_directory;
  std::string operation_id;
  std::string conversation_id;
  std::string reason;
};

CallbackValidation validate_antigravity_cli_callback(const McpHostConfig& config,
                                                     std::string_view arguments,
                                                     const McpCallerIdentity& identity);

// Writes an accepted or rejected callback into the operation's journal. Without an operation
// id it does nothing and succeeds.
bool record_antigravity_callback_outcome(const McpHostConfig& config, std::string_view request_id,
                                         std::string_view arguments, std::string_view to,
                                         const McpCallerIdentity* identity, bool accepted,
                                         std::string_view detail, std::string_view dispatch_token,
                                         std::string_view callback_message_id,
                                         std::string* reason = nullptr);

// Claims the operation's one reply; false with the journal's reason when already claimed.
bool claim_antigravity_callback(const CallbackValidation& validation, std::string_view request_id,
                                std::string_view to, std::string_view body,
                                std::string_view dispatch_token, std::string& reason);

// Binds a finished send to the operation; may turn a successful result into a failure.
void bind_antigravity_callback_after_send(const McpHostConfig& config, std::string_view request_id,
                                          std::string_view arguments, std::string_view to,
                                          const McpCallerIdentity& identity,
                                          std::string_view dispatch_token, CliRunResult& result);

// The rest of the first line (trimmed) that begins with the prefix, else empty.
std::string prefixed_line_value(std::string_view text, std::string_view prefix);
std::string parse_callback_message_id(const CliRunResult& result);

}  // namespace tamrel
