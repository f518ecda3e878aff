#include "a2a/server/http_listener.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "a2a/server/host_classification.h"
#include "a2a/server/router.h"
#include "a2a/server/state_database.h"
#include "a2a/tasks/task_store.h"
#include "foundation/http/connection_parking.h"
#include "foundation/http/connection_pool.h"
#include "foundation/http/http_response_writer.h"
#include "foundation/http/kept_connections.h"
#include "foundation/state_paths.h"
#include "platform/errors.h"
#include "platform/heap_policy.h"
#include "platform/net.h"
#include "platform/wait.h"

namespace tamrel {

namespace {

// The stores behind the handlers were written for one request at a time; connections are
// read and answered concurrently, the handling itself stays one at a time.
std::mutex& handling_mutex() {
  static std::mutex mutex;
  return mutex;
}

HttpResponse answer_request(HttpRequest request, const std::string& peer,
                            const A2aServerOptions& options, const std::stop_token& stop) {
  request.remote_address = peer;
  // Without a token, a page whose name rebinds to 127.0.0.1 could drive this server.
  if (!options.require_auth && request.headers.contains("host") &&
      !is_loopback_host_header(request_header_value(request.headers, "host")))
    return a2a_http_error_response(403, "TAMREL_A2A_HOST_DENIED",
                                   "Without authentication this server answers loopback host "
                                   "names only.");
  const std::lock_guard lock(handling_mutex());
  try {
    return handle_a2a_request(request, agents_registry_path(), events_log_path(), options, stop);
  } catch (...) {
    // One bad request (an unreadable store, say) must not end the server.
    return a2a_http_error_response(500, "TAMREL_A2A_INTERNAL", "A2A request processing failed.");
  }
}

HttpResponse a2a_busy_response() {
  return a2a_http_error_response(503, "TAMREL_A2A_BUSY", "A2A HTTP server is busy.");
}

// One connection between its requests: waiting in the parking, or served by a worker.
struct A2aConnection : ParkedConnection {
  A2aConnection(KeptConnections& kept, std::string peer) : kept(kept), peer(std::move(peer)) {}
  KeptConnections& kept;
  const std::string peer;
  // Its place among the address's kept connections, once it has one.
  KeptSlot slot;
  // A kept-alive connection's later request: a client that leaves or idles is closed quietly.
  bool follow_up = false;
  // The request's deadlines count from here: the accept, or the end of the last answer.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Serves one request; true when the connection is kept alive for the next one. A kept-alive
// connection that goes idle past the head deadline, or that the client closes, ends without an
// answer.
bool serve_a2a_request(const platform::Socket& socket, A2aConnection& connection,
                       const A2aServerOptions& options, const std::stop_token& stop,
                       const platform::CancelEvent& stop_event) {
  HttpReadRules rules = a2a_http_read_rules();
  // Without a token the Host decides who may call, so it must be one and unambiguous.
  rules.exactly_one_host = !options.require_auth;
  HttpReadResult read =
      read_http_request(socket, connection.started + options.transport_deadline, &stop_event, rules,
                        connection.started + options.head_deadline);
  // A stop while reading closes the connection without an answer.
  if (read.fault == HttpReadFault::stopped || stop.stop_requested()) return false;
  if (connection.follow_up && !read.request &&
      (read.fault == HttpReadFault::peer_closed || read.fault == HttpReadFault::deadline_passed ||
       read.fault == HttpReadFault::receive_timed_out ||
       read.fault == HttpReadFault::receive_failed))
    return false;
  bool keep_alive = read.request && http_request_keeps_connection(*read.request);
  if (keep_alive) keep_alive = connection.slot.take(connection.kept, connection.peer);
  HttpResponse answer =
      read.request ? answer_request(std::move(*read.request), connection.peer, options, stop)
                   : a2a_http_read_refusal(read);
  std::string send_error;
  // A failed send ends only this connection and is not reported.
  return send_http_response(socket, format_http_response(answer, keep_alive), send_error,
                            &stop_event, options.transport_deadline) &&
         keep_alive && answer.content_type != "text/event-stream";
}

[[noreturn]] void throw_listen_failure(const A2aServerOptions& options, platform::ListenStep step,
                                       int code) {
  switch (step) {
    case platform::ListenStep::address:
      throw std::runtime_error("A2A HTTP host must be an IPv4 address: " + options.host);
    case platform::ListenStep::socket:
      throw std::runtime_error("could not create A2A HTTP socket");
    case platform::ListenStep::bind:
    case platform::ListenStep::listen:
      break;
  }
  throw std::runtime_error(platform::listen_failure_text(options.host, options.port, code));
}

}  // namespace

namespace {

// The listener's parts and the steps of its connections: accept, park until a head arrives,
// serve on a worker, linger a moment for a kept connection's next request, park again.
class A2aHttpListener {
 public:
  A2aHttpListener(A2aServerOptions options, std::stop_token stop)
      : options_(std::move(options)),
        stop_(std::move(stop)),
        pool_(std::max<std::size_t>(options_.worker_threads, 1), options_.max_queued_connections),
        // One address may keep at most half the workers waiting for its next request.
        kept_(options_.worker_threads / 2),
        parking_(options_.max_parked_connections, http_head_arrival(kA2aMaxHeadBytes),
                 [this](std::unique_ptr<ParkedConnection> parked, ParkedArrival arrival,
                        std::size_t queued) { arrived(std::move(parked), arrival, queued); }) {}
  A2aHttpListener(const A2aHttpListener&) = delete;
  A2aHttpListener& operator=(const A2aHttpListener&) = delete;

