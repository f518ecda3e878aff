/*
 * Exchanges JSON messages with the Codex Desktop app over a local socket, each sent as a four-byte
 * length followed by the body. A client has to be connected before anything is sent on it. Each
 * request then writes one frame and reads frames until its own response arrives, answering
 * discovery questions met on the way. Functions that can fail report through a flag and an error
 * text, and closing the client after a failure is left to the caller.
 */
#include "providers/codex_cursor/codex_desktop_ipc.h"

#include <cstdint>
#include <thread>

#include "foundation/json_text.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "platform/process_id.h"

namespace tamrel {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by every timeout inside read_ipc_frame, so the message is the same whether the header or
// the body was late.
constexpr const char* kFrameTimeout = "timed out waiting for Codex Desktop IPC frame";
// Matched exactly, quotes included: a template with a space after the colon would not be
// recognised.
constexpr const char* kRequestPlaceholder = "\"requestId\":\"REQ\"";

std::string code_text(const platform::SysError& error) {
  return std::to_string(error.code);
}

}  // namespace

std::filesystem::path codex_desktop_ipc_socket_path() {
  return platform::runtime_dir(platform::current_user_id()) / "codex-ipc";
}

// Returns a client either way, and its connected flag tells whether it can be used. Only a busy
// socket is retried, until connect_window has passed.
CodexDesktopIpcClient connect_codex_desktop_ipc(const CodexDesktopIpcOptions& options,
                                                std::string& error) {
  CodexDesktopIpcClient client;
  client.client_type = options.client_type;
  std::filesystem::path path;
  try {
    path = options.socket_path.empty() ? codex_desktop_ipc_socket_path() : options.socket_path;
  } catch (const std::exception& failure) {
    // No usable runtime folder: no app can be listening.
    error = std::string("failed to connect to Codex Desktop IPC pipe: ") + failure.what();
    return client;
  }
  const auto deadline = Clock::now() + options.connect_window;
  for (;;) {
    // Checked before each attempt, so a window of zero fails without trying to connect.
    if (Clock::now() >= deadline) {
      error = "timed out connecting to Codex Desktop IPC pipe";
      return client;
    }
    platform::LocalSocket socket;
    platform::SysError failure = platform::LocalSocket::connect(path, socket);
    if (failure.ok()) {
      // Only the same user's app may receive messages or vouch for a thread.
      std::optional<uid_t> peer = socket.peer_uid();
      // A peer whose uid cannot be read is refused just like one with a different uid, and neither
      // case is retried.
      if (!peer || *peer != platform::current_user_id()) {
        error = "Codex Desktop IPC pipe is served by another user";
        return client;
      }
      client.socket = std::move(socket);
      client.connected = true;
      return client;
    }
    // Waiting can help only when the socket is busy; any other error ends the attempt at once.
    if (failure.kind != platform::ErrorKind::busy) {
      error = "failed to connect to Codex Desktop IPC pipe error=" + code_text(failure);
      return client;
    }
    std::this_thread::sleep_for(options.busy_retry);
  }
}

void close_codex_desktop_ipc(CodexDesktopIpcClient& client) {
  client.socket.close();
  client.connected = false;
}

// The size is checked before the first byte goes out, so an oversized body leaves the stream
// untouched. Header and body share one deadline.
bool write_ipc_frame(CodexDesktopIpcClient& client, const std::string& body, std::string& error,
                     platform::Deadline deadline) {
  if (body.size() > kCodexFrameMaxBytes) {
    error = "Codex Desktop IPC frame too large";
    return false;
  }
  const auto length = static_cast<std::uint32_t>(body.size());
  // Lowest byte first, whatever the host's byte order: a body of 300 bytes is announced as 2c 01
  // 00 00.
  const unsigned char header[4] = {static_cast<unsigned char>(length & 0xff),
                                   static_cast<unsigned char>((length >> 8) & 0xff),
                                   static_cast<unsigned char>((length >> 16) & 0xff),
                                   static_cast<unsigned char>((length >> 24) & 0xff)};
  if (platform::SysError failure = client.socket.write_exact(header, sizeof header, deadline)) {
    error = "failed to write Codex Desktop IPC frame length error=" + code_text(failure);
    return false;
  }
  if (platform::SysError failure = client.socket.write_exact(body.data(), body.size(), deadline)) {
    error = "failed to write Codex Desktop IPC frame body error=" + code_text(failure);
    return false;
  }
  return true;
}

// The body is cleared first, so it stays empty if the header fails. If the body read fails it
// keeps its announced size, and its content may be incomplete.
bool read_ipc_frame(CodexDesktopIpcClient& client, std::string& body, platform::Deadline deadline,
                    std::string& error) {
  body.clear();
  if (Clock::now() >= deadline) {
    error = kFrameTimeout;
    return false;
  }
  unsigned char header[4];
  if (platform::SysError failure = client.socket.read_exact(header, sizeof header, deadline)) {
    error = failure.kind == platform::ErrorKind::timed_out
                ? kFrameTimeout
                : "failed to read Codex Desktop IPC frame length error=" + code_text(failure);
    return false;
  }
  // Mirrors the writer, so 2c 01 00 00 becomes 300 again. Each byte is widened before shifting
  // because it would otherwise promote to a signed int, which a shift by 24 can overflow.
  const std::uint32_t length =
      static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
      static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
  // The length comes from the other side, so it is bounded before any memory is reserved for it.
  // Zero is refused because an empty body cannot be JSON.
  if (length == 0 || length > kCodexFrameMaxBytes) {
    error = "invalid Codex Desktop IPC frame length " + std::to_string(length);
    return false;
  }
  body.assign(length, '\0');
  if (platform::SysError failure = client.socket.read_exact(body.data(), body.size(), deadline)) {
    error = failure.kind == platform::ErrorKind::timed_out
                ? kFrameTimeout
                : "failed to read Codex Desktop IPC frame body error=" + code_text(failure);
    return false;
  }
  return true;
}

