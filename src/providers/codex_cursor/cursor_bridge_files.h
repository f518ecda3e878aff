// The files the Cursor bridge extension and the adapter exchange in the state root's registry
// folder: the bridge registry (read), command, result and cancellation files, the bounded wait
// for a result and the bridge's execute URI.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace tamrel {

// One registered bridge: one Cursor extension host.
struct CursorBridgeRecord {
  std::string bridge_id;
  std::string surface;
  std::string capabilities;  // an array as its compact JSON text
  std::string workspace_name;
  std::string workspace_uri;
  std::string registered_at;
  std::string runtime_generation;
  uint64_t extension_host_process_id = 0;
  uint64_t extension_host_started_at_unix_ms = 0;
  bool command_watcher_active = false;
  std::string active_composer_id;
  std::string selected_composer_ids;  // an array as its compact JSON text
};

// The values of one command file, in the file's member order.
struct CursorBridgeCommand {
  std::string command_id;
  std::string operation;
  std::string provider_session_id;
  std::string cursor_composer_id;
  std::string target_agent;
  std::string target_bridge_id;
  std::string target_workspace_name;
  std::string target_workspace_uri;
  std::string target_bridge_reason;
  std::string requested_name;
  int64_t correlation_timeout_ms = 0;
  std::string requested_delivery_method;
  std::string message_role;
  std::string correlation_code;
  std::string message;
  std::vector<std::string> delivery_methods;
  int64_t timeout_ms = 0;
  int64_t created_at_unix_ms = 0;
  std::string created_at;
};

// The fields of a result file, each as json_string_field gives it.
struct CursorBridgeResult {
  std::string status;
  bool accepted_by_provider = false;
  std::string details;
  std::string winning_method;
  std::string internal_method;
  std::string attempt_count;
  std::string bridge_id;
  std::string provider_session_id;  // trimmed
  std::string cursor_composer_id;   // trimmed
  std::string surface;
  std::string workspace_name;
  std::string workspace_uri;
};

inline constexpr const char* kCursorBridgeExtensionId = "tamrel.tamrel-cursor-bridge";
// What "cursor-bridge.json" holds when the adapter creates it.
extern const char* const kCursorBridgeInitialRegistryText;

std::filesystem::path state_registry_dir();
std::filesystem::path cursor_bridge_registry_path();
std::filesystem::path cursor_bridge_command_path(const std::string& command_id);
std::filesystem::path cursor_bridge_result_path(const std::string& command_id);
std::filesystem::path cursor_bridge_cancellation_path(const std::string& command_id);

// Every usable bridge of the registry, in file order; never fails (fewer or no bridges).
std::vector<CursorBridgeRecord> read_cursor_bridges();

std::string format_cursor_bridge_command(const CursorBridgeCommand& command);
std::string format_cursor_bridge_cancellation(const std::string& command_id,
                                              const std::string& reason,
                                              const std::string& canceled_at);
CursorBridgeResult parse_cursor_bridge_result(const std::string& text);

// Publishes the command under a temporary name that does not end in ".json", so a watching
// bridge never reads half a command. False when it could not be written.
[[nodiscard]] platform::SysError write_cursor_bridge_command(const std::filesystem::path& path,
                                                             const std::string& text);
// Creates "cursor-bridge.json" with the initial text only when absent: a registry the
// extension writes meanwhile is never replaced.
void ensure_cursor_bridge_registry();

// True once the result file exists; `detail` gets the wait word. A status error of the first
// look other than not-found is thrown.
bool wait_for_cursor_bridge_result(const std::filesystem::path& result_path, int64_t timeout_ms,
                                   std::string& detail);
// Replaces the command's cancellation file; `detail` gets the success or failure word.
bool write_cursor_bridge_cancellation(const std::string& command_id, const std::string& reason,
                                      std::string& detail);
// "cursor://tamrel.tamrel-cursor-bridge/execute?command_id=" and the encoded id.
std::string cursor_bridge_uri(const std::string& command_id);

}  // namespace tamrel
