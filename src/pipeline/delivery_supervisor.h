// Runs the delivery worker for an exact Antigravity CLI callback and makes sure the operation's
// callback ends with one terminal fact, whatever becomes of the worker.
#pragma once

#include <string>

namespace tamrel {

// What the handoff put on the supervisor's command line; the request file must agree with it.
struct SupervisorEnvelope {
  std::string request_file;
  std::string operation_id;
  std::string dispatch_token;
  std::string callback_message_id;
};

// Records "response_failed" with `reason` and `detail` for the envelope's callback; a refusal is
// reported on standard error. Gives whether it was recorded.
bool fail_supervised_callback(const SupervisorEnvelope& envelope, const std::string& reason,
                              const std::string& detail);

// Checks the request file against the envelope, runs "delivery-worker" to its end and records
// the missing terminal fact. Gives the exit code: 0 worker succeeded with a terminal fact
// present, 2 a terminal fact is present but the worker failed, 1 attribution or recording failed.
int run_delivery_supervisor(const SupervisorEnvelope& envelope);

}  // namespace tamrel
