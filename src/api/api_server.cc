#include "api/api_server.h"

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "a2a/tasks/task_store.h"
#include "api/a2a_edge.h"
#include "api/access_tokens.h"
#include "api/api_http.h"
#include "api/pairing_code.h"
#include "api/request_gate.h"
#include "foundation/evidence_log.h"
#include "foundation/http/connection_parking.h"
#include "foundation/http/connection_pool.h"
#include "foundation/http/http_response_writer.h"
#include "foundation/http/kept_connections.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/abandoned_deliveries.h"
#include "platform/errors.h"
#include "platform/heap_policy.h"

namespace tamrel {

namespace {

const char* flag(bool value) {
  return value ? "true" : "false";
}

// A refusal goes to a connection nobody reads from yet: it fits the socket's buffer at once.
constexpr std::chrono::milliseconds kRefusalSendTimeout{1000};

void send_plain_refusal(const platform::Socket& socket, std::string_view message,
                        const platform::CancelEvent* stop) {
  send_http_refusal(socket, http_response_wire_text(api_error_response(503, message)), stop,
                    kRefusalSendTimeout);
}

void write_banner(const ApiOptions& options, bool native_tls) {
  std::cout << (options.relay_mode ? "Tamrel relay server listening."
                                   : "Tamrel API service listening.")
            << "\n"
            << "Endpoint: "
            << (native_tls || options.behind_tls_terminator ? "https://" : "http://")
            << options.host << ":" << options.port << "\n"
            << "Security: pairing code enrolls clients; bearer token required after enrollment.\n"
            << "Public bind: " << flag(options.public_bind) << "\n"
            << "Native TLS: " << flag(native_tls) << "\n"
            << "TLS client certificate mode: " << options.tls.client_certificate_mode << "\n"
            << "TLS terminator declared: " << flag(options.behind_tls_terminator) << "\n"
            << "Press Ctrl+C to stop." << std::endl;
}

struct ApiParkedConnection : ParkedConnection {
  ApiConnectionState api;
};

constexpr const char* kConnectionLimitMessage = "API connection limit reached";

// The server of one run: it owns the listener, the parking, the pools and the stop.
class ApiServer {
 public:
  ApiServer(ApiOptions options, std::stop_token stop, const ApiServerSettings& settings)
      : options_(std::move(options)),
        stop_(std::move(stop)),
        settings_(settings),
        kept_(settings.max_parked / 2) {}

  int run();

 private:
  using Holder = std::shared_ptr<std::unique_ptr<ParkedConnection>>;

  void prepare_credentials();
  void log_start() const;
  void open_listener();
  void start_connection_handling();
  void accept_until_stopped();
  void admit(platform::AcceptResult& accepted);
  // The stop, in two steps: no new connection or request is taken, then what was taken ends.
  void begin_drain();
  void wait_for_requests_in_flight();
  void end_connections();

  void refuse(platform::Socket& socket, const std::string& message, Holder holder);
  void on_arrival(std::unique_ptr<ParkedConnection> connection, ParkedArrival arrival,
                  std::size_t queued);
  void enqueue(std::unique_ptr<ParkedConnection>& connection);
  void report_parked();
  void serve(platform::Socket& socket, const Holder& holder);
  bool more_bytes_soon(const platform::Socket& socket);
  bool next_request_here(const platform::Socket& socket, ApiConnectionState& state);
  void job_finished();

  struct InFlight {
    ApiServer& server;
    ~InFlight() { server.job_finished(); }
  };

  ApiOptions options_;
  std::stop_token stop_;
  const ApiServerSettings& settings_;
  bool generated_code_ = false;
  std::shared_ptr<const TlsServerCredentials> credentials_;
  std::optional<EvidenceLog> events_;
  platform::Socket listener_;

  // Ends the accept loop; set first on a stop.
  platform::CancelEvent accepting_stopped_;
  std::atomic<bool> draining_{false};
  // Ends what requests still run: set when the drain is over or its bound has passed.
  std::stop_source requests_stop_;
  platform::CancelEvent requests_stopped_;

  PairingAttemptLimiter pairing_limiter_;
  KeptConnections kept_;
  ApiConnectionContext context_;

  // Connections handed to the pool and not yet done with.
  std::mutex in_flight_mutex_;
  std::condition_variable in_flight_done_;
  std::size_t in_flight_ = 0;

