#include "hosts/broker/broker_server.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "a2a/server/router.h"
#include "foundation/argument_check.h"
#include "foundation/evidence_log.h"
#include "foundation/state_paths.h"
#include "hosts/broker/broker_messages.h"
#include "platform/errors.h"
#include "platform/init.h"
#include "platform/net.h"
#include "platform/stop_signals.h"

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

// A connection whose first frame has been read (or has failed): what a worker answers.
struct ArrivedClient {
  platform::LocalSocket socket;
  bool system_caller = false;
  PipeIoResult read{PipeIoStatus::timed_out, platform::kErrorTimeout, 0};
  std::string text;
};

// One client: the answer to its frame and the acknowledgement. Steps that are cancelled end
// quietly: `cancel` is set only when a stop's drain is over.
void serve_client(ArrivedClient& client, const platform::CancelEvent* cancel,
                  const EvidenceLog& log, const UserBrokerOptions& options, std::stop_token stop) {
  const PipeIoResult& read = client.read;
  const std::string document =
      response_document(choose_response(read, client.system_caller, client.text, options, stop));

  const platform::Deadline deadline = Clock::now() + options.reply;
  PipeIoResult step = write_pipe_frame(client.socket, document, deadline, cancel);
  // A client that sent no whole frame, or is not the machine service, has its acknowledgement
  // waited for only as long as its request was: it cannot hold a worker for the full bound.
  const bool served = read.status == PipeIoStatus::completed && client.system_caller;
  const platform::Deadline ack_deadline =
      served ? deadline : std::min(deadline, Clock::now() + options.first_bytes);
  if (step.status == PipeIoStatus::completed) {
    std::string ack;
    step = read_pipe_frame(client.socket, ack, ack_deadline, cancel);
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

// A few workers and a bounded queue of clients whose frames are in. The machine service's
// clients go first, and one worker is kept for them: clients of the broker's own user can
// take the others only.
class BrokerClientPool {
 public:
  BrokerClientPool(std::size_t workers, std::size_t max_queued,
                   std::function<void(ArrivedClient&)> serve)
      : workers_count_(std::max<std::size_t>(workers, 1)),
        max_queued_(max_queued),
        serve_(std::move(serve)) {
    for (std::size_t i = 0; i < workers_count_; ++i) workers_.emplace_back([this] { work(); });
  }
  ~BrokerClientPool() { stop(); }
  BrokerClientPool(const BrokerClientPool&) = delete;
  BrokerClientPool& operator=(const BrokerClientPool&) = delete;

  // False when its queue is full: the client stays with the caller.
  bool try_add(ArrivedClient& client) {
    {
      const std::lock_guard lock(mutex_);
      std::deque<ArrivedClient>& queue = client.system_caller ? system_ : others_;
      if (stopping_ || queue.size() >= max_queued_) return false;
      queue.push_back(std::move(client));
    }
    ready_.notify_all();
    return true;
  }
  // Queued clients are dropped; clients being served have `bound` to finish their answers,
  // then `cut` ends their waits.
  void drain(std::chrono::milliseconds bound, const platform::CancelEvent& cut) {
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
      system_.clear();
      others_.clear();
      ready_.notify_all();
      idle_.wait_for(lock, bound, [this] { return busy_ == 0; });
    }
    cut.set();
    stop();
  }
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      system_.clear();
      others_.clear();
    }
    ready_.notify_all();
    for (std::thread& worker : workers_)
      if (worker.joinable()) worker.join();
  }

 private:
  std::size_t others_limit() const { return workers_count_ > 1 ? workers_count_ - 1 : 1; }
  bool other_may_start() const { return !others_.empty() && others_busy_ < others_limit(); }

  void work() {
    for (;;) {
      ArrivedClient client;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !system_.empty() || other_may_start(); });
        if (stopping_) return;
        std::deque<ArrivedClient>& queue = system_.empty() ? others_ : system_;
        client = std::move(queue.front());
        queue.pop_front();
        if (!client.system_caller) ++others_busy_;
        ++busy_;
      }
      serve_(client);
      client.socket.close();
      {
        const std::lock_guard lock(mutex_);
        if (!client.system_caller) --others_busy_;
        --busy_;
      }
      ready_.notify_all();
      idle_.notify_all();
    }
  }

  const std::size_t workers_count_;
  const std::size_t max_queued_;
  std::function<void(ArrivedClient&)> serve_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ArrivedClient> system_;
  std::deque<ArrivedClient> others_;
  std::size_t others_busy_ = 0;
  std::size_t busy_ = 0;
  std::condition_variable idle_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// A connection whose first frame is still arriving. Reading it takes no worker, so a client
