// Takes out of the providers' configuration exactly what the installer put there: the owned MCP
// entries, the owned Codex tables (proved gone by a re-read) and the Codex plugin files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"

namespace tamrel {

// The Codex tables the installer owns, in the order they are removed.
std::vector<std::string> owned_codex_toml_tables();
// The seven plugin paths: three under the install root, four under Codex's own folder.
std::vector<std::filesystem::path> codex_plugin_paths(const InstallerLayout& layout);

void remove_cursor_mcp_entries(InstallerHelperLog& log);
// The VS Code, Antigravity (current and both older) and Claude Code files, in that order.
void remove_editor_mcp_entries(InstallerHelperLog& log);
// Throws when the file cannot be read or written, or when an owned header is still in it.
void remove_codex_toml_tables(InstallerHelperLog& log);
// Failures are "cleanup warning: " lines only.
void remove_codex_plugin_files(const InstallerLayout& layout, InstallerHelperLog& log);

}  // namespace tamrel
