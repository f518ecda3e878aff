// The node side of the relay session transport: frames in on one stream, answers out on another.
#pragma once

#include <istream>
#include <ostream>

#include "pipeline/delivery_worker_sync.h"
#include "pipeline/message_pipeline.h"

namespace tamrel {

// `relay-session --stdio`: answers every frame of `in` in order until its end; returns 0 then.
// A frame whose delivery throws is answered with an error frame and the session reads on.
struct RelaySessionOptions {
  MessagePipelineOptions pipeline;
  DeliveryWorkerWaitOptions worker;
};

int run_relay_session(std::istream& in, std::ostream& out, const RelaySessionOptions& options = {});
int run_relay_session();

}  // namespace tamrel
