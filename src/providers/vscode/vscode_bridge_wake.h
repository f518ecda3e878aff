// Waking a VS Code bridge that is not registered yet: the extension's execute URI with a
// registration id, then a bounded wait until the registry shows a ready bridge (the native side
// watches the registry folder, the copilot side polls).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "providers/vscode/vscode_bridge_registry.h"

namespace tamrel {

inline constexpr int64_t kVsCodeBridgeWakeDefaultTimeoutMs = 300000;
inline constexpr std::chrono::milliseconds kVsCodeCopilotWakePollInterval{250};

// TAMREL_VSCODE_BRIDGE_WAKE_TIMEOUT_MS read afresh, clamped into 0..300000.
int64_t vscode_bridge_wake_timeout_ms();
// TAMREL_DISABLE_VSCODE_BRIDGE_WAKE is "1", "true", "yes" or "on".
bool vscode_bridge_wake_disabled();

bool wake_vscode_native_bridge(const std::string& operation, const std::string& required_bridge_id,
                               std::string& diagnostic);
bool wait_for_vscode_native_bridge(const std::string& operation,
                                   const std::string& required_bridge_id, int64_t timeout_ms,
                                   VsCodeNativeBridgePreflight& preflight, std::string& wait_word);
bool wake_vscode_copilot_bridge(
    const std::string& operation, std::string& diagnostic,
    std::chrono::milliseconds poll_interval = kVsCodeCopilotWakePollInterval);

}  // namespace tamrel
