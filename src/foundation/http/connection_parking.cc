/*
 * Holds idle connections in a map keyed by token, with their sockets registered in one poller. The
 * parking thread waits for events, peeks at the queued bytes and, once the arrival test is met,
 * the peer has gone or the deadline has passed, takes the connection out of the map and hands it
 * over. The map and the stopping flag are shared with callers under one mutex, which is released
 * before a handoff runs.
 */
#include "foundation/http/connection_parking.h"

#include <algorithm>
#include <system_error>

namespace tamrel {

namespace {

constexpr std::uint64_t kStopToken = 0;
constexpr std::size_t kEventsPerWait = 256;
// A TLS record header: type, version (2), length (2).
constexpr std::size_t kTlsRecordHeaderBytes = 5;
constexpr unsigned char kTlsHandshakeRecord = 0x16;

}  // namespace

// The 3 leaves room for a blank line still arriving after a head of full length: with a limit of
// 100, 103 bytes without a blank line keep waiting and 104 are handed over.
ArrivalTest http_head_arrival(std::size_t max_head_bytes) {
  return [max_head_bytes](std::string_view queued) {
    // The reader refuses a head past the limit; it needs to see those bytes to say so.
    return queued.find("\r\n\r\n") != std::string_view::npos || queued.size() > max_head_bytes + 3;
  };
}

ArrivalTest tls_record_arrival() {
  return [](std::string_view queued) {
    if (queued.empty()) return false;
    // Anything else fails the handshake at once: no need to wait for more of it.
    if (static_cast<unsigned char>(queued[0]) != kTlsHandshakeRecord) return true;
    if (queued.size() < kTlsRecordHeaderBytes) return false;
    // The length is big-endian and leaves out the header: bytes 00 04 give 4, so the record is
    // whole at 5 + 4 = 9 bytes.
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<unsigned char>(queued[3])) << 8) |
        static_cast<unsigned char>(queued[4]);
    return queued.size() >= kTlsRecordHeaderBytes + length;
  };
}

ConnectionParking::ConnectionParking(std::size_t max_parked, ArrivalTest arrived, Handoff handoff,
                                     std::size_t peek_bytes)
    : max_parked_(max_parked),
      peek_bytes_(std::max<std::size_t>(peek_bytes, 1)),
      arrived_(std::move(arrived)),
      handoff_(std::move(handoff)) {
  // The stop event shares the poller under token 0; connection tokens start at 1, so the two
  // cannot be confused.
  if (platform::SysError error = poller_.watch(stop_event_.fd(), kStopToken, false))
    throw std::system_error(error.code, std::generic_category(), "epoll_ctl");
  thread_ = std::thread([this] { run(); });
}

ConnectionParking::~ConnectionParking() {
  stop();
}

bool ConnectionParking::park(std::unique_ptr<ParkedConnection>& connection) {
  const std::lock_guard lock(mutex_);
  if (stopping_ || parked_.size() >= max_parked_) return false;
  const std::uint64_t token = next_token_++;
  // Read now, because the move into the map empties `connection`.
  const int fd = connection->socket.fd();
  // Registered after it is in the map: bytes already queued report at once.
  auto [slot, inserted] = parked_.emplace(token, std::move(connection));
  // The mutex is still held, so an event that fires at once waits in check() until this is
  // settled. On failure the connection goes back to the caller, as the refusal promises.
  if (poller_.watch(fd, token)) {
    connection = std::move(slot->second);
    parked_.erase(slot);
    return false;
  }
  return true;
}

std::size_t ConnectionParking::parked_count() {
  const std::lock_guard lock(mutex_);
  return parked_.size();
}

std::unique_ptr<ParkedConnection> ConnectionParking::take(std::uint64_t token) {
  auto found = parked_.find(token);
  if (found == parked_.end()) return nullptr;
  std::unique_ptr<ParkedConnection> connection = std::move(found->second);
  parked_.erase(found);
  // Unregistered before the connection leaves, so the new owner's traffic wakes nobody here.
  poller_.forget(connection->socket.fd());
  return connection;
}

void ConnectionParking::check(std::uint64_t token, bool hung_up, std::vector<char>& buffer) {
  std::unique_ptr<ParkedConnection> connection;
  ParkedArrival arrival = ParkedArrival::ready;
  std::size_t queued = 0;
  {
    const std::lock_guard lock(mutex_);
    auto found = parked_.find(token);
    // A handoff that calls stop() empties the map while later events of the same batch are still
    // to be checked.
    if (found == parked_.end()) return;
    platform::SocketIo io =
        platform::socket_peek(found->second->socket, buffer.data(), buffer.size());
    if (io.count > 0) {
      queued = static_cast<std::size_t>(io.count);
      // A full buffer counts as ready: a longer peek is not possible, so waiting would show the
      // test nothing new.
      if (queued >= buffer.size() || found->second->ready_at_any_byte ||
          arrived_(std::string_view(buffer.data(), queued))) {
        connection = take(token);
      } else if (hung_up) {
        arrival = ParkedArrival::peer_closed;
        // The rest will not come; `queued` still tells how many bytes did.
        connection = take(token);
      }
    } else if (io.count == 0 || hung_up || !platform::is_retryable_socket_error(io.error)) {
      // A count of 0 is the end of the stream. A retryable error without a hang-up leaves the
      // connection parked.
      arrival = ParkedArrival::peer_closed;
      connection = take(token);
    }
  }
  // Outside the lock, so the handoff may call park() or parked_count() without deadlocking on the
  // mutex.
  if (connection) handoff_(std::move(connection), arrival, queued);
}

void ConnectionParking::run() {
  std::vector<platform::PollerEvent> events;
  std::vector<char> buffer(peek_bytes_);
  auto next_sweep = std::chrono::steady_clock::now();
  for (;;) {
    if (poller_.wait(events, kEventsPerWait, kParkingSweepMs)) return;
    // Looked at before the batch: connections with events in it stay in the map, where stop()
    // closes them.
    if (stop_event_.is_set()) return;
    for (const platform::PollerEvent& event : events) {
      if (event.token != kStopToken) check(event.token, event.hung_up, buffer);
    }
    const auto now = std::chrono::steady_clock::now();
    // Traffic can wake the loop far more often than the sweep is due; this keeps the walk over the
    // whole map to once in 20 ms.
    if (now < next_sweep) continue;
    next_sweep = now + std::chrono::milliseconds(kParkingSweepMs);
    std::vector<std::unique_ptr<ParkedConnection>> expired;
    {
      const std::lock_guard lock(mutex_);
      // Tokens are gathered first because take() erases from the map being walked.
      std::vector<std::uint64_t> tokens;
      for (const auto& [token, connection] : parked_)
        if (connection->deadline <= now) tokens.push_back(token);
      for (std::uint64_t token : tokens) expired.push_back(take(token));
    }
    for (auto& connection : expired)
      handoff_(std::move(connection), ParkedArrival::deadline_passed, 0);
  }
}

// The order matters: the flag bars new connections, the event wakes the thread, the join ends its
// handoffs, and only then is the map emptied. A second caller waits on stop_mutex_, then finds
// nothing left to do.
void ConnectionParking::stop() {
  const std::lock_guard stop_lock(stop_mutex_);
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_event_.set();
  // Called from a handoff, this runs on the parking thread itself, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::unordered_map<std::uint64_t, std::unique_ptr<ParkedConnection>> closing;
  {
    const std::lock_guard lock(mutex_);
    closing.swap(parked_);
  }
  for (auto& [token, connection] : closing) platform::shutdown_socket(connection->socket);
}

}  // namespace tamrel
