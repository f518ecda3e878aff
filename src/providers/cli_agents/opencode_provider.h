// OpenCode create and send: "opencode run" with a configuration folder of its own, proven by
// the session's exact export (the prompt must appear in it byte for byte), never by the exit
// code. The prompt travels on standard input, so blanks, quotes and a leading "-" arrive whole.
#pragma once

#include <string>
#include <vector>

#include "providers/create_rename_records.h"
#include "providers/delivery_records.h"

namespace tamrel {

CreateResult create_opencode_cli_provider(const CreateRequest& request);
DeliveryResult send_opencode_cli_message(const DeliveryRequest& request);

// The first "sessionID" (else "sessionId") of the objects in a "run --format json" output.
std::string opencode_session_id_from_run_output(const std::string& output);
// "OpenCode CLI " and the first 8 bytes of the trimmed text.
std::string opencode_cli_default_title(const std::string& text);

}  // namespace tamrel
