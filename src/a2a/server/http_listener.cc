#include "a2a/server/http_listener.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "a2a/server/authentication.h"
#include "a2a/server/host_classification.h"
#include "a2a/server/router.h"
#include "a2a/server/state_database.h"
#include "api/http_response_writer.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/net.h"
#include "platform/wait.h"

namespace tamrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceiveChunkBytes = 4096;
constexpr std::string_view kBlankLine = "\r\n\r\n";

enum class ReadOutcome { complete, answer, stopped };

struct ConnectionRead {
  ReadOutcome outcome = ReadOutcome::answer;
  std::string buffer;
  std::optional<HttpResponse> error;
};

void set_error(ConnectionRead& read, int status, std::string_view code, std::string_view message) {
  assign_optional_http_response(read.error, a2a_http_error_response(status, code, message));
  read.outcome = ReadOutcome::answer;
}

// Empty or absent is 0; otherwise digits only, within 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The limit checks of a complete head; on success `body_length` holds the declared length.
bool check_head(ConnectionRead& read, std::string_view head, std::size_t& body_length) {
  HttpRequest request = parse_http_request(head);
  if (request.method.empty() || request.target.empty()) {
    set_error(read, 400, "TAMREL_A2A_REQUEST_LINE_INVALID", "A2A HTTP request line is invalid.");
    return false;
  }
  if (request.target.size() > kA2aMaxTargetBytes) {
    set_error(read, 414, "TAMREL_A2A_TARGET_TOO_LARGE", "A2A HTTP request target exceeded 8 KiB.");
    return false;
  }
  if (request.headers.size() > kA2aMaxHeaderCount) {
    set_error(read, 431, "TAMREL_A2A_TOO_MANY_HEADERS",
              "A2A HTTP request contained too many headers.");
    return false;
  }
  std::optional<std::uint64_t> length =
      parse_content_length(http_header_value(request, "content-length"));
  if (!length) {
    set_error(read, 400, "TAMREL_A2A_CONTENT_LENGTH_INVALID",
              "A2A HTTP Content-Length is invalid.");
    return false;
  }
  if (*length > kA2aMaxBodyBytes) {
    set_error(read, 413, "TAMREL_A2A_BODY_TOO_LARGE", "A2A HTTP request body exceeded 8 MiB.");
    return false;
  }
  body_length = static_cast<std::size_t>(*length);
  return true;
}

void set_timeout_error(ConnectionRead& read) {
  set_error(read, 408, "TAMREL_A2A_REQUEST_TIMEOUT",
            "A2A HTTP request did not complete before the transport deadline.");
}

ConnectionRead read_request(const platform::Socket& connection, const std::stop_token& stop,
                            std::chrono::milliseconds deadline_after) {
  ConnectionRead read;
  const Clock::time_point deadline = Clock::now() + deadline_after;
  // Set once the blank line has arrived: the head no longer changes, so it is checked once.
  std::optional<std::size_t> request_size;
  char chunk[kReceiveChunkBytes];
  for (;;) {
    if (stop.stop_requested()) {
      read.outcome = ReadOutcome::stopped;
      return read;
    }
    if (Clock::now() >= deadline) {
      set_timeout_error(read);
      return read;
    }
    platform::SocketIo io = platform::socket_receive(connection, chunk, sizeof chunk);
    if (io.count == 0) {
      set_error(read, 400, "TAMREL_A2A_REQUEST_INCOMPLETE",
                "A2A client closed the connection before the request was complete.");
      return read;
    }
    if (io.count < 0) {
      const bool timed_out = platform::is_retryable_socket_error(io.error);
      if (timed_out && Clock::now() < deadline) continue;
      set_error(read, timed_out ? 408 : 400, "TAMREL_A2A_REQUEST_READ_FAILED",
                "A2A HTTP request could not be read completely.");
      return read;
    }
    if (Clock::now() > deadline) {
      set_timeout_error(read);
      return read;
    }
    const auto received = static_cast<std::size_t>(io.count);
    if (read.buffer.size() + received > kA2aMaxRequestBytes) {
      set_error(read, 413, "TAMREL_A2A_REQUEST_TOO_LARGE",
                "A2A HTTP request exceeded the transport limit.");
      return read;
    }
    read.buffer.append(chunk, received);
    if (!request_size) {
      const std::size_t head_end = read.buffer.find(kBlankLine);
      if (head_end == std::string::npos) {
        // Up to three bytes of the blank line may already be here, so a head of exactly the
        // limit is not refused for the way the peer's writes were cut.
        if (read.buffer.size() > kA2aMaxHeadBytes + kBlankLine.size() - 1) {
          set_error(read, 431, "TAMREL_A2A_HEADERS_TOO_LARGE",
                    "A2A HTTP request headers exceeded 16 KiB.");
          return read;
        }
        continue;
      }
      if (head_end > kA2aMaxHeadBytes) {
        set_error(read, 431, "TAMREL_A2A_HEADERS_TOO_LARGE",
                  "A2A HTTP request headers exceeded 16 KiB.");
        return read;
      }
      std::size_t body_length = 0;
      if (!check_head(read, std::string_view(read.buffer).substr(0, head_end), body_length))
        return read;
      request_size = head_end + kBlankLine.size() + body_length;
    }
    if (read.buffer.size() >= *request_size) {
      read.buffer.resize(*request_size);
      read.outcome = ReadOutcome::complete;
      return read;
    }
  }
}

HttpResponse answer_request(const std::string& raw, const std::string& peer,
                            const A2aServerOptions& options, const std::stop_token& stop) {
  HttpRequest request = parse_http_request(raw);
  request.remote_address = peer;
  try {
    return handle_a2a_request(request, agents_registry_path(), events_log_path(), options, stop);
  } catch (...) {
    // One bad request (an unreadable store, say) must not end the server.
    return a2a_http_error_response(500, "TAMREL_A2A_INTERNAL", "A2A request processing failed.");
  }
}

