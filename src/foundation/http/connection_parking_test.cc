/*
 * Runs the parking against real socket pairs, with a collector in the place of a server's workers.
 * A test parks one end, sends or closes on the other, and picks up the outcome through next(),
 * which blocks until the parking thread delivers or a time limit passes. The TLS test calls its
 * arrival check directly, without sockets or threads.
 */
#include "foundation/http/connection_parking.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

namespace tamrel {
namespace {

using namespace std::chrono_literals;

struct Handed {
  ParkedArrival arrival;
  std::size_t queued;
  std::string readable;  // what the worker would read at the handoff
  platform::Socket socket;
};

// Collects the handoffs, with what each connection had queued when it was handed over.
class Collector {
 public:
  ConnectionParking::Handoff handoff() {
    return [this](std::unique_ptr<ParkedConnection> connection, ParkedArrival arrival,
                  std::size_t queued) {
      // As large as the parking's default peek, so it can hold whatever the parking counted.
      char buffer[kParkingPeekBytes];
      platform::SocketIo io = platform::socket_peek(connection->socket, buffer, sizeof buffer);
      std::string readable = io.count > 0 ? std::string(buffer, io.count) : std::string();
      std::lock_guard lock(mutex_);
      // Keeping the socket holds the connection open after the handoff, so the client end sees no
      // early close.
      handed_.push_back({arrival, queued, readable, std::move(connection->socket)});
      changed_.notify_all();
    };
  }
  Handed next() {
    std::unique_lock lock(mutex_);
    // The predicate also covers a handoff that came before the wait began. EXPECT does not leave
    // the function, so emptiness is tested again before front() is used.
    EXPECT_TRUE(changed_.wait_for(lock, 30s, [this] { return !handed_.empty(); }));
    if (handed_.empty()) return {};
    Handed first = std::move(handed_.front());
    handed_.pop_front();
    return first;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Handed> handed_;
};

// The default deadline is longer than the 30 s next() waits, so a connection that is never found
// ready fails the test instead of arriving as expired.
std::unique_ptr<ParkedConnection> parked(platform::Socket socket,
                                         std::chrono::steady_clock::duration wait = 60s) {
  auto connection = std::make_unique<ParkedConnection>();
  connection->socket = std::move(socket);
  connection->deadline = std::chrono::steady_clock::now() + wait;
  return connection;
}

void send(const platform::Socket& socket, std::string_view bytes) {
  ASSERT_EQ(platform::socket_send(socket, bytes.data(), bytes.size()).count,
            static_cast<long long>(bytes.size()));
}

TEST(ConnectionParking, AHeadIsHandedOverOnlyWhenWholeAndStaysUnread) {
  // Declared before the parking and so destroyed after it: the handoff uses the collector until
  // the parking thread has ended.
  Collector collector;
  ConnectionParking parking(8, http_head_arrival(16384), collector.handoff());
  platform::Socket server, client, other_server, other_client;
  ASSERT_TRUE(platform::make_socket_pair(server, client).ok());
  ASSERT_TRUE(platform::make_socket_pair(other_server, other_client).ok());
  auto connection = parked(std::move(server));
  ASSERT_TRUE(parking.park(connection));
  auto other = parked(std::move(other_server));
  ASSERT_TRUE(parking.park(other));
  // Byte by byte, as a slow client sends; the other connection goes first meanwhile.
  const std::string head = "GET /v1/health HTTP/1.1\r\nHost: a\r\n\r\n";
  // Stops one byte short: 35 of the 36 bytes go out, and without the final "\n" there is no blank
  // line to find.
  for (std::size_t i = 0; i + 1 < head.size(); ++i) send(client, head.substr(i, 1));
  send(other_client, head);
  Handed first = collector.next();
  // A whole head can only come from the second connection, as the first still lacks its last byte.
  EXPECT_EQ(first.readable, head);
  send(client, head.substr(head.size() - 1));
  Handed second = collector.next();
  EXPECT_EQ(second.arrival, ParkedArrival::ready);
  EXPECT_EQ(second.readable, head);
  // No wait is needed: a connection leaves the map before its handoff runs.
  EXPECT_EQ(parking.parked_count(), 0u);
}

TEST(ConnectionParking, ClosedPeersOverlongHeadsAndDeadlinesAreHandedOverAsTheyAre) {
  Collector collector;
  ConnectionParking parking(8, http_head_arrival(100), collector.handoff());
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    std::chrono::steady_clock::duration wait;
    ParkedArrival arrival;
  };
  // With a limit of 100, 104 bytes without a blank line are just enough to pass 100 + 3 and count
  // as ready. The 1 ms deadline is noticed by the periodic sweep, since no further bytes arrive to
  // cause an event.
  const std::vector<Case> cases = {
      {"closed with nothing", "", true, 60s, ParkedArrival::peer_closed},
      {"closed mid-head", "GET / HT", true, 60s, ParkedArrival::peer_closed},
      {"head over the limit", std::string(104, 'a'), false, 60s, ParkedArrival::ready},
      {"silent past its deadline", "GET", false, 1ms, ParkedArrival::deadline_passed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Socket server, client;
    ASSERT_TRUE(platform::make_socket_pair(server, client).ok());
    if (!c.bytes.empty()) send(client, c.bytes);
    // Bytes and close both come before park(), so the parking must notice what was there before
    // the socket was registered. Only the sending side is shut, and the bytes already sent stay
    // readable.
    if (c.close_after) platform::shutdown_socket_sending(client);
    auto connection = parked(std::move(server), c.wait);
    ASSERT_TRUE(parking.park(connection));
    Handed handed = collector.next();
    EXPECT_EQ(handed.arrival, c.arrival);
    EXPECT_EQ(handed.readable, c.bytes);
  }
}

TEST(ConnectionParking, AFullParkingRefusesAndAStopClosesEveryParkedConnection) {
  Collector collector;
  ConnectionParking parking(2, http_head_arrival(16384), collector.handoff());
  std::vector<platform::Socket> clients;
  for (int i = 0; i < 3; ++i) {
    platform::Socket server, client;
    ASSERT_TRUE(platform::make_socket_pair(server, client).ok());
    auto connection = parked(std::move(server));
    // Two fit and the third, i = 2, is refused with its pointer still set.
    EXPECT_EQ(parking.park(connection), i < 2);
    EXPECT_EQ(connection == nullptr, i < 2) << "a refused connection stays with the caller";
    // The client ends must stay open, or the parking would hand their connections over as closed
    // before stop() is tested.
    clients.push_back(std::move(client));
  }
  parking.stop();
  for (int i = 0; i < 2; ++i) {
    // The time-outs keep a connection that was left open from blocking the receive for good; a
    // count of 0 is the end of the stream.
    ASSERT_TRUE(platform::set_socket_timeouts(clients[i], 30000, 30000).ok());
    char byte;
    EXPECT_EQ(platform::socket_receive(clients[i], &byte, 1).count, 0);
  }
  platform::Socket server, client;
  ASSERT_TRUE(platform::make_socket_pair(server, client).ok());
  // The stop has emptied the map, so this refusal comes from the stopping flag and not from the
  // limit of 2.
  auto late = parked(std::move(server));
  EXPECT_FALSE(parking.park(late));
}

TEST(ConnectionParking, ATlsRecordArrivesWhenItsDeclaredLengthIsHere) {
  const ArrivalTest arrived = tls_record_arrival();
  // The explicit 5 is needed because the literal holds a zero byte, where a plain conversion would
  // stop after three. The last two bytes declare 4 bytes of content: "abc" makes 8 of the 9
  // needed, "abcd" completes them.
  const std::string header = std::string("\x16\x03\x01\x00\x04", 5);
  struct Case {
    const char* name;
    std::string bytes;
    bool arrived;
  };
  const std::vector<Case> cases = {
      {"nothing", "", false},
      {"part of the header", header.substr(0, 3), false},
      {"header only", header, false},
      {"one byte short", header + "abc", false},
      {"whole record", header + "abcd", true},
      {"more than one record", header + "abcdef", true},
      {"not a handshake record", "GET / HTTP/1.1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(arrived(c.bytes), c.arrived) << c.name;
}

}  // namespace
}  // namespace tamrel
