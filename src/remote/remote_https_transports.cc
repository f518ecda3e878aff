/*
 * Sends one message to a remote node over HTTPS in three ways: to its A2A endpoint, through a
 * relay, or to its older message route. Each checks the URL and token first, then posts, then
 * turns the answer into a DeliveryResult whose evidence names the node or relay. The direct A2A
 * and legacy sends also fill TransportAttemptFlags, from which the caller learns whether another
 * transport may be tried without delivering twice. The relay and legacy sends post the message
 * themselves, so they also append the task record.
 */
#include "remote/remote_https_transports.h"

#include <exception>

#include "a2a/tasks/task_store.h"
#include "foundation/api_credentials.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "remote/a2a_message_send.h"

namespace tamrel {
namespace {

// Starts out as failed, so an early return only has to add the error.
DeliveryResult initial_result(const char* method) {
  DeliveryResult result;
  result.provider = "remote";
  result.state = "failed";
  result.method_used = method;
  return result;
}

// Built anew for each send, so the request id and timestamp belong to one request and are not
// reused by a fallback.
HttpHeaders common_headers() {
  return {{"X-Tamrel-Request-Id", random_hex_id()},
          {"X-Tamrel-Timestamp", std::to_string(current_unix_seconds())}};
}

std::string without_trailing_slashes(std::string url) {
  url = trim_ascii(std::move(url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool is_https(const std::string& url) {
  return to_lower_ascii(trim_ascii(url)).starts_with("https://");
}

}  // namespace

bool append_remote_task_record(DeliveryResult& result, const DeliveryRequest& a2a_form,
                               const std::string& url, const HttpClientResult& answer,
                               const std::string& evidence_note, const char* failure_text) {
  // Finding the log path is inside the try too, so a failure there is also reported in the result
  // and does not escape after the message has gone out.
  try {
    const std::filesystem::path log = outbound_a2a_task_log_path();
    append_a2a_task_log(log, build_outbound_a2a_task_record(a2a_form, url, "JSONRPC", answer));
    result.evidence += " task_log=" + log.string() + evidence_note;
    return true;
  } catch (const std::exception& e) {
    result.degraded = true;
    result.evidence += std::string(" task_log_persist_failed=true task_log_error=") + e.what();
    // An error already in the result says more about the delivery than the log does, so it is
    // kept.
    if (failure_text && !result.accepted && result.error.empty())
      result.error = std::string(failure_text) + e.what();
    return false;
  }
}

// The HTTPS check is made on the configured URL only. Following a redirect could carry the bearer
// token and the message to a place that was never checked.
HttpRequestOptions remote_node_request_options() {
  HttpRequestOptions options;
  options.direct_connection = true;
  options.refuse_redirects = true;
  return options;
}

// All the refusals before the send mark the transport as unavailable, which is true because no
// message has left yet. From the send on, the flags come from the A2A sender, which sees how far
// the exchange got.
DeliveryResult deliver_via_a2a_https(const DeliveryRequest& request, const NodeRecord& node,
                                     const std::string& remote_agent_name,
                                     TransportAttemptFlags& flags) {
  DeliveryResult result = initial_result("a2a_https");
  const std::string token = trim_ascii(node.pairing_code);
  // Sets the flag and the error together so that no early return can forget one of them. It
  // returns a copy of result, including any method and evidence set just before the call.
  auto unavailable = [&](std::string error) {
    flags.transport_unavailable = true;
    result.error = std::move(error);
    return result;
  };
  if (is_blank(node.api_url))
    return unavailable("remote node has no api_url for direct A2A delivery");
  if (token.empty())
    return unavailable("remote node has no durable bearer token; complete node pairing first");
  // A token that matches both prefixes counts as an access token, so the second test keeps a
  // durable token from being refused if the prefixes overlap.
  if (token.starts_with(kPairingCodePrefix) && !token.starts_with(kAccessTokenPrefix)) {
    return unavailable(
        "remote node stores a one-time pairing code, not a durable access token; complete "
        "pairing first");
  }
  const std::string endpoint = a2a_endpoint_url(node.api_url);
  // The check is on the endpoint derived from api_url, the address that would really be used.
  if (!is_https(endpoint)) {
    result.method_used = "a2a_https_preflight";
    result.evidence = "node_id=" + node.node_id + " url=" + endpoint;
    return unavailable("direct inter-node A2A requires an HTTPS api_url");
  }

  const std::string card_url = agent_card_url_for_endpoint(node.api_url);
  // Asks for the card first, without the token, to learn whether the node answers before anything
  // that must not be repeated is sent.
  const HttpClientResult card =
      http_get(card_url, {{"Accept", "application/json, application/a2a+json"}},
               remote_node_request_options());
  // Any 2xx status will do, and the card's content is not looked at. A redirect status such as 302
  // fails here like a 404.
  if (!card.error.empty() || card.status_code < 200 || card.status_code > 299) {
    result.method_used = "a2a_https_preflight";
    result.evidence = "node_id=" + node.node_id + " card_url=" + card_url;
    return unavailable(card.error.empty()
                           ? "remote A2A Agent Card preflight returned HTTP " +
                                 std::to_string(card.status_code)
                           : "remote A2A Agent Card preflight failed: " + card.error);
  }

  const HttpHeaders headers = common_headers();
  // This replaces the whole result, so provider, method and evidence have to be set again
  // afterwards.
  result = send_outbound_a2a_message_to_node(
      remote_a2a_delivery_request(request, node, remote_agent_name), node.pairing_code,
      A2aExtraHeaders(headers.begin(), headers.end()), &flags.transport_unavailable,
      &flags.migration_fallback_safe);
  result.provider = "remote";
  result.method_used = "a2a_https_jsonrpc";
  result.evidence = "node_id=" + node.node_id + " preflight=agent_card_ok " + result.evidence;
  return result;
}

// Takes no flags, so a failure here cannot tell the caller that another transport is free to try.
DeliveryResult deliver_via_hosted_a2a_relay(const DeliveryRequest& request, const NodeRecord& node,
                                            const std::string& remote_agent_name) {
  DeliveryResult result = initial_result("a2a_jsonrpc_hosted_relay");
  const std::string token = trim_ascii(node.pairing_code);
  if (is_blank(node.api_url) || token.empty()) {
    result.error = "hosted A2A relay requires relay api_url and durable relay access token";
    return result;
  }
  if (!is_https(node.api_url)) {
    result.error = "hosted A2A relay requires an HTTPS api_url";
    return result;
  }
  const std::string relay_url = without_trailing_slashes(node.api_url) + "/v1/relay/a2a";
  HttpHeaders headers = common_headers();
  // The token is presented to the relay, and the target header below names the node behind it.
  headers["Authorization"] = "Bearer " + token;
  headers["A2A-Version"] = "1.0";
  headers["Accept"] = "application/json";
  headers["X-Tamrel-Target-Node"] = node.node_id;
  const HttpClientResult answer =
      http_post(relay_url, remote_a2a_jsonrpc_body(request, remote_agent_name), headers,
                "application/json", remote_node_request_options());

  DeliveryRequest a2a_form = remote_a2a_delivery_request(request, node, remote_agent_name);
  // Changed on a copy made for the result and the task record; the caller's request keeps its own
  // session id.
  a2a_form.target.provider_session_id = "a2a-relay:" + node.node_id;
  result = a2a_send_delivery_result_from_parts(a2a_form, relay_url, "JSONRPC", answer.status_code,
                                               answer.body, answer.error);
  result.provider = "remote";
  result.method_used = "a2a_jsonrpc_hosted_relay";
  result.evidence =
      "relay_url=" + relay_url + " target_node=" + node.node_id + " " + result.evidence;
  // Written for failed answers as well as accepted ones. The return value can be dropped because a
  // failure is already noted in the result.
  append_remote_task_record(result, a2a_form, relay_url, answer, "",
                            "could not persist hosted-relay A2A task response: ");
  return result;
}

DeliveryResult deliver_via_legacy_api(const DeliveryRequest& request, const NodeRecord& node,
                                      const std::string& remote_agent_name,
                                      TransportAttemptFlags& flags) {
  DeliveryResult result = initial_result("legacy_api_v1_messages");
  const std::string token = trim_ascii(node.pairing_code);
  // Nothing can be sent without a URL and a token, so this refusal is marked as unavailable. The
  // two refusals after it leave the flag as the caller set it.
  if (is_blank(node.api_url) || token.empty()) {
    flags.transport_unavailable = true;
    result.error = "legacy API fallback requires api_url and bearer token";
    return result;
  }
  if (!is_https(node.api_url)) {
    result.error = "legacy API fallback requires an HTTPS api_url";
    return result;
  }
  if (!token.starts_with(kAccessTokenPrefix)) {
    // Drops the last character of the prefix, so "tmat-" reads as "tmat" in the message.
    result.error = "legacy API fallback requires an " +
                   std::string(kAccessTokenPrefix.substr(0, kAccessTokenPrefix.size() - 1)) +
                   " access token, not an enrollment code";
    return result;
  }
  // The strings are escaped because they come from the request and the registry, and a quote in
  // one would break the JSON. strict is written as a bare boolean.
  const std::string body = "{\"to\":\"" + json_escape(remote_agent_name) + "\",\"body\":\"" +
                           json_escape(request.final_visible_body) + "\",\"from\":\"" +
                           json_escape(request.sender.sender_agent) + "\",\"from_node\":\"" +
                           json_escape(request.sender.sender_node) +
                           "\",\"strict\":" + (request.strict ? "true" : "false") + "}";
  const std::string url = without_trailing_slashes(node.api_url) + "/v1/messages";
  HttpHeaders headers = common_headers();
  headers["Authorization"] = "Bearer " + token;
  const HttpClientResult answer =
      http_post(url, body, headers, "application/json", remote_node_request_options());

  // A 404 or 405 means the node has no such route, so the message was not taken. Other statuses,
  // such as 401 or 500, come from a route that exists and leave the flag false.
  flags.transport_unavailable =
      !answer.error.empty() || answer.status_code == 404 || answer.status_code == 405;
  result.evidence = "node_id=" + node.node_id + " status=" + std::to_string(answer.status_code) +
                    " body=" + answer.body;
  if (!answer.error.empty()) {
    result.error = answer.error;
    return result;
  }
  // The body decides, not the status: a 200 with neither flag set is still a failure. With
  // {"accepted_by_tamrel":true} and no "state", the state becomes "accepted_by_remote".
  result.accepted = json_bool_field(answer.body, "accepted_by_provider", false) ||
                    json_bool_field(answer.body, "accepted_by_tamrel", false);
  result.state = json_string_field(answer.body, "state");
  if (result.state.empty()) result.state = result.accepted ? "accepted_by_remote" : "failed";
  result.error = json_string_field(answer.body, "error");
  // Only an accepted message gets a record. There is then no failure to explain, so no failure
  // text is passed.
  if (result.accepted) {
    append_remote_task_record(result, remote_a2a_delivery_request(request, node, remote_agent_name),
                              url, answer, " task_state=superseded_by_legacy_success", nullptr);
  }
  return result;
}

}  // namespace tamrel
