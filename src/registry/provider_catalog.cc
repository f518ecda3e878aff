/*
 * Turns the many spellings of a provider name into one canonical key by way of a fixed table. A
 * look-up normalizes the incoming text once and walks the rows in order, comparing it with each
 * row's key, aliases and written forms. Text that matches no row comes back normalized and not as
 * an error, so a caller cannot tell a known provider from an unknown one by the result alone.
 * Installer features and transports are carried as data and play no part in matching.
 */
#include "registry/provider_catalog.h"

#include "foundation/text.h"

namespace tamrel {

// The local static is built once, even when threads race for the first call, and the returned
// reference stays good until the program shuts down.
const std::vector<ProviderDescriptor>& provider_catalog() {
  // Columns are filled by position: key, aliases, written forms, installer features, transports.
  // The last four have the same type, so two swapped columns would still compile.
  static const std::vector<ProviderDescriptor> catalog = {
      {"tamrel_mailbox",
       {"mailbox", "tamrel-mailbox", "tamrel_mailbox"},
       {"tamrel_mailbox", "tamrel-mailbox", "mailbox"},
       {},
       {"mailbox_atomic_spool"}},
      {"vscode_native",
       {"vs_code_native", "vscode", "vscode_native_extension", "vscode_native_mcp",
        "vscode-native"},
       {"vscode_native", "vscode-native"},
       {"FeatureVSCodeNative"},
       {"vscode_native_bridge"}},
      {"vscode_copilot_backed",
       {"vs_code_copilot", "vscode_copilot", "vscode_copilot_extension", "vscode_copilot_mcp",
        "vscode_copilot_patch", "copilot_backed", "vscode-copilot"},
       {"vscode_copilot", "vscode-copilot", "vscode_copilot_backed"},
       {"FeatureVSCodeCopilot"},
       {"vscode_copilot_bridge"}},
      {"codex",
       {"codex_desktop", "codex_agents"},
       {"codex"},
       {"FeatureCodexPlugin"},
       {"codex_desktop_ipc"}},
      {"codex_cli",
       {"standalone_codex_cli", "codex-cli"},
       {"codex_cli", "codex-cli"},
       {"FeatureCodexCli"},
       {"codex_cli_mcp"}},
      {"antigravity",
       {"google_antigravity"},
       {"antigravity"},
       {"FeatureAntigravity"},
       {"antigravity_agentapi"}},
      {"antigravity_cli",
       {"agy", "ag_cli", "antigravity-cli"},
       {"antigravity_cli", "antigravity-cli", "ag-cli"},
       {"FeatureAntigravityCli"},
       {"antigravity_cli_mcp"}},
      {"cursor",
       {"cursor_agents", "cursor_editor"},
       {"cursor"},
       {"FeatureCursor"},
       {"cursor_bridge"}},
      {"cursor_cli",
       {"cursor-cli"},
       {"cursor_cli", "cursor-cli"},
       {"FeatureCursorCli"},
       {"cursor_cli_mcp"}},
      {"claude_code_cli",
       {"claude_cli", "claude", "claude-code-cli"},
       {"claude_code_cli", "claude-code-cli"},
       {"FeatureClaudeCodeCli"},
       {"claude_code_cli_mcp"}},
      {"copilot_cli",
       {"standalone_copilot_cli", "copilot-cli"},
       {"copilot_cli", "copilot-cli"},
       {"FeatureCopilotCli"},
       {"copilot_cli_mcp"}},
      {"opencode_cli",
       {"opencode", "open_code_cli", "opencode-cli"},
       {"opencode_cli", "opencode-cli"},
       {"FeatureOpenCodeCli"},
       {"opencode_cli_mcp"}},
      {"remote", {"remote_node"}, {"remote"}, {"FeatureRemoteNodes"}, {"remote_relay"}},
  };
  return catalog;
}

// Trimming comes before the replacement, so outer blanks vanish but an outer dash survives as "_".
// For example " Codex - CLI " becomes "codex - cli", then "codex___cli", then "codex_cli", while
// "-codex" becomes "_codex" and does not match "codex".
std::string normalize_provider_catalog_text(std::string_view text) {
  std::string out = to_lower_ascii(trim_ascii(std::string(text)));
  for (char& c : out) {
    // Other separators, such as a dot or an inner tab, are left as they are.
    if (c == '-' || c == ' ') c = '_';
  }
  // Collapsing in one pass gives the same result as repeatedly replacing the first "__".
  std::string collapsed;
  collapsed.reserve(out.size());
  for (char c : out) {
    if (c == '_' && !collapsed.empty() && collapsed.back() == '_') continue;
    collapsed.push_back(c);
  }
  return collapsed;
}

bool provider_descriptor_matches(const ProviderDescriptor& row, std::string_view normalized) {
  // The key is compared as written, so each row's key must already be in normalized form. Aliases
  // and written forms need not be, as they are normalized on every comparison.
  if (normalized == row.provider) return true;
  for (const auto& alias : row.aliases) {
    if (normalized == normalize_provider_catalog_text(alias)) return true;
  }
  for (const auto& form : row.written_forms) {
    if (normalized == normalize_provider_catalog_text(form)) return true;
  }
  return false;
}

std::string lookup_provider_catalog_key(std::string_view text) {
  std::string normalized = normalize_provider_catalog_text(text);
  // The first matching row wins, so a name shared by two rows would make the later one unreachable
  // under that name.
  for (const auto& row : provider_catalog()) {
    if (provider_descriptor_matches(row, normalized)) return row.provider;
  }
  // An unknown "My-Provider" returns "my_provider", and blank text returns an empty string.
  return normalized;
}

std::string find_provider_descriptor_by_value(std::string provider) {
  return lookup_provider_catalog_key(provider);
}

}  // namespace tamrel
