// The handlers behind the API router's ordinary routes: the agent and node lists, node
// registration (pairing enrollment or bearer update) and the message route into the pipeline.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/server/http_response.h"
#include "api/access_tokens.h"
#include "api/api_options.h"
#include "foundation/http/http_message.h"
#include "registry/agent_record.h"
#include "registry/loaded_agents.h"
#include "registry/node_registry.h"

namespace tamrel {

inline constexpr std::string_view kTokenPolicyText = "store_once_on_client_server_stores_hash_only";
// How long a registration waits for the node registry lock.
inline constexpr std::chrono::milliseconds kNodeRegistrationLockWait{10000};

std::string agents_list_json(const std::vector<AgentRecord>& agents);
// The same for rows the registry load shares: the text of the rows last rendered is kept, so an
// unchanged registry is rendered once.
std::string agents_list_json(const AgentRows& agents);
// Never shows SSH settings, codes, times or errors.
std::string nodes_list_json(const std::vector<NodeRecord>& nodes);

// "ssh_key_path" is never taken from a body: a remote caller must not choose which local key
// file this machine's ssh presents.
NodeRecord node_record_from_request_body(std::string_view body);

// With `issue_token`, a node that an enabled client already carries is enrolled again only when
// the request proves to be that node (its certificate principal or a bearer token of that node).
HttpResponse register_node(const HttpRequest& request, const ApiOptions& options,
                           std::string_view source, bool issue_token, std::string_view scopes);

// The sender node is always the authenticated client's node, never the body's "from_node".
HttpResponse handle_message_request(const HttpRequest& request, const ApiClientRecord& client);

}  // namespace tamrel
