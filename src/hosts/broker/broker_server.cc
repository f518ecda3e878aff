#include "hosts/broker/broker_server.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "a2a/server/router.h"
#include "foundation/evidence_log.h"
#include "foundation/state_paths.h"
#include "hosts/broker/broker_messages.h"
#include "platform/errors.h"
#include "platform/init.h"

namespace tamrel {

namespace {

using Clock = std::chrono::steady_clock;

HttpResponse json_answer(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.content_type = "application/json";
  response.body = std::move(body);
  return response;
}

HttpResponse frame_invalid() {
  return json_answer(400, R"({"error":{"code":"TAMREL_USER_BROKER_FRAME_INVALID",)"
                          R"("message":"Invalid broker request frame."}})");
}

HttpResponse caller_rejected() {
  return json_answer(
      403,
      R"({"error":{"code":"TAMREL_USER_BROKER_CALLER_REJECTED",)"
      R"("message":"Only the Tamrel API service running as root may call the user broker."}})");
}

HttpResponse request_invalid(const std::string& message) {
  nlohmann::json body;
  body["error"]["code"] = "TAMREL_USER_BROKER_REQUEST_INVALID";
  body["error"]["message"] = message;
  return json_answer(400, body.dump());
}

// One failed step must not end the broker for the whole session: the client gets this and the
// next client is served.
HttpResponse internal_error() {
  return json_answer(500, R"({"error":{"code":"TAMREL_USER_BROKER_INTERNAL_ERROR",)"
                          R"("message":"The user broker could not complete the request."}})");
}

// Lines written while serving are best effort: a full disk must not stop the broker.
void log_event(const EvidenceLog& log, std::string_view event, const EvidenceFields& fields) {
  try {
    log.append_evidence_event(event, fields);
  } catch (const std::exception&) {
  }
}

HttpResponse run_request(const UserBrokerRequest& request, const UserBrokerOptions& options,
                         std::stop_token stop) {
  try {
    const HttpRequest http = user_broker_http_request(request);
    const A2aServerOptions a2a = user_broker_server_options(request, resolve_state_root());
    if (options.router) return options.router(http, a2a, stop);
    return handle_a2a_request(http, agents_registry_path(), events_log_path(), a2a, stop);
  } catch (const std::exception&) {
    return internal_error();
  }
}

HttpResponse choose_response(const PipeIoResult& read, bool system_caller, const std::string& text,
                             const UserBrokerOptions& options, std::stop_token stop) {
  if (read.status != PipeIoStatus::completed) return frame_invalid();
  if (!system_caller) return caller_rejected();  // its envelope is never looked at
  std::string error;
  UserBrokerRequest request = parse_user_broker_request(text, &error);
  if (!request.valid) return request_invalid(error);
  return run_request(request, options, stop);
}

std::string response_document(const HttpResponse& response) {
  try {
    return write_user_broker_response(response);
  } catch (const nlohmann::json::exception&) {
    return write_user_broker_response(internal_error());
  }
}

// One client: its request, the answer and the acknowledgement. Steps that are cancelled end
// quietly: the accept loop sees the same cancel and ends the broker.
void serve_client(platform::LocalSocket& client, const platform::CancelEvent* cancel,
                  const EvidenceLog& log, const UserBrokerOptions& options, std::stop_token stop) {
  // Decided now, answered after the frame is read.
  const bool system_caller = is_local_system_pipe_client(client);
  std::string text;
  PipeIoResult read{PipeIoStatus::timed_out, platform::kErrorTimeout, 0};
  const platform::WaitResult first =
      platform::wait_fd(client.native_handle(), platform::WaitFor::readable,
                        static_cast<int>(options.first_bytes.count()), cancel);
  if (first.outcome == platform::WaitOutcome::cancelled) return;
  if (first.outcome == platform::WaitOutcome::ready)
    read = read_pipe_frame(client, text, Clock::now() + options.request_read, cancel);
  if (read.status == PipeIoStatus::cancelled) return;
  const std::string document =
      response_document(choose_response(read, system_caller, text, options, stop));

  const platform::Deadline deadline = Clock::now() + options.reply;
  PipeIoResult step = write_pipe_frame(client, document, deadline, cancel);
  // A client that sent no whole frame, or is not the machine service, has its acknowledgement
  // waited for only as long as its request was: it cannot hold a worker for the full bound.
  const bool served = read.status == PipeIoStatus::completed && system_caller;
  const platform::Deadline ack_deadline =
      served ? deadline : std::min(deadline, Clock::now() + options.first_bytes);
  if (step.status == PipeIoStatus::completed) {
    std::string ack;
    step = read_pipe_frame(client, ack, ack_deadline, cancel);
    std::string reason;
    if (step.status == PipeIoStatus::completed && !check_user_broker_ack(ack, &reason)) {
      log_event(log, "a2a_user_broker_response_ack_invalid", {{"reason", reason}});
      step = {PipeIoStatus::failed, kPipeErrorBadLength, step.bytes};
    }
  }
  if (step.status != PipeIoStatus::completed && step.status != PipeIoStatus::cancelled)
    log_event(log, "a2a_user_broker_response_drain_failed",
              {{"status", pipe_io_status_name(step.status)},
               {"windows_error", std::to_string(step.windows_error)}});
}

// A few workers and a bounded queue of accepted clients, so that no client (an idle one of the
// same user above all) holds the machine service's request.
class BrokerClientPool {
 public:
  BrokerClientPool(std::size_t workers, std::size_t max_queued,
                   std::function<void(platform::LocalSocket&)> serve)
      : max_queued_(max_queued), serve_(std::move(serve)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i)
      workers_.emplace_back([this] { work(); });
  }
  ~BrokerClientPool() { stop(); }
  BrokerClientPool(const BrokerClientPool&) = delete;
  BrokerClientPool& operator=(const BrokerClientPool&) = delete;

