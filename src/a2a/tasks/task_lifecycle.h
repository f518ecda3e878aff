// What changes an A2A task after, or instead of, a gateway send: a client's cancel, the target
// agent's reply that completes it, and a SendMessage to a provider factory that creates a chat.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "a2a/server/client_registry.h"
#include "a2a/server/server_options.h"
#include "a2a/tasks/agent_cards.h"
#include "a2a/tasks/task_model.h"
#include "providers/create_rename_records.h"
#include "providers/delivery_records.h"

namespace tamrel {

// The reply an agent sent with a receipt for the message id of an earlier gateway send.
struct A2aProviderReply {
  std::string receipt_for_message_id;
  std::string reply_message_id;
  std::string sender_name;
  std::string sender_node;
  std::string body;
};

inline constexpr std::string_view kDefaultCancelReason =
    "A2A client requested cancellation. Local provider dispatch may already have occurred.";

// "TASK_STATE_CANCELED" in either spelling and any case.
bool is_cancelled_task_state(std::string_view state);
// An already cancelled task comes back unchanged and nothing is written; none for an unknown,
// unreadable or otherwise terminal task.
std::optional<A2aTaskRecord> cancel_a2a_task(const std::filesystem::path& task_log,
                                             std::string_view task_id, std::string_view reason);
// Works on the latest version of the task the receipt names, so a late reply never revives a
// cancelled task nor drops a newer history. A terminal task comes back unchanged; none when no
// task carries the message id or the reply is not from the task's target.
std::optional<A2aTaskRecord> complete_a2a_task_from_provider_reply(
    const std::filesystem::path& task_log, const A2aProviderReply& reply);
bool reply_sender_matches_task_target(const A2aTaskRecord& task, const A2aProviderReply& reply);

// The gateway task of a message after the answer of the external A2A agent it was sent to.
struct A2aGatewayTaskAnswer {
  bool found = false;                 // another task than the outbound one carries the message
  std::optional<A2aTaskRecord> task;  // as it now stands; none when no gateway task matched
  bool changed = false;               // the answer was written as a new version
};
// Ends the gateway task of the outbound task's message id (another task than the outbound one)
// as the agent left its own task: its state, its status message and artifacts as the reply, the
// agent as the reply's sender; or as the send failed, with why. An outbound task still working
// (Tamrel stopped asking) only notes that on the gateway task, once, with how its answer is
// still taken. A terminal task comes back unchanged; none when no such task, when the task has
// gone on to a later message, or when its target is not the outbound one's.
A2aGatewayTaskAnswer answer_gateway_task_from_outbound_task(const std::filesystem::path& task_log,
                                                            const A2aTaskRecord& outbound);
// How long the hand-off waits for the gateway task of a gateway send to be written: the gateway
// writes it once the delivery has been handed off, and a quick agent may answer before.
inline constexpr std::chrono::milliseconds kGatewayTaskWait{std::chrono::seconds(5)};
// What the outbound send hands on in a delivery process: answers the gateway task of a gateway
// send and pushes it to its subscribers when it changed, recording what it did in the event log;
// the note for the delivery's evidence.
std::string hand_off_outbound_a2a_task(const std::filesystem::path& task_log,
                                       const DeliveryRequest& request,
                                       const A2aTaskRecord& outbound,
                                       std::chrono::milliseconds wait = kGatewayTaskWait);
// The end of a gateway send's delivery that was not accepted (the worker's turn ran out, the
// dispatch threw, the worker ended without a result, the provider refused): the gateway task
// fails, saying what happened and whether the target may have received the message. A worker
// that ended while its external agent still worked on the message only notes that. Pushed and
// recorded like the hand-off; the note.
std::string end_gateway_task_after_delivery(const std::filesystem::path& task_log,
                                            const DeliveryRequest& request,
                                            const DeliveryResult& result,
                                            std::chrono::milliseconds wait = kGatewayTaskWait);

// Asks an external agent once about an outbound task it was still working on: the task's next
// version when the answer settles it, else none. Reaches the outbound transports, which a2a does
// not include: the program sets it.
using A2aOutboundTaskAsk =
    std::function<std::optional<A2aTaskRecord>(const A2aTaskRecord& outbound, std::stop_token)>;
void set_a2a_outbound_task_ask(A2aOutboundTaskAsk ask);
// For a read of the task `task_json`: when it is a gateway task still working whose external
// agent was last asked at least `interval` ago (by the delivery or by an earlier read), starts
// one ask beside the read, never inside it. An answer that settles the agent's task ends the
// gateway task, with the push fan-out, for the next read. True when an ask was started.
bool ask_agent_of_gateway_task_when_due(const std::filesystem::path& task_log,
                                        std::string_view task_json,
                                        std::chrono::milliseconds interval);

// The request id is always fresh: it names the provider's operation, which a client must not be
// able to choose.
CreateRequest create_request_from_a2a_params(std::string_view params_json,
                                             const A2aProviderFactory& factory);
// Runs the create workflow with the caller's bound sender; the version is not yet written.
A2aTaskRecord create_agent_through_provider_factory(std::string_view params_json,
                                                    const A2aProviderFactory& factory,
                                                    const A2aPrincipal& principal,
                                                    const A2aServerOptions& options);

}  // namespace tamrel
