// Takes out of the providers' configuration exactly what the installer put there: the owned MCP
// entries, the owned Codex tables (proved gone by a re-read) and the Codex plugin files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "installer/config/codex_config.h"
#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"

namespace tamrel {

// The seven plugin paths: three under the install root, four under Codex's own folder.
std::vector<std::filesystem::path> codex_plugin_paths(const InstallerLayout& layout);

// The owned entries that run `installed_program`; the user's own entries of those names stay.
void remove_cursor_mcp_entries(const std::filesystem::path& installed_program,
                               InstallerHelperLog& log);
// The VS Code, Antigravity (current and both older) and Claude Code files, in that order.
void remove_editor_mcp_entries(const std::filesystem::path& installed_program,
                               InstallerHelperLog& log);
// Removes the Codex tables this installation wrote (see remove_installed_codex_tables); the
// user's own tables of those names stay. Throws when the file cannot be read or written, or
// when a table of the installation's is still in it.
void remove_codex_toml_tables(const InstallerLayout& layout, InstallerHelperLog& log);
// Under the install root only the plugin files the installer's record names and that still
// match it go, and none when `record_damaged` (the caller has said why); Codex's copies in its
// own folder go whole. Failures are "cleanup warning: " lines only.
void remove_codex_plugin_files(const InstallerLayout& layout, bool record_damaged,
                               InstallerHelperLog& log);

}  // namespace tamrel
