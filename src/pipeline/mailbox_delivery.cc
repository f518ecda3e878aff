/*
 * Turns a delivery request into a stored mailbox record and reports the outcome as a
 * DeliveryResult. The result starts as "failed" and becomes accepted only once
 * store_mailbox_message reports a commit, so the early return and a store error need no state
 * change of their own. Request data is copied into the message, which is then moved into the
 * store.
 */
#include "pipeline/mailbox_delivery.h"

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/mailbox_store.h"

namespace tamrel {

DeliveryResult deliver_to_mailbox(const DeliveryRequest& request) {
  DeliveryResult result;
  result.provider = "tamrel_mailbox";
  result.state = "failed";
  result.method_used = kMailboxDeliveryMethod;
  result.delivered_session_id = kMailboxSessionId;
  // The store does not validate the session id, so a wrong target has to stop here, before a
  // folder or file is created.
  if (request.target.provider_session_id != kMailboxSessionId) {
    result.error = "mailbox target has an unsupported provider_session_id";
    result.evidence = std::string("expected=") + kMailboxSessionId +
                      " actual=" + request.target.provider_session_id;
    return result;
  }
  MailboxMessage message;
  message.message_id = request.message_id;
  message.test_id = request.test_id;
  message.received_at = utc_timestamp();
  message.target_display_name = request.target.display_name;
  message.provider = "tamrel_mailbox";
  message.provider_session_id = kMailboxSessionId;
  message.sender_resolved = request.sender.resolved;
  message.sender_name = request.sender.sender_agent;
  message.sender_node = request.sender.sender_node;
  message.sender_source = request.sender.sender_source;
  message.final_visible_body = request.final_visible_body;
  message.delivery_method = kMailboxDeliveryMethod;
  const auto dir = mailbox_messages_dir();
  const MailboxStoreResult stored = store_mailbox_message(dir, std::move(message));
  // Also true for a repeat of an identical message; the evidence then says idempotent=true and
  // names the earlier file.
  if (stored.committed) {
    result.state = "accepted_by_provider";
    result.accepted = true;
    result.delivered_display_name = "Tamrel Mailbox";
    result.evidence = "committed_path=" + stored.committed_path.string() +
                      " stored_bytes=" + std::to_string(stored.stored_bytes) +
                      " idempotent=" + (stored.idempotent ? "true" : "false");
  } else {
    result.error = stored.error;
    result.evidence = "mailbox_directory=" + dir.string();
  }
  return result;
}

}  // namespace tamrel
