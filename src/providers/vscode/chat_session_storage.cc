/*
 * Turns a provider session id into a bare native id and finds the .jsonl file of that name under
 * VS Code's user folder. The id is cut out by vscode_native_session_id first; both finders then
 * take it together with the user folder, one walking the workspace storage folders until a match,
 * the other testing a single fixed path. Both refuse an id that is empty or would step out of its
 * folder, and a miss is nullopt rather than an error.
 */
#include "providers/vscode/chat_session_storage.h"

#include <system_error>

#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNativeSessionPrefix = "vscode_native:session:";

// The id must be one file-name component; these characters would leave the folder.
bool is_single_component(const std::string& native_id) {
  return native_id.find_first_of("\\/:") == std::string::npos && native_id != "." &&
         native_id != "..";
}

}  // namespace

fs::path vscode_native_user_dir() {
  std::optional<std::string> app_data = platform::getenv_windows("APPDATA");
  // An APPDATA holding only blanks counts as unset.
  if (app_data && !trim_ascii(*app_data).empty()) return fs::path(*app_data) / "Code" / "User";
  // Unset here means the Linux counterpart: the user's config folder.
  fs::path home = platform::user_home();
  if (home.empty()) return {};
  return platform::roaming_app_data(home) / "Code" / "User";
}

VsCodeNativeStorageLocations default_vscode_native_storage_locations() {
  VsCodeNativeStorageLocations locations;
  locations.user_dir = vscode_native_user_dir();
  locations.bridge_registry_path =
      resolve_state_root() / "registry" / "vscode-native" / "vscode-bridge.json";
  locations.allow_single_bridge_fallback = true;
  return locations;
}

std::string vscode_native_session_id(const std::string& provider_session_id) {
  std::string trimmed = trim_ascii(provider_session_id);
  // The match is case-sensitive and anchored at the start, after outer blanks are gone. An id
  // shorter than the prefix simply compares unequal. " vscode_native:session: abc " gives "abc".
  if (trimmed.compare(0, kNativeSessionPrefix.size(), kNativeSessionPrefix) != 0) return "";
  return trim_ascii(trimmed.substr(kNativeSessionPrefix.size()));
}

std::optional<WorkspaceChatSessionMatch> find_workspace_chat_session(const fs::path& user_dir,
                                                                     const std::string& native_id) {
  if (native_id.empty() || !is_single_component(native_id)) return std::nullopt;
  fs::path root = user_dir / "workspaceStorage";
  if (!is_directory_nothrow(root)) return std::nullopt;
  std::error_code error;
  fs::directory_iterator it(root, error);
  if (error) return std::nullopt;
  // Advancing errors are not caught: they reach the caller as the file system's exception.
  for (const fs::directory_entry& entry : it) {
    std::error_code entry_error;
    // An entry that cannot be examined is skipped, so one bad folder does not end the search.
    if (!fs::is_directory(entry.path(), entry_error) || entry_error) continue;
    fs::path candidate = entry.path() / "chatSessions" / (native_id + ".jsonl");
    if (is_regular_file_nothrow(candidate)) {
      // The first hit wins, in whatever order the directory is listed. The file path keeps the
      // folder's real case, while the key is lower-cased for comparison: "AbC123" becomes
      // "abc123".
      return WorkspaceChatSessionMatch{candidate, to_lower_ascii(entry.path().filename().string())};
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_empty_window_chat_session(const fs::path& user_dir,
                                                       const std::string& native_id) {
  if (native_id.empty() || !is_single_component(native_id)) return std::nullopt;
  fs::path candidate =
      user_dir / "globalStorage" / "emptyWindowChatSessions" / (native_id + ".jsonl");
  if (is_regular_file_nothrow(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace tamrel
