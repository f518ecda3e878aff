// Where VS Code keeps a native chat session: a workspace window's storage folder or the
// empty window's global folder. Session files are only tested for existence, never read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tamrel {

struct VsCodeNativeStorageLocations {
  std::filesystem::path user_dir;
  std::filesystem::path bridge_registry_path;
  bool allow_single_bridge_fallback = false;
};

struct WorkspaceChatSessionMatch {
  std::filesystem::path session_file;
  std::string workspace_storage_key;  // the storage folder's name, ASCII lower-cased
};

// VS Code's "User" folder under the roaming data folder (APPDATA when set).
std::filesystem::path vscode_native_user_dir();
// Throws only as resolve_state_root throws.
VsCodeNativeStorageLocations default_vscode_native_storage_locations();
// The id after "vscode_native:session:", or empty for any other id.
std::string vscode_native_session_id(const std::string& provider_session_id);
std::optional<WorkspaceChatSessionMatch> find_workspace_chat_session(
    const std::filesystem::path& user_dir, const std::string& native_id);
std::optional<std::filesystem::path> find_empty_window_chat_session(
    const std::filesystem::path& user_dir, const std::string& native_id);

}  // namespace tamrel
