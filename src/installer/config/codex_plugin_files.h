// The two files the Codex plugin step writes: the plugin's ".mcp.json" and the local
// marketplace that offers the plugin to Codex.
#pragma once

#include <filesystem>
#include <string>

namespace tamrel {

// The plugin's ".mcp.json": the Codex entry, with the variables Codex must pass through.
std::string format_codex_plugin_mcp_json(const std::filesystem::path& installed_program);
// The marketplace file that offers "tamrel-codex" from "./plugins/tamrel-codex".
std::string codex_plugin_marketplace_text();

}  // namespace tamrel
