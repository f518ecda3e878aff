/*
 * Builds the path of Cursor's state database under the roaming application data directory.
 */
#include "providers/codex_cursor/cursor_locations.h"

#include "providers/provider_folders.h"

namespace tamrel {

namespace fs = std::filesystem;

fs::path cursor_state_db_path() {
  return roaming_app_data_directory() / "Cursor" / "User" / "globalStorage" / "state.vscdb";
}

}  // namespace tamrel
