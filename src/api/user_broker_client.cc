/*
 * Forwards one A2A HTTP request to the broker process of a Linux user over a local socket and
 * returns the broker's HTTP response. The user is chosen first, then the socket is connected with
 * retries, and the peer's user and executable are checked before any request data is written.
 * Request, response and acknowledgement each travel as a frame: a four-byte little-endian length
 * followed by JSON text. Credentials of the caller are left out of the request, which carries the
 * already established principal instead. Expected failures come back as an error code and message,
 * and a cancel event can interrupt the waits.
 */
#include "api/user_broker_client.h"

#include <nlohmann/json.hpp>

#include "foundation/evidence_log.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"

namespace tamrel {

// Turns a platform error into a status plus an error number. A broken pipe gets a different number
// for reads and for writes, which is why the direction is passed in; other failures keep the
// platform's own code.
PipeIoResult pipe_io_result(const platform::SysError& error, std::size_t bytes, bool reading) {
  PipeIoResult result;
  result.bytes = bytes;
  switch (error.kind) {
    case platform::ErrorKind::none:
      result.status = PipeIoStatus::completed;
      break;
    case platform::ErrorKind::timed_out:
      result.status = PipeIoStatus::timed_out;
      result.windows_error = platform::kErrorTimeout;
      break;
    case platform::ErrorKind::cancelled:
      result.status = PipeIoStatus::cancelled;
      result.windows_error = platform::kErrorOperationAborted;
      break;
    default:
      result.status = PipeIoStatus::failed;
      result.windows_error = error.kind == platform::ErrorKind::broken_pipe
                                 ? (reading ? kPipeErrorBrokenRead : kPipeErrorZeroWrite)
                                 : error.code;
  }
  return result;
}

namespace {

// Sets only the code and the message; the remaining fields keep their defaults.
UserBrokerForwardResult failure(std::string code, std::string message) {
  UserBrokerForwardResult result;
  result.error_code = std::move(code);
  result.error_message = std::move(message);
  return result;
}

// A null event means that the caller offers no cancellation.
bool cancelled(const platform::CancelEvent* cancel) {
  return cancel != nullptr && cancel->is_set();
}

}  // namespace

std::string pipe_io_status_name(PipeIoStatus status) {
  switch (status) {
    case PipeIoStatus::completed:
      return "completed";
    case PipeIoStatus::timed_out:
      return "timed_out";
    case PipeIoStatus::cancelled:
      return "cancelled";
    // Leaves the switch so that this value and any number outside the enumeration share the final
    // return.
    case PipeIoStatus::failed:
      break;
  }
  return "failed";
}

// Resolves links and dots as far as the path exists, then lower-cases it: without links,
// "/usr/bin/../lib/Broker" becomes "/usr/lib/broker". The result is for comparing only, since the
// lower-case spelling may name no file.
std::filesystem::path normalize_path_for_compare(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path normal = std::filesystem::weakly_canonical(path, error);
  if (error) normal = std::filesystem::absolute(path, error);
  return std::filesystem::path(to_lower_ascii(normal.lexically_normal().string()));
}

// An explicit binding decides alone: if it names no user, the call fails instead of falling back
// to the user at the local seat. A binding of blanks counts as none.
std::optional<uid_t> choose_active_session(const std::string& user_binding, std::string& error) {
  const std::string binding = trim_ascii(user_binding);
  if (!binding.empty()) {
    std::optional<uid_t> uid = platform::linux_user_id(binding);
    if (!uid) {
      error = "the user_binding \"" + binding + "\" in api-service.json names no Linux user";
      return std::nullopt;
    }
    return uid;
  }
  if (std::optional<uid_t> seat = platform::local_seat_user()) return seat;
  // Without logind no seat user can be expected, so the message asks for the binding instead of
  // reporting an empty seat.
  error = platform::logind_running()
              ? "no Linux user is active on the local seat (seat0); set user_binding in "
                "api-service.json to the Linux user (name or uid) whose Tamrel user broker "
                "serves A2A requests"
              : "no Tamrel user binding: set user_binding in api-service.json to the Linux user "
                "(name or uid) whose Tamrel user broker serves A2A requests";
  return std::nullopt;
}

// Goes from process id to user to executable, and the first check that cannot be answered rejects
// the peer. The error text tells which one it was.
bool verify_broker_pipe_server(const platform::LocalSocket& socket, uid_t session,
                               std::string& error) {
  std::optional<pid_t> pid = socket.peer_pid();
  if (!pid || *pid == 0) {
    error = "could not identify the Tamrel user-broker process";
    return false;
  }
  // The peer must run as the same user whose socket path was opened.
  std::optional<uid_t> uid = socket.peer_uid();
  if (!uid || *uid != session) {
    error = "Tamrel user-broker process does not run as the selected Linux user";
    return false;
  }
  std::filesystem::path image = platform::process_executable(*pid);
  if (image.empty()) {
    error = "could not verify the Tamrel user-broker executable";
    return false;
  }
  // Both sides take the same normalization, so links or dots in the installed path do not cause a
  // mismatch.
  if (normalize_path_for_compare(image) !=
      normalize_path_for_compare(platform::expected_user_broker_executable())) {
    error = "the broker socket's server is not the installed Tamrel user broker";
    return false;
  }
  return true;
}

std::map<std::string, std::string> forwardable_headers(
    const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> kept;
  for (const auto& [name, value] : headers) {
    // Only the comparison uses the trimmed lower-case name; a kept header retains its original
    // spelling. " Cookie " is dropped, "X-Trace" passes unchanged.
    std::string key = to_lower_ascii(trim_ascii(name));
    if (key == "authorization" || key == "x-tamrel-pairing-code" || key == "cookie" ||
        key == "proxy-authorization" || key == "x-tamrel-access-token")
      continue;
    kept.emplace(name, value);
  }
  return kept;
}

// Returns the body byte for byte unless it is a JSON object with a top-level access_token. In that
// case it is written anew, so spacing and member order can change: {"b":1, "access_token":"x",
// "a":2} becomes {"a":2,"b":1}.
std::string forwardable_body(const std::string& body) {
  std::optional<nlohmann::json> document = parse_untrusted_json(body);
  if (!document || !document->is_object() || !document->contains("access_token")) return body;
  document->erase("access_token");
  return document->dump();
}

std::string user_broker_request_json(const std::string& method, const std::string& target,
                                     const std::map<std::string, std::string>& headers,
                                     const std::string& body, const A2aPrincipal& principal,
                                     const std::string& endpoint_url) {
  nlohmann::json envelope;
  envelope["version"] = 1;
  envelope["endpointUrl"] = endpoint_url;
  nlohmann::json request;
  request["method"] = method;
  request["target"] = target;
  // Set explicitly so that a request without headers carries {} and not null.
  request["headers"] = nlohmann::json::object();
  for (const auto& [name, value] : forwardable_headers(headers)) request["headers"][name] = value;
  request["body"] = forwardable_body(body);
  envelope["request"] = std::move(request);
  nlohmann::json who;
  who["authenticated"] = true;
  who["clientId"] = principal.client_id;
  who["principalType"] = principal.principal_type;
  who["senderAgent"] = principal.allowed_sender;
  who["senderNode"] = principal.allowed_node;
  // An empty scope list is sent as ["none"], so the broker always gets at least one entry.
  who["scopes"] = principal.scopes.empty() ? std::vector<std::string>{"none"} : principal.scopes;
  envelope["principal"] = std::move(who);
  // Throws a JSON exception when a string is not valid UTF-8, which a raw request body may be;
  // forward_to_user_broker turns that into an error result.
  return envelope.dump();
}

std::string user_broker_ack_json() {
  return R"({"type":"response_consumed","version":1})";
}

// Only the version is mandatory. Other members that are missing or of the wrong type are passed
// over, leaving status 500 or the response's default in place.
std::optional<HttpResponse> read_user_broker_response(std::string_view text, std::string& error) {
  std::optional<nlohmann::json> document = parse_untrusted_json(text);
  // The type test comes before the comparison, so 1.0 or "1" is refused as well as another number.
  if (!document || !document->is_object() || !document->contains("version") ||
      !(*document)["version"].is_number_integer() || (*document)["version"] != 1) {
    error = "unsupported or malformed user-broker response";
    return std::nullopt;
  }
  HttpResponse response;
  response.status = 500;
  if (auto status = document->find("status"); status != document->end() && status->is_number())
    response.status = status->get<int>();
  if (auto type = document->find("contentType"); type != document->end() && type->is_string())
    response.content_type = type->get<std::string>();
  if (auto body = document->find("body"); body != document->end() && body->is_string())
    response.body = body->get<std::string>();
  if (auto headers = document->find("headers"); headers != document->end() && headers->is_object())
    for (const auto& [name, value] : headers->items())
      if (value.is_string()) response.headers[name] = value.get<std::string>();
  // Applies to the converted status, so 99 and 600 are refused while the fallback of 500 passes.
  if (response.status < 100 || response.status > 599) {
    error = "user-broker response contained an invalid HTTP status";
    return std::nullopt;
  }
  return response;
}

PipeIoResult write_pipe_frame(platform::LocalSocket& socket, std::string_view text,
                              platform::Deadline deadline, const platform::CancelEvent* cancel) {
  // An empty text is refused here because read_pipe_frame treats length 0 as an error.
  if (text.empty() || text.size() > kUserBrokerMaxFrameBytes)
    return {PipeIoStatus::failed, kPipeErrorFrameTooLarge, 0};
  const auto size = static_cast<std::uint32_t>(text.size());
  // Least significant byte first, whatever the byte order of the machine: a text of 300 bytes
  // gives 44, 1, 0, 0.
  const unsigned char length[4] = {
      static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
      static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
  platform::SysError error = socket.write_exact(length, sizeof length, deadline, cancel);
  // The length and the text share one absolute deadline, so the second write gets only the time
  // left by the first.
  if (!error) error = socket.write_exact(text.data(), text.size(), deadline, cancel);
  // Counts the four length bytes on success and reports 0 after any failure, even if the length
  // had already gone out.
  return pipe_io_result(error, error ? 0 : text.size() + 4, false);
}

PipeIoResult read_pipe_frame(platform::LocalSocket& socket, std::string& text,
                             platform::Deadline deadline, const platform::CancelEvent* cancel) {
  unsigned char length[4];
  if (platform::SysError error = socket.read_exact(length, sizeof length, deadline, cancel))
    return pipe_io_result(error, 0, true);
  // The top byte is widened to unsigned first; as a plain int, a value of 128 or more shifted by
  // 24 would run into the sign bit.
  const std::uint32_t size = length[0] | (length[1] << 8) | (length[2] << 16) |
                             (static_cast<std::uint32_t>(length[3]) << 24);
  // Must precede the allocation below, since the length comes from the peer and could otherwise
  // ask for up to 4 GiB.
  if (size == 0 || size > kUserBrokerMaxFrameBytes)
    return {PipeIoStatus::failed, kPipeErrorBadLength, 4};
  text.assign(size, '\0');
  // Reads straight into the string, so after a failure it holds zeros or partial data; use it only
  // when the status is completed.
  platform::SysError error = socket.read_exact(text.data(), size, deadline, cancel);
  return pipe_io_result(error, error ? 4 : size + 4, true);
}

// Two time limits apply one after the other: timeouts.connect covers the connection attempts, and
// timeouts.transfer starts afresh once the peer is verified.
UserBrokerForwardResult forward_to_user_broker(const std::string& method, const std::string& target,
                                               const std::map<std::string, std::string>& headers,
                                               const std::string& body,
                                               const A2aPrincipal& principal,
                                               const std::string& endpoint_url,
                                               const platform::CancelEvent* cancel,
                                               const UserBrokerTimeouts& timeouts,
                                               const std::string& user_binding) {
  if (cancelled(cancel))
    return failure("TAMREL_USER_BROKER_CONNECT_FAILED",
                   "active user Tamrel broker request was cancelled");
  std::string session_error;
  std::optional<uid_t> session = choose_active_session(user_binding, session_error);
  if (!session) return failure("TAMREL_USER_BROKER_SESSION_UNAVAILABLE", session_error);

  std::filesystem::path socket_path;
  try {
    socket_path = platform::user_broker_socket_path(*session);
  } catch (const std::runtime_error& unsafe) {
    // The user's runtime folder belongs to someone else: no broker of that user can be there.
    return failure("TAMREL_USER_BROKER_CONNECT_FAILED", unsafe.what());
  }
  const auto connect_deadline = std::chrono::steady_clock::now() + timeouts.connect;
  platform::LocalSocket socket;
  for (;;) {
    if (cancelled(cancel))
      return failure("TAMREL_USER_BROKER_CONNECT_FAILED",
                     "active user Tamrel broker connection was cancelled");
    platform::SysError error = platform::LocalSocket::connect(socket_path, socket);
    if (!error) break;
    // A missing or busy socket may just mean that the broker is starting, so these two are
    // retried; any other error ends the attempt at once.
    if (error.kind != platform::ErrorKind::not_found && error.kind != platform::ErrorKind::busy)
      return failure("TAMREL_USER_BROKER_CONNECT_FAILED",
                     "could not connect to active user Tamrel broker");
    // Rounded down to whole milliseconds, so less than 1 ms left counts as expired. The test
    // follows the connection attempt, so even a zero time-out tries once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        connect_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return failure("TAMREL_USER_BROKER_NOT_RUNNING", "active user Tamrel broker is not running");
    // With no descriptor to watch, this is a pause that the cancel event can cut short. It lasts
    // the retry interval or the time left, whichever is shorter.
    platform::WaitResult waited = platform::wait_fd(
        -1, platform::WaitFor::readable,
        static_cast<int>(std::min(left, kUserBrokerConnectRetry).count()), cancel);
    if (waited.outcome == platform::WaitOutcome::cancelled)
      return failure("TAMREL_USER_BROKER_CONNECT_FAILED",
                     "active user Tamrel broker connection was cancelled");
  }

  std::string identity_error;
  // Has to stay ahead of the first write, so that a process with the wrong identity never receives
  // the request.
  if (!verify_broker_pipe_server(socket, *session, identity_error))
    return failure("TAMREL_USER_BROKER_IDENTITY_REJECTED", identity_error);

  std::string envelope;
  try {
    envelope = user_broker_request_json(method, target, headers, body, principal, endpoint_url);
  } catch (const nlohmann::json::exception&) {
    return failure("TAMREL_USER_BROKER_IO_FAILED",
                   "active user Tamrel broker did not complete the request");
  }
  // One deadline spans the request, the response and the acknowledgement, so a slow write leaves
  // less time for the read.
  const auto deadline = std::chrono::steady_clock::now() + timeouts.transfer;
  std::string response_text;
  PipeIoResult step = write_pipe_frame(socket, envelope, deadline, cancel);
  if (step.status == PipeIoStatus::completed)
    step = read_pipe_frame(socket, response_text, deadline, cancel);
  if (step.status != PipeIoStatus::completed) {
    const char* message =
        step.status == PipeIoStatus::cancelled   ? "active user Tamrel broker request was cancelled"
        : step.status == PipeIoStatus::timed_out ? "active user Tamrel broker did not complete the "
                                                   "request before the transport deadline"
                                                 : "active user Tamrel broker did not complete the "
                                                   "request";
    return failure("TAMREL_USER_BROKER_IO_FAILED", message);
  }
  // Sent as soon as the response frame has been read and before it is parsed, so it confirms
  // receipt, not a valid content.
  PipeIoResult ack = write_pipe_frame(socket, user_broker_ack_json(), deadline, cancel);
  // A failed acknowledgement is only recorded in the event log; the response already in hand is
  // still used.
  if (ack.status != PipeIoStatus::completed) {
    try {
      EvidenceLog(events_log_path())
          .append_evidence_event("a2a_user_broker_response_ack_failed",
                                 {{"status", pipe_io_status_name(ack.status)},
                                  {"windows_error", std::to_string(ack.windows_error)}});
    } catch (const std::exception&) {
      // The exchange itself succeeded.
    }
  }
  std::string read_error;
  std::optional<HttpResponse> response = read_user_broker_response(response_text, read_error);
  if (!response) return failure("TAMREL_USER_BROKER_RESPONSE_INVALID", read_error);
  UserBrokerForwardResult result;
  result.ok = true;
  result.response = std::move(*response);
  return result;
}

}  // namespace tamrel