[[noreturn]] void throw_listen_failure(const A2aServerOptions& options, platform::ListenStep step) {
  switch (step) {
    case platform::ListenStep::address:
      throw std::runtime_error("A2A HTTP host must be an IPv4 address: " + options.host);
    case platform::ListenStep::socket:
      throw std::runtime_error("could not create A2A HTTP socket");
    case platform::ListenStep::bind:
      throw std::runtime_error("could not bind A2A HTTP server to " + options.host + ":" +
                               std::to_string(options.port));
    case platform::ListenStep::listen:
      break;
  }
  throw std::runtime_error("could not listen on A2A HTTP socket");
}

}  // namespace

int run_a2a_http_server(A2aServerOptions options, std::stop_token stop) {
  if (!is_loopback_host_literal(options.host)) {
    throw std::runtime_error(
        "Standalone A2A HTTP serving is restricted to loopback; use the TLS API edge for "
        "non-loopback A2A traffic. Requested host: " +
        options.host);
  }
  A2aStateStore state = open_a2a_state_store(a2a_state_db_path());

  platform::Socket listener;
  platform::ListenStep failed_step = platform::ListenStep::listen;
  // The system cuts the backlog to its own maximum, which is what is wanted here.
  if (platform::listen_tcp_ipv4(options.host, options.port, std::numeric_limits<int>::max(), false,
                                listener, &failed_step)) {
    throw_listen_failure(options, failed_step);
  }
  std::cout << "Tamrel A2A HTTP server listening on " << options.host << ":" << options.port << "\n"
            << (options.require_auth ? "A2A HTTP auth: required"
                                     : "A2A HTTP auth: disabled by explicit local flag")
            << "\n"
            << std::flush;

  platform::CancelEvent stop_event;
  std::stop_callback on_stop(stop, [&stop_event] { stop_event.set(); });
  for (;;) {
    if (stop.stop_requested()) break;
    platform::AcceptResult accepted =
        platform::accept_connection(listener, &stop_event, kA2aAcceptSliceMs);
    if (accepted.outcome == platform::AcceptOutcome::cancelled) break;
    if (accepted.outcome == platform::AcceptOutcome::failed) {
      if (stop.stop_requested()) break;
      throw std::runtime_error("A2A HTTP accept failed with Windows error " +
                               std::to_string(accepted.error));
    }
    platform::Socket& connection = accepted.connection;
    if (platform::SysError error =
            platform::set_socket_timeouts(connection, kA2aSocketTimeoutMs, kA2aSocketTimeoutMs)) {
      std::cerr << "A2A HTTP client socket policy failed with Windows error " << error.code << "\n"
                << std::flush;
      continue;
    }
    ConnectionRead read = read_request(connection, stop, options.transport_deadline);
    if (read.outcome == ReadOutcome::stopped || stop.stop_requested()) break;
    HttpResponse answer = read.error
                              ? std::move(*read.error)
                              : answer_request(read.buffer, accepted.peer_address, options, stop);
    std::string send_error;
    // A failed send ends only this connection and is not reported.
    send_http_response(connection, serialize_http_response(answer), send_error, &stop_event,
                       options.transport_deadline);
  }
  listener.close();
  close_a2a_state_store(state);
  return 0;
}

HttpRequest parse_http_request(std::string_view raw) {
  HttpRequest request;
  std::string_view head = raw;
  if (std::size_t end = raw.find(kBlankLine); end != std::string_view::npos) {
    head = raw.substr(0, end);
    request.body = std::string(raw.substr(end + kBlankLine.size()));
  }
  std::string_view line = head;
  std::string_view block;
  if (std::size_t end = head.find("\r\n"); end != std::string_view::npos) {
    line = head.substr(0, end);
    block = head.substr(end + 2);
  }
  auto next_word = [&line] {
    std::size_t start = 0;
    while (start < line.size() && is_ascii_space(line[start])) ++start;
    std::size_t stop = start;
    while (stop < line.size() && !is_ascii_space(line[stop])) ++stop;
    std::string word(line.substr(start, stop - start));
    line.remove_prefix(stop);
    return word;
  };
  request.method = next_word();
  request.target = next_word();
  request.headers = parse_http_headers(block);
  return request;
}

std::map<std::string, std::string> parse_http_headers(std::string_view block) {
  std::map<std::string, std::string> headers;
  while (true) {
    const std::size_t end = block.find("\r\n");
    const std::string_view line = block.substr(0, end);
    if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string name = to_lower_ascii(std::string(trimmed_view(line.substr(0, colon))));
      if (!name.empty())
        headers[std::move(name)] = std::string(trimmed_view(line.substr(colon + 1)));
    }
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 2);
  }
  return headers;
}

std::string serialize_http_response(const HttpResponse& response) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    http_reason_phrase(response.status) + "\r\n";
  out += "Content-Type: " + response.content_type + "\r\n";
  for (const auto& [name, value] : response.headers) {
    const std::string key = to_lower_ascii(trim_ascii(name));
    if (key == "content-type" || key == "content-length" || key == "connection") continue;
    out += name + ": " + value + "\r\n";
  }
  if (to_lower_ascii(trim_ascii(response.content_type)) != "text/event-stream")
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += response.body;
  return out;
}

void assign_optional_http_response(std::optional<HttpResponse>& target, HttpResponse&& answer) {
  if (!target) {
    target.emplace(std::move(answer));
    return;
  }
  target->status = answer.status;
  target->content_type = std::move(answer.content_type);
  target->headers = std::move(answer.headers);
  target->body = std::move(answer.body);
}

}  // namespace tamrel
