/*
 * Ties a delivery to the callback claim of the operation whose reply it carries, and writes that
 * operation's terminal fact once the delivery is over. The binding step checks the request, takes
 * the operation id out of its source context, and leaves the comparison with the claim to
 * bind_callback_dispatch. The terminal step does not take an id or folder from its caller: it
 * binds the same request again, so it depends on a repeated bind being accepted.
 */
#include "pipeline/callback_binding.h"

#include <iostream>

#include "foundation/text.h"
#include "providers/antigravity/journal/reply_callback.h"

namespace tamrel {

bool bind_request_callback(const DeliveryRequest& request, std::string& operation_id,
                           std::filesystem::path& operation_directory, std::string& error) {
  // Cleared before any return: the terminal step reads an empty error as "not a callback", so text
  // left from an earlier call would report a plain delivery as a refusal.
  operation_id.clear();
  operation_directory.clear();
  error.clear();
  if (trim_ascii(request.sender.sender_source) != kExactResponseCallbackSource) return false;

  const std::string prefix = kOperationSourceContextPrefix;
  const std::string context = trim_ascii(request.source_context);
  // The prefix must open the trimmed context: "x tamrel-operation:op-1" is refused although it
  // contains it. Fields of blanks only count as absent.
  if (context.compare(0, prefix.size(), prefix) != 0 || trim_ascii(request.test_id).empty() ||
      trim_ascii(request.message_id).empty() ||
      trim_ascii(request.target.provider_session_id).empty()) {
    error = "Antigravity CLI callback attribution is incomplete";
    return false;
  }
  // The second trim drops blanks behind the prefix, so "tamrel-operation:  op-1" gives "op-1" and
  // the folder is looked up under the same id.
  operation_id = trim_ascii(context.substr(prefix.size()));
  if (operation_id.empty()) {
    error = "Antigravity CLI callback operation ID is empty";
    return false;
  }
  operation_directory = antigravity_cli_operation_directory(operation_id);
  // The target's session id is the claimed "to": the send tool ties "to" to
  // the reply address the operation persisted. The claim holds the context in the one form the
  // callback's validation reads, blanks after the prefix left out.
  return bind_callback_dispatch(operation_directory, request.test_id, request.message_id,
                                request.target.provider_session_id, prefix + operation_id, &error);
}

void terminalize_callback_after_delivery(const DeliveryRequest& request,
                                         const DeliveryResult& result) {
  std::string operation_id;
  std::filesystem::path operation_directory;
  std::string error;
  if (!bind_request_callback(request, operation_id, operation_directory, error)) {
    if (!error.empty())
      std::cerr << "delivery worker rejected Antigravity CLI callback attribution: " << error
                << "\n";
    return;
  }
  // A degraded delivery succeeds only in the two response_received states: accepted and degraded
  // with "accepted_by_provider" gives "response_failed". Without acceptance, the state does not
  // matter.
  const bool success =
      result.accepted &&
      (result.state == "response_received" ||
       result.state == "response_received_with_provider_process_error" || !result.degraded);
  const FactFields facts = {
      {"operation_id", operation_id},
      {"downstream_provider", result.provider},
      {"downstream_state", result.state},
      {"downstream_method", result.method_used},
      {"receipt_boundary",
       success ? "callback_downstream_provider_accepted" : "callback_downstream_provider_failed"},
      {"error", result.error},
  };
  if (!record_operation_terminal_response(operation_directory, request.test_id, request.message_id,
                                          success ? "response_received" : "response_failed", facts,
                                          &error)) {
    std::cerr << "delivery worker could not terminalize Antigravity CLI callback: " << error
              << "\n";
  }
}

}  // namespace tamrel
