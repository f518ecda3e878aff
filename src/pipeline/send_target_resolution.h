// Finds the registry row a message goes to, with at most one targeted discovery on a miss.
#pragma once

#include <optional>
#include <string>

#include "discovery/discovery_report.h"
#include "pipeline/message_send.h"
#include "registry/agent_record.h"

namespace tamrel {

std::optional<AgentRecord> resolve_send_target(MessagePipelineContext& context,
                                               const MessageSendRequest& request,
                                               const std::string& message_id,
                                               DiscoveryReport& report);

bool report_has_issue(const DiscoveryReport& report, const std::string& issue);

// The repair test of the send path; the built-in mailbox row needs no discovery.
bool send_target_requires_repair(const AgentRecord& row);

}  // namespace tamrel
