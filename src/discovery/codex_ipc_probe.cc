#include "discovery/codex_ipc_probe.h"

#include <cstdint>
#include <thread>

#include "foundation/json_text.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "platform/process_id.h"

namespace tamrel {

namespace {

constexpr const char* kClientType = "tamrel-discovery";

std::string json_quoted(const std::string& text) {
  return "\"" + json_escape(text) + "\"";
}

std::string client_discovery_answer(const std::string& request) {
  std::string text = "{\"type\":\"client-discovery-response\"";
  for (const char* member : {"requestId", "discoveryId", "method"}) {
    std::string value = json_string_field(request, member);
    if (!value.empty()) text += std::string(",\"") + member + "\":" + json_quoted(value);
  }
  return text + ",\"params\":{\"clientType\":\"" + kClientType + "\",\"canHandle\":false}}";
}

bool exchange_codex_discovery_request(platform::LocalSocket& socket, const std::string& request,
                                      const std::string& request_id,
                                      const CodexIpcProbeOptions& options) {
  auto deadline = std::chrono::steady_clock::now() + options.response_wait;
  if (!write_codex_pipe_frame(socket, request, deadline)) return false;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string frame;
    if (!read_codex_pipe_frame(socket, deadline, frame)) return false;
    std::string type = json_string_field(frame, "type");
    if (type == "client-discovery-request") {
      if (!write_codex_pipe_frame(socket, client_discovery_answer(frame), deadline)) return false;
    } else if (type == "response") {
      std::string answered = json_string_field(frame, "requestId");
      if (answered.empty() || answered == request_id) {
        return to_lower_ascii(trim_ascii(json_string_field(frame, "resultType"))) == "success";
      }
    }
  }
  return false;
}

// Connects within the window, retrying while the socket is busy; a missing app fails at once.
bool connect_to_desktop(const CodexIpcProbeOptions& options, platform::LocalSocket& socket) {
  std::filesystem::path path =
      options.socket_path.empty() ? codex_desktop_ipc_socket_path() : options.socket_path;
  auto deadline = std::chrono::steady_clock::now() + options.connect_window;
  while (std::chrono::steady_clock::now() < deadline) {
    platform::SysError error = platform::LocalSocket::connect(path, socket);
    if (error.ok()) {
      // Only the same user's app may vouch for a thread.
      std::optional<uid_t> peer = socket.peer_uid();
      return peer && *peer == platform::current_user_id();
    }
    if (error.kind != platform::ErrorKind::busy) return false;
    std::this_thread::sleep_for(options.busy_retry);
  }
  return false;
}

}  // namespace

std::filesystem::path codex_desktop_ipc_socket_path() {
  return platform::runtime_dir(platform::current_user_id()) / "codex-ipc";
}

bool read_codex_pipe_frame(platform::LocalSocket& socket, platform::Deadline deadline,
                           std::string& text) {
  text.clear();
  unsigned char header[4];
  if (socket.read_exact(header, sizeof header, deadline)) return false;
  std::uint32_t length =
      static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
      static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
  if (length == 0 || length > kCodexFrameMaxBytes) return false;
  std::string body(length, '\0');
  if (socket.read_exact(body.data(), body.size(), deadline)) return false;
  text = std::move(body);
  return true;
}

bool write_codex_pipe_frame(platform::LocalSocket& socket, const std::string& text,
                            platform::Deadline deadline) {
  if (text.size() > kCodexFrameMaxBytes) return false;
  auto length = static_cast<std::uint32_t>(text.size());
  unsigned char header[4] = {static_cast<unsigned char>(length & 0xff),
                             static_cast<unsigned char>((length >> 8) & 0xff),
                             static_cast<unsigned char>((length >> 16) & 0xff),
                             static_cast<unsigned char>((length >> 24) & 0xff)};
  return !socket.write_exact(header, sizeof header, deadline) &&
         !socket.write_exact(text.data(), text.size(), deadline);
}

bool probe_codex_desktop_ipc(const std::string& thread_id, const CodexIpcProbeOptions& options) {
  std::string id = trim_ascii(thread_id);
  if (id.empty()) return false;
  try {
    platform::LocalSocket socket;
    if (!connect_to_desktop(options, socket)) return false;
    std::string init_id = random_hex_id();
    std::string initialize = "{\"type\":\"request\",\"requestId\":" + json_quoted(init_id) +
                             ",\"method\":\"initialize\",\"version\":0,\"params\":{\"clientType\":"
                             "\"" +
                             kClientType + "\"}}";
    if (!exchange_codex_discovery_request(socket, initialize, init_id, options)) return false;
    std::string history_id = random_hex_id();
    std::string history = "{\"type\":\"request\",\"requestId\":" + json_quoted(history_id) +
                          ",\"method\":\"thread-follower-load-complete-history\",\"version\":1,"
                          "\"params\":{\"conversationId\":" +
                          json_quoted(id) + "}}";
    return exchange_codex_discovery_request(socket, history, history_id, options);
  } catch (const std::exception&) {
    // An unusable runtime folder means no desktop app to ask.
    return false;
  }
}

}  // namespace tamrel
