#include "api/api_server.h"

#include <iostream>
#include <stdexcept>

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
  std::string error;
  send_http_response(socket, http_response_wire_text(api_error_response(503, message)), error, stop,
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

}  // namespace

int run_server(ApiOptions options, std::stop_token stop, const ApiServerSettings& settings) {
  if (std::optional<std::string> refusal = check_bind_policy(options))
    throw std::runtime_error(*refusal);
  if (stop.stop_requested()) return 0;
  platform::keep_freed_memory_for_reuse();
  const bool generated_code = is_blank(options.pairing_code);
  if (generated_code) options.pairing_code = generate_pairing_code();

  std::shared_ptr<const TlsServerCredentials> credentials;
  const bool native_tls = !options.tls.server_certificate_thumbprint.empty();
  if (native_tls) {
    std::optional<ClientCertificateMode> mode =
        parse_client_certificate_mode(options.tls.client_certificate_mode);
    if (!mode)
      throw std::invalid_argument(
          "TLS client certificate mode must be none, optional, or required");
    CredentialOptions credential_options;
    credential_options.certificate = make_certificate_selection(
        options.tls.server_certificate_thumbprint, options.tls.server_certificate_store,
        options.tls.server_certificate_store_location);
    credential_options.client_certificate_mode = *mode;
    credential_options.approved_principals = options.tls.client_certificate_principals;
    credential_options.check_revocation = true;
    credential_options.io_timeout_ms = settings.tls_io_timeout_ms;
    credentials = make_server_credentials(credential_options);
  }

  ensure_state_directories();
  EvidenceLog events(events_log_path());
  events.append_evidence_event(
      options.relay_mode ? "relay_server_started" : "api_service_started",
      {{"host", options.host},
       {"port", std::to_string(options.port)},
       {"pairing_code_required", "true"},
       {"public_bind", flag(options.public_bind)},
       {"behind_tls_terminator", flag(options.behind_tls_terminator)},
       {"native_tls", flag(native_tls)},
       {"tls_client_certificate_mode", options.tls.client_certificate_mode}});

  platform::Socket listener;
  if (platform::SysError error = platform::listen_tcp_ipv4(options.host, options.port,
                                                           kApiListenBacklog, true, listener)) {
    if (error.code == EINVAL && !platform::ipv4_address_from_text(options.host))
      throw std::runtime_error("api serve requires an IPv4 host address");
    throw std::runtime_error(socket_error_text("bind", error.code));
  }
  if (options.port == 0) options.port = platform::socket_local_port(listener);
  // The code exists only in this process; without it nobody could ever enroll. It is written
  // whole, before the banner, so whoever waits for the banner finds the code complete.
  if (generated_code) {
    std::cerr << ("Pairing code for this run (not stored): " + options.pairing_code + "\n");
    std::cerr.flush();
  }
  write_banner(options, native_tls);

  platform::CancelEvent stop_event;
  PairingAttemptLimiter pairing_limiter;
  ApiConnectionContext context;
  context.request.stop = stop;
  context.request.stop_event = &stop_event;
  context.request.pairing_limiter = &pairing_limiter;
  context.router = settings.router;
  context.head_deadline = settings.head_deadline;
  context.request_deadline = settings.request_deadline;
  // One address may keep at most half the parking's places waiting for its next request.
  KeptConnections kept(settings.max_parked / 2);
  context.kept = &kept;

  ConnectionWorkerPool pool(settings.workers, settings.max_queued);
  // Over TLS a refusal needs a handshake, which may wait on the client: a pool of its own does
  // it, so that neither the accept loop nor the parking waits. Past its queue, a connection is
  // closed unanswered.
  std::unique_ptr<ConnectionWorkerPool> refusals;
  if (credentials)
    refusals = std::make_unique<ConnectionWorkerPool>(kApiRefusalWorkers, kApiMaxQueuedRefusals);
  // Refuses a connection with a 503: at once in plain text, or through the refusal pool inside
  // TLS (`holder` may be empty: a connection whose state was never made).
  const auto refuse = [&](platform::Socket& socket, const std::string& message,
                          std::shared_ptr<std::unique_ptr<ParkedConnection>> holder) {
    if (!refusals) {
      send_plain_refusal(socket, message, &stop_event);
      return;
    }
    platform::Socket owned = std::move(socket);
    if (!holder || !*holder)
      holder = std::make_shared<std::unique_ptr<ParkedConnection>>(
          std::make_unique<ApiParkedConnection>());
    const auto deadline = std::chrono::steady_clock::now() + kApiTlsRefusalDeadline;
    ConnectionWorkerPool::Job job = [&credentials, &stop_event, holder, message,
                                     deadline](platform::Socket& connection) {
      auto& state = static_cast<ApiParkedConnection&>(**holder);
      refuse_tls_connection(connection, state.api, credentials, api_error_response(503, message),
                            deadline, &stop_event);
    };
    if (!refusals->try_enqueue(owned, std::move(job), deadline, {}))
      platform::shutdown_socket(owned);
  };
  const std::string full_message = "API connection limit reached";
  const ConnectionWorkerPool::Job refuse_full = [&](platform::Socket& connection) {
    refuse(connection, full_message, nullptr);
  };
  // Set before the parking starts: its thread hands connections to `enqueue`.
  std::function<void(std::unique_ptr<ParkedConnection>&)> enqueue;
  ConnectionParking parking(
      settings.max_parked,
      credentials ? tls_record_arrival() : http_head_arrival(api_http_read_rules().max_head_bytes),
      [&enqueue](std::unique_ptr<ParkedConnection> connection, ParkedArrival arrival,
                 std::size_t queued) {
        auto& state = static_cast<ApiParkedConnection&>(*connection);
        // A kept-alive connection the client leaves idle or closes ends without an answer.
        if (state.api.follow_up && (arrival == ParkedArrival::deadline_passed ||
                                    (arrival == ParkedArrival::peer_closed && queued == 0)))
          return;
        enqueue(connection);
      });
  // A kept connection's next request usually follows its answer within a moment: waiting that
  // moment on the worker spares two hand-offs between threads, unless others wait for workers.
  const auto more_bytes_soon = [&](const platform::Socket& socket) {
    return settings.keep_alive_linger_ms > 0 && pool.queued_count() == 0 &&
           platform::wait_fd(socket.fd(), platform::WaitFor::readable,
                             settings.keep_alive_linger_ms, &stop_event)
                   .outcome == platform::WaitOutcome::ready;
  };
  const auto next_request_here = [&](const platform::Socket& socket, ApiConnectionState& state) {
    if (!more_bytes_soon(socket)) return false;
    // Over TLS the worker reads what came and parks again if the head is not whole.
    if (state.tls) return true;
    // A head that is not whole yet waits in the parking, not here.
    char peeked[kParkingPeekBytes];
    const platform::SocketIo io = platform::socket_peek(socket, peeked, sizeof peeked);
    return io.count > 0 && http_head_arrival(api_http_read_rules().max_head_bytes)(
                               std::string_view(peeked, static_cast<std::size_t>(io.count)));
  };
  // Serves requests while they come; a connection that waits for one goes back to the parking.
  const auto serve = [&](platform::Socket& socket,
                         const std::shared_ptr<std::unique_ptr<ParkedConnection>>& holder) {
    auto& state = static_cast<ApiParkedConnection&>(**holder);
    // A request that follows its handshake at once is read here, once.
    bool waited = false;
    for (;;) {
      const ApiServed served =
          credentials
              ? serve_tls_request(socket, state.api, options, credentials, context)
              : (serve_http_request(socket, state.api, options, context) ? ApiServed::kept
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
      if (state.api.tls && state.api.tls->has_unread_input()) continue;
      if (!next_request_here(socket, state.api)) break;
    }
    state.socket = pool.take_back(socket);
    state.deadline = state.api.started + settings.head_deadline;
    state.ready_at_any_byte = state.api.tls != nullptr;
    std::unique_ptr<ParkedConnection> connection = std::move(*holder);
    // A full parking closes the connection: the client opens a new one.
    (void)parking.park(connection);
  };
  enqueue = [&](std::unique_ptr<ParkedConnection>& connection) {
    platform::Socket socket = std::move(connection->socket);
    auto holder = std::make_shared<std::unique_ptr<ParkedConnection>>(std::move(connection));
    ConnectionWorkerPool::Job job = [&serve, holder](platform::Socket& accepted) {
      serve(accepted, holder);
    };
    ConnectionWorkerPool::Job expired = [&refuse, holder](platform::Socket& accepted) {
      refuse(accepted, "connection queue deadline exceeded", holder);
    };
    const auto queue_deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.queue_deadline);
    if (!pool.try_enqueue(socket, std::move(job), queue_deadline, std::move(expired))) {
      pool.run_inline(std::move(socket), [&refuse, &holder, &full_message](platform::Socket& s) {
        refuse(s, full_message, holder);
      });
    }
  };
  const ServeLoopShutdown ending(parking, pool);
  {
    std::stop_callback on_stop(stop, [&pool, &parking, &stop_event, &refusals] {
      stop_event.set();
      parking.stop();
      pool.stop();
      if (refusals) refusals->stop();
    });
    if (settings.on_listening) settings.on_listening(options.port);
    for (;;) {
      pool.sweep_expired();
      flush_api_request_caches(true);
      platform::AcceptResult accepted =
          platform::accept_connection(listener, &stop_event, kApiSocketTimeoutMs, true);
      if (accepted.outcome == platform::AcceptOutcome::cancelled) break;
      if (accepted.outcome == platform::AcceptOutcome::idle) continue;
      if (accepted.outcome == platform::AcceptOutcome::failed) {
        if (stop.stop_requested()) break;
        parking.stop();
        pool.stop();
        pool.join();
        throw std::runtime_error("accept failed: " + std::to_string(accepted.error));
      }
      platform::Socket& socket = accepted.connection;
      if (stop.stop_requested()) {
        platform::shutdown_socket(socket);
        break;
      }
      if (platform::SysError error =
              platform::set_socket_timeouts(socket, kApiSocketTimeoutMs, kApiSocketTimeoutMs)) {
        events.append_evidence_event(
            "api_socket_policy_failed",
            {{"reason", socket_error_text("setsockopt(socket deadline)", error.code)}});
        continue;
      }
      // A TLS exchange writes several small records in a row (session tickets, the response,
      // the close notification); held back for the client's delayed acknowledgement, each
      // would cost about 40 ms.
      (void)platform::set_socket_no_delay(socket);
      auto connection = std::make_unique<ApiParkedConnection>();
      connection->api.peer_address = accepted.peer_address;
      connection->deadline = connection->api.started + settings.head_deadline;
      connection->socket = std::move(socket);
      std::unique_ptr<ParkedConnection> parked = std::move(connection);
      if (!parking.park(parked)) pool.run_inline(std::move(parked->socket), refuse_full);
    }
    parking.stop();
    pool.stop();
    pool.join();
  }
  if (refusals) {
    refusals->stop();
    refusals->join();
  }
  // The counts of the last second are kept for the next server on this state root.
  flush_api_request_caches();
  return 0;
}

}  // namespace tamrel
