// Asks the running Codex desktop app, over its local socket, whether it holds a thread: one
// initialize and one history request; a success answer is the proof of ownership.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/local_ipc.h"

namespace tamrel {

inline constexpr std::chrono::milliseconds kCodexProbeConnectWindow{15000};
inline constexpr std::chrono::milliseconds kCodexProbeBusyRetry{150};
inline constexpr std::chrono::milliseconds kCodexProbeResponseWait{100000};
inline constexpr std::size_t kCodexFrameMaxBytes = 67108864;

struct CodexIpcProbeOptions {
  std::filesystem::path socket_path;  // empty: the desktop app's socket in the runtime folder
  std::chrono::milliseconds connect_window = kCodexProbeConnectWindow;
  std::chrono::milliseconds busy_retry = kCodexProbeBusyRetry;
  std::chrono::milliseconds response_wait = kCodexProbeResponseWait;
};

// runtime_dir(uid)/"codex-ipc".
std::filesystem::path codex_desktop_ipc_socket_path();

// True only when the app answers the thread's history request with success; every failure,
// including a peer that is not the same user, answers false.
bool probe_codex_desktop_ipc(const std::string& thread_id,
                             const CodexIpcProbeOptions& options = {});

bool read_codex_pipe_frame(platform::LocalSocket& socket, platform::Deadline deadline,
                           std::string& text);
bool write_codex_pipe_frame(platform::LocalSocket& socket, const std::string& text,
                            platform::Deadline deadline);

}  // namespace tamrel
