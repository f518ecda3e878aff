// The API server loop behind `api serve`, `relay-server serve` and the machine service: one IPv4
// listener, a fixed pool of workers with a bounded queue, and the orderly stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "api/api_connection.h"
#include "api/api_options.h"
#include "api/tls_server_stream.h"
#include "platform/net.h"

namespace tamrel {

inline constexpr std::size_t kApiWorkerThreads = 8;
inline constexpr std::size_t kApiMaxQueuedConnections = 32;
inline constexpr int kApiListenBacklog = 32;
inline constexpr int kApiSocketTimeoutMs = 100;
inline constexpr std::chrono::nanoseconds kApiQueueDeadline = std::chrono::seconds(15);

// Tests shorten the bounds and learn the port; every deliverable uses the defaults.
struct ApiServerSettings {
  std::size_t workers = kApiWorkerThreads;
  std::size_t max_queued = kApiMaxQueuedConnections;
  std::chrono::nanoseconds queue_deadline = kApiQueueDeadline;
  std::uint32_t tls_io_timeout_ms = kTlsServerIoTimeoutMs;
  ApiRouterFunction router = route_api_request;
  // Called once the listener is open, with its port.
  std::function<void(std::uint16_t)> on_listening;
};

// A fixed pool of workers with a queue of at most `max_queued` waiting connections; sockets
// handed to it are its own.
class ApiWorkerPool {
 public:
  using Job = std::function<void(const platform::Socket&)>;

  ApiWorkerPool(std::size_t threads, std::size_t max_queued);
  ~ApiWorkerPool();
  ApiWorkerPool(const ApiWorkerPool&) = delete;
  ApiWorkerPool& operator=(const ApiWorkerPool&) = delete;

  // False (the socket stays with the caller) when stopping or full.
  bool try_enqueue(platform::Socket& socket, Job job);
  // Runs the job on the calling thread with the socket tracked, then closes it.
  void run_inline(platform::Socket socket, const Job& job);
  // Idempotent: active sockets are shut down, queued ones closed and dropped.
  void stop();
  void join();

 private:
  struct Queued {
    platform::Socket socket;
    Job job;
  };
  void worker_loop();

  const std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Queued> queue_;
  std::set<const platform::Socket*> active_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

// Returns 0 after an orderly stop. Throws the start-up failures (bind policy, host, bind, TLS).
int run_server(ApiOptions options, std::stop_token stop, const ApiServerSettings& settings = {});

}  // namespace tamrel
