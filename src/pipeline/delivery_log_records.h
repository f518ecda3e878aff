// The worker's result line and the records the delivery processes leave in the logs.
#pragma once

#include <string>

#include "providers/delivery_records.h"

namespace tamrel {

DeliveryResult init_delivery_result();
void move_assign_delivery_result(DeliveryResult& to, DeliveryResult&& from);

// The "delivery_worker_result" line, line feed included.
std::string format_delivery_worker_result(const DeliveryResult& result);
void print_delivery_worker_result(const DeliveryResult& result);
// The last result line of a worker's output, or a fallback that names the failure.
DeliveryResult parse_delivery_worker_result(const std::string& output);

// Log writers: a failing log is reported on standard error and never fails the delivery.
void append_worker_delivery_stage(const DeliveryRequest& request, const DeliveryResult& result,
                                  const std::string& stage, const std::string& result_word,
                                  const std::string& detail);
void append_worker_event(const std::string& event_type, const DeliveryRequest& request,
                         const DeliveryResult& result, const std::string& request_file);
void append_worker_parse_failure_event(const std::string& event_type,
                                       const std::string& request_file,
                                       const DeliveryResult& result);

}  // namespace tamrel
