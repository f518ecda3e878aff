// The check every remote transport and the remote rename make before they reach the node.
#pragma once

#include <optional>
#include <string>

#include "registry/agent_record.h"
#include "registry/node_registry.h"

namespace tamrel {

// The row names the agent on the node (in provider_session_id) and its node is in the node
// registry, with a host and an SSH user when `over_ssh`. Gives that node; on a refusal nothing,
// with `error` and `evidence` saying why.
std::optional<NodeRecord> check_remote_target(const AgentRecord& target, bool over_ssh,
                                              std::string& error, std::string& evidence);

}  // namespace tamrel
