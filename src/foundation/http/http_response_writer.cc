/*
 * Builds the bytes of an HTTP/1.1 response, decides whether a request's connection stays open, and
 * pushes finished bytes through a socket under a deadline. Formatting and sending meet in nothing
 * but the byte string: what format_http_response returns can be handed to send_http_response as it
 * is. send_http_refusal runs on top of that send and adds a bounded read of what the client still
 * has on its way. No state is kept between calls. A failed send is told by false and an error
 * text, which the refusal path drops.
 */
#include "foundation/http/http_response_writer.h"

#include <algorithm>

#include "foundation/http/http_request_reader.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

// The name is trimmed and lowercased before the comparison, so " Content-Length" or "CONTENT-TYPE"
// in the header map cannot slip a second framing line into the response.
bool is_framing_header(const std::string& name) {
  std::string key = to_lower_ascii(trim_ascii(name));
  return key == "content-type" || key == "content-length" || key == "connection" ||
         key == "transfer-encoding";
}

}  // namespace

std::string format_http_response(const HttpResponse& response, bool keep_alive) {
  std::string content_type = trim_ascii(response.content_type);
  if (content_type.empty()) content_type = "application/json";
  // Compared on a lowered copy; the header line below keeps the caller's own spelling.
  bool event_stream = to_lower_ascii(content_type) == "text/event-stream";
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    http_status_text(response.status) + "\r\n";
  out += "Content-Type: " + content_type + "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (is_framing_header(name)) continue;
    out += name + ": " + value + "\r\n";
  }
  // Without a length the client can tell the end of an event stream just by the connection
  // closing, which is why the next statement says "close" for it even when keep_alive is true. An
  // empty ordinary body still gets "Content-Length: 0".
  if (!event_stream) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out +=
      keep_alive && !event_stream ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  out += response.body;
  return out;
}

bool http_request_keeps_connection(const HttpRequest& request) {
  bool keep = request.version == "HTTP/1.1";
  for (const std::string& token :
       split_string(to_lower_ascii(request_header_value(request.headers, "connection")), ',')) {
    const std::string word = trim_ascii(token);
    // Returning at once lets "close" win in either order: "keep-alive, close" first sets keep to
    // true and then ends here with false.
    if (word == "close") return false;
    if (word == "keep-alive") keep = true;
  }
  return keep;
}

std::string http_status_text(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    // The caller's number still stands in the status line, so 299 goes out as "299 Internal Server
    // Error".
    default:
      return "Internal Server Error";
  }
}

bool send_http_response(const platform::Socket& socket, std::string_view bytes, std::string& error,
                        const platform::CancelEvent* stop, std::chrono::milliseconds timeout) {
  // One deadline covers the whole transfer, so a reader that takes a few bytes at a time cannot
  // stretch it piece by piece.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto stopped = [stop] { return stop != nullptr && stop->is_set(); };
  std::size_t sent = 0;
  // Empty bytes skip the loop and succeed, even when stop is set or the timeout is zero.
  while (sent < bytes.size()) {
    if (stopped()) {
      error = "server is stopping";
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "HTTP response send timed out";
      return false;
    }
    // If each piece is taken whole, 200000 bytes go out as twelve of 16384 and a last one of 3392.
    std::size_t piece = std::min(kHttpResponseSendPieceBytes, bytes.size() - sent);
    platform::SocketIo io = platform::socket_send(socket, bytes.data() + sent, piece);
    if (io.count > 0) {
      // The socket may take less than was offered; the next round resumes right after the accepted
      // bytes.
      sent += static_cast<std::size_t>(io.count);
      continue;
    }
    if (io.count == 0) {
      error = "send returned zero before the HTTP response was complete";
      return false;
    }
    // A retry goes back to the top of the loop, so stop and the deadline are looked at again
    // before the next send.
    if (platform::is_retryable_socket_error(io.error) &&
        std::chrono::steady_clock::now() < deadline)
      continue;
    // Stop may have been set while the send was blocked; it is then reported in place of the
    // socket error.
    error = stopped() ? "server is stopping" : socket_error_text("send", io.error);
    return false;
  }
  return true;
}

void send_http_refusal(const platform::Socket& socket, std::string_view bytes,
                       const platform::CancelEvent* stop, std::chrono::milliseconds send_timeout) {
  std::string error;
  // After a failed send there is no complete refusal to protect, so the drain is skipped.
  if (!send_http_response(socket, bytes, error, stop, send_timeout)) return;
  platform::shutdown_socket_sending(socket);
  const auto deadline = std::chrono::steady_clock::now() + kHttpRefusalDrain;
  char buffer[4096];
  // The cap is tested before each read, so the total can pass it by less than one buffer: from
  // 65535 a full read ends at 69631.
  for (std::size_t drained = 0; drained < kHttpRefusalDrainBytes;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left is truncated to 0 and ends the drain, so the wait gets a
    // positive time. An outcome other than ready ends it too.
    if (left.count() <= 0 || platform::wait_fd(socket.fd(), platform::WaitFor::readable,
                                               static_cast<int>(left.count()), stop)
                                     .outcome != platform::WaitOutcome::ready)
      return;
    const platform::SocketIo io = platform::socket_receive(socket, buffer, sizeof buffer);
    // Zero is the client's end of stream and a negative count an error; both finish the drain.
    if (io.count <= 0) return;
    drained += static_cast<std::size_t>(io.count);
  }
}

}  // namespace tamrel
