// Copilot agent sessions in ~/.copilot/session-state: as VS Code Copilot-backed chats (titled
// by workspace.yaml or the title index, gated by the patch status) and as Copilot CLI sessions.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "discovery/discovery_report.h"
#include "providers/cli_agents/copilot/copilot_cli_locations.h"

namespace tamrel {

DiscoveryReport discover_vscode_copilot_backed_chats(const std::string& target);
DiscoveryReport discover_copilot_cli_sessions(const std::string& target);

// The value of the first "name:" line (any case, any indentation), unquoted.
std::string yaml_name_value(const std::string& text);

}  // namespace tamrel
