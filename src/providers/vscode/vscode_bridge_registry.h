// The VS Code bridge folders and registry files as the adapters see them, and the text
// scanners that read a registry's "bridges" array.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tamrel {

std::filesystem::path vscode_native_bridge_dir();
std::filesystem::path vscode_copilot_bridge_dir();
std::filesystem::path vscode_native_bridge_registry_path();
// The pre-split registry; only reported, never read.
std::filesystem::path vscode_legacy_bridge_registry_path();
std::filesystem::path vscode_copilot_bridge_registry_path();

// What a bridge registry holds when an adapter creates it.
extern const char* const kVsCodeBridgeInitialRegistryText;
// Creates a missing registry with the initial text, never replacing one the extension wrote
// meanwhile. Throws only as the folder creation throws.
void ensure_vscode_bridge_registry(const std::filesystem::path& registry_path);

struct VsCodeNativeBridgePreflight {
  bool ready = false;
  std::string selected_bridge_id;
  std::uint32_t bridges_seen = 0;
  std::uint32_t skipped_inactive = 0;
  std::uint32_t skipped_invalid = 0;
  std::uint32_t skipped_missing_id = 0;
  std::uint32_t skipped_wrong_bridge = 0;
  std::uint32_t skipped_missing_capability = 0;
  std::string detail;
};

struct VsCodeCopilotBridgePreflight {
  bool ready = false;
  std::string selected_bridge_id;
  std::uint32_t bridges_seen = 0;
  std::uint32_t skipped_inactive = 0;
  std::uint32_t skipped_missing_id = 0;
  std::uint32_t skipped_missing_capability = 0;
  std::string detail;
};

// Empty for an operation that has no capability gate.
std::vector<std::string> required_bridge_capabilities(const std::string& operation);
bool bridge_has_capabilities(const nlohmann::json& bridge,
                             const std::vector<std::string>& required);
// Both read the registry afresh and never fail for a missing or broken one.
VsCodeNativeBridgePreflight preflight_vscode_native_bridge(const std::string& operation,
                                                           const std::string& required_bridge_id);
VsCodeCopilotBridgePreflight preflight_vscode_copilot_bridge(const std::string& operation);

// The raw texts of the top-level objects of the array after the first `quoted_key`.
std::vector<std::string> scan_bridges_array_objects(const std::string& text,
                                                    const std::string& quoted_key);
bool contains_ignoring_ascii_case(const std::string& text, const std::string& word);
// "status", trimmed and lower-cased, is "registered" or "active".
bool bridge_status_is_active(const std::map<std::string, std::string>& members);

}  // namespace tamrel
