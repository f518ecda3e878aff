// The delivery worker's checks and results; the command itself is run by the dispatcher.
#pragma once

#include <filesystem>
#include <string>

#include "providers/delivery_records.h"

namespace tamrel {

// The worker's whole run over one request file; the result is the exit code.
int run_delivery_worker(const std::string& request_file, bool validate_only);

DeliveryResult check_delivery_request(const DeliveryRequest& request, const std::string& mode);
DeliveryResult make_worker_failure_result(const std::string& provider, const std::string& error,
                                          const std::string& evidence);

}  // namespace tamrel
