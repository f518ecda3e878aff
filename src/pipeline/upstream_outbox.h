// Messages for targets this machine does not know travel back up a relay through an outbox file.
#pragma once

#include <string>

#include "pipeline/message_send.h"
#include "providers/sender_record.h"

namespace tamrel {

// The one JSON line of an outbox entry, line feed included.
std::string upstream_outbox_line(const std::string& message_id, const MessageSendRequest& request,
                                 const SenderResolution& sender);

// Appends the entry. Only "live-upstream-<id>.jsonl" directly in the state root's runtime
// folder is accepted, and the file is never opened through a link.
bool write_upstream_outbox_message(const std::string& outbox_path, const std::string& message_id,
                                   const MessageSendRequest& request,
                                   const SenderResolution& sender, std::string& reason);

}  // namespace tamrel
