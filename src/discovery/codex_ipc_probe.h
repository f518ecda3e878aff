// Asks the running Codex desktop app, over its local socket, whether it holds a thread: one
// initialize and one history request; a success answer is the proof of ownership.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "providers/codex_cursor/codex_desktop_ipc.h"

namespace tamrel {

inline constexpr std::chrono::milliseconds kCodexProbeConnectWindow = kCodexIpcConnectWindow;
inline constexpr std::chrono::milliseconds kCodexProbeBusyRetry = kCodexIpcBusyRetry;
inline constexpr std::chrono::milliseconds kCodexProbeResponseWait{100000};

struct CodexIpcProbeOptions {
  std::filesystem::path socket_path;  // empty: the desktop app's socket in the runtime folder
  std::chrono::milliseconds connect_window = kCodexProbeConnectWindow;
  std::chrono::milliseconds busy_retry = kCodexProbeBusyRetry;
  std::chrono::milliseconds response_wait = kCodexProbeResponseWait;
};

// True only when the app answers the thread's history request with success; every failure,
// including a peer that is not the same user, answers false.
bool probe_codex_desktop_ipc(const std::string& thread_id,
                             const CodexIpcProbeOptions& options = {});

}  // namespace tamrel
