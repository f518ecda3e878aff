/*
 * Builds paths below the Windows-style local and roaming application data folders, and looks for
 * the language server on disk.
 */
#include "providers/antigravity/antigravity_editor_locations.h"

#include <optional>
#include <string>

#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "providers/provider_folders.h"

namespace tamrel {

namespace fs = std::filesystem;

fs::path local_app_data_directory() {
  std::optional<std::string> value = platform::getenv_windows("LOCALAPPDATA");
  // A blank LOCALAPPDATA counts as unset and falls back to the home directory.
  if (value && !trim_ascii(*value).empty()) return fs::path(*value);
  return platform::local_app_data(resolve_home_directory());
}

fs::path find_antigravity_language_server() {
  std::string program = platform::linux_program_name("language_server.exe");
  // Both spellings are tried because they differ on a case-sensitive file system; an empty path
  // means neither has the program.
  for (const char* folder : {"Antigravity", "antigravity"}) {
    fs::path candidate =
        local_app_data_directory() / "Programs" / folder / "resources" / "bin" / program;
    if (is_regular_file_nothrow(candidate)) return candidate;
  }
  return {};
}

fs::path antigravity_main_log_path() {
  return roaming_app_data_directory() / "Antigravity" / "logs" / "main.log";
}

}  // namespace tamrel
