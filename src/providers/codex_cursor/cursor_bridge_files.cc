/*
 * Turns Cursor bridge records, commands, cancellations and results into files below the state
 * root's registry folder, and back. One command id ties a command together: it names the command,
 * result and cancellation files and goes into the execute URI. Reading is lenient, so broken JSON
 * gives fewer bridges or empty fields and the caller judges what is left. Writing goes through a
 * temporary name first, so another process does not meet half a file. Nothing is kept in memory
 * between calls, and paths are worked out again from the state root.
 */
#include "providers/codex_cursor/cursor_bridge_files.h"

#include <charconv>
#include <system_error>

#include "foundation/directory_tree.h"
#include "foundation/file_publish.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "providers/bridge_command_json.h"
#include "providers/bridge_result_wait.h"
#include "providers/codex_cursor/cursor_composer_headers.h"

namespace tamrel {

namespace fs = std::filesystem;

// The empty "bridges" array is what read_cursor_bridges looks at, so a registry fresh from here
// reads as no bridges until an extension registers.
const char* const kCursorBridgeInitialRegistryText =
    "{\n"
    "  \"schema_version\": 1,\n"
    "  \"bridges\": [],\n"
    "  \"commands\": [],\n"
    "  \"events\": [],\n"
    "  \"results\": []\n"
    "}\n";

namespace {

// 0 for empty, non-numeric or out-of-range texts.
uint64_t unsigned_field(const std::string& text) {
  // from_chars takes no sign for an unsigned type, so "-5" stops at its first character and gives
  // 0. A number too large leaves an error, also 0. Digits followed by other text count up to the
  // first other character: "42abc" gives 42.
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return 0;
  return value;
}

}  // namespace

fs::path state_registry_dir() {
  return resolve_state_root() / "registry";
}

fs::path cursor_bridge_registry_path() {
  return state_registry_dir() / "cursor-bridge.json";
}

// The id goes into the file name as it is, whereas cursor_bridge_uri encodes it; an id of hex
// digits comes out the same in both.
fs::path cursor_bridge_command_path(const std::string& command_id) {
  return state_registry_dir() / "cursor-bridge-commands" / (command_id + ".json");
}

fs::path cursor_bridge_result_path(const std::string& command_id) {
  return state_registry_dir() / "cursor-bridge-results" / (command_id + ".json");
}

fs::path cursor_bridge_cancellation_path(const std::string& command_id) {
  return state_registry_dir() / "cursor-bridge-cancellations" / (command_id + ".json");
}

// Takes the "bridges" array object by object instead of parsing the whole file, so a registry cut
// off in the middle still yields its complete entries: with "a" whole and "b" torn, "a" is
// returned.
std::vector<CursorBridgeRecord> read_cursor_bridges() {
  std::vector<CursorBridgeRecord> bridges;
  const std::string text = read_file_text(cursor_bridge_registry_path().string());
  if (text.empty()) return bridges;
  for (const std::string& object : extract_json_array_objects(text, "bridges")) {
    const nlohmann::json document = parse_untrusted_json_or_null(object);
    auto field = [&](const char* key) { return trim_ascii(json_member_text(document, key)); };
    CursorBridgeRecord record;
    record.bridge_id = field("bridge_id");
    // A command is addressed by target_bridge_id, so an entry with a missing or blank id could not
    // be named and is left out.
    if (record.bridge_id.empty()) continue;
    record.surface = field("surface");
    record.capabilities = field("capabilities");
    record.workspace_name = field("workspace_name");
    record.workspace_uri = field("workspace_uri");
    record.registered_at = field("registered_at");
    // The newest bridge is found by comparing registered_at as text, so an entry with just
    // last_seen_at still gets a place in that order.
    if (record.registered_at.empty()) record.registered_at = field("last_seen_at");
    record.runtime_generation = field("runtime_generation");
    // An unusable number becomes 0, which the liveness check counts as not live: the bridge stays
    // in the list but is not taken for a running one.
    record.extension_host_process_id = unsigned_field(field("extension_host_process_id"));
    record.extension_host_started_at_unix_ms =
        unsigned_field(field("extension_host_started_at_unix_ms"));
    record.command_watcher_active = json_member_bool(document, "command_watcher_active", false);
    record.active_composer_id = field("active_composer_id");
    record.selected_composer_ids = field("selected_composer_ids");
    bridges.push_back(std::move(record));
  }
  return bridges;
}

// Strings must pass through bridge_json_quoted; numbers, false and the methods array are handed
// over as ready JSON text, so an unquoted string here would break the file.
std::string format_cursor_bridge_command(const CursorBridgeCommand& command) {
  BridgeCommandMembers lines;
  lines.add("schema_version", "2");
  lines.add("command_id", bridge_json_quoted(command.command_id));
  lines.add("provider", bridge_json_quoted("cursor"));
  lines.add("operation", bridge_json_quoted(command.operation));
  lines.add("provider_session_id", bridge_json_quoted(command.provider_session_id));
  lines.add("cursor_composer_id", bridge_json_quoted(command.cursor_composer_id));
  lines.add("target_agent", bridge_json_quoted(command.target_agent));
  lines.add("target_bridge_id", bridge_json_quoted(command.target_bridge_id));
  lines.add("target_workspace_name", bridge_json_quoted(command.target_workspace_name));
  lines.add("target_workspace_uri", bridge_json_quoted(command.target_workspace_uri));
  lines.add("target_bridge_reason", bridge_json_quoted(command.target_bridge_reason));
  lines.add("requested_name", bridge_json_quoted(command.requested_name));
  lines.add("defer_initial_message_until_enrolled", "false");
  lines.add("correlation_timeout_ms", std::to_string(command.correlation_timeout_ms));
  lines.add("requested_delivery_method", bridge_json_quoted(command.requested_delivery_method));
  lines.add("message_role", bridge_json_quoted(command.message_role));
  lines.add("correlation_code", bridge_json_quoted(command.correlation_code));
  lines.add("message", bridge_json_quoted(command.message));
  // Built by hand to fit the layout of the other members. An empty list gives an opening and a
  // closing bracket on two lines, still valid JSON.
  std::string methods = "[";
  for (std::size_t i = 0; i < command.delivery_methods.size(); ++i) {
    methods += "\n    " + bridge_json_quoted(command.delivery_methods[i]);
    if (i + 1 < command.delivery_methods.size()) methods += ",";
  }
  methods += "\n  ]";
  lines.add("delivery_methods", methods);
  lines.add("timeout_ms", std::to_string(command.timeout_ms));
  lines.add("created_at_unix_ms", std::to_string(command.created_at_unix_ms));
  // Derived from the two values above it, so they cannot disagree: created at 1000 with a time-out
  // of 250000 expires at 251000.
  lines.add("expires_at_unix_ms", std::to_string(command.created_at_unix_ms + command.timeout_ms));
  lines.add("status", bridge_json_quoted("queued"));
  lines.add("created_at", bridge_json_quoted(command.created_at));
  return lines.finish();
}

// Has its own schema version, 1 against 2 for commands. The time is passed in, so the text depends
// on the arguments alone.
std::string format_cursor_bridge_cancellation(const std::string& command_id,
                                              const std::string& reason,
                                              const std::string& canceled_at) {
  BridgeCommandMembers lines;
  lines.add("schema_version", "1");
  lines.add("command_id", bridge_json_quoted(command_id));
  lines.add("status", bridge_json_quoted("canceled"));
  lines.add("reason", bridge_json_quoted(reason));
  lines.add("canceled_at", bridge_json_quoted(canceled_at));
  return lines.finish();
}

// Passes no judgement: torn text gives an unaccepted result with empty fields, and the empty
// bridge_id then fails the caller's bridge check.
CursorBridgeResult parse_cursor_bridge_result(const std::string& text) {
  CursorBridgeResult result;
  const nlohmann::json document = parse_untrusted_json_or_null(text);
  result.status = json_member_text(document, "status");
  result.accepted_by_provider = json_member_bool(document, "accepted_by_provider", false);
  result.details = json_member_text(document, "details");
  result.winning_method = json_member_text(document, "winning_method");
  result.internal_method = json_member_text(document, "internal_method");
  result.attempt_count = json_member_text(document, "attempt_count");
  result.bridge_id = json_member_text(document, "bridge_id");
  result.provider_session_id = trim_ascii(json_member_text(document, "provider_session_id"));
  result.cursor_composer_id = trim_ascii(json_member_text(document, "cursor_composer_id"));
  result.surface = json_member_text(document, "surface");
  result.workspace_name = json_member_text(document, "workspace_name");
  result.workspace_uri = json_member_text(document, "workspace_uri");
  return result;
}

// The returned error tests true on failure, as write_cursor_bridge_cancellation uses it, so a
// plain "if" on it means "not written".
platform::SysError write_cursor_bridge_command(const fs::path& path, const std::string& text) {
  // The default temporary name is "<id>.json.tmp.<hex>": a watcher of "*.json" skips it.
  return platform::publish_file(path, text);
}

void ensure_cursor_bridge_registry() {
  const fs::path registry = cursor_bridge_registry_path();
  std::error_code error;
  if (fs::exists(registry, error)) return;
  // exists() also gives false when the look itself failed; the error code tells that from an
  // absent file, which leaves it clear.
  if (error) throw fs::filesystem_error("exists", registry, error);
  create_directory_tree_checked(registry.parent_path());
  // The random part keeps two adapters that start together off each other's temporary file, and
  // staying in the same folder keeps the move within one file system.
  const fs::path temp = registry.parent_path() / ("cursor-bridge.json.tmp." + random_hex_id());
  publish_file_or_throw(temp, kCursorBridgeInitialRegistryText,
                        "could not write Cursor bridge registry");
  // "Exists" means the extension registered meanwhile; its file stays as it is.
  if (!platform::move_no_replace(temp, registry).ok()) fs::remove(temp, error);
}

// The two words begin the detail when the folder watch cannot be set up or fails; for a missing
// folder the first is followed by the folder and the system error number.
bool wait_for_cursor_bridge_result(const fs::path& result_path, int64_t timeout_ms,
                                   std::string& detail) {
  return wait_for_bridge_result_file(
      result_path, timeout_ms, {"result_change_wait_create_failed", "result_change_wait_failed"},
      detail);
}

bool write_cursor_bridge_cancellation(const std::string& command_id, const std::string& reason,
                                      std::string& detail) {
  const fs::path final_path = cursor_bridge_cancellation_path(command_id);
  const fs::path folder = final_path.parent_path();
  // Turned into a detail word so that a folder that cannot be made is reported by the return
  // value, not thrown at a caller already handling a time-out.
  try {
    create_directory_tree_checked(folder);
  } catch (const fs::filesystem_error& error) {
    detail = "cancellation_directory_create_failed path=" + folder.string() +
             " error=" + error.code().message();
    return false;
  }
  platform::PublishOptions options;
  // Ends in ".tmp" so a watcher of "*.json" skips it; the random part keeps two cancellations of
  // the same command apart until one replaces the other.
  options.temp_name = command_id + "." + random_hex_id() + ".tmp";
  const std::string text = format_cursor_bridge_cancellation(command_id, reason, utc_timestamp());
  if (platform::SysError error = platform::publish_file(final_path, text, options)) {
    detail = "cancellation_atomic_replace_failed path=" + final_path.string() +
             " error=" + platform::system_message(error.code);
    return false;
  }
  detail = "cancellation_written path=" + final_path.string();
  return true;
}

// The host part repeats kCursorBridgeExtensionId, so the two must change together. Blanks and
// slashes are encoded: "a b/c" becomes "a%20b%2Fc".
std::string cursor_bridge_uri(const std::string& command_id) {
  return "cursor://tamrel.tamrel-cursor-bridge/execute?command_id=" +
         percent_encode_uri_component(command_id);
}

}  // namespace tamrel
