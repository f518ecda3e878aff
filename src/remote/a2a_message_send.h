// One message to another agent over A2A (JSON-RPC or HTTP+JSON, protocol 1.0 or 0.3): the body,
// the endpoint, the target's authentication, one POST (plus one fallback address for
// HTTP+JSON), the delivery result read from the answer and the task record of the exchange.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "a2a/tasks/task_model.h"
#include "foundation/http_client.h"
#include "providers/delivery_records.h"

namespace tamrel {

using A2aExtraHeaders = std::map<std::string, std::string>;

inline constexpr std::chrono::milliseconds kA2aOutboundReceiveBound{std::chrono::minutes(10)};
inline constexpr std::chrono::milliseconds kA2aTaskFollowUpBound{std::chrono::minutes(10)};
inline constexpr std::chrono::milliseconds kA2aTaskFollowUpInterval{std::chrono::seconds(2)};
inline constexpr std::chrono::milliseconds kA2aTaskFollowUpIntervalBound{std::chrono::seconds(60)};
inline constexpr int kA2aTaskFollowUpConnectionFailures = 3;

// Hands on the outbound task of a send once the send is done with it, with the log it is kept in
// and the send's request, to whatever answers for that message here: settled by the agent (a
// terminal or interrupted state), failed (refused before any request, given no answer that can
// be read: not written to the log when no request went out), or still working once Tamrel stops
// asking. The A2A gateway ends or notes the caller's task of the same message. Answers a note
// for the delivery's evidence (empty for none); what it throws is noted, never the delivery's
// fault.
using A2aOutboundTaskHandOff =
    std::function<std::string(const std::filesystem::path& task_log, const DeliveryRequest& request,
                              const A2aTaskRecord& outbound)>;
// The process's hand-off, taken by default_a2a_outbound_send_options(); none until a program
// sets one (the delivery worker does).
void set_a2a_outbound_task_hand_off(A2aOutboundTaskHandOff hand_off);

// The outbound send's own bounds.
struct A2aOutboundSendOptions {
  // How long the agent may take to answer the send: a blocking send waits for the work itself,
  // so minutes, not the HTTP client's seconds.
  std::chrono::milliseconds receive_bound = kA2aOutboundReceiveBound;
  // How long a task the agent has not finished is asked after with GetTask (0: not at all),
  // and how often: the first wait, doubled after each answer up to the interval bound, so that a
  // long task does not keep a delivery process asking every few seconds.
  std::chrono::milliseconds follow_up_bound = kA2aTaskFollowUpBound;
  std::chrono::milliseconds follow_up_interval = kA2aTaskFollowUpInterval;
  std::chrono::milliseconds follow_up_interval_bound = kA2aTaskFollowUpIntervalBound;
  // Asking stops after this many follow-ups in a row could not reach the agent.
  int follow_up_connection_failures = kA2aTaskFollowUpConnectionFailures;
  // Given the task of an external agent's send once it settles; empty: nothing is handed on.
  A2aOutboundTaskHandOff task_hand_off;
};
// The defaults, shortened by TAMREL_A2A_OUTBOUND_RECEIVE_MS and TAMREL_A2A_TASK_FOLLOW_UP_MS
// (never lengthened), so that a delivery process started by a test waits no longer than it, and
// the process's hand-off.
A2aOutboundSendOptions default_a2a_outbound_send_options();

// The send for registry rows of provider "a2a". A target without aliases (as the delivery
// worker reads it) takes its settings from its registry row.
DeliveryResult send_a2a_message(const DeliveryRequest& request);
// The send of the remote-node transports: the node's durable token instead of the row's
// authentication aliases.
DeliveryResult send_outbound_a2a_message_to_node(const DeliveryRequest& request,
                                                 const std::string& node_token,
                                                 const A2aExtraHeaders& extra_headers,
                                                 bool* transport_unavailable = nullptr,
                                                 bool* migration_fallback_safe = nullptr);
// `transport_unavailable`: nothing was accepted and another transport may be tried;
// `migration_fallback_safe`: the target answered 401. Either pointer may be null.
DeliveryResult send_outbound_a2a_message(
    const DeliveryRequest& request, const std::optional<std::string>& node_token,
    const A2aExtraHeaders& extra_headers, bool* transport_unavailable = nullptr,
    bool* migration_fallback_safe = nullptr,
    const A2aOutboundSendOptions& send_options = default_a2a_outbound_send_options());

// 0.3 over HTTP+JSON is written in the protobuf JSON form ("ROLE_USER", parts under "content")
// and sent as "application/json", the form 0.3 agents read on that binding.
std::string build_outbound_a2a_message_body(const DeliveryRequest& request,
                                            const std::string& binding,
                                            const std::string& protocol_version,
                                            const std::string& tenant);
// The HTTP+JSON "/message:send" endpoint of a service URL; empty stays empty.
std::string a2a_message_send_url(const std::string& url);
// For a URL ending in "/a2a": the send URL without that segment; else empty.
std::string a2a_root_message_send_url(const std::string& url);
// The HTTP+JSON send URL of an interface: 0.3 agents serve their routes under "/v1" of the
// URL their card names (a URL that already ends in "/v1" is not given a second one).
std::string a2a_http_json_send_url(const std::string& url, const std::string& protocol_version);
// "0.3" (also written "0.3.<digits>") or "1.0".
std::string a2a_target_protocol_version(const AgentRecord& row);

DeliveryResult a2a_send_delivery_result(const DeliveryRequest& request, const std::string& endpoint,
                                        const std::string& binding, const HttpClientResult& answer,
                                        bool* transport_unavailable = nullptr,
                                        bool* migration_fallback_safe = nullptr);
// For transports that obtained the answer another way.
DeliveryResult a2a_send_delivery_result_from_parts(
    const DeliveryRequest& request, const std::string& endpoint, const std::string& binding,
    int status_code, const std::string& body, const std::string& error,
    bool* transport_unavailable = nullptr, bool* migration_fallback_safe = nullptr);
// The exchange as a task of this system: the remote task's id, its state when terminal (a
// message answer completes it) and the reply's text.
A2aTaskRecord build_outbound_a2a_task_record(const DeliveryRequest& request,
                                             const std::string& endpoint,
                                             const std::string& binding,
                                             const HttpClientResult& answer);
// The exchange when the request went out and no answer that can be read came back (none within
// the bound, a connection closed, an answer cut off or too large): failed, with what happened
// and that the agent may have received the message.
A2aTaskRecord unanswered_outbound_a2a_task_record(const DeliveryRequest& request,
                                                  const std::string& endpoint,
                                                  const std::string& error,
                                                  std::chrono::milliseconds bound);
// True for a transport error after the request went out (no answer head, a body cut off or too
// large to read): the agent may have taken the message.
bool is_unanswered_send_error(const std::string& error);
// One GetTask of an outbound task its agent was still working on, on the binding and with the
// authentication of the agent's registry row as it is now: the task's next version when the
// answer settles it, or shows that it cannot be read (refused, unreadable, too large); none while
// the agent is still working, answers for another task, cannot be reached or asked. Ends at
// `stop`.
std::optional<A2aTaskRecord> ask_again_for_outbound_a2a_task(const A2aTaskRecord& outbound,
                                                             std::stop_token stop);
// <state root>/a2a/tasks.jsonl, whatever task log the A2A server is configured with.
std::filesystem::path outbound_a2a_task_log_path();

}  // namespace tamrel