// that sends nothing, or half a frame, costs a place in this list and nothing else.
struct ReadingClient {
  ArrivedClient client;
  unsigned char length[4] = {};
  std::size_t length_got = 0;
  std::size_t body_got = 0;
  bool started = false;
  Clock::time_point deadline;
};

// Reads what has arrived; true once the frame is whole or has failed (the result in `read`).
bool read_arrived_bytes(ReadingClient& reading, const UserBrokerOptions& options) {
  ArrivedClient& client = reading.client;
  for (;;) {
    std::size_t got = 0;
    platform::SysError error;
    if (reading.length_got < sizeof reading.length) {
      error = client.socket.read_available(reading.length + reading.length_got,
                                           sizeof reading.length - reading.length_got, got);
      reading.length_got += got;
    } else {
      error = client.socket.read_available(client.text.data() + reading.body_got,
                                           client.text.size() - reading.body_got, got);
      reading.body_got += got;
    }
    if (error) {
      client.read = pipe_io_result(error, 0, true);
      return true;
    }
    if (got == 0) return false;
    if (!reading.started) {
      reading.started = true;
      reading.deadline = Clock::now() + options.request_read;
    }
    if (reading.length_got == sizeof reading.length && client.text.empty()) {
      const unsigned char* length = reading.length;
      const std::uint32_t size = length[0] | (length[1] << 8) | (length[2] << 16) |
                                 (static_cast<std::uint32_t>(length[3]) << 24);
      if (size == 0 || size > kUserBrokerMaxFrameBytes) {
        client.read = {PipeIoStatus::failed, kPipeErrorBadLength, 4};
        return true;
      }
      client.text.assign(size, '\0');
    }
    if (!client.text.empty() && reading.body_got == client.text.size()) {
      client.read = {PipeIoStatus::completed, 0, client.text.size() + 4};
      return true;
    }
  }
}

int milliseconds_until(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1000000));
}

constexpr std::uint64_t kListenerToken = 0;
constexpr std::uint64_t kCancelToken = 1;

