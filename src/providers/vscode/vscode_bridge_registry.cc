/*
 * Locates the bridge registries and decides from them whether some bridge can take an operation.
 * Both preflights walk the listed bridges in order, stop at the first fit, and count why the ones
 * before it were passed over; the counts go into a detail text that is filled on success and
 * failure alike. The native preflight parses the document and compares whole capability words,
 * while the copilot one cuts the bridge objects out of the text and searches each. An operation
 * without a capability passes without the registry being read. Creating a registry never replaces
 * one that already exists.
 */
#include "providers/vscode/vscode_bridge_registry.h"

#include <set>
#include <system_error>

#include "foundation/directory_tree.h"
#include "foundation/file_publish.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"

namespace tamrel {

std::filesystem::path vscode_native_bridge_dir() {
  return resolve_state_root() / "registry" / "vscode-native";
}

std::filesystem::path vscode_copilot_bridge_dir() {
  return resolve_state_root() / "registry" / "vscode-copilot";
}

std::filesystem::path vscode_native_bridge_registry_path() {
  return vscode_native_bridge_dir() / "vscode-bridge.json";
}

// Sits one level above the two bridge folders under the same file name. The native preflight only
// mentions this path in its detail and does not read it.
std::filesystem::path vscode_legacy_bridge_registry_path() {
  return resolve_state_root() / "registry" / "vscode-bridge.json";
}

std::filesystem::path vscode_copilot_bridge_registry_path() {
  return vscode_copilot_bridge_dir() / "vscode-bridge.json";
}

// The empty "bridges" array matters: a fresh registry then reads as valid with no bridge in it,
// and not as one whose array is missing.
const char* const kVsCodeBridgeInitialRegistryText =
    "{\n"
    "  \"schema_version\": 1,\n"
    "  \"bridges\": [],\n"
    "  \"commands\": [],\n"
    "  \"events\": [],\n"
    "  \"results\": []\n"
    "}\n";

void ensure_vscode_bridge_registry(const std::filesystem::path& registry_path) {
  std::error_code error;
  if (std::filesystem::exists(registry_path, error)) return;
  // A missing file is no error for exists(), so an error here means that the path could not be
  // examined. Going on would treat an unknown state as a missing registry.
  if (error) throw std::filesystem::filesystem_error("exists", registry_path, error);
  create_directory_tree_checked(registry_path.parent_path());
  // The temporary file lies in the registry's own folder, so the move stays within one directory,
  // and the random part keeps callers running at the same time from sharing it.
  const std::filesystem::path temp =
      registry_path.parent_path() / ("vscode-bridge.json.tmp." + random_hex_id());
  publish_file_or_throw(temp, kVsCodeBridgeInitialRegistryText,
                        "could not write VS Code bridge registry");
  // "Exists" means the extension registered meanwhile; its file stays as it is.
  if (!platform::move_no_replace(temp, registry_path).ok()) std::filesystem::remove(temp, error);
}

// The native preflight takes an empty list to mean that nothing has to be checked. A new operation
// that depends on a bridge feature therefore needs an entry here, or it passes without a look at
// the registry.
std::vector<std::string> required_bridge_capabilities(const std::string& operation) {
  if (operation == "start_new_native_chat") {
    return {"on_demand_uri_execute_v1",
            "can_start_new_native_chat",
            "can_correlate_requested_native_name",
            "can_require_single_fresh_native_session",
            "can_observe_stable_native_title",
            "transaction_scoped_file_watch_v1"};
  }
  if (operation == "send_to_native_existing_session") {
    return {"on_demand_uri_execute_v1", "can_send_to_native_existing_session"};
  }
  if (operation == "rename_native_session") {
    return {"on_demand_uri_execute_v1", "can_rename_native_session",
            "can_observe_stable_native_title", "transaction_scoped_file_watch_v1"};
  }
  if (operation == "start_copilot_cli_session") {
    return {"on_demand_uri_execute_v1", "can_start_copilot_cli_session"};
  }
  if (operation == "send_to_copilot_cli_session") {
    return {"on_demand_uri_execute_v1", "can_send_to_copilot_cli_session"};
  }
  return {};
}

// The bridge must offer every required word; extra words and elements that are not strings are
// ignored. Both sides are trimmed and lowercased and then compared whole, so "
// Can_Rename_Native_Session " matches but a longer word containing it does not.
bool bridge_has_capabilities(const nlohmann::json& bridge,
                             const std::vector<std::string>& required) {
  if (!bridge.is_object()) return false;
  auto member = bridge.find("capabilities");
  if (member == bridge.end() || !member->is_array()) return false;
  std::set<std::string> offered;
  for (const nlohmann::json& element : *member) {
    if (element.is_string()) offered.insert(to_lower_ascii(trim_ascii(element.get<std::string>())));
  }
  for (const std::string& word : required) {
    if (!offered.count(to_lower_ascii(trim_ascii(word)))) return false;
  }
  return true;
}

namespace {

// A member of another type reads as empty, so a numeric bridge_id is treated like a missing one.
std::string string_member(const nlohmann::json& object, const char* name) {
  auto member = object.find(name);
  return member != object.end() && member->is_string() ? member->get<std::string>() : "";
}

// The parser's own words for why the text is no JSON document.
std::string parse_failure_message(const std::string& text) {
  // Measured before parsing, so that text nested beyond the limit is not handed to the parser.
  if (json_nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) return "nesting too deep";
  try {
    const nlohmann::json parsed = nlohmann::json::parse(text);
    if (parsed.is_discarded()) return "discarded";
  } catch (const nlohmann::json::exception& error) {
    return error.what();
  }
  // Reached when this parse succeeds although parse_untrusted_json gave no document.
  return "unreadable document";
}

}  // namespace

VsCodeNativeBridgePreflight preflight_vscode_native_bridge(const std::string& operation,
                                                           const std::string& required_bridge_id) {
  VsCodeNativeBridgePreflight preflight;
  const std::vector<std::string> required = required_bridge_capabilities(operation);
  const std::filesystem::path registry = vscode_native_bridge_registry_path();
  // An alias into the returned record, so what has been gathered so far goes out with whichever
  // return is taken.
  std::string& detail = preflight.detail;
  detail = "registry_path=" + registry.string() +
           " legacy_registry_ignored=true legacy_registry_path=" +
           vscode_legacy_bridge_registry_path().string();
  const std::string wanted = trim_ascii(required_bridge_id);
  if (!wanted.empty()) detail += " required_bridge_id=" + wanted;
  // Ready here names no bridge: selected_bridge_id stays empty even when the caller asked for a
  // certain one.
  if (required.empty()) {
    preflight.ready = true;
    detail += " operation_has_no_bridge_capability_gate=true";
    return preflight;
  }
  const std::string joined = join_strings(required, ",");
  const std::string text = read_file_text(registry);
  if (text.empty()) {
    detail += " registry_missing_or_empty=true required_capabilities=" + joined;
    return preflight;
  }
  std::optional<nlohmann::json> document = parse_untrusted_json(text);
  if (!document) {
    detail += " registry_json_invalid=true parse_error=" + parse_failure_message(text);
    return preflight;
  }
  // A document that is an array or a bare value has no members to search, so it takes the same way
  // out as an object without a "bridges" array.
  auto bridges = document->is_object() ? document->find("bridges") : document->end();
  if (!document->is_object() || bridges == document->end() || !bridges->is_array()) {
    detail += " registry_bridges_array_missing=true";
    return preflight;
  }
  for (const nlohmann::json& bridge : *bridges) {
    // Counts the chosen bridge too, but none behind it. With an inactive bridge first, a fitting
    // one second and a third after that, the detail shows bridges_seen=2 and skipped_inactive=1.
    ++preflight.bridges_seen;
    if (!bridge.is_object()) {
      ++preflight.skipped_invalid;
      continue;
    }
    const std::string id = trim_ascii(string_member(bridge, "bridge_id"));
    // The order of the checks decides which counter goes up, because a bridge is counted under its
    // first failing reason only. An inactive bridge with the wrong id adds to skipped_inactive
    // alone. Ids are compared after trimming, with case significant.
    if (id.empty()) {
      ++preflight.skipped_missing_id;
    } else if (!bridge_status_is_active({{"status", string_member(bridge, "status")}})) {
      ++preflight.skipped_inactive;
    } else if (!wanted.empty() && wanted != id) {
      ++preflight.skipped_wrong_bridge;
    } else if (!bridge_has_capabilities(bridge, required)) {
      ++preflight.skipped_missing_capability;
    } else {
      preflight.ready = true;
      preflight.selected_bridge_id = id;
      break;
    }
  }
  detail += " required_capabilities=" + joined +
            " bridges_seen=" + std::to_string(preflight.bridges_seen) +
            " skipped_inactive=" + std::to_string(preflight.skipped_inactive) +
            " skipped_invalid=" + std::to_string(preflight.skipped_invalid) +
            " skipped_missing_id=" + std::to_string(preflight.skipped_missing_id) +
            " skipped_wrong_bridge=" + std::to_string(preflight.skipped_wrong_bridge) +
            " skipped_missing_capability=" + std::to_string(preflight.skipped_missing_capability) +
            " selected_bridge_id=" +
            (preflight.selected_bridge_id.empty() ? "[missing]" : preflight.selected_bridge_id);
  return preflight;
}

VsCodeCopilotBridgePreflight preflight_vscode_copilot_bridge(const std::string& operation) {
  VsCodeCopilotBridgePreflight preflight;
  // Unlike the native list, this asks for a single word. An empty one stands for an operation
  // without a gate.
  const std::string capability =
      operation == "start_copilot_cli_session"     ? "can_start_copilot_cli_session"
      : operation == "send_to_copilot_cli_session" ? "can_send_to_copilot_cli_session"
                                                   : "";
  const std::filesystem::path registry = vscode_copilot_bridge_registry_path();
  std::string& detail = preflight.detail;
  detail = "registry_path=" + registry.string();
  if (capability.empty()) {
    preflight.ready = true;
    detail += " operation_has_no_bridge_capability_gate=true";
    return preflight;
  }
  const std::string text = read_file_text(registry);
  if (text.empty()) {
    detail += " registry_missing_or_empty=true required_capability=" + capability;
    return preflight;
  }
  // Nothing here reports broken JSON or a missing array: text without the "bridges" key yields no
  // objects and ends as not ready with bridges_seen=0.
  for (const std::string& object : scan_bridges_array_objects(text, "\"bridges\"")) {
    ++preflight.bridges_seen;
    const std::map<std::string, std::string> members = json_object_to_string_map(object);
    auto id_member = members.find("bridge_id");
    const std::string id = id_member == members.end() ? "" : trim_ascii(id_member->second);
    if (id.empty()) {
      ++preflight.skipped_missing_id;
    } else if (!bridge_status_is_active(members)) {
      // The word is looked for in the raw text of the object, ignoring ASCII case, and not in a
      // parsed capability list as in the native preflight.
      ++preflight.skipped_inactive;
    } else if (!contains_ignoring_ascii_case(object, capability)) {
      ++preflight.skipped_missing_capability;
    } else {
      preflight.ready = true;
      preflight.selected_bridge_id = id;
      break;
    }
  }
  detail += " required_capability=" + capability +
            " bridges_seen=" + std::to_string(preflight.bridges_seen) +
            " skipped_inactive=" + std::to_string(preflight.skipped_inactive) +
            " skipped_missing_id=" + std::to_string(preflight.skipped_missing_id) +
            " skipped_missing_capability=" + std::to_string(preflight.skipped_missing_capability) +
            " selected_bridge_id=" +
            (preflight.selected_bridge_id.empty() ? "[missing]" : preflight.selected_bridge_id);
  return preflight;
}

std::vector<std::string> scan_bridges_array_objects(const std::string& text,
                                                    const std::string& quoted_key) {
  const std::size_t at = text.find(quoted_key);
  if (at == std::string::npos) return {};
  // Starts at the first opening bracket after the first occurrence of the key, so the key must be
  // passed with its quotes.
  return json_array_object_texts(text, text.find('[', at + quoted_key.size()));
}

bool contains_ignoring_ascii_case(const std::string& text, const std::string& word) {
  return to_lower_ascii(text).find(to_lower_ascii(word)) != std::string::npos;
}

// Takes a map so that both preflights can share it; the native one wraps its status in a map with
// one entry. A missing status counts as inactive. " Active " passes after trimming and
// lowercasing, "activated" does not.
bool bridge_status_is_active(const std::map<std::string, std::string>& members) {
  auto it = members.find("status");
  if (it == members.end()) return false;
  std::string status = to_lower_ascii(trim_ascii(it->second));
  return status == "registered" || status == "active";
}

}  // namespace tamrel
