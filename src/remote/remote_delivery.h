// Delivery to an agent on another node: the node's transports tried in plan order, a second one
// only when the previous one certainly did not reach the node, so nothing arrives twice.
#pragma once

#include "providers/delivery_records.h"

namespace tamrel {

// The send of registry rows of provider "remote".
DeliveryResult send_remote_message(const DeliveryRequest& request);
DeliveryResult deliver_to_remote_node(const DeliveryRequest& request);

}  // namespace tamrel