// Accepts clients and reads their first frames on one thread until cancelled (0) or the
// listener fails (13); each whole frame goes to a worker.
int serve_clients(platform::LocalServer& server, const platform::ConsoleCancelScope& scope,
                  const EvidenceLog& log, const UserBrokerOptions& options, std::stop_token stop) {
  const platform::CancelEvent* cancel = scope.cancel_event.get();
  // A stop lets the answers in hand go out: the workers' waits end only after the drain.
  const platform::CancelEvent answers_cut;
  BrokerClientPool pool(options.workers, options.max_queued, [&](ArrivedClient& client) {
    serve_client(client, &answers_cut, log, options, stop);
  });
  struct Ending {
    BrokerClientPool& pool;
    const platform::CancelEvent& cut;
    std::chrono::milliseconds bound{0};
    ~Ending() { pool.drain(bound, cut); }
  } ending{pool, answers_cut};
  const auto stopped = [&] {
    ending.bound = options.stop_drain;
    return kUserBrokerExitNormal;
  };
  platform::SocketPoller poller;
  if (poller.watch(server.native_handle(), kListenerToken, false) ||
      (cancel != nullptr && poller.watch(cancel->fd(), kCancelToken, false)))
    return kUserBrokerExitWaitFailed;
  std::map<std::uint64_t, ReadingClient> reading;
  std::size_t others_reading = 0;
  std::uint64_t next_token = kCancelToken + 1;

  const auto finish = [&](std::map<std::uint64_t, ReadingClient>::iterator at) {
    poller.forget(at->second.client.socket.native_handle());
    if (!at->second.client.system_caller) --others_reading;
    ArrivedClient client = std::move(at->second.client);
    reading.erase(at);
    if (!pool.try_add(client)) client.socket.close();
  };

  std::vector<platform::PollerEvent> events;
  for (;;) {
    if (cancel != nullptr && cancel->is_set()) return stopped();
    Clock::time_point wake = Clock::now() + options.connect_slice;
    for (const auto& [token, client] : reading) wake = std::min(wake, client.deadline);
    if (poller.wait(events, 64, milliseconds_until(wake))) return kUserBrokerExitWaitFailed;
    for (const platform::PollerEvent& event : events) {
      if (event.token == kCancelToken) return stopped();
      if (event.token == kListenerToken) {
        for (int taken = 0; taken < 64; ++taken) {
          platform::LocalSocket socket;
          platform::SysError accepted = server.try_accept(socket);
          if (accepted.kind == platform::ErrorKind::timed_out) break;
          if (accepted) return kUserBrokerExitWaitFailed;
          const bool system_caller = is_local_system_pipe_client(socket);
          // Past the limit only the machine service's clients are still read.
          if (!system_caller && others_reading >= options.max_reading) continue;
          const std::uint64_t token = next_token++;
          if (poller.watch(socket.native_handle(), token, false)) continue;
          ReadingClient& added = reading[token];
          added.client.socket = std::move(socket);
          added.client.system_caller = system_caller;
          added.deadline = Clock::now() + options.first_bytes;
          if (!system_caller) ++others_reading;
        }
        continue;
      }
      auto at = reading.find(event.token);
      if (at != reading.end() && read_arrived_bytes(at->second, options)) finish(at);
    }
    const Clock::time_point now = Clock::now();
    for (auto at = reading.begin(); at != reading.end();) {
      auto next = std::next(at);
      if (at->second.deadline <= now) finish(at);  // answered as a frame that never came whole
      at = next;
    }
  }
}

// Started by hand, the broker says which step stopped it: the exit code alone tells nobody.
int refuse_cancel_setup() {
  std::fprintf(stderr, "tamrel-user-broker: could not set up the handling of console signals\n");
  return kUserBrokerExitCancelSetup;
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
    return refuse_cancel_setup();
  if (scope->cancel_event->is_set()) return kUserBrokerExitNormal;

  const uid_t session = platform::own_user_broker_session();
  if (session == 0) {
    std::fprintf(stderr,
                 "tamrel-user-broker: no user session to serve: root has no broker; start it as "
                 "the user whose requests it runs\n");
    return kUserBrokerExitNoSession;
  }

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
  if (exit_code == kUserBrokerExitWaitFailed)
    std::fprintf(stderr, "tamrel-user-broker: waiting for a client failed\n");
  log_event(log, "a2a_user_broker_stopped",
            {{"session_id", session_text}, {"exit_code", std::to_string(exit_code)}});
  return exit_code;
}

int user_broker_main(int argc, char** argv) {
  platform::init_process();
  if (asks_for_help(std::vector<std::string>(argv + std::min(argc, 1), argv + argc))) {
    std::printf(
        "usage: tamrel-user-broker\n"
        "  Runs the A2A requests that the machine API service forwards as this user, over this "
        "user's own state,\n"
        "  in the user's session until a signal ends it. Root has no broker.\n");
    return 0;
  }
  try {
    // Only the stop signals end it; a second one ends it at once.
    return run_user_broker({});
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "tamrel-user-broker: %s\n", failure.what());
    return 1;
  }
}

}  // namespace tamrel
