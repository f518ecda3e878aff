// Starts the detached process that delivers an accepted message.
#pragma once

#include <filesystem>
#include <string>

#include "foundation/state_paths.h"
#include "providers/delivery_records.h"

namespace tamrel {

// Writes the request file and starts "delivery-worker" (or "delivery-supervisor" for a bound
// exact callback) without waiting. Throws when the file cannot be written.
DeliveryResult hand_off_delivery(const DeliveryRequest& request);

// "tamrel-delivery-worker-<sanitized id>.json" in the private temporary folder.
std::filesystem::path delivery_request_file_name(const std::string& identifier);

}  // namespace tamrel
