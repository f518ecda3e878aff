// The "codex" send edge: the message goes into the thread over the desktop app's socket, as a
// steer of the running turn or else a new turn; with no live owner the app is asked to open the
// thread first. There is no other transport.
#pragma once

#include <chrono>
#include <string>

#include "providers/codex_cursor/codex_desktop_ipc.h"
#include "providers/delivery_records.h"

namespace tamrel {

inline constexpr std::chrono::milliseconds kCodexOwnerPollWindow{100000};
inline constexpr std::chrono::milliseconds kCodexOwnerPollInterval{250};

struct CodexDesktopSendOptions {
  CodexDesktopIpcOptions ipc;
  std::chrono::milliseconds owner_poll_window = kCodexOwnerPollWindow;
  std::chrono::milliseconds owner_poll_interval = kCodexOwnerPollInterval;
};

DeliveryResult send_to_codex_provider(const DeliveryRequest& request);
DeliveryResult send_to_codex_provider(const DeliveryRequest& request,
                                      const CodexDesktopSendOptions& options);

// The probe word is "pipe_unavailable", "initialize_failed", "owner_found" or the history
// request's error.
bool probe_codex_thread_owner(const std::string& thread_id, const CodexDesktopIpcOptions& options,
                              std::string& word, std::string& error);
bool send_codex_desktop_turn(const DeliveryRequest& request, const std::string& thread_id,
                             const CodexDesktopIpcOptions& options, std::string& method,
                             std::string& raw, std::string& error);
bool steer_or_start_turn(CodexDesktopIpcClient& client, const DeliveryRequest& request,
                         const std::string& thread_id, std::chrono::milliseconds timeout,
                         std::string& method, std::string& raw, std::string& error);
// Opens "codex://threads/<id>" with the desktop opener.
bool open_codex_thread_in_app(const std::string& thread_id, std::string& evidence);

std::string codex_start_turn_template(const DeliveryRequest& request, const std::string& thread_id);
std::string codex_steer_turn_template(const DeliveryRequest& request, const std::string& thread_id);

}  // namespace tamrel
