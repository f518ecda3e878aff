// The delivery worker's checks and results; the command itself is run by the dispatcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/process_run.h"
#include "platform/locks.h"
#include "providers/delivery_records.h"

namespace tamrel {

// How long a delivery waits for an earlier delivery to the same provider session: the bound of
// one provider run.
inline constexpr std::chrono::milliseconds kTargetSessionWait{kProcessRunTimeoutMs};

struct DeliveryWorkerOptions {
  std::chrono::milliseconds target_session_wait = kTargetSessionWait;
};

// A delivery's turn at its target session. Two runs into one session at once fork or refuse
// its conversation, so deliveries to one provider session go one at a time, across processes;
// other targets are not held up.
struct TargetSessionTurn {
  std::string lock_name;  // empty: the target has no provider session to hold
  platform::FileLock lock;
  bool held = false;
  std::int64_t waited_ms = 0;
  std::string error;
};

// The lock's name for the target's provider and session id; empty for the built-in mailbox, an
// external A2A agent (which takes tasks side by side) and a target without a session id. The
// lock is a file of that name under the state root's runtime folder.
std::string target_session_lock_name(const AgentRecord& target);
// Waits up to `bound` for the target session's lock; `held` false with `error` set when the
// wait ran out or the lock could not be made.
TargetSessionTurn wait_for_target_session_turn(const AgentRecord& target,
                                               std::chrono::milliseconds bound);

// The worker's whole run over one request file; the result is the exit code.
int run_delivery_worker(const std::string& request_file, bool validate_only,
                        const DeliveryWorkerOptions& options = {});

DeliveryResult check_delivery_request(const DeliveryRequest& request, const std::string& mode);
DeliveryResult make_worker_failure_result(const std::string& provider, const std::string& error,
                                          const std::string& evidence);

}  // namespace tamrel
