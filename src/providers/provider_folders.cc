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
  std::optional<std::string> codex_home = platform::getenv_windows("CODEX_HOME");
  if (codex_home && !trim_ascii(*codex_home).empty()) return fs::path(*codex_home);
  return resolve_home_directory() / ".codex";
}

}  // namespace tamrel
