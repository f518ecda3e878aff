// Replies to A2A tasks through the send tool: before the send the reply must go back to the
// agent that asked; after it, the task is completed with the reply and its subscribers pushed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "a2a/tasks/task_lifecycle.h"
#include "mcp/caller_identity.h"
#include "mcp/cli_run.h"

namespace tamrel {

// The refusal text when "receiptForMessageId" names a task whose requester is not "to"; a
// missing task file, task or unreadable line refuses nothing.
std::optional<std::string> check_a2a_reply_target(std::string_view arguments, std::string_view to);

A2aProviderReply a2a_provider_reply(std::string_view arguments, std::string_view body,
                                    const McpCallerIdentity& identity, const CliRunResult& result);

// Only after a send that exited with 0. Appends its outcome to the events log; never throws.
void correlate_reply_with_a2a_task(std::string_view arguments, std::string_view body,
                                   const McpCallerIdentity& identity, const CliRunResult& result);

}  // namespace tamrel
