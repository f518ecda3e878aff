// The links between the A2A gateway and the deliveries of its messages, which neither side can
// make by an include: a2a stands above the outbound A2A send, whose records live in a2a's task
// store. Every program that delivers messages or serves A2A sets them at its start.
#pragma once

#include <chrono>

#include "a2a/tasks/task_lifecycle.h"

namespace tamrel {

// The outbound send's hand-off and the end of every delivery reach the caller's gateway task
// (waiting up to `gateway_task_wait` for it to be written); a read of a gateway task whose
// external agent is still working asks the agent again.
void link_a2a_gateway_to_deliveries(std::chrono::milliseconds gateway_task_wait = kGatewayTaskWait);
// Undoes the links (tests).
void unlink_a2a_gateway_from_deliveries();

}  // namespace tamrel
