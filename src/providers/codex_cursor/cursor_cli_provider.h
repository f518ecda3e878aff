// The "cursor_cli" provider edges: create a Cursor Agent CLI chat with its own workspace and
// first prompt, resume one with a message, and the refused rename.
#pragma once

#include <string>

#include "providers/create_rename_records.h"
#include "providers/delivery_records.h"
#include "registry/agent_record.h"

namespace tamrel {

CreateResult create_cursor_cli_provider(const CreateRequest& request);
DeliveryResult send_to_cursor_cli_provider(const DeliveryRequest& request);
RenameResult rename_cursor_cli_provider(const RenameRequest& request);

AgentRecord make_cursor_cli_agent_record(const CreateRequest& request,
                                         const std::string& session_id,
                                         const std::string& display_name);

}  // namespace tamrel
