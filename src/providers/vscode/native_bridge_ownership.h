// Which registered VS Code native bridge window owns a native chat session: every bridge is
// scored against the session's storage, and the decision carries a one-line report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "providers/vscode/chat_session_storage.h"

namespace tamrel {

struct VsCodeNativeBridgeCandidate {
  std::string bridge_id;
  std::string registered_at;
  std::string workspace_name;
  std::string workspace_uri;
  std::string storage_uri;
  std::string workspace_storage_key;
  std::string window_kind;
  bool can_send_to_native_existing_session = false;
  std::int32_t score = 0;
  std::vector<std::string> evidence;
  std::vector<std::string> rejected;
};

struct BridgeOwnership {
  std::string provider_session_id;
  std::string native_session_id;
  std::string source_kind;
  std::string workspace_storage_key;
  std::filesystem::path storage_path;
  std::vector<VsCodeNativeBridgeCandidate> candidates;
  std::string selected_bridge_id;
  std::string ownership_status;
  std::string ownership_confidence;
  std::string report;
  std::string failure_reason;
  std::filesystem::path bridge_registry_path;
  bool bridge_registry_exists = false;
  std::uint64_t bridge_registry_size = 0;
  std::filesystem::path legacy_bridge_registry_path;
  bool legacy_bridge_registry_exists = false;
  std::uint64_t legacy_bridge_registry_size = 0;
};

// Only reads files. Throws only as resolve_state_root or a failing storage enumeration throws.
BridgeOwnership resolve_vscode_native_session_owner(const std::string& provider_session_id,
                                                    VsCodeNativeStorageLocations locations);
std::string bridge_ownership_report(const BridgeOwnership& ownership);
bool bridge_ownership_resolved(const BridgeOwnership& ownership);
// The session exists in VS Code's storage and no bridge at all is registered.
bool wake_unowned_native_bridge_allowed(const BridgeOwnership& ownership);

std::vector<VsCodeNativeBridgeCandidate> load_vscode_native_bridge_candidates(
    const std::filesystem::path& registry_path);
bool storage_uri_matches_workspace_key(const std::string& storage_uri, const std::string& key);
std::string bridge_candidate_summary(const VsCodeNativeBridgeCandidate& candidate);

}  // namespace tamrel
