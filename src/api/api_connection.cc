/*
 * Serves HTTP requests on accepted connections, over plain TCP or TLS, one request per call. Each
 * call reads a request, stamps it with what is known of the peer, sends it through a process-wide
 * gate to the router and writes the answer, then tells the caller whether the connection may be
 * kept. The connection's state carries the TLS stream, undigested plaintext and the kept slot from
 * one call to the next. A thread-local flag ties the gate to the thread running the request, so a
 * handler deep in the router can open or leave it without being handed anything.
 */
#include "api/api_connection.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "api/api_http.h"
#include "foundation/evidence_log.h"
#include "foundation/http/connection_parking.h"
#include "foundation/http/http_response_writer.h"
#include "foundation/state_paths.h"

namespace tamrel {

namespace {

// Lets one request at a time into the router, whatever the number of workers and servers: the
// routes share state that has no lock of its own. (The rate and replay caches have theirs: the
// A2A edge checks them once it has left the gate.)
class ApiDispatchGate {
 public:
  // Tests busy_ before the clock, so a free gate is taken even when the deadline has passed. The
  // loop absorbs spurious wakeups and the case where another thread took the gate first.
  bool acquire(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    while (busy_) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      released_.wait_until(lock, deadline);
    }
    busy_ = true;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    // Notified after the mutex is unlocked, so the woken thread need not block on it again. One
    // waiter is enough, since only one can take the gate.
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool busy_ = false;
};

ApiDispatchGate& dispatch_gate() {
  static ApiDispatchGate gate;
  return gate;
}

// Whether this thread's request holds the gate now.
thread_local bool holds_gate = false;

// Called from catch blocks too, so a std::exception raised while logging must end here and not
// replace the failure being handled.
void log_connection_event(std::string_view type, const std::string& reason) {
  try {
    EvidenceLog(events_log_path()).append_evidence_event(type, {{"reason", reason}});
  } catch (const std::exception&) {
    // A failing log must not take the worker down.
  }
}

bool stopping(const ApiConnectionContext& context) {
  return context.request.stop.stop_requested();
}

// Weaker than stopping(): while draining alone, answers are still written, but new requests get
// 503 and no connection is kept.
bool draining(const ApiConnectionContext& context) {
  return context.draining != nullptr && context.draining->load();
}

// A request read once the stop has begun is refused, never half-served: its client may retry.
HttpResponse answer_read_request(HttpRequest request, const ApiOptions& options,
                                 const ApiConnectionContext& context) {
  // Tested before the gate, so the refusal does not wait behind a running handler.
  if (draining(context)) return api_error_response(503, "API service is stopping");
  return dispatch_api_request(std::move(request), options, context);
}

// A kept-alive connection whose client leaves or sends nothing more ends without an answer.
bool is_quiet_end(const HttpReadResult& read) {
  using Fault = HttpReadFault;
  return !read.request &&
         (read.fault == Fault::peer_closed || read.fault == Fault::deadline_passed ||
          read.fault == Fault::receive_timed_out || read.fault == Fault::receive_failed ||
          read.fault == Fault::stopped);
}

}  // namespace

HttpResponse dispatch_api_request(HttpRequest request, const ApiOptions& options,
                                  const ApiConnectionContext& context) {
  // The certificate identity travels in the request's tls_client fields, which serve_tls_request
  // fills from the stream. Headers with these names come from the client and must not reach the
  // router.
  request.headers.erase("x-tamrel-tls-client-thumbprint");
  request.headers.erase("x-tamrel-tls-client-principal");
  // A gate that stays busy for 120 ms is obtained in the third 50 ms slice, with the stop token
  // tested after the first and second.
  for (;;) {
    if (dispatch_gate().acquire(std::chrono::steady_clock::now() + kDispatchGateSlice)) {
      holds_gate = true;
      // Frees the gate on return and when the router throws. If the handler has already left the
      // gate, the destructor does nothing.
      struct Release {
        ~Release() { leave_dispatch_gate(); }
      } release;
      // The stop may have been requested during the wait, so it is tested again before the router
      // runs.
      if (stopping(context)) return api_error_response(503, "API service is stopping");
      return context.router(std::move(request), options, context.request);
    }
    if (stopping(context)) return api_error_response(503, "API service is stopping");
  }
}

void leave_dispatch_gate() {
  // Makes a second call harmless: without this test the Release guard would free a gate that
  // another thread may hold by then.
  if (!holds_gate) return;
  holds_gate = false;
  dispatch_gate().release();
}

// Records whether this thread held the gate, so the destructor takes back only what was given up.
// An opening nested in another finds the flag false and does nothing.
DispatchGateOpening::DispatchGateOpening() : opened_(holds_gate) {
  if (!opened_) return;
  holds_gate = false;
  dispatch_gate().release();
}

DispatchGateOpening::~DispatchGateOpening() {
  if (!opened_) return;
  // The handler goes on under the gate whatever the wait; the request owns it until it ends.
  while (!dispatch_gate().acquire(std::chrono::steady_clock::now() + kDispatchGateSlice)) {
  }
  // Set again so that the guard in dispatch_api_request releases the gate when the handler
  // returns.
  holds_gate = true;
}

namespace {

// Past its address's share of kept connections, a client's answer closes the connection.
bool may_keep(ApiConnectionState& state, const ApiConnectionContext& context) {
  return context.kept == nullptr || state.kept.take(*context.kept, state.peer_address);
}

}  // namespace

bool serve_http_request(const platform::Socket& socket, ApiConnectionState& state,
                        const ApiOptions& options, const ApiConnectionContext& context) {
  const platform::CancelEvent* stop = context.request.stop_event;
  // Both limits count from state.started, not from this call: with the default head limit of 10 s,
  // a connection that started 4 s ago has 6 s left to complete its head.
  HttpReadResult raw =
      read_http_request(socket, state.started + context.request_deadline, stop,
                        api_http_read_rules(), state.started + context.head_deadline);
  // Only a later request ends silently. A first request that ends the same way goes on to the
  // refusal below.
  if (state.follow_up && is_quiet_end(raw)) return false;
  ApiHttpRead read = api_http_read(std::move(raw));
  std::string error;
  if (!read.request) {
    if (!stopping(context))
      send_http_response(
          socket, http_response_wire_text(api_read_refusal_response(read, options.relay_mode)),
          error, stop);
    return false;
  }
  try {
    // The order matters: a slot in the address's share is taken only when the client asked to keep
    // the connection.
    bool keep_alive = http_request_keeps_connection(*read.request) && may_keep(state, context);
    read.request->remote_address = state.peer_address;
    HttpResponse response = answer_read_request(std::move(*read.request), options, context);
    // Draining may have begun while the router ran. It is read before the wire text is built,
    // because that text tells the client whether the connection stays open.
    keep_alive = keep_alive && !draining(context);
    const std::string wire = http_response_wire_text(response, keep_alive);
    if (!send_http_response(socket, wire, error, stop)) {
      if (!stopping(context)) log_connection_event("api_http_write_failed", error);
      return false;
    }
    return keep_alive && !stopping(context);
  } catch (const std::exception& failure) {
    if (stopping(context)) return false;
    send_http_response(
        socket, http_response_wire_text(api_error_response(500, "API request processing failed")),
        error, stop);
    log_connection_event("api_http_connection_failed", failure.what());
    return false;
  }
}

// Feeds plaintext to the incremental parser until it reports a result, which is either a request
// or a fault.
ApiHttpRead read_tls_http_request(TlsServerStream& stream,
                                  std::chrono::steady_clock::time_point head_deadline,
                                  bool* quiet_end, std::string_view already) {
  const HttpReadRules rules = api_http_read_rules();
  HttpReadState state;
  if (!already.empty()) {
    // Bytes read earlier may already hold the whole request; reading first would then wait for
    // data the client has no reason to send.
    if (std::optional<HttpReadResult> done = take_http_request_bytes(state, already, rules))
      return api_http_read(std::move(*done));
  }
  char chunk[kHttpReadChunkBytes];
  // Saved before the loop, since set_deadline overwrites the stream's own value.
  const auto whole_deadline = stream.deadline();
  for (;;) {
    std::string error;
    // Set before each read, because the last chunk may have completed the head. With limits at 10
    // s and 30 s, reads stop at 10 s until the head is parsed and at 30 s from then on.
    stream.set_deadline(state.head ? whole_deadline : std::min(whole_deadline, head_deadline));
    long long count = stream.tls_read(chunk, sizeof chunk, error);
    if (count < 0) {
      if (quiet_end) *quiet_end = true;
      ApiHttpRead failed;
      failed.status = 408;
      failed.error = error.empty() ? "HTTP socket read failed or timed out" : error;
      return failed;
    }
    if (std::optional<HttpReadResult> done = take_http_request_bytes(
            state, std::string_view(chunk, static_cast<std::size_t>(count)), rules)) {
      if (quiet_end) *quiet_end = is_quiet_end(*done);
      return api_http_read(std::move(*done));
    }
  }
}

ApiServed serve_tls_request(const platform::Socket& socket, ApiConnectionState& state,
                            const ApiOptions& options,
                            const std::shared_ptr<const TlsServerCredentials>& credentials,
                            const ApiConnectionContext& context) {
  // Tells the catch block whether an answer can be sent at all: before the handshake completes
  // there is no session to write to.
  bool handshake_done = state.tls != nullptr;
  TlsServerStream* stream = state.tls.get();
  const auto head_deadline = state.started + context.head_deadline;
  try {
    std::string error;
    if (!stream) {
      state.tls = make_tls_server_stream(socket, credentials, context.request.stop_event);
      stream = state.tls.get();
      // The handshake counts against the head deadline; one that cannot finish by then ends
      // the connection.
      stream->set_deadline(head_deadline);
      if (!stream->tls_handshake(error)) {
        if (!stopping(context)) log_connection_event("api_tls_handshake_rejected", error);
        return ApiServed::closed;
      }
      handshake_done = true;
    } else {
      // The stream outlives a call but the socket reference does not, so it is pointed at the
      // current one before any read.
      stream->use_socket(socket);
    }
    // A head that has not all arrived waits without a worker; what came of it is kept.
    const HttpReadRules rules = api_http_read_rules();
    const bool open = stream->read_available(state.tls_plain, rules.max_request_bytes);
    // Waits only while the stream is open, no stop is requested, time remains and the head is
    // incomplete. Otherwise the read below yields the request or the fault to answer.
    if (open && !stopping(context) && std::chrono::steady_clock::now() < head_deadline &&
        !http_head_arrival(rules.max_head_bytes)(state.tls_plain))
      return ApiServed::waiting;
    stream->set_deadline(state.started + context.request_deadline);
    bool quiet_end = false;
    // Empties the stored plaintext, so that these bytes are not taken for the start of the next
    // request.
    const std::string already = std::exchange(state.tls_plain, {});
    ApiHttpRead read = read_tls_http_request(*stream, head_deadline, &quiet_end, already);
    // The answer is sent within the stream's own time-outs, whatever the read left of it.
    stream->set_deadline(std::chrono::steady_clock::time_point::max());
    if (!read.request) {
      if (stopping(context) || (state.follow_up && quiet_end)) return ApiServed::closed;
      stream->tls_write(
          http_response_wire_text(api_read_refusal_response(read, options.relay_mode)), error);
      stream->tls_shutdown(error);
      return ApiServed::closed;
    }
    bool keep_alive = http_request_keeps_connection(*read.request) && may_keep(state, context);
    read.request->remote_address = state.peer_address;
    read.request->tls_client_thumbprint = stream->peer_certificate_thumbprint();
    // register_node accepts this principal as proof that the caller is the node it names.
    read.request->tls_client_principal = stream->peer_certificate_principal();
    HttpResponse response = answer_read_request(std::move(*read.request), options, context);
    keep_alive = keep_alive && !draining(context);
    if (!stream->tls_write(http_response_wire_text(response, keep_alive), error)) {
      log_connection_event("api_tls_write_failed", error);
      return ApiServed::closed;
    }
    // A kept connection returns before tls_shutdown, as its session must stay open for the next
    // request.
    if (keep_alive && !stopping(context)) return ApiServed::kept;
    stream->tls_shutdown(error);
    return ApiServed::closed;
  } catch (const std::exception& failure) {
    // A client whose handshake completed gets the same 500 as over plain TCP.
    if (handshake_done && stream && !stopping(context)) {
      std::string ignored;
      stream->tls_write(
          http_response_wire_text(api_error_response(500, "API request processing failed")),
          ignored);
    }
    log_connection_event("api_tls_connection_failed", failure.what());
    return ApiServed::closed;
  }
}

// Writes the refusal without reading a request. The deadline bounds a handshake made here; the
// answer then runs under the stream's own time-outs.
void refuse_tls_connection(const platform::Socket& socket, ApiConnectionState& state,
                           const std::shared_ptr<const TlsServerCredentials>& credentials,
                           const HttpResponse& refusal,
                           std::chrono::steady_clock::time_point deadline,
                           const platform::CancelEvent* stop) {
  try {
    std::string error;
    if (!state.tls) {
      state.tls = make_tls_server_stream(socket, credentials, stop);
      state.tls->set_deadline(deadline);
      if (!state.tls->tls_handshake(error)) return;
    } else {
      state.tls->use_socket(socket);
    }
    state.tls->set_deadline(std::chrono::steady_clock::time_point::max());
    if (state.tls->tls_write(http_response_wire_text(refusal), error))
      state.tls->tls_shutdown(error);
  } catch (const std::exception& failure) {
    log_connection_event("api_tls_connection_failed", failure.what());
  }
}

}  // namespace tamrel
