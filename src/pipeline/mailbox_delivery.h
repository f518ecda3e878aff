// The built-in mailbox's send edge: a delivery is a stored message file.
#pragma once

#include "providers/delivery_records.h"

namespace tamrel {

inline constexpr const char* kMailboxSessionId = "tamrel_mailbox:default";
inline constexpr const char* kMailboxDeliveryMethod = "tamrel_mailbox_atomic_spool";

DeliveryResult deliver_to_mailbox(const DeliveryRequest& request);

}  // namespace tamrel
