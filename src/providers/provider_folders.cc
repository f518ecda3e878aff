#include "providers/provider_folders.h"

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"

namespace tamrel {

namespace fs = std::filesystem;

fs::path roaming_app_data_directory() {
  std::optional<std::string> app_data = platform::getenv_windows("APPDATA");
  if (app_data && !trim_ascii(*app_data).empty()) return fs::path(*app_data);
  // Linux stand-in for home\AppData\Roaming.
  return platform::roaming_app_data(resolve_home_directory());
}

fs::path codex_home_directory() {
  const std::string configured =
      trim_ascii(platform::getenv_windows("CODEX_HOME").value_or(std::string()));
  if (!configured.empty()) return configured;
  const fs::path home = home_directory_or_empty();
  return home.empty() ? fs::path() : home / ".codex";
}

fs::path copilot_session_state_directory() {
  return resolve_home_directory() / ".copilot" / "session-state";
}

fs::path claude_home_directory() {
  return resolve_home_directory() / ".claude";
}

fs::path gemini_home_directory() {
  return resolve_home_directory() / ".gemini";
}

}  // namespace tamrel
