// The "copilot_cli" provider edges: create and send each run the Copilot CLI once and count only
// when the session's event log holds the exact prompt; rename is not offered.
#pragma once

#include "providers/cli_agents/copilot/copilot_cli_session.h"
#include "providers/create_rename_records.h"
#include "providers/delivery_records.h"

namespace tamrel {

CreateResult create_copilot_cli_provider(const CreateRequest& request);
CreateResult create_copilot_cli_provider(const CreateRequest& request,
                                         const CopilotSessionWait& wait);
DeliveryResult send_copilot_cli_message(const DeliveryRequest& request);
RenameResult rename_copilot_cli_provider(const RenameRequest& request);

}  // namespace tamrel
