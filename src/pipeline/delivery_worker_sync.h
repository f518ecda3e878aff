// Runs "delivery-worker" as a waited child and reads its result line back, for callers that
// need the delivery's outcome at once (relay deliveries, the create preflight).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/process_run.h"
#include "providers/delivery_records.h"
#include "providers/sender_record.h"

namespace tamrel {

struct DeliveryWorkerWaitOptions {
  int64_t timeout_ms = kProcessRunTimeoutMs;
};

// `mode` is "deliver" or "validate". Throws when the request file cannot be written or the
// program search throws; every failure of the run itself becomes a not-accepted result.
DeliveryResult run_delivery_worker_and_wait(const DeliveryRequest& request, const std::string& mode,
                                            const DeliveryWorkerWaitOptions& options = {});

DeliveryResult deliver_through_worker(const DeliveryRequest& request,
                                      const DeliveryWorkerWaitOptions& options = {});

// Checks that a worker can read a request for the create target; nothing is delivered.
DeliveryResult run_create_preflight(const std::string& message_id, const std::string& target_name,
                                    const SenderResolution& sender,
                                    const std::string& final_visible_body,
                                    const DeliveryWorkerWaitOptions& options = {});

}  // namespace tamrel
