/*
 * Checks whether a delivery request's callback attribution is complete and reports a rejected one
 * on standard error. A request from another sender source gets an empty binding with no error, so
 * terminalize_callback_after_delivery stays silent for ordinary deliveries.
 */
#include "pipeline/interim_callback_binding.h"

#include <iostream>

#include "foundation/text.h"

namespace tamrel {

CallbackBinding bind_request_callback(const DeliveryRequest& request) {
  CallbackBinding binding;
  if (trim_ascii(request.sender.sender_source) != "antigravity_cli_exact_response_callback") {
    return binding;
  }
  const std::string context = trim_ascii(request.source_context);
  // The context must start with the prefix; finding it further along does not count.
  if (context.rfind("tamrel-operation:", 0) != 0 || trim_ascii(request.test_id).empty() ||
      trim_ascii(request.message_id).empty() ||
      trim_ascii(request.target.provider_session_id).empty()) {
    binding.error = "Antigravity CLI callback attribution is incomplete";
    return binding;
  }
  // 17 is the length of "tamrel-operation:", so "tamrel-operation:op1" gives "op1".
  binding.operation_id = trim_ascii(context.substr(17));
  if (binding.operation_id.empty()) {
    binding.error = "Antigravity CLI callback operation ID is empty";
    return binding;
  }
  binding.error = "Antigravity CLI operation does not exist";
  return binding;
}

void terminalize_callback_after_delivery(const DeliveryRequest& request, const DeliveryResult&) {
  const CallbackBinding binding = bind_request_callback(request);
  if (!binding.bound && !binding.error.empty()) {
    std::cerr << "delivery worker rejected Antigravity CLI callback attribution: " << binding.error
              << "\n";
  }
}

}  // namespace tamrel
