// VS Code's own chats ("vscode_native") through the native bridge. The bridge must prove what it
// did: a create counts only with one exact fresh session and a stable title, a rename only with
// the exact new title; no edge guesses from discovery.
#pragma once

#include <string>

#include "providers/create_rename_records.h"
#include "providers/delivery_records.h"
#include "providers/vscode/vscode_bridge_command.h"
#include "registry/agent_record.h"

namespace tamrel {

CreateResult create_vscode_native_provider(const CreateRequest& request);
CreateResult create_vscode_native_provider(const CreateRequest& request,
                                           const VsCodeBridgeTimings& timings);
DeliveryResult send_to_vscode_native_provider(const DeliveryRequest& request);
DeliveryResult send_to_vscode_native_provider(const DeliveryRequest& request,
                                              const VsCodeBridgeTimings& timings);
RenameResult rename_vscode_native_provider(const RenameRequest& request);
RenameResult rename_vscode_native_provider(const RenameRequest& request,
                                           const VsCodeBridgeTimings& timings);

// The row of a created chat; an empty display name becomes "New <provider> chat".
AgentRecord make_vscode_native_created_agent_record(const CreateRequest& request,
                                                    const std::string& session_id,
                                                    const std::string& source,
                                                    const std::string& display_name);

}  // namespace tamrel
