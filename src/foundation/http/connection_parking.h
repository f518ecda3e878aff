// Accepted connections wait here, on one thread and one epoll set, until the first bytes a
// worker needs have all arrived (an HTTP request head, a TLS record): a client that sends slowly
// or not at all then holds no worker. The bytes are only peeked at; the worker reads them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/http/connection_pool.h"
#include "platform/net.h"
#include "platform/wait.h"

namespace tamrel {

// Servers derive their own connection state from it.
struct ParkedConnection {
  virtual ~ParkedConnection() = default;
  platform::Socket socket;
  // Past it the connection is handed over as it is.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Handed over at its first new byte: the server has already read part of what it waits for
  // (decrypted TLS), so the queued bytes alone cannot tell.
  bool ready_at_any_byte = false;
};

enum class ParkedArrival { ready, peer_closed, deadline_passed };

// Whether the bytes queued so far are all a worker needs to start.
using ArrivalTest = std::function<bool(std::string_view queued)>;
// The blank line after the head, or more bytes than a head may have.
ArrivalTest http_head_arrival(std::size_t max_head_bytes);
// One whole TLS record (the client's hello), or bytes that are no TLS record at all.
ArrivalTest tls_record_arrival();

inline constexpr std::size_t kParkingPeekBytes = 16384 + 1024;
inline constexpr int kParkingSweepMs = 20;

class ConnectionParking {
 public:
  // Runs on the parking thread: it must not wait long. `queued` is the count of bytes seen.
  using Handoff = std::function<void(std::unique_ptr<ParkedConnection> connection,
                                     ParkedArrival arrival, std::size_t queued)>;

  // Throws std::system_error when the epoll set or the thread cannot be made.
  ConnectionParking(std::size_t max_parked, ArrivalTest arrived, Handoff handoff,
                    std::size_t peek_bytes = kParkingPeekBytes);
  ~ConnectionParking();
  ConnectionParking(const ConnectionParking&) = delete;
  ConnectionParking& operator=(const ConnectionParking&) = delete;

  // False (the connection stays with the caller) when stopping or full.
  bool park(std::unique_ptr<ParkedConnection>& connection);
  // Idempotent: the thread ends and parked connections are closed; a handoff under way ends.
  void stop();
  std::size_t parked_count();

 private:
  void run();
  // With the mutex held: removes the connection, or null when it is gone.
  std::unique_ptr<ParkedConnection> take(std::uint64_t token);
  void check(std::uint64_t token, bool hung_up, std::vector<char>& buffer);

  const std::size_t max_parked_;
  const std::size_t peek_bytes_;
  ArrivalTest arrived_;
  Handoff handoff_;
  platform::SocketPoller poller_;
  platform::CancelEvent stop_event_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::unique_ptr<ParkedConnection>> parked_;
  std::uint64_t next_token_ = 1;
  bool stopping_ = false;
  std::mutex stop_mutex_;
  std::thread thread_;
};

// Whatever ends a serve loop, no handoff or job may outlive the parking, the pool or the loop:
// stops both and waits for the workers.
class ServeLoopShutdown {
 public:
  ServeLoopShutdown(ConnectionParking& parking, ConnectionWorkerPool& pool)
      : parking_(parking), pool_(pool) {}
  ~ServeLoopShutdown() {
    parking_.stop();
    pool_.stop();
    pool_.join();
  }
  ServeLoopShutdown(const ServeLoopShutdown&) = delete;
  ServeLoopShutdown& operator=(const ServeLoopShutdown&) = delete;

 private:
  ConnectionParking& parking_;
  ConnectionWorkerPool& pool_;
};

}  // namespace tamrel
