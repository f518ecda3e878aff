// Binding of a delivery that carries an Antigravity CLI operation's reply to
// that operation's callback claim, and the one terminal fact after delivery.
#pragma once

#include <filesystem>
#include <string>

#include "providers/delivery_records.h"

namespace tamrel {

inline constexpr const char* kExactResponseCallbackSource =
    "antigravity_cli_exact_response_callback";

// True when the request is an exact callback and its dispatch is bound. A plain
// delivery gives false with an empty error.
bool bind_request_callback(const DeliveryRequest& request, std::string& operation_id,
                           std::filesystem::path& operation_directory, std::string& error);
// Records "response_received" or "response_failed" for a bound callback;
// refusals go to standard error and never change the delivery's outcome.
void terminalize_callback_after_delivery(const DeliveryRequest& request,
                                         const DeliveryResult& result);

}  // namespace tamrel
