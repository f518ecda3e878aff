/*
 * Builds the JSON answers for agent and node lists, and carries out two requests that change
 * state: enrolling a node and sending a message. Enrollment turns the body into a record, decides
 * whether the caller has proved to be that node, writes the registry under its lock, then issues a
 * token and disables the node's earlier ones, in that order. A message takes its sender node from
 * the client's record, runs through the pipeline and comes back as a receipt. Node ids are
 * compared by a trimmed, lower-case key, while records keep the spelling they were given. The last
 * rendered agent list is shared between threads under a mutex.
 */
#include "api/api_handlers.h"

#include <mutex>
#include <stdexcept>

#include "api/api_clients.h"
#include "api/api_http.h"
#include "foundation/evidence_log.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/message_pipeline.h"
#include "registry/normalization_contract.h"

namespace tamrel {

namespace {

// Trimmed, so a value made only of spaces counts as missing in the checks that follow.
std::string body_member(std::string_view body, std::string_view name) {
  return trim_ascii(json_string_field(body, name));
}

// The second name is read only when the first is blank: {"node_id":" ","id":"n7"} gives "n7".
std::string first_member(std::string_view body, std::string_view first, std::string_view second) {
  std::string value = body_member(body, first);
  return value.empty() ? body_member(body, second) : value;
}

// Both sides of a comparison must go through this: " Node-A " and "node-a" are the same node.
std::string node_key(std::string_view node_id) {
  return to_lower_ascii(trim_ascii(std::string(node_id)));
}

std::string json_bool(bool value) {
  return value ? "true" : "false";
}

// Whether this request proves to be the enrolled node: its certificate principal names the node,
// or it carries a bearer token that authenticates a client of that node.
bool request_proves_node(const HttpRequest& request, const ApiOptions& options,
                         const std::string& key) {
  // A blank principal proves nothing, so it is ruled out before the comparison.
  if (!trim_ascii(request.tls_client_principal).empty() &&
      node_key(request.tls_client_principal) == key)
    return true;
  std::string authorization = trim_ascii(request_header_value(request.headers, "authorization"));
  if (!authorization.starts_with("Bearer ")) return false;
  ApiAuthResult auth = authenticate_access_token(request, options);
  // A valid token is not enough: it must belong to a client of this very node, or any enrolled
  // node could re-register another.
  return auth.authenticated && node_key(auth.client.node_id) == key;
}

// A tab or line end would split the node's row in "nodes.tsv" (and its client's row) and let a
// body add rows of its own choosing.
bool has_control_byte(const NodeRecord& record) {
  // These are the fields a request body can fill. A new field read from the body must be added
  // here; ssh_key_path is absent because register_node copies it from the existing row.
  for (const std::string* field :
       {&record.node_id, &record.display_name, &record.host, &record.ssh_user, &record.api_url,
        &record.pairing_code, &record.transport}) {
    // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and
    // count as below 0x20. Tab is 0x09 and line feed 0x0A, so both are caught.
    for (unsigned char c : *field)
      if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Disabled clients do not count. A node whose tokens are all disabled passes here, but an unproven
// caller is still stopped by the registry check in register_node.
bool node_has_enabled_client(const std::string& key) {
  for (const ApiClientRecord& client : read_api_clients())
    if (client.enabled && node_key(client.node_id) == key) return true;
  return false;
}

// A node enrols again when its token may have leaked: the tokens issued to it before the new one
// stop working. Rows kept verbatim authenticate nobody and are left as they are.
std::vector<std::string> disable_earlier_clients(const std::string& key,
                                                 const std::string& kept_client_id) {
  std::vector<std::string> disabled;
  update_api_clients([&](std::vector<ApiClientRow>& rows) {
    // Starts afresh on each run of the callback, so the list matches the rows of that run alone.
    disabled.clear();
    for (ApiClientRow& row : rows) {
      ApiClientRecord& client = row.record;
      if (!row.verbatim.empty() || !client.enabled || client.client_id == kept_client_id ||
          node_key(client.node_id) != key)
        continue;
      client.enabled = false;
      client.last_error = "replaced by re-enrollment as " + kept_client_id;
      disabled.push_back(client.client_id);
    }
    // Reports whether any row was changed.
    return !disabled.empty();
  });
  return disabled;
}

}  // namespace

// An empty list gives {"ok":true,"agents":[]}; the comma goes before each element but the first.
std::string agents_list_json(const std::vector<AgentRecord>& agents) {
  std::string out = "{\"ok\":true,\"agents\":[";
  for (std::size_t i = 0; i < agents.size(); ++i) {
    if (i > 0) out += ',';
    out += agent_json_view(agents[i]);
  }
  out += "]}";
  return out;
}

// Remembers the latest rows with their text, so a call with equal rows returns the stored text
// without rendering again.
std::string agents_list_json(const AgentRows& agents) {
  struct Rendered {
    std::mutex mutex;
    AgentRows rows;
    std::string text;
  };
  // Never deleted, so threads still running while static objects are destroyed at exit can use it.
  static auto* rendered = new Rendered();
  {
    const std::lock_guard lock(rendered->mutex);
    if (rendered->rows == agents) return rendered->text;
  }
  // Rendered outside the lock, so a long list does not hold up other callers. Two threads may
  // render at once; each returns its own text and the last to finish fills the cache.
  std::string text = agents_list_json(*agents);
  const std::lock_guard lock(rendered->mutex);
  // Rows and text change under one lock, so a reader never pairs new rows with old text.
  rendered->rows = agents;
  rendered->text = text;
  return text;
}

// The pairing code and the SSH fields are left out on purpose of this view's shape: whatever is
// added here is shown to the callers of the list.
std::string nodes_list_json(const std::vector<NodeRecord>& nodes) {
  std::string out = "{\"ok\":true,\"nodes\":[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const NodeRecord& node = nodes[i];
    if (i > 0) out += ',';
    out += "{\"id\":\"" + json_escape(node.node_id) + "\",\"name\":\"" +
           json_escape(node.display_name) + "\",\"host\":\"" + json_escape(node.host) +
           "\",\"api_url\":\"" + json_escape(node.api_url) + "\",\"transport\":\"" +
           json_escape(node.transport) + "\",\"enabled\":" + json_bool(node.enabled) + "}";
  }
  out += "]}";
  return out;
}

// Fills defaults but rejects nothing; register_node does the checks. A body with only node_id "n1"
// and host "h1" gets the name "n1" and transport "ssh"; with an api_url as well, the transport
// becomes "api".
NodeRecord node_record_from_request_body(std::string_view body) {
  NodeRecord record;
  record.node_id = first_member(body, "node_id", "id");
  record.display_name = body_member(body, "name");
  if (record.display_name.empty()) record.display_name = record.node_id;
  record.host = body_member(body, "host");
  record.ssh_user = body_member(body, "ssh_user");
  record.api_url = body_member(body, "api_url");
  record.pairing_code = first_member(body, "remote_pairing_code", "node_pairing_code");
  record.transport = body_member(body, "transport");
  if (record.transport.empty()) record.transport = record.api_url.empty() ? "ssh" : "api";
  record.enabled = true;
  record.last_seen_at = utc_timestamp();
  return record;
}

// The 400 answers and the first 409 come before anything is written. With issue_token false, no
// proof is asked of the caller and the answer carries no token.
HttpResponse register_node(const HttpRequest& request, const ApiOptions& options,
                           std::string_view source, bool issue_token, std::string_view scopes) {
  NodeRecord record = node_record_from_request_body(request.body);
  if (record.node_id.empty()) return api_error_response(400, "node registration missing node_id");
  const std::string key = node_key(record.node_id);
  // Compared by key, so " LOCAL " is refused too. handle_message_request likewise turns away
  // clients whose node is "local".
  if (key == "local")
    return api_error_response(400, "node registration node_id \"local\" is reserved");
  if (record.host.empty() && record.api_url.empty())
    return api_error_response(400, "node registration missing host or api_url");
  if (has_control_byte(record))
    return api_error_response(400, "node registration fields must not contain control characters");
  // A reusable pairing code must not let its holder re-point a node that is already enrolled,
  // nor one the user added by hand (its api_url and token would become the caller's).
  const bool proven = !issue_token || request_proves_node(request, options, key);
  // Looks at the clients, not the registry: a node may have an enabled client and no registry row,
  // which the check under the lock would not notice.
  if (!proven && node_has_enabled_client(key))
    return api_error_response(
        409,
        "node is already enrolled; enroll it again with its access token or client certificate");

  ensure_state_directories();
  NodesMutationOptions lock_options;
  // Bounds the wait for the registry lock, so a request does not wait for it without limit.
  lock_options.deadline = std::chrono::steady_clock::now() + kNodeRegistrationLockWait;
  bool taken = false;
  NodesMutationResult written = mutate_nodes(
      nodes_registry_path(),
      [&record, &key, proven, &taken](std::vector<NodeRecord>& nodes) {
        for (NodeRecord& node : nodes) {
          if (node_key(node.node_id) != key) continue;
          // Checked under the lock, so a row added meanwhile is not overwritten either.
          if (!proven) {
            // Carries the refusal out of the callback, since returning false says only that
            // nothing was changed.
            taken = true;
            return false;
          }
          // The body cannot supply the key path, so it is copied over before the row is replaced;
          // otherwise re-enrollment would erase it.
          record.ssh_key_path = node.ssh_key_path;
          node = record;
          return true;
        }
        nodes.push_back(record);
        return true;
      },
      lock_options);
  if (taken)
    return api_error_response(
        409, "node id is already registered on this server; choose another node_id");
  // An unchanged registry counts as success. Any other outcome throws before a token is issued.
  if (written.outcome != RegistryMutationOutcome::committed &&
      written.outcome != RegistryMutationOutcome::unchanged)
    throw std::runtime_error("could not write node registry: " + written.error);

  // The pairing code is kept out of the event, and so is the token issued further down.
  EvidenceLog(events_log_path())
      .append_evidence_event("api_node_registered", {{"node_id", record.node_id},
                                                     {"api_url", record.api_url},
                                                     {"host", record.host},
                                                     {"transport", record.transport},
                                                     {"source", std::string(source)}});
  std::vector<std::pair<std::string, std::string>> answer = {{"ok", "true"},
                                                             {"node_id", record.node_id},
                                                             {"transport", record.transport},
                                                             {"api_url", record.api_url}};
  if (!issue_token) return api_json_response(200, flat_json_object(answer));
  // Comes after the registry write, so a failed write leaves no token behind for a node that was
  // not registered.
  IssuedApiClient issued = issue_api_client(record, source, scopes);
  answer.emplace_back("client_id", issued.record.client_id);
  answer.emplace_back("access_token", issued.access_token);
  answer.emplace_back("token_policy", std::string(kTokenPolicyText));
  // Only after the new token is stored, so that a failure leaves the node its old one.
  const std::vector<std::string> disabled = disable_earlier_clients(key, issued.record.client_id);
  if (!disabled.empty()) {
    EvidenceLog(events_log_path())
        .append_evidence_event("api_client_tokens_replaced",
                               {{"node_id", record.node_id},
                                {"client_id", issued.record.client_id},
                                {"disabled_client_ids", join_strings(disabled, ",")}});
  }
  std::string body = flat_json_object(answer);
  // Reopens the flat object to append an array: {"a":"b"} becomes
  // {"a":"b","disabled_client_ids":["c1","c2"]}. The leading comma is valid because the answer
  // always has members.
  body.pop_back();
  body += ",\"disabled_client_ids\":[";
  for (std::size_t i = 0; i < disabled.size(); ++i) {
    if (i > 0) body += ',';
    body += "\"" + json_escape(disabled[i]) + "\"";
  }
  body += "]}";
  return api_json_response(200, std::move(body));
}

// Answers 403 when the client has no remote node, and 400 when the target or body is blank, before
// the pipeline runs.
HttpResponse handle_message_request(const HttpRequest& request, const ApiClientRecord& client) {
  const std::string sender_node = trim_ascii(client.node_id);
  if (sender_node.empty() || to_lower_ascii(sender_node) == "local")
    return api_error_response(403, "API client has no remote node identity");
  std::string target = json_string_field(request.body, "to");
  if (target.empty()) target = json_string_field(request.body, "target");
  target = trim_ascii(target);
  if (target.empty()) return api_error_response(400, "message request missing target");
  std::string body = json_string_field(request.body, "body");
  // Only tested for blankness: the text is passed on untrimmed, so its leading spaces and line
  // ends survive.
  if (is_blank(body)) return api_error_response(400, "message request missing body");

  MessageSendRequest send;
  send.target = target;
  send.body = body;
  send.strict = json_bool_field(request.body, "strict", false);
  send.sender = json_string_field(request.body, "from");
  // Taken from the client's record and not from the request, so a body cannot speak for another
  // node. The "from" member supplies only the sender within it.
  send.sender_node = sender_node;
  send.source_context = "tamrel_api";

  ensure_state_directories();
  MessagePipelineContext context = make_path_pair(agents_registry_path(), events_log_path());
  MessageSendResult result = run_message_pipeline(context, send);
  // Logged whether or not the message was accepted. The message text itself is not recorded.
  context.events_log.append_evidence_event(
      "api_message_request", {{"message_id", result.message_id},
                              {"target", target},
                              {"accepted_by_tamrel", json_bool(result.accepted_by_tamrel)},
                              {"accepted_by_provider", json_bool(result.accepted_by_provider)},
                              {"state", result.state},
                              {"provider", result.provider},
                              {"error", result.error}});
  // The target here is the one in the pipeline's result, while the event above records the one
  // requested.
  std::string receipt =
      "{\"ok\":" + json_bool(result.accepted_by_tamrel) + ",\"message_id\":\"" +
      json_escape(result.message_id) + "\",\"state\":\"" + json_escape(result.state) +
      "\",\"target\":\"" + json_escape(result.target) + "\",\"provider\":\"" +
      json_escape(result.provider) +
      "\",\"accepted_by_tamrel\":" + json_bool(result.accepted_by_tamrel) +
      ",\"accepted_by_provider\":" + json_bool(result.accepted_by_provider) + ",\"detail\":\"" +
      json_escape(result.detail) + "\",\"error\":\"" + json_escape(result.error) + "\"}";
  // The status follows accepted_by_tamrel alone: a message accepted here but not by the provider
  // still gets 202, with accepted_by_provider false in the receipt.
  return api_json_response(result.accepted_by_tamrel ? 202 : 400, std::move(receipt));
}

}  // namespace tamrel
