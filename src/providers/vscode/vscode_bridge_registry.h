// The VS Code bridge folders and registry files as the adapters see them, and the text
// scanners that read a registry's "bridges" array.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tamrel {

std::filesystem::path vscode_native_bridge_dir();
std::filesystem::path vscode_copilot_bridge_dir();
std::filesystem::path vscode_native_bridge_registry_path();
// The pre-split registry; only reported, never read.
std::filesystem::path vscode_legacy_bridge_registry_path();

// The raw texts of the top-level objects of the array after the first `quoted_key`.
std::vector<std::string> scan_bridges_array_objects(const std::string& text,
                                                    const std::string& quoted_key);
bool contains_ignoring_ascii_case(const std::string& text, const std::string& word);
// "status", trimmed and lower-cased, is "registered" or "active".
bool bridge_status_is_active(const std::map<std::string, std::string>& members);

}  // namespace tamrel
