// Per-user folders where providers keep their data: the one place each provider's folder is
// composed. Without a home folder each provider folder and file is empty, never a path relative
// to the current folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace tamrel {

// base / relative, or empty when base is: an empty base joined with a name would name a path in
// the current folder.
std::filesystem::path path_below_or_empty(const std::filesystem::path& base,
                                          const std::filesystem::path& relative);

// APPDATA when not blank, else the roaming data folder of the home folder.
std::filesystem::path roaming_app_data_directory();
// Codex's own folder: CODEX_HOME when set, else ".codex" in the home folder; empty when there
// is neither.
std::filesystem::path codex_home_directory();
// Codex's config.toml, its sessions folder and its global state file, in Codex's folder.
std::filesystem::path codex_config_file();
std::filesystem::path codex_sessions_directory();
std::filesystem::path codex_global_state_file();
// A Codex plug-in's manifest below the plug-in's folder (the folder may be relative).
std::filesystem::path codex_plugin_manifest_file(const std::filesystem::path& plugin_folder);
// What a path holds when it lies in Codex's plug-in folder, e.g. its cache.
inline constexpr std::string_view kCodexPluginsPathPart = "/.codex/plugins/";
// ~/.copilot/session-state, one folder per Copilot session.
std::filesystem::path copilot_session_state_directory();
// ~/.claude, Claude Code's settings and projects.
std::filesystem::path claude_home_directory();
// ~/.claude.json, Claude Code's user configuration.
std::filesystem::path claude_config_file();
// ~/.gemini, Antigravity's folders.
std::filesystem::path gemini_home_directory();
// ~/.cursor, Cursor's per-user folder (its projects and extensions).
std::filesystem::path cursor_home_directory();
// The ".cursor" folder of a workspace, where Cursor reads the workspace's own settings.
std::filesystem::path cursor_workspace_directory(const std::filesystem::path& workspace);
// ~/.vscode/extensions and ~/.vscode-insiders/extensions.
std::filesystem::path vscode_extensions_directory();
std::filesystem::path vscode_insiders_extensions_directory();

}  // namespace tamrel
