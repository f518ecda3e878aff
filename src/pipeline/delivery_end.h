// Tells whoever answers for a message here how its delivery ended: the worker's recorded result,
// or the failure recorded for a worker that ended without one. The A2A gateway ends the caller's
// task of a message that was not delivered; the program sets the hook.
#pragma once

#include <functional>

#include "providers/delivery_records.h"

namespace tamrel {

// Called once the result is recorded (and the target's turn is free): it may wait for the
// caller's task to be written.
using DeliveryEndHandOff =
    std::function<void(const DeliveryRequest& request, const DeliveryResult& result)>;
// None until a program sets one.
void set_delivery_end_hand_off(DeliveryEndHandOff hand_off);
// Runs the process's hook; what it throws is dropped, never the delivery's fault (the hook
// records its own outcome).
void hand_off_delivery_end(const DeliveryRequest& request, const DeliveryResult& result);

}  // namespace tamrel
