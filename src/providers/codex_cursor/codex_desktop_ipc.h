// The Codex desktop app's local socket: length-prefixed JSON frames, requests matched to their
// responses, and answers to the app's client-discovery questions while a request waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/local_ipc.h"

namespace tamrel {

inline constexpr std::size_t kCodexFrameMaxBytes = 67108864;
inline constexpr std::chrono::milliseconds kCodexIpcConnectWindow{15000};
inline constexpr std::chrono::milliseconds kCodexIpcBusyRetry{150};
inline constexpr std::chrono::milliseconds kCodexIpcRequestTimeout{200000};

struct CodexDesktopIpcOptions {
  std::filesystem::path socket_path;  // empty: the desktop app's socket in the runtime folder
  std::chrono::milliseconds connect_window = kCodexIpcConnectWindow;
  std::chrono::milliseconds busy_retry = kCodexIpcBusyRetry;
  // Initialize, history and the turn requests.
  std::chrono::milliseconds request_timeout = kCodexIpcRequestTimeout;
  std::string client_type = "tamrel";
};

// One connection; closed when destroyed.
struct CodexDesktopIpcClient {
  platform::LocalSocket socket;
  bool connected = false;
  std::string client_type = "tamrel";
};

// runtime_dir(uid)/"codex-ipc".
std::filesystem::path codex_desktop_ipc_socket_path();

// Retries a busy socket within the window; a missing app and a server of another user fail at
// once.
CodexDesktopIpcClient connect_codex_desktop_ipc(const CodexDesktopIpcOptions& options,
                                                std::string& error);
void close_codex_desktop_ipc(CodexDesktopIpcClient& client);

bool write_ipc_frame(CodexDesktopIpcClient& client, const std::string& body, std::string& error,
                     platform::Deadline deadline);
// The length and the body are read within the deadline too, so a peer that stalls in mid-frame
// cannot hold the caller.
bool read_ipc_frame(CodexDesktopIpcClient& client, std::string& body, platform::Deadline deadline,
                    std::string& error);

// True only for a response whose resultType is success. `raw` (may be null) gets the response,
// "write_failed", "timeout" or the partial frame.
bool send_ipc_request(CodexDesktopIpcClient& client, const std::string& request,
                      const std::string& request_id, std::chrono::milliseconds timeout,
                      std::string& error, std::string* raw, const std::string& method_label);
// Fills the first "requestId":"REQ" of the template with the id.
bool send_templated_ipc_request(CodexDesktopIpcClient& client, const std::string& request_template,
                                const std::string& request_id, const std::string& method_label,
                                std::chrono::milliseconds timeout, std::string& error,
                                std::string& raw);
bool initialize_codex_desktop_ipc(CodexDesktopIpcClient& client, std::chrono::milliseconds timeout,
                                  std::string& error);
// Succeeds only when a live owner of the thread answers.
bool load_complete_history(CodexDesktopIpcClient& client, const std::string& thread_id,
                           std::chrono::milliseconds timeout, std::string& error);
std::string client_discovery_response(const std::string& question, const std::string& client_type);
void answer_client_discovery(CodexDesktopIpcClient& client, const std::string& question,
                             platform::Deadline deadline);

}  // namespace tamrel
