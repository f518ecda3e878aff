// The one road of every message: validate, resolve sender and target, record the receipt,
// build the final visible body and hand the delivery to a detached process.
#pragma once

#include <string>

#include "pipeline/message_send.h"
#include "pipeline/send_rate_limit.h"

namespace tamrel {

struct MessagePipelineOptions {
  SendRateLimitOptions rate_limit;
};

// Rejections come back in the result; failures of the logs and the rate limit are thrown.
MessageSendResult run_message_pipeline(MessagePipelineContext& context,
                                       const MessageSendRequest& request,
                                       const MessagePipelineOptions& options = {});

// Why a final visible body cannot reach the provider whole: a NUL byte where the body goes as a
// program argument, or more than one MiB once invalid UTF-8 is replaced. Empty when it can.
std::string undeliverable_body_reason(const std::string& provider,
                                      const std::string& final_visible_body);

// Prepares the state folders and runs the pipeline over the state root's registry and log.
MessageSendResult send_with_default_state_paths(const MessageSendRequest& request,
                                                const MessagePipelineOptions& options = {});

void append_delivery_stage(const std::string& test_id, const std::string& stage,
                           const std::string& result, const std::string& message_id,
                           const std::string& target, const std::string& provider,
                           const std::string& session_id, const std::string& node,
                           const std::string& detail);

}  // namespace tamrel
