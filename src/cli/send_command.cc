#include "cli/send_command.h"

#include <iostream>

#include "cli/dispatch.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"

namespace tamrel {

int print_send_receipt(const MessageSendResult& result) {
  // The pipeline's words for the command's reason, accepted and path-reported flags.
  const std::string& reason = result.error;
  const bool accepted = result.accepted_by_tamrel;
  const bool provider_status_reported = result.accepted_by_provider;
  if (!accepted) {
    std::cout << "Message not accepted: " << reason << "\n";
    return 1;
  }
  const std::string log = delivery_log_path().string();
  if (provider_status_reported) {
    std::cout << "Tamrel handoff receipt: MCP/CLI request accepted by Tamrel.\n"
              << "Message ID: " << result.message_id << "\n"
              << "Delivery state: " << result.state << "\n"
              << "Provider: " << result.provider << "\n"
              << "Receipt boundary: provider delivery status shown only because this path "
                 "reported it explicitly.\n"
              << "Delivery log: " << log << "\n";
    return 0;
  }
  if (result.state == "accepted_by_tamrel") {
    std::cout << "Tamrel handoff receipt: MCP/CLI request accepted by Tamrel.\n"
              << "Message ID: " << result.message_id << "\n"
              << "Delivery state: " << result.state << "\n"
              << "Provider: " << result.provider << "\n"
              << "Receipt boundary: provider delivery, provider wake-up, and provider reply are "
                 "not implied.\n"
              << "Delivery log: " << log << "\n";
    return 0;
  }
  std::cout << "Tamrel handoff receipt: request accepted by Tamrel, but provider delivery failed "
               "loudly.\n"
            << "Message ID: " << result.message_id << "\n"
            << "Delivery state: " << result.state << "\n"
            << "Provider: " << result.provider << "\n"
            << "Reason: " << reason << "\n"
            << "Delivery log: " << log << "\n";
  return 2;
}

int run_send_command(const Arguments& args) {
  // "--help" after the command word has no meaning of its own: it is let through, not refused.
  // A refused command line exits 2 as every command's does; its refusal is on standard error,
  // where a failed delivery's receipt is on standard output.
  if (std::optional<int> refused = refuse_faulty_options(
          args, 1,
          {.values = {"--to", "--target", "--body", "--test-id", "--delivery-method",
                      "--source-context", "--from", "--from-node"},
           .flags = {"--strict", "--stdin", "--help", "-h"},
           // The send names a blank target or body itself, as the MCP tool reports it.
           .blank_is_value = true},
          "send", 2))
    return *refused;
  MessageSendRequest request;
  request.target = option_value(args, "--to");
  if (request.target.empty()) request.target = option_value(args, "--target");
  request.body = option_value(args, "--body");
  request.test_id = option_value(args, "--test-id");
  request.strict = has_flag(args, "--strict");
  request.requested_delivery_method = option_value(args, "--delivery-method");
  request.source_context = option_value(args, "--source-context");
  request.sender = option_value(args, "--from");
  request.sender_node = option_value(args, "--from-node");
  request.live_upstream_outbox = getenv_trimmed("TAMREL_LIVE_UPSTREAM_OUTBOX");
  request.caller_is_local_account = true;
  if (has_flag(args, "--stdin")) request.body = read_all_stdin();
  return print_send_receipt(send_with_default_state_paths(request));
}

}  // namespace tamrel