  // Declared last, so they stop before what their jobs use goes away.
  std::unique_ptr<ConnectionWorkerPool> refusals_;
  std::unique_ptr<ConnectionWorkerPool> pool_;
  std::unique_ptr<ConnectionParking> parking_;
};

int ApiServer::run() {
  if (std::optional<std::string> refusal = check_bind_policy(options_))
    throw std::runtime_error(*refusal);
  if (stop_.stop_requested()) return 0;
  platform::keep_freed_memory_for_reuse();
  generated_code_ = is_blank(options_.pairing_code);
  if (generated_code_) options_.pairing_code = generate_pairing_code();
  prepare_credentials();
  ensure_state_directories();
  events_.emplace(events_log_path());
  log_start();
  // The port opens once the A2A edge's task index is built: no request waits for it.
  if (!options_.relay_mode) build_a2a_task_index(a2a_edge_state_dir() / "tasks.jsonl");
  open_listener();
  // The code exists only in this process; without it nobody could ever enroll. It is written
  // whole, before the banner, so whoever waits for the banner finds the code complete.
  if (generated_code_) {
    std::cerr << ("Pairing code for this run (not stored): " + options_.pairing_code + "\n");
    std::cerr.flush();
  }
  write_banner(options_, credentials_ != nullptr);

  start_connection_handling();
  // Hand-offs through the A2A edge leave abandoned requests to this thread.
  const AbandonedDeliverySweeper sweeper;
  struct EndConnections {
    ApiServer& server;
    ~EndConnections() { server.end_connections(); }
  } ending{*this};
  {
    std::stop_callback on_stop(stop_, [this] { begin_drain(); });
    if (settings_.on_listening) settings_.on_listening(options_.port);
    accept_until_stopped();
  }
  // New clients are refused by the system from here on.
  listener_.close();
  if (settings_.on_draining) settings_.on_draining();
  wait_for_requests_in_flight();
  end_connections();
  // The counts and last-seen stamps of the last second are kept for the next server.
  flush_api_request_caches();
  flush_api_client_stamps();
  return 0;
}

void ApiServer::prepare_credentials() {
  if (options_.tls.server_certificate_thumbprint.empty()) return;
  std::optional<ClientCertificateMode> mode =
      parse_client_certificate_mode(options_.tls.client_certificate_mode);
  if (!mode)
    throw std::invalid_argument("TLS client certificate mode must be none, optional, or required");
  CredentialOptions credential_options;
  credential_options.certificate = make_certificate_selection(
      options_.tls.server_certificate_thumbprint, options_.tls.server_certificate_store,
      options_.tls.server_certificate_store_location);
  credential_options.client_certificate_mode = *mode;
  credential_options.approved_principals = options_.tls.client_certificate_principals;
  credential_options.check_revocation = true;
  credential_options.io_timeout_ms = settings_.tls_io_timeout_ms;
  credentials_ = make_server_credentials(credential_options);
}

void ApiServer::log_start() const {
  events_->append_evidence_event(
      options_.relay_mode ? "relay_server_started" : "api_service_started",
      {{"host", options_.host},
       {"port", std::to_string(options_.port)},
       {"pairing_code_required", "true"},
       {"public_bind", flag(options_.public_bind)},
       {"behind_tls_terminator", flag(options_.behind_tls_terminator)},
       {"native_tls", flag(credentials_ != nullptr)},
       {"tls_client_certificate_mode", options_.tls.client_certificate_mode}});
}

void ApiServer::open_listener() {
  if (platform::SysError error = platform::listen_tcp_ipv4(options_.host, options_.port,
                                                           kApiListenBacklog, true, listener_)) {
    if (error.code == EINVAL && !platform::ipv4_address_from_text(options_.host))
      throw std::runtime_error("api serve requires an IPv4 host address");
    // Read by whoever looks at a service's log: the address and the reason in words.
    throw std::runtime_error(
        platform::listen_failure_text(options_.host, options_.port, error.code));
  }
  if (options_.port == 0) options_.port = platform::socket_local_port(listener_);
}

void ApiServer::start_connection_handling() {
  context_.request.stop = requests_stop_.get_token();
  context_.request.stop_event = &requests_stopped_;
  context_.request.pairing_limiter = &pairing_limiter_;
  context_.router = settings_.router;
  context_.head_deadline = settings_.head_deadline;
  context_.request_deadline = settings_.request_deadline;
  // One address may keep at most half the parking's places waiting for its next request.
  context_.kept = &kept_;
  context_.draining = &draining_;

  // Over TLS a refusal needs a handshake, which may wait on the client: a pool of its own does
  // it, so that neither the accept loop nor the parking waits. Past its queue, a connection is
  // closed unanswered.
  if (credentials_)
    refusals_ = std::make_unique<ConnectionWorkerPool>(kApiRefusalWorkers, kApiMaxQueuedRefusals);
  pool_ = std::make_unique<ConnectionWorkerPool>(settings_.workers, settings_.max_queued);
  parking_ = std::make_unique<ConnectionParking>(
      settings_.max_parked,
      credentials_ ? tls_record_arrival() : http_head_arrival(api_http_read_rules().max_head_bytes),
      [this](std::unique_ptr<ParkedConnection> connection, ParkedArrival arrival,
             std::size_t queued) { on_arrival(std::move(connection), arrival, queued); });
}

void ApiServer::accept_until_stopped() {
  for (;;) {
    pool_->sweep_expired();
    flush_api_request_caches(true);
    flush_api_client_stamps(true);
    platform::AcceptResult accepted =
        platform::accept_connection(listener_, &accepting_stopped_, kApiSocketTimeoutMs, true);
    if (accepted.outcome == platform::AcceptOutcome::cancelled) return;
    if (accepted.outcome == platform::AcceptOutcome::idle) continue;
    if (accepted.outcome == platform::AcceptOutcome::failed) {
      if (stop_.stop_requested()) return;
      throw std::runtime_error("accept failed: " + std::to_string(accepted.error));
    }
    if (stop_.stop_requested()) {
      platform::shutdown_socket(accepted.connection);
      return;
    }
    admit(accepted);
  }
}

void ApiServer::admit(platform::AcceptResult& accepted) {
  platform::Socket& socket = accepted.connection;
  if (platform::SysError error =
          platform::set_socket_timeouts(socket, kApiSocketTimeoutMs, kApiSocketTimeoutMs)) {
    events_->append_evidence_event(
        "api_socket_policy_failed",
        {{"reason", socket_error_text("setsockopt(socket deadline)", error.code)}});
    return;
  }
  // A TLS exchange writes several small records in a row (session tickets, the response, the
  // close notification); held back for the client's delayed acknowledgement, each would cost
  // about 40 ms.
  (void)platform::set_socket_no_delay(socket);
  auto connection = std::make_unique<ApiParkedConnection>();
  connection->api.peer_address = accepted.peer_address;
  connection->deadline = connection->api.started + settings_.head_deadline;
  connection->socket = std::move(socket);
  std::unique_ptr<ParkedConnection> parked = std::move(connection);
  if (parking_->park(parked)) {
    report_parked();
    return;
  }
  // Accepted as the stop began: closed unread, like every connection in the parking.
  if (draining_.load()) return;
  pool_->run_inline(std::move(parked->socket), [this](platform::Socket& refused) {
    refuse(refused, kConnectionLimitMessage, nullptr);
  });
}

void ApiServer::begin_drain() {
  draining_.store(true);
  accepting_stopped_.set();
  // Parked connections have sent no request this server has read: idle kept-alive ones and
  // new ones alike are closed.
  if (parking_) parking_->stop();
}

void ApiServer::wait_for_requests_in_flight() {
  const auto deadline = std::chrono::steady_clock::now() + settings_.stop_drain;
  std::unique_lock lock(in_flight_mutex_);
  while (in_flight_ > 0 && std::chrono::steady_clock::now() < deadline) {
    lock.unlock();
    // Connections queued behind busy workers are refused at their deadline, not served late.
    pool_->sweep_expired();
    lock.lock();
    in_flight_done_.wait_for(lock, std::chrono::milliseconds(kApiSocketTimeoutMs),
                             [this] { return in_flight_ == 0; });
  }
}

void ApiServer::end_connections() {
  draining_.store(true);
  accepting_stopped_.set();
  requests_stop_.request_stop();
  requests_stopped_.set();
  if (parking_) parking_->stop();
  if (pool_) {
    pool_->stop();
    pool_->join();
  }
  if (refusals_) {
    refusals_->stop();
    refusals_->join();
  }
}

// Refuses a connection with a 503: at once in plain text, or through the refusal pool inside TLS
// (`holder` may be empty: a connection whose state was never made).
void ApiServer::refuse(platform::Socket& socket, const std::string& message, Holder holder) {
  if (!refusals_) {
    send_plain_refusal(socket, message, &requests_stopped_);
    return;
  }
  platform::Socket owned = std::move(socket);
  if (!holder || !*holder)
    holder = std::make_shared<std::unique_ptr<ParkedConnection>>(
        std::make_unique<ApiParkedConnection>());
  const auto deadline = std::chrono::steady_clock::now() + kApiTlsRefusalDeadline;
  ConnectionWorkerPool::Job job = [this, holder, message, deadline](platform::Socket& connection) {
    auto& state = static_cast<ApiParkedConnection&>(**holder);
    refuse_tls_connection(connection, state.api, credentials_, api_error_response(503, message),
                          deadline, &requests_stopped_);
  };
  if (!refusals_->try_enqueue(owned, std::move(job), deadline, {}))
    platform::shutdown_socket(owned);
}

void ApiServer::on_arrival(std::unique_ptr<ParkedConnection> connection, ParkedArrival arrival,
                           std::size_t queued) {
  auto& state = static_cast<ApiParkedConnection&>(*connection);
  // A kept-alive connection the client leaves idle or closes ends without an answer.
  const bool ended =
      state.api.follow_up && (arrival == ParkedArrival::deadline_passed ||
                              (arrival == ParkedArrival::peer_closed && queued == 0));
  if (!ended) enqueue(connection);
  report_parked();
}

void ApiServer::enqueue(std::unique_ptr<ParkedConnection>& connection) {
  platform::Socket socket = std::move(connection->socket);
  auto holder = std::make_shared<std::unique_ptr<ParkedConnection>>(std::move(connection));
  // Each job counts as in flight until it ends, whichever of the two runs.
  ConnectionWorkerPool::Job job = [this, holder](platform::Socket& accepted) {
    const InFlight done{*this};
    serve(accepted, holder);
  };
  ConnectionWorkerPool::Job expired = [this, holder](platform::Socket& accepted) {
    const InFlight done{*this};
    refuse(accepted, "connection queue deadline exceeded", holder);
  };
  const auto queue_deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings_.queue_deadline);
  {
    const std::lock_guard lock(in_flight_mutex_);
    ++in_flight_;
  }
  if (!pool_->try_enqueue(socket, std::move(job), queue_deadline, std::move(expired))) {
    job_finished();
    pool_->run_inline(std::move(socket), [this, &holder](platform::Socket& refused) {
      refuse(refused, kConnectionLimitMessage, holder);
    });
  }
}

void ApiServer::job_finished() {
  {
    const std::lock_guard lock(in_flight_mutex_);
    --in_flight_;
  }
  in_flight_done_.notify_all();
}

// A kept connection's next request usually follows its answer within a moment: waiting that
// moment on the worker spares two hand-offs between threads, unless others wait for workers.
bool ApiServer::more_bytes_soon(const platform::Socket& socket) {
  return settings_.keep_alive_linger_ms > 0 && !draining_.load() && pool_->queued_count() == 0 &&
         platform::wait_fd(socket.fd(), platform::WaitFor::readable, settings_.keep_alive_linger_ms,
                           &requests_stopped_)
                 .outcome == platform::WaitOutcome::ready;
}

bool ApiServer::next_request_here(const platform::Socket& socket, ApiConnectionState& state) {
  if (!more_bytes_soon(socket)) return false;
  // Over TLS the worker reads what came and parks again if the head is not whole.
  if (state.tls) return true;
  // A head that is not whole yet waits in the parking, not here.
  char peeked[kParkingPeekBytes];
  const platform::SocketIo io = platform::socket_peek(socket, peeked, sizeof peeked);
  return io.count > 0 && http_head_arrival(api_http_read_rules().max_head_bytes)(
                             std::string_view(peeked, static_cast<std::size_t>(io.count)));
}

// Serves requests while they come; a connection that waits for one goes back to the parking.
void ApiServer::serve(platform::Socket& socket, const Holder& holder) {
  auto& state = static_cast<ApiParkedConnection&>(**holder);
  // A request that follows its handshake at once is read here, once.
  bool waited = false;
  for (;;) {
    const ApiServed served =
        credentials_
            ? serve_tls_request(socket, state.api, options_, credentials_, context_)
            : (serve_http_request(socket, state.api, options_, context_) ? ApiServed::kept
                                                                         : ApiServed::closed);
    if (served == ApiServed::closed) return;
    if (served == ApiServed::waiting) {
      if (!waited && more_bytes_soon(socket)) {
        waited = true;
        continue;
      }
      break;
    }
    state.api.follow_up = true;
    state.api.started = std::chrono::steady_clock::now();
    // Bytes the TLS engine already holds would never wake the parking.
    if (state.api.tls && state.api.tls->has_unread_input() && !draining_.load()) continue;
    if (!next_request_here(socket, state.api)) break;
  }
  // Once the stop has begun a connection is not kept: the parking is closed.
  state.socket = pool_->take_back(socket);
  state.deadline = state.api.started + settings_.head_deadline;
  state.ready_at_any_byte = state.api.tls != nullptr;
  std::unique_ptr<ParkedConnection> connection = std::move(*holder);
  // A full parking closes the connection: the client opens a new one.
  if (parking_->park(connection)) report_parked();
}

void ApiServer::report_parked() {
  if (settings_.on_parked) settings_.on_parked(parking_->parked_count());
}

}  // namespace

int run_server(ApiOptions options, std::stop_token stop, const ApiServerSettings& settings) {
  ApiServer server(std::move(options), std::move(stop), settings);
  return server.run();
}
}  // namespace tamrel
