// What changes an A2A task after, or instead of, a gateway send: a client's cancel, the target
// agent's reply that completes it, and a SendMessage to a provider factory that creates a chat.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "a2a/server/client_registry.h"
#include "a2a/server/server_options.h"
#include "a2a/tasks/agent_cards.h"
#include "a2a/tasks/task_model.h"
#include "providers/create_rename_records.h"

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
// agent as the reply's sender. A terminal task comes back unchanged; none when no such task,
// when the task has gone on to a later message, or when its target is not the outbound one's.
A2aGatewayTaskAnswer answer_gateway_task_from_outbound_task(const std::filesystem::path& task_log,
                                                            const A2aTaskRecord& outbound);
// How long the hand-off waits for the gateway task of a gateway send to be written: the gateway
// writes it once the delivery has been handed off, and a quick agent may answer before.
inline constexpr std::chrono::milliseconds kGatewayTaskWait{std::chrono::seconds(5)};
// The outbound send's hand-off in this process: answers the gateway task of a gateway send and
// pushes it to its subscribers when it changed, recording what it did in the event log; the
// note for the delivery's evidence.
void install_gateway_task_hand_off(std::chrono::milliseconds wait = kGatewayTaskWait);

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
