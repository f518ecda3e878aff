// The provider discovery table: one entry per provider, each running that provider's
// discovery for an exact target (empty: every chat) and returning its report.
#pragma once

#include <string>
#include <vector>

#include "discovery/discovery_report.h"

namespace tamrel {

using DiscoveryEntryFunction = DiscoveryReport (*)(const std::string& target);

struct DiscoveryEntry {
  const char* provider;  // canonical provider key ("a2a" for the Agent Card discovery)
  DiscoveryEntryFunction run;
};

DiscoveryReport codex_discovery_entry(const std::string& target);
DiscoveryReport codex_cli_discovery_entry(const std::string& target);
DiscoveryReport vscode_native_discovery_entry(const std::string& target);
DiscoveryReport vscode_copilot_backed_discovery_entry(const std::string& target);
DiscoveryReport copilot_cli_discovery_entry(const std::string& target);
DiscoveryReport antigravity_discovery_entry(const std::string& target);
DiscoveryReport antigravity_cli_discovery_entry(const std::string& target);
DiscoveryReport cursor_discovery_entry(const std::string& target);
DiscoveryReport cursor_cli_discovery_entry(const std::string& target);
DiscoveryReport claude_code_cli_discovery_entry(const std::string& target);
DiscoveryReport opencode_cli_discovery_entry(const std::string& target);
DiscoveryReport a2a_discovery_entry(const std::string& target);
DiscoveryReport a2a_url_discovery_entry(const std::string& url, const std::string& target);

// The twelve local discoveries in miss-resolution order: codex, codex_cli, vscode_native,
// vscode_copilot_backed, copilot_cli, antigravity, antigravity_cli, cursor, cursor_cli,
// claude_code_cli, opencode_cli, a2a. The discover command's "all" scope runs the same order.
const std::vector<DiscoveryEntry>& local_discovery_entries();

// The entry of one canonical provider key, or nullptr.
const DiscoveryEntry* find_discovery_entry(const std::string& provider);

}  // namespace tamrel
