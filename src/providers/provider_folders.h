// Per-user folders where providers keep their data: the one place each provider's folder is
// composed.
#pragma once

#include <filesystem>

namespace tamrel {

// APPDATA when not blank, else the roaming data folder of the home folder.
std::filesystem::path roaming_app_data_directory();
// Codex's own folder: CODEX_HOME when set, else ".codex" in the home folder; empty when there
// is neither.
std::filesystem::path codex_home_directory();
// ~/.copilot/session-state, one folder per Copilot session.
std::filesystem::path copilot_session_state_directory();
// ~/.claude, Claude Code's settings and projects.
std::filesystem::path claude_home_directory();
// ~/.gemini, Antigravity's folders.
std::filesystem::path gemini_home_directory();

}  // namespace tamrel
