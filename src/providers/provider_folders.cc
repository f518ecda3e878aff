/*
 * Composes provider paths from environment variables and the home folder. Most functions pass
 * through path_below_or_empty, which carries an empty base on to the result, so callers can test
 * for an empty path to learn that there is no home. The Codex file functions build on
 * codex_home_directory, so CODEX_HOME moves them together; the other providers' folders ignore it.
 */
#include "providers/provider_folders.h"

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"

namespace tamrel {

namespace fs = std::filesystem;

fs::path path_below_or_empty(const fs::path& base, const fs::path& relative) {
  return base.empty() ? fs::path() : base / relative;
}

fs::path roaming_app_data_directory() {
  std::optional<std::string> app_data = platform::getenv_windows("APPDATA");
  // Trimming only decides whether the value is blank; the path is built from the text as it was
  // set.
  if (app_data && !trim_ascii(*app_data).empty()) return fs::path(*app_data);
  // Linux stand-in for home\AppData\Roaming.
  return platform::roaming_app_data(resolve_home_directory());
}

fs::path codex_home_directory() {
  // Here the trimmed text is itself the path, so " /x " means "/x"; an unset or blank value falls
  // through to the home folder.
  const std::string configured =
      trim_ascii(platform::getenv_windows("CODEX_HOME").value_or(std::string()));
  if (!configured.empty()) return configured;
  return path_below_or_empty(home_directory_or_empty(), ".codex");
}

fs::path codex_config_file() {
  return path_below_or_empty(codex_home_directory(), "config.toml");
}

fs::path codex_sessions_directory() {
  return path_below_or_empty(codex_home_directory(), "sessions");
}

fs::path codex_global_state_file() {
  return path_below_or_empty(codex_home_directory(), ".codex-global-state.json");
}

fs::path codex_plugin_manifest_file(const fs::path& plugin_folder) {
  // A plain join, with no check for an empty base: "plugins/p" gives
  // "plugins/p/.codex-plugin/plugin.json", still relative.
  return plugin_folder / ".codex-plugin" / "plugin.json";
}

fs::path copilot_session_state_directory() {
  return path_below_or_empty(home_directory_or_empty(), fs::path(".copilot") / "session-state");
}

fs::path claude_home_directory() {
  return path_below_or_empty(home_directory_or_empty(), ".claude");
}

fs::path claude_config_file() {
  return path_below_or_empty(home_directory_or_empty(), ".claude.json");
}

fs::path gemini_home_directory() {
  return path_below_or_empty(home_directory_or_empty(), ".gemini");
}

fs::path cursor_home_directory() {
  return path_below_or_empty(home_directory_or_empty(), ".cursor");
}

fs::path cursor_workspace_directory(const fs::path& workspace) {
  return workspace / ".cursor";
}

fs::path vscode_extensions_directory() {
  return path_below_or_empty(home_directory_or_empty(), fs::path(".vscode") / "extensions");
}

fs::path vscode_insiders_extensions_directory() {
  return path_below_or_empty(home_directory_or_empty(),
                             fs::path(".vscode-insiders") / "extensions");
}

}  // namespace tamrel