// Echoes back whichever identifying members the question has and leaves out the empty ones, so a
// question with only requestId "r1" gets only that one back. The answer is always that this client
// cannot handle the method.
std::string client_discovery_response(const std::string& question, const std::string& client_type) {
  std::string text = "{\"type\":\"client-discovery-response\"";
  for (const char* member : {"requestId", "discoveryId", "method"}) {
    const std::string value = json_string_field(question, member);
    if (!value.empty()) text += std::string(",\"") + member + "\":\"" + json_escape(value) + "\"";
  }
  return text + ",\"params\":{\"clientType\":\"" + json_escape(client_type) +
         "\",\"canHandle\":false}}";
}

// A failed write is dropped on purpose: the caller is waiting for its own response and simply goes
// on to the next read.
void answer_client_discovery(CodexDesktopIpcClient& client, const std::string& question,
                             platform::Deadline deadline) {
  std::string ignored;
  write_ipc_frame(client, client_discovery_response(question, client.client_type), ignored,
                  deadline);
}

// The timeout applies once to the write and again to the wait, so a call given 5 seconds can take
// about 10. When raw is given, it receives the response frame or a short word for some failures.
bool send_ipc_request(CodexDesktopIpcClient& client, const std::string& request,
                      const std::string& request_id, std::chrono::milliseconds timeout,
                      std::string& error, std::string* raw, const std::string& method_label) {
  if (!write_ipc_frame(client, request, error, Clock::now() + timeout)) {
    if (raw != nullptr) *raw = "write_failed";
    return false;
  }
  // One deadline covers the whole loop, so a stream of unrelated frames cannot prolong the wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (Clock::now() >= deadline) {
      error = "timed out waiting for Codex Desktop IPC response";
      if (raw != nullptr) *raw = "timeout";
      return false;
    }
    std::string frame;
    if (!read_ipc_frame(client, frame, deadline, error)) {
      // Nothing is stored when the read failed before the body, so raw then keeps the value the
      // caller passed in.
      if (raw != nullptr && !frame.empty()) *raw = frame;
      return false;
    }
    const std::string type = json_string_field(frame, "type");
    if (type == "client-discovery-request") {
      answer_client_discovery(client, frame, deadline);
      continue;
    }
    // Other kinds of frame are discarded, not kept for a later call.
    if (type != "response") continue;
    const std::string answered = json_string_field(frame, "requestId");
    // While waiting for "a1", a response to "b2" is skipped, but one without an id is taken as the
    // answer.
    if (!answered.empty() && answered != request_id) continue;
    if (raw != nullptr) *raw = frame;
    const std::string result_type = json_string_field(frame, "resultType");
    if (to_lower_ascii(trim_ascii(result_type)) == "success") return true;
    error = "Codex Desktop IPC returned " + (result_type.empty() ? "unknown" : result_type);
    if (!method_label.empty()) error += " for " + method_label;
    error += ": " + frame;
    return false;
  }
}

// Replaces the first placeholder only. The id is inserted without escaping, so it must hold no
// quotes, backslashes or control characters, and it must be the same id that the response is
// matched against.
bool send_templated_ipc_request(CodexDesktopIpcClient& client, const std::string& request_template,
                                const std::string& request_id, const std::string& method_label,
                                std::chrono::milliseconds timeout, std::string& error,
                                std::string& raw) {
  const std::string placeholder = kRequestPlaceholder;
  const std::size_t at = request_template.find(placeholder);
  // Without a placeholder the response could not be matched, so nothing is sent and raw is
  // emptied.
  if (at == std::string::npos) {
    error = "internal IPC request template error";
    raw.clear();
    return false;
  }
  std::string request = request_template;
  request.replace(at, placeholder.size(), "\"requestId\":\"" + request_id + "\"");
  return send_ipc_request(client, request, request_id, timeout, error, &raw, method_label);
}

// Introduces the client by its client_type on an already connected socket. Only success or failure
// comes back; the response body is not kept.
bool initialize_codex_desktop_ipc(CodexDesktopIpcClient& client, std::chrono::milliseconds timeout,
                                  std::string& error) {
  const std::string id = random_hex_id();
  const std::string request = "{\"type\":\"request\",\"requestId\":\"" + id +
                              "\",\"method\":\"initialize\",\"version\":0,\"params\":{"
                              "\"clientType\":\"" +
                              json_escape(client.client_type) + "\"}}";
  return send_ipc_request(client, request, id, timeout, error, nullptr, "");
}

// True means the app answered with success for this thread; the history itself is not returned.
bool load_complete_history(CodexDesktopIpcClient& client, const std::string& thread_id,
                           std::chrono::milliseconds timeout, std::string& error) {
  const std::string id = random_hex_id();
  const std::string request =
      "{\"type\":\"request\",\"requestId\":\"" + id +
      "\",\"method\":\"thread-follower-load-complete-history\",\"version\":1,\"params\":{"
      "\"conversationId\":\"" +
      json_escape(thread_id) + "\"}}";
  return send_ipc_request(client, request, id, timeout, error, nullptr, "");
}

}  // namespace tamrel
