// The check of the Codex plugin's ".mcp.json": does it make Codex start the installed `tamrel`
// as the MCP server of the Codex host?
#pragma once

#include <filesystem>
#include <string>

namespace tamrel {

// True when the "mcpServers"."tamrel" entry names the installed program, carries the Codex
// arguments in a row and, when it has "env", identifies the Codex host and provider. `detail`,
// when given, becomes "ok" or the first failure. A text the JSON reader cannot read throws.
bool verify_codex_mcp_json(const std::string& text, const std::filesystem::path& installed_program,
                           std::string* detail = nullptr);
// Whether the text names the same place as the path (case-folded weakly canonical keys).
bool path_text_matches(const std::string& text, const std::filesystem::path& path);

}  // namespace tamrel
