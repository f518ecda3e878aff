// Copilot-backed chats inside VS Code ("vscode_copilot_backed") through the copilot bridge. A send
// is handed over without waiting for a result; creates and renames wait for the bridge and are
// tied to a session through the request's session list. All three refuse while the installer
// records an unhealthy patch of VS Code's Copilot agent host.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "providers/create_rename_records.h"
#include "providers/delivery_records.h"
#include "providers/vscode/vscode_bridge_command.h"
#include "registry/agent_record.h"

namespace tamrel {

CreateResult create_vscode_copilot_backed_provider(const CreateRequest& request);
CreateResult create_vscode_copilot_backed_provider(const CreateRequest& request,
                                                   const VsCodeBridgeTimings& timings);
DeliveryResult send_to_vscode_copilot_backed_provider(const DeliveryRequest& request);
DeliveryResult send_to_vscode_copilot_backed_provider(const DeliveryRequest& request,
                                                      const VsCodeBridgeTimings& timings);
RenameResult rename_vscode_copilot_backed_provider(const RenameRequest& request);
RenameResult rename_vscode_copilot_backed_provider(const RenameRequest& request,
                                                   const VsCodeBridgeTimings& timings);

// The listed session once its display name matches `expected_name`; `detail` names the title
// seen last.
std::optional<ProviderSession> verify_vscode_copilot_title(
    const ProviderSessionLister& sessions, const std::string& provider_session_id,
    const std::string& expected_name, std::chrono::milliseconds limit, std::string& detail,
    std::chrono::milliseconds poll = std::chrono::milliseconds(500));

// As the native row, but the display name has no fallback and may stay empty.
AgentRecord make_vscode_copilot_created_agent_record(const CreateRequest& request,
                                                     const std::string& session_id,
                                                     const std::string& source,
                                                     const std::string& display_name);

}  // namespace tamrel
