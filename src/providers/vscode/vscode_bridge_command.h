// One operation on a VS Code chat through a bridge extension: the command file, the execute URI,
// the bounded wait for the result file and its judgement. The native executor addresses the
// bridge window that owns the target session; the copilot executor may hand a command over
// without waiting for its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "providers/delivery_records.h"

namespace tamrel {

inline constexpr const char* kVsCodeNativeBridgeExtensionId = "tamrel.tamrel-vscode-native-bridge";
inline constexpr const char* kVsCodeCopilotBridgeExtensionId =
    "tamrel.tamrel-vscode-copilot-bridge";

// Every bound of the VS Code edges; tests shorten them.
struct VsCodeBridgeTimings {
  int64_t result_wait_ms = 3300000;
  int64_t rename_result_wait_ms = 60000;
  std::chrono::milliseconds correlation{450000};
  std::chrono::milliseconds title_verification{200000};
  std::chrono::milliseconds discovery_poll{500};
  std::chrono::milliseconds copilot_wake_poll{250};
};

struct ModelSelection {
  std::string model_vendor;
  std::string model_id;
  std::string model_family;
};

// The values of one command file, in the file's member order.
struct VsCodeBridgeCommand {
  std::string command_id;
  std::string provider;
  std::string provider_session_id;
  std::string target_agent;
  std::string operation;
  std::string message;
  std::string target_bridge_id;
  // Written (with the three below and the wake flag) only when set.
  std::string target_ownership_source_kind;
  std::string target_workspace_storage_key;
  std::string target_native_session_id;
  std::string target_native_session_storage_path;
  bool wake_unowned_native_bridge = false;
  ModelSelection model;
  int64_t timeout_ms = 0;
  std::string created_at;
};

std::string format_vscode_bridge_command(const VsCodeBridgeCommand& command);

// True once the result file exists; `detail` gets the wait word.
bool wait_for_vscode_bridge_result(const std::filesystem::path& result_path, int64_t timeout_ms,
                                   std::string& detail);
ModelSelection vscode_native_model_selection_from_environment();
// Trimmed; a copilot operation takes a "vscode_copilot_backed:session:" id in its
// "copilot_cli:session:" form.
std::string bridge_provider_session_id(const std::string& operation, const std::string& id);
std::string copilot_bridge_session_id(const std::string& provider_session_id);
// The raw string after the first `quoted_key` and a colon; escapes keep the escaped character
// without decoding it. Empty on any deviation.
std::string read_quoted_key_raw_string(const std::string& text, const std::string& quoted_key);
// "accepted_by_provider" is true or the status begins with "accepted_by_".
bool vscode_bridge_result_accepted(const std::string& result_text);

DeliveryResult run_vscode_native_bridge_command(std::string provider, std::string operation,
                                                std::string provider_session_id,
                                                std::string target_agent, std::string message,
                                                ModelSelection model,
                                                const VsCodeBridgeTimings& timings = {});
DeliveryResult run_vscode_copilot_bridge_command(const std::string& provider,
                                                 const std::string& operation,
                                                 const std::string& provider_session_id,
                                                 const std::string& target_agent,
                                                 const std::string& message,
                                                 const ModelSelection& model, bool wait,
                                                 const VsCodeBridgeTimings& timings = {});

}  // namespace tamrel
