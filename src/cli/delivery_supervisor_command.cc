/*
 * Turns the words after the command word into a supervisor envelope and hands it to
 * run_delivery_supervisor, whose result becomes the exit code. A blank request path or callback
 * identifier ends the command with 1 before that call.
 */
#include "cli/delivery_supervisor_command.h"

#include <iostream>

#include "foundation/text.h"
#include "pipeline/delivery_supervisor.h"

namespace tamrel {

int run_delivery_supervisor_command(const Arguments& words) {
  // An empty word list counts as a request for help, so a bare `delivery-supervisor` returns 0.
  if (words.empty() || words[0] == "--help" || words[0] == "-h") {
    std::cout << "usage:\n  tamrel delivery-supervisor --request <request-json-file> "
                 "--operation-id <id> --dispatch-token <token> --callback-message-id <id>\n";
    return 0;
  }
  SupervisorEnvelope envelope;
  // The path is stored as given, while the identifiers are stored trimmed, so one made of spaces
  // ends up empty and is refused below.
  envelope.request_file = option_value(words, "--request");
  envelope.operation_id = trim_ascii(option_value(words, "--operation-id"));
  envelope.dispatch_token = trim_ascii(option_value(words, "--dispatch-token"));
  envelope.callback_message_id = trim_ascii(option_value(words, "--callback-message-id"));
  if (trim_ascii(envelope.request_file).empty()) {
    std::cerr << "delivery supervisor failed: --request is required\n";
    return 1;
  }
  if (envelope.operation_id.empty() || envelope.dispatch_token.empty() ||
      envelope.callback_message_id.empty()) {
    std::cerr << "delivery supervisor failed: exact callback envelope is required\n";
    return 1;
  }
  return run_delivery_supervisor(envelope);
}

}  // namespace tamrel