  int run(platform::Socket& listener);

 private:
  void refuse(const platform::Socket& connection);
  // On the parking thread: a kept connection its client leaves idle or closes ends unanswered.
  void arrived(std::unique_ptr<ParkedConnection> parked, ParkedArrival arrival, std::size_t queued);
  void hand_to_worker(std::unique_ptr<ParkedConnection>& parked);
  // Serves requests while they come; a connection that waits for one goes back to the parking.
  void serve(platform::Socket& socket, std::unique_ptr<ParkedConnection>& parked);
  // A kept connection's next request usually follows its answer within a moment: waiting that
  // moment on the worker spares two hand-offs between threads, unless others wait for workers.
  bool next_request_here(const platform::Socket& socket);
  void admit(platform::AcceptResult& accepted);

  const A2aServerOptions options_;
  const std::stop_token stop_;
  platform::CancelEvent stop_event_;
  ConnectionWorkerPool pool_;
  KeptConnections kept_;
  ConnectionParking parking_;
};

void A2aHttpListener::refuse(const platform::Socket& connection) {
  send_http_refusal(connection, format_http_response(a2a_busy_response()), &stop_event_,
                    kA2aRefusalSendTimeout);
}

void A2aHttpListener::arrived(std::unique_ptr<ParkedConnection> parked, ParkedArrival arrival,
                              std::size_t queued) {
  const auto& connection = static_cast<const A2aConnection&>(*parked);
  if (connection.follow_up && (arrival == ParkedArrival::deadline_passed ||
                               (arrival == ParkedArrival::peer_closed && queued == 0)))
    return;
  hand_to_worker(parked);
}

void A2aHttpListener::hand_to_worker(std::unique_ptr<ParkedConnection>& parked) {
  platform::Socket socket = std::move(parked->socket);
  auto holder = std::make_shared<std::unique_ptr<ParkedConnection>>(std::move(parked));
  ConnectionWorkerPool::Job job = [this, holder](platform::Socket& connection) {
    serve(connection, *holder);
  };
  const ConnectionWorkerPool::Job refusal = [this](const platform::Socket& connection) {
    refuse(connection);
  };
  if (!pool_.try_enqueue(socket, std::move(job),
                         std::chrono::steady_clock::now() + options_.queue_deadline, refusal))
    pool_.run_inline(std::move(socket), refusal);
}

bool A2aHttpListener::next_request_here(const platform::Socket& socket) {
  if (options_.keep_alive_linger_ms <= 0 || pool_.queued_count() != 0) return false;
  if (platform::wait_fd(socket.fd(), platform::WaitFor::readable, options_.keep_alive_linger_ms,
                        &stop_event_)
          .outcome != platform::WaitOutcome::ready)
    return false;
  // A head that is not whole yet waits in the parking, not here.
  char peeked[kParkingPeekBytes];
  const platform::SocketIo io = platform::socket_peek(socket, peeked, sizeof peeked);
  return io.count > 0 && http_head_arrival(kA2aMaxHeadBytes)(
                             std::string_view(peeked, static_cast<std::size_t>(io.count)));
}

void A2aHttpListener::serve(platform::Socket& socket, std::unique_ptr<ParkedConnection>& parked) {
  auto& connection = static_cast<A2aConnection&>(*parked);
  for (;;) {
    if (!serve_a2a_request(socket, connection, options_, stop_, stop_event_)) return;
    connection.follow_up = true;
    connection.started = std::chrono::steady_clock::now();
    if (!next_request_here(socket)) break;
  }
  connection.socket = pool_.take_back(socket);
  connection.deadline = connection.started + options_.head_deadline;
  std::unique_ptr<ParkedConnection> back = std::move(parked);
  // A full parking closes the connection: the client opens a new one.
  (void)parking_.park(back);
}

void A2aHttpListener::admit(platform::AcceptResult& accepted) {
  platform::Socket& socket = accepted.connection;
  // An answer's last piece must not wait for the client's delayed acknowledgement of the one
  // before: on a kept-alive connection that costs 40 ms an answer.
  (void)platform::set_socket_no_delay(socket);
  if (platform::SysError error =
          platform::set_socket_timeouts(socket, kA2aSocketTimeoutMs, kA2aSocketTimeoutMs)) {
    std::cerr << platform::format_system_error("setting an A2A HTTP client's socket time-outs",
                                               error.code)
              << "\n"
              << std::flush;
    return;
  }
  auto connection = std::make_unique<A2aConnection>(kept_, accepted.peer_address);
  connection->deadline = connection->started + options_.head_deadline;
  connection->socket = std::move(socket);
  std::unique_ptr<ParkedConnection> parked = std::move(connection);
  if (!parking_.park(parked))
    pool_.run_inline(std::move(parked->socket),
                     [this](const platform::Socket& refused) { refuse(refused); });
}

int A2aHttpListener::run(platform::Socket& listener) {
  const ServeLoopShutdown ending(parking_, pool_);
  std::stop_callback on_stop(stop_, [this] {
    stop_event_.set();
    parking_.stop();
    pool_.stop();
  });
  for (;;) {
    if (stop_.stop_requested()) break;
    pool_.sweep_expired();
    platform::AcceptResult accepted =
        platform::accept_connection(listener, &stop_event_, kA2aAcceptSliceMs, true);
    if (accepted.outcome == platform::AcceptOutcome::cancelled) break;
    if (accepted.outcome == platform::AcceptOutcome::idle) continue;
    if (accepted.outcome == platform::AcceptOutcome::failed) {
      if (stop_.stop_requested()) break;
      parking_.stop();
      pool_.stop();
      pool_.join();
      throw std::runtime_error(
          platform::format_system_error("accepting an A2A HTTP connection", accepted.error));
    }
    admit(accepted);
  }
  parking_.stop();
  pool_.stop();
  pool_.join();
  return 0;
}

}  // namespace

int run_a2a_http_server(A2aServerOptions options, std::stop_token stop) {
  platform::keep_freed_memory_for_reuse();
  if (!is_loopback_host_literal(options.host)) {
    throw std::runtime_error(
        "Standalone A2A HTTP serving is restricted to loopback; use the TLS API edge for "
        "non-loopback A2A traffic. Requested host: " +
        options.host);
  }
  A2aStateStore state = open_a2a_state_store(a2a_state_db_path());
  // The port opens once the task index is built: no request waits for it.
  build_a2a_task_index(a2a_task_log_path(options));

  platform::Socket listener;
  platform::ListenStep failed_step = platform::ListenStep::listen;
  // The system cuts the backlog to its own maximum, which is what is wanted here.
  if (platform::SysError error =
          platform::listen_tcp_ipv4(options.host, options.port, std::numeric_limits<int>::max(),
                                    false, listener, &failed_step)) {
    throw_listen_failure(options, failed_step, error.code);
  }
  std::cout << "Tamrel A2A HTTP server listening on " << options.host << ":" << options.port << "\n"
            << (options.require_auth ? "A2A HTTP auth: required"
                                     : "A2A HTTP auth: disabled by explicit local flag")
            << "\n"
            << std::flush;
  const int result = A2aHttpListener(std::move(options), std::move(stop)).run(listener);
  listener.close();
  close_a2a_state_store(state);
  return result;
}

HttpReadRules a2a_http_read_rules() {
  HttpReadRules rules;
  rules.max_head_bytes = kA2aMaxHeadBytes;
  rules.max_target_bytes = kA2aMaxTargetBytes;
  rules.max_header_count = kA2aMaxHeaderCount;
  rules.max_body_bytes = kA2aMaxBodyBytes;
  rules.max_request_bytes = kA2aMaxRequestBytes;
  rules.loose_request_line = true;
  rules.loose_header_lines = true;
  rules.loose_content_length = true;
  rules.loose_method_rules = true;
  rules.drop_bytes_after_body = true;
  // The API's rule for repeats: a caller cannot have one Authorization or version read while a
  // proxy in front judged another.
  rules.join_list_headers = true;
  return rules;
}

HttpResponse a2a_http_read_refusal(const HttpReadResult& result) {
  using Fault = HttpReadFault;
  switch (result.fault) {
    case Fault::deadline_passed:
      return a2a_http_error_response(
          408, "TAMREL_A2A_REQUEST_TIMEOUT",
          "A2A HTTP request did not complete before the transport deadline.");
    case Fault::request_too_large:
      return a2a_http_error_response(413, "TAMREL_A2A_REQUEST_TOO_LARGE",
                                     "A2A HTTP request exceeded the transport limit.");
    case Fault::head_too_large:
      return a2a_http_error_response(431, "TAMREL_A2A_HEADERS_TOO_LARGE",
                                     "A2A HTTP request headers exceeded 16 KiB.");
    case Fault::request_line_missing:
    case Fault::request_line_invalid:
    case Fault::method_or_target_invalid:
      return a2a_http_error_response(400, "TAMREL_A2A_REQUEST_LINE_INVALID",
                                     "A2A HTTP request line is invalid.");
    case Fault::target_too_long:
      return a2a_http_error_response(414, "TAMREL_A2A_TARGET_TOO_LARGE",
                                     "A2A HTTP request target exceeded 8 KiB.");
    case Fault::too_many_headers:
      return a2a_http_error_response(431, "TAMREL_A2A_TOO_MANY_HEADERS",
                                     "A2A HTTP request contained too many headers.");
    case Fault::content_length_invalid:
    case Fault::content_length_repeated:
      return a2a_http_error_response(400, "TAMREL_A2A_CONTENT_LENGTH_INVALID",
                                     "A2A HTTP Content-Length is invalid.");
    case Fault::transfer_encoding:
      return a2a_http_error_response(400, "TAMREL_A2A_TRANSFER_ENCODING_UNSUPPORTED",
                                     "A2A HTTP Transfer-Encoding is not supported.");
    case Fault::body_too_large:
      return a2a_http_error_response(413, "TAMREL_A2A_BODY_TOO_LARGE",
                                     "A2A HTTP request body exceeded 8 MiB.");
    case Fault::peer_closed:
      return a2a_http_error_response(
          400, "TAMREL_A2A_REQUEST_INCOMPLETE",
          "A2A client closed the connection before the request was complete.");
    case Fault::receive_timed_out:
    case Fault::receive_failed:
      return a2a_http_error_response(result.fault == Fault::receive_timed_out ? 408 : 400,
                                     "TAMREL_A2A_REQUEST_READ_FAILED",
                                     "A2A HTTP request could not be read completely.");
    case Fault::header_repeated:
      return a2a_http_error_response(400, "TAMREL_HTTP_REQUEST_REFUSED", kRepeatedHeaderRefusal);
    case Fault::host_missing:
      return a2a_http_error_response(400, "TAMREL_A2A_HOST_INVALID",
                                     "A2A HTTP request must carry exactly one Host header.");
    default:
      // Faults that only the strict rules raise, and a stop, which the loop answers by closing.
      return a2a_http_error_response(400, "TAMREL_A2A_REQUEST_INVALID",
                                     "A2A HTTP request is invalid.");
  }
}

}  // namespace tamrel