  // False when the queue is full: the client stays with the caller.
  bool try_add(platform::LocalSocket& client) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_ || queue_.size() >= max_queued_) return false;
      queue_.push_back(std::move(client));
    }
    ready_.notify_one();
    return true;
  }
  // Queued clients are dropped; clients being served finish (their waits see the cancel).
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    ready_.notify_all();
    for (std::thread& worker : workers_)
      if (worker.joinable()) worker.join();
  }

 private:
  void work() {
    for (;;) {
      platform::LocalSocket client;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        client = std::move(queue_.front());
        queue_.pop_front();
      }
      serve_(client);
      client.close();
    }
  }

  const std::size_t max_queued_;
  std::function<void(platform::LocalSocket&)> serve_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<platform::LocalSocket> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Serves clients until cancelled (0) or the wait for a client fails (13).
int serve_clients(platform::LocalServer& server, const platform::ConsoleCancelScope& scope,
                  const EvidenceLog& log, const UserBrokerOptions& options, std::stop_token stop) {
  const platform::CancelEvent* cancel = scope.cancel_event.get();
  BrokerClientPool pool(options.workers, options.max_queued, [&](platform::LocalSocket& client) {
    serve_client(client, cancel, log, options, stop);
  });
  for (;;) {
    platform::LocalSocket client;
    PipeIoResult waited =
        wait_for_broker_client(server, client, Clock::now() + options.connect_slice, scope);
    if (waited.status == PipeIoStatus::timed_out) continue;
    if (waited.status == PipeIoStatus::cancelled) return kUserBrokerExitNormal;
    if (waited.status != PipeIoStatus::completed) return kUserBrokerExitWaitFailed;
    if (!pool.try_add(client)) client.close();
  }
}

}  // namespace

PipeIoResult wait_for_broker_client(platform::LocalServer& server, platform::LocalSocket& client,
                                    platform::Deadline deadline,
                                    const platform::ConsoleCancelScope& scope) {
  const platform::CancelEvent* cancel = scope.cancel_event.get();
  if (cancel != nullptr && cancel->is_set())
    return {PipeIoStatus::cancelled, platform::kErrorOperationAborted, 0};
  return pipe_io_result(server.accept(deadline, client, cancel), 0, true);
}

bool is_local_system_pipe_client(const platform::LocalSocket& client) {
  std::optional<uid_t> uid = client.peer_uid();
  return uid && platform::is_local_system_uid(*uid);
}

int run_user_broker(std::stop_token stop, const UserBrokerOptions& options) {
  std::unique_ptr<platform::ConsoleCancelScope> scope =
      platform::create_console_cancel_scope(stop, options.console_handler);
  if (!scope->cancel_event || (options.console_handler && !scope->handler_installed))
    return kUserBrokerExitCancelSetup;
  if (scope->cancel_event->is_set()) return kUserBrokerExitNormal;

  const uid_t session = platform::own_user_broker_session();
  if (session == 0) return kUserBrokerExitNoSession;

  platform::LocalServer server;
  try {
    const std::filesystem::path path = platform::user_broker_socket_path(session);
    platform::SysError error = server.listen_or_take_over(path);
    // A live broker already serves this session.
    if (error.kind == platform::ErrorKind::denied) return kUserBrokerExitNormal;
    if (error) {
      std::fprintf(stderr, "tamrel-user-broker: %s\n",
                   (error.kind == platform::ErrorKind::exists
                        ? path.string() + " is not a socket of this user; remove it and start again"
                        : "could not listen on " + path.string() + ": " +
                              platform::system_message(error.code))
                       .c_str());
      return kUserBrokerExitSocket;
    }
  } catch (const std::runtime_error& failure) {
    // No runtime folder could be had: another user's folder, say, where ours belongs.
    std::fprintf(stderr, "tamrel-user-broker: %s\n", failure.what());
    return kUserBrokerExitSocket;
  }

  ensure_state_directories();
  const EvidenceLog log(events_log_path());
  const std::string session_text = std::to_string(session);
  log.append_evidence_event(
      "a2a_user_broker_started",
      {{"session_id", session_text}, {"transport", "unix_stream_socket"}, {"polling", "false"}});
  const int exit_code = serve_clients(server, *scope, log, options, stop);
  log_event(log, "a2a_user_broker_stopped",
            {{"session_id", session_text}, {"exit_code", std::to_string(exit_code)}});
  return exit_code;
}

int user_broker_main(int, char**) {
  platform::init_process();
  try {
    // Only the console signals end it.
    return run_user_broker(std::stop_token());
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "tamrel-user-broker: %s\n", failure.what());
    return 1;
  }
}

}  // namespace tamrel
