// Network addresses and sockets: address-text conversions, name resolution, IPv4 TCP listeners
// and connections with time-outs, cancellable accepts, and the socket pair and free loopback port
// of the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/wait.h"

namespace tamrel::platform {

// ---------------------------------------------------------------------------------------------
// Address texts: conversions between numeric address texts and bytes (inet_pton, inet_ntop).
// No socket, no name resolution.
// ---------------------------------------------------------------------------------------------

// 16 bytes in network order.
using Ipv6Address = std::array<unsigned char, 16>;

// The standard IPv6 text form as inet_pton(AF_INET6) reads it (embedded IPv4 tails included,
// no brackets, no zone); nullopt for anything else.
std::optional<Ipv6Address> ipv6_address_from_text(std::string_view text);
// Dotted text of an IPv4 address whose first byte is the most significant.
std::string ipv4_address_text(std::uint32_t address);
// The canonical text inet_ntop(AF_INET6) writes.
std::string ipv6_address_text(const Ipv6Address& address);
// An IPv4 literal as inet_pton(AF_INET) reads it (four decimal parts), first byte most
// significant; nullopt for anything else.
std::optional<std::uint32_t> ipv4_address_from_text(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Name resolution (getaddrinfo): the numeric texts a host name resolves to.
// ---------------------------------------------------------------------------------------------

struct HostResolution {
  // Numeric texts (inet_ntop) in resolver order, without duplicates or blanks.
  std::vector<std::string> addresses;
  int error = 0;  // the getaddrinfo code; 0 when the resolver answered
};

// Resolves for stream sockets of any family, without a service or flags.
HostResolution resolve_host_addresses(std::string_view host);

// ---------------------------------------------------------------------------------------------
// Sockets: IPv4 TCP only, poll slices, MSG_NOSIGNAL; errno values are returned, not thrown.
// ---------------------------------------------------------------------------------------------

// Owns one socket descriptor; closes it on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void close();

 private:
  int fd_ = -1;
};

// Errors after which a receive, send or accept is simply tried again (EINTR, EAGAIN: the
// socket time-out passed).
bool is_retryable_socket_error(int code);
// Errors after which an accept loop goes on with the next connection.
bool is_transient_accept_error(int code);

// The step of listen_tcp_ipv4 that failed, for callers whose texts name it.
enum class ListenStep { address, socket, bind, listen };

// A TCP listener bound to a dotted IPv4 address. SO_REUSEADDR only when asked (Linux: rebinding
// a port in TIME_WAIT); SO_REUSEPORT never. EINVAL for a host that is no IPv4 literal. A backlog
// above the system's limit is cut to that limit.
[[nodiscard]] SysError listen_tcp_ipv4(const std::string& host, std::uint16_t port, int backlog,
                                       bool reuse_address, Socket& listener,
                                       ListenStep* failed_step = nullptr);
// The port a bound socket listens on; 0 when it cannot be read.
std::uint16_t socket_local_port(const Socket& socket);
// "could not listen on <host>:<port>: <errno_text>": the one text of a server that could not
// take its port, so that every server names the cause alike.
std::string listen_failure_text(const std::string& host, std::uint16_t port, int code);

enum class AcceptOutcome { accepted, cancelled, failed, idle };

struct AcceptResult {
  AcceptOutcome outcome = AcceptOutcome::failed;
  Socket connection;
  std::string peer_address;  // dotted IPv4 text of the peer
  int error = 0;             // errno when failed
};

// Waits in poll slices of `slice_ms` until a connection arrives or `stop` (may be null) is set;
// with `return_when_idle`, a slice without a connection returns `idle`, so the caller can do
// its housekeeping. Retried errors and the transient accept errors are absorbed; anything else
// fails.
AcceptResult accept_connection(const Socket& listener, const CancelEvent* stop, int slice_ms,
                               bool return_when_idle = false);

// The peer's dotted IPv4 text; empty when it is unknown or not IPv4.
std::string socket_peer_address(const Socket& socket);

// Shuts both directions down without closing, so that a thread blocked on the socket wakes.
void shutdown_socket(const Socket& socket);
// Ends the sending direction only: the peer reads an end of stream and can still answer.
void shutdown_socket_sending(const Socket& socket);

// SO_RCVTIMEO and SO_SNDTIMEO in milliseconds (0: block without bound).
[[nodiscard]] SysError set_socket_timeouts(const Socket& socket, int receive_ms, int send_ms);
// TCP_NODELAY: small writes go out at once instead of waiting for the peer's acknowledgement.
[[nodiscard]] SysError set_socket_no_delay(const Socket& socket);

struct SocketIo {
  long long count = 0;  // bytes moved; 0 on receive means the peer closed
  int error = 0;        // errno when the call failed (count is then -1)
};

// One recv / send with MSG_NOSIGNAL. A time-out shows as EAGAIN.
SocketIo socket_receive(const Socket& socket, char* buffer, std::size_t capacity);
SocketIo socket_send(const Socket& socket, const char* bytes, std::size_t size);

// One recv with MSG_PEEK and MSG_DONTWAIT: the bytes stay queued for the next receive. EAGAIN
// when nothing is queued.
SocketIo socket_peek(const Socket& socket, char* buffer, std::size_t capacity);

// An epoll set: many sockets waited on by one thread.
struct PollerEvent {
  std::uint64_t token = 0;
  bool readable = false;
  // The peer shut its sending side down, or the socket failed.
  bool hung_up = false;
};

class SocketPoller {
 public:
  SocketPoller();  // throws std::system_error when no epoll set can be made
  ~SocketPoller();
  SocketPoller(const SocketPoller&) = delete;
  SocketPoller& operator=(const SocketPoller&) = delete;

  // Reports `fd` with `token` when bytes arrive or the peer hangs up. Edge-triggered: each
  // arrival reports once, so a peer whose bytes are only peeked at is not reported again until
  // it sends more. Level-triggered for a descriptor that stays readable once set (an event).
  [[nodiscard]] SysError watch(int fd, std::uint64_t token, bool edge_triggered = true);
  void forget(int fd);
  // Up to `max_events` reports within `timeout_ms` (negative: no bound); an interrupted wait
  // reports nothing.
  [[nodiscard]] SysError wait(std::vector<PollerEvent>& events, std::size_t max_events,
                              int timeout_ms);

 private:
  int fd_;
};

// A connected pair of stream sockets (AF_UNIX); tests stand one end in for a TCP peer.
[[nodiscard]] SysError make_socket_pair(Socket& first, Socket& second);
// A loopback TCP connection to 127.0.0.1:port.
[[nodiscard]] SysError connect_tcp_loopback(std::uint16_t port, Socket& connection);
// A port on 127.0.0.1 that was free a moment ago (bound to port 0, read, released).
std::uint16_t free_loopback_port();

}  // namespace tamrel::platform
