/*
 * Refuses a remote target at the first check that fails, in the order agent name, node lookup, SSH
 * address. On success `error` and `evidence` keep whatever the caller passed in.
 */
#include "remote/remote_target.h"

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/agent_lookup.h"

namespace tamrel {

std::optional<NodeRecord> check_remote_target(const AgentRecord& target, bool over_ssh,
                                              std::string& error, std::string& evidence) {
  if (trim_ascii(target.provider_session_id).empty()) {
    error = "remote target is missing provider_session_id";
    evidence =
        "remote target row must store the remote target agent name in "
        "provider_session_id";
    return std::nullopt;
  }
  std::optional<NodeRecord> node = find_node(nodes_registry_path(), target.node_id);
  if (!node) {
    error = "remote node is not in node registry: " + target.node_id;
    evidence = "provider=remote requires target node_id to match nodes.tsv";
    return std::nullopt;
  }
  // A row with only an API address, its host and user blank, still passes when `over_ssh` is
  // false; `api_url` is not tested here.
  if (over_ssh && (is_blank(node->host) || is_blank(node->ssh_user))) {
    error = "remote node is missing host or ssh_user: " + node->node_id;
    evidence = "node registry row is incomplete";
    return std::nullopt;
  }
  return node;
}

}  // namespace tamrel
