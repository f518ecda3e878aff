// The machine service's side of the per-user broker: choose the active session, connect to its
// broker socket, prove the peer is the installed broker of that session, and exchange one
// request, one response and one acknowledgement as length-prefixed JSON frames.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "a2a/server/client_registry.h"
#include "a2a/server/http_response.h"
#include "platform/local_ipc.h"
#include "platform/wait.h"

namespace tamrel {

inline constexpr std::size_t kUserBrokerMaxFrameBytes = 8388608;
inline constexpr std::chrono::milliseconds kUserBrokerConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kUserBrokerConnectRetry{50};
inline constexpr std::chrono::milliseconds kUserBrokerTransferTimeout{30000};
// The error numbers the exchange reports, named as the broker protocol knows them.
inline constexpr int kPipeErrorBadLength = 13;
inline constexpr int kPipeErrorFrameTooLarge = 111;
inline constexpr int kPipeErrorBrokenRead = 109;
inline constexpr int kPipeErrorZeroWrite = 29;

enum class PipeIoStatus { completed, timed_out, cancelled, failed };

struct PipeIoResult {
  PipeIoStatus status = PipeIoStatus::failed;
  int windows_error = 0;
  std::size_t bytes = 0;
};

std::string pipe_io_status_name(PipeIoStatus status);
// The exchange's view of a socket call: a peer that ended the stream is 109 for a read and 29
// for a write.
PipeIoResult pipe_io_result(const platform::SysError& error, std::size_t bytes, bool reading);

struct UserBrokerForwardResult {
  bool ok = false;
  HttpResponse response;
  std::string error_code;
  std::string error_message;
};

// Tests shorten the bounds.
struct UserBrokerTimeouts {
  std::chrono::milliseconds connect = kUserBrokerConnectTimeout;
  std::chrono::milliseconds transfer = kUserBrokerTransferTimeout;
};

// `user_binding` is the configuration's "user_binding" (empty when it has none).
UserBrokerForwardResult forward_to_user_broker(const std::string& method, const std::string& target,
                                               const std::map<std::string, std::string>& headers,
                                               const std::string& body,
                                               const A2aPrincipal& principal,
                                               const std::string& endpoint_url,
                                               const platform::CancelEvent* cancel,
                                               const UserBrokerTimeouts& timeouts = {},
                                               const std::string& user_binding = {});

// The one user whose broker is served: the bound user, else the user of the local seat's active
// session. Never a guess among the brokers that happen to run: any local user can start one.
std::optional<uid_t> choose_active_session(const std::string& user_binding, std::string& error);
bool verify_broker_pipe_server(const platform::LocalSocket& socket, uid_t session,
                               std::string& error);

// Without the caller's credentials: the excluded headers go, and so does a body's top-level
// "access_token".
std::map<std::string, std::string> forwardable_headers(
    const std::map<std::string, std::string>& headers);
std::string forwardable_body(const std::string& body);
// Compact, keys sorted; throws nlohmann's type error on text that is not UTF-8.
std::string user_broker_request_json(const std::string& method, const std::string& target,
                                     const std::map<std::string, std::string>& headers,
                                     const std::string& body, const A2aPrincipal& principal,
                                     const std::string& endpoint_url);
std::string user_broker_ack_json();
std::optional<HttpResponse> read_user_broker_response(std::string_view text, std::string& error);

PipeIoResult write_pipe_frame(platform::LocalSocket& socket, std::string_view text,
                              platform::Deadline deadline, const platform::CancelEvent* cancel);
PipeIoResult read_pipe_frame(platform::LocalSocket& socket, std::string& text,
                             platform::Deadline deadline, const platform::CancelEvent* cancel);

std::filesystem::path normalize_path_for_compare(const std::filesystem::path& path);

}  // namespace tamrel
