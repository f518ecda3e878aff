/*
 * Runs one short-lived "opencode serve" child and talks to it over HTTP on 127.0.0.1.
 * bring_up_opencode_rename_server picks a port, starts a thread that stays in the bounded runner
 * for the server's whole life, and polls the health address until the server answers, ends or runs
 * out of time. Both threads share one OpenCodeServeState: the runner's thread stores the result
 * under the mutex and then raises `finished`, which the polling side reads without the lock. The
 * state must outlive that thread, so its destructor and take_opencode_serve_result both request a
 * stop and join.
 */
#include "providers/cli_agents/opencode_serve.h"

#include <array>
#include <chrono>
#include <exception>

#include "foundation/digest.h"
#include "foundation/json_text.h"
#include "foundation/request_cancellation.h"
#include "platform/errors.h"
#include "platform/http_client.h"
#include "platform/net.h"
#include "platform/random.h"
#include "providers/cli_agents/opencode_export.h"

namespace tamrel {

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so `thread`, declared first, would go last and could
// still use a mutex and a result that are already gone. Joining here keeps them alive until
// run_opencode_serve has returned.
OpenCodeServeState::~OpenCodeServeState() {
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

std::optional<std::string> generate_opencode_server_password() {
  std::array<unsigned char, 32> bytes{};
  if (platform::os_random_bytes(bytes.data(), bytes.size()) != 0) return std::nullopt;
  return base64_encode(std::span<const unsigned char>(bytes));
}

// Basic credentials are split at the first colon, so `user` must not contain one; the password
// may.
std::string opencode_basic_authorization(const std::string& user, const std::string& password) {
  return "Basic " + base64_encode(user + ":" + password);
}

std::optional<std::uint16_t> allocate_loopback_port() {
  std::uint16_t port = platform::free_loopback_port();
  // To a bind, port 0 means "choose one", so it becomes none here instead of reaching the server's
  // --port argument.
  if (port == 0) return std::nullopt;
  return port;
}

void run_opencode_serve(OpenCodeServeStart start) {
  // Holds this thread until the server has ended. The password travels in the child's environment;
  // the command line carries no credentials.
  BoundedProcessResult result = run_opencode_process(
      start.executable,
      {"serve", "--pure", "--hostname", "127.0.0.1", "--port", std::to_string(start.port)},
      {{"OPENCODE_SERVER_USERNAME", start.user},
       {"OPENCODE_SERVER_PASSWORD", start.password},
       {"OPENCODE_DISABLE_AUTOUPDATE", "true"}},
      start.folder, opencode_timeouts().serve_life_ms, kOpenCodeOutputLimit, start.stop);
  {
    std::lock_guard lock(start.state->mutex);
    start.state->result = std::move(result);
    start.state->result_ready = true;
  }
  // Raised after the result is stored, so whoever sees `finished` set also finds `result_ready`
  // set.
  start.state->finished.store(true);
}

bool start_opencode_serve_thread(OpenCodeServeState& state, const OpenCodeExecutable& executable,
                                 std::uint16_t port, const std::string& user,
                                 const std::string& password, const fs::path& folder) {
  try {
    // The stop token exists once the jthread runs, so its slot starts empty and the lambda fills
    // it in. Everything else is copied except the state, which the thread reaches through a plain
    // pointer.
    state.thread = std::jthread(
        [start = OpenCodeServeStart{{}, &state, executable, port, user, password, folder}](
            std::stop_token stop) mutable {
          start.stop = std::move(stop);
          run_opencode_serve(std::move(start));
        });
    return true;
  } catch (const std::exception& error) {
    // Creating a thread throws when the system cannot provide one; the caller gets false and the
    // reason in `start_error`.
    state.start_error = error.what();
    return false;
  }
}

bool opencode_serve_finished(const OpenCodeServeState& state) {
  return state.finished.load();
}

std::optional<BoundedProcessResult> take_opencode_serve_result(OpenCodeServeState& state) {
  // The join must come before the lock: the runner's thread needs the same mutex to store its
  // result, and joining while holding it would deadlock. The result is copied out, so a second
  // call returns it again.
  if (state.thread.joinable()) {
    state.thread.request_stop();
    state.thread.join();
  }
  std::lock_guard lock(state.mutex);
  if (!state.result_ready) return std::nullopt;
  return state.result;
}

OpenCodeRenameServer bring_up_opencode_rename_server(const OpenCodeExecutable& executable,
                                                     const fs::path& folder,
                                                     const std::string& user,
                                                     const std::string& password,
                                                     const std::string& authorization) {
  OpenCodeRenameServer server;
  std::optional<std::uint16_t> port = allocate_loopback_port();
  if (!port) {
    server.diagnostics = "loopback_port_allocation_failed=true";
    return server;
  }
  // On the heap, so that the address the thread holds stays the same when ownership moves to
  // `server.state`.
  auto state = std::make_unique<OpenCodeServeState>();
  if (!start_opencode_serve_thread(*state, executable, *port, user, password, folder)) {
    server.diagnostics = "start_error=" + state->start_error;
    return server;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::milliseconds(opencode_timeouts().readiness_ms);
  const auto waited = [&] {
    return "waited_ms=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started)
                                             .count());
  };
  // The deadline is checked after a probe and a pause, so at least one probe is made however small
  // `readiness_ms` is.
  do {
    HttpClientResult health =
        opencode_loopback_request("GET", *port, "/global/health", "", authorization);
    if (loopback_request_succeeded(health) && json_bool_field(health.body, "healthy", false)) {
      server.diagnostics = waited() + " health_status=" + std::to_string(health.status_code);
      server.state = std::move(state);
      server.port = *port;
      return server;
    }
    // Overwritten on each round, so the last probe is the one reported. A server that answers 200
    // without "healthy": true leaves "health_status=200 health_error=" with no error text.
    server.diagnostics =
        "health_status=" + std::to_string(health.status_code) + " health_error=" + health.error;
    if (opencode_serve_finished(*state)) {
      server.diagnostics += " server_exited_before_health=true";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(opencode_timeouts().readiness_poll_ms));
  } while (std::chrono::steady_clock::now() < deadline);
  server.diagnostics += " " + waited();
  // Taking the result also stops and joins a server that is still running, so a failed start
  // leaves none behind. `server.state` stays null and `server.port` 0.
  if (std::optional<BoundedProcessResult> result = take_opencode_serve_result(*state)) {
    server.diagnostics += " " + opencode_run_evidence(*result);
  }
  return server;
}

HttpClientResult opencode_loopback_request(const std::string& method, std::uint16_t port,
                                           const std::string& target, const std::string& body,
                                           const std::string& authorization) {
  HttpClientResult response;
  // The target is appended straight after the port, so it must begin with a slash: with port 4096,
  // the target "1/x" would otherwise address port 40961.
  if (port == 0 || target.empty() || target.front() != '/') {
    response.error = "invalid OpenCode loopback HTTP target";
    return response;
  }
  // Exactly 262144 bytes still pass; one more is refused before anything is sent. The same limit
  // is set for the response below.
  if (body.size() > kOpenCodeLoopbackBodyLimit) {
    response.error = "OpenCode loopback HTTP request exceeded the body limit";
    return response;
  }
  platform::HttpTransferSpec spec;
  spec.url = "http://127.0.0.1:" + std::to_string(port) + target;
  spec.method = method;
  spec.header_lines = {"Accept: application/json", "Authorization: " + authorization,
                       "Content-Type: application/json"};
  spec.body = body;
  spec.user_agent = "Tamrel-OpenCode-Rename/1.0";
  spec.resolve_timeout = std::chrono::milliseconds(250);
  spec.connect_timeout = std::chrono::milliseconds(350);
  spec.send_timeout = std::chrono::milliseconds(500);
  spec.receive_timeout = std::chrono::milliseconds(750);
  spec.direct_connection = true;
  // A redirect is not followed, so the credentials stay with this server.
  spec.follow_redirects = false;
  spec.max_body_bytes = kOpenCodeLoopbackBodyLimit;
  spec.stop_token = current_request_stop_token();
  platform::HttpTransferResult transfer = platform::http_transfer(spec);
  response.status_code = transfer.status_code;
  response.body = std::move(transfer.body);
  switch (transfer.failure) {
    case platform::HttpFailure::none:
      break;
    case platform::HttpFailure::body_too_large:
      response.error = "OpenCode loopback HTTP response exceeded the body limit";
      break;
    default:
      response.error = http_failure_text(transfer.failure, transfer.error_code, spec.url);
      break;
  }
  return response;
}

// Both tests are needed: a response over the body limit sets an error whatever its status, and a
// 404 can arrive with no error text.
bool loopback_request_succeeded(const HttpClientResult& response) {
  return response.error.empty() && response.status_code >= 200 && response.status_code <= 299;
}

}  // namespace tamrel
