/*
 * Opens, accepts, configures and uses the stream sockets behind the platform interface. A new
 * descriptor goes into a Socket at once, so an early return closes it, and the caller's Socket is
 * assigned only after every step has succeeded. A server goes from listen_tcp_ipv4 to
 * accept_connection and then reads and writes the accepted connection. Setup calls turn errno into
 * a SysError, while receive and send return the raw code for the caller to sort with
 * is_retryable_socket_error. A mutex-guarded queue lets tests feed errors into the accept loop.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/net.h"
#include "platform/testing_overrides.h"

namespace tamrel::platform {

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

Socket::~Socket() {
  close();
}

int Socket::release() {
  // Leaving -1 behind makes the destructor of the emptied object do nothing, so the descriptor has
  // one owner.
  return std::exchange(fd_, -1);
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool is_retryable_socket_error(int code) {
  return code == EINTR || code == EAGAIN || code == EWOULDBLOCK;
}

bool is_transient_accept_error(int code) {
  // These codes concern a single connection that went away before it was accepted; the listener
  // itself still works.
  return is_retryable_socket_error(code) || code == ECONNABORTED || code == ECONNRESET ||
         code == EPROTO;
}

namespace {

SysError errno_error() {
  return sys_error_from_errno(errno);
}

std::string dotted_ipv4(const sockaddr_in& address) {
  return ipv4_address_text(ntohl(address.sin_addr.s_addr));
}

std::mutex accept_errors_mutex;
std::deque<int> accept_errors;
// Mirrors whether the queue has entries, so that an ordinary accept costs one atomic load and no
// lock. It is written only with the mutex held.
std::atomic<bool> accept_errors_pending{false};

// 0 unless a test asked for a failing accept.
int take_accept_error() {
  if (!accept_errors_pending.load()) return 0;
  std::lock_guard lock(accept_errors_mutex);
  // Another thread may have taken the last entry between the flag check and the lock.
  if (accept_errors.empty()) return 0;
  int code = accept_errors.front();
  accept_errors.pop_front();
  accept_errors_pending.store(!accept_errors.empty());
  return code;
}

}  // namespace

// Replaces whatever is still queued; an empty list switches the injection off. Each accept attempt
// then uses up one code, in order.
void override_accept_errors(std::vector<int> errors) {
  std::lock_guard lock(accept_errors_mutex);
  accept_errors.assign(errors.begin(), errors.end());
  accept_errors_pending.store(!accept_errors.empty());
}

SysError listen_tcp_ipv4(const std::string& host, std::uint16_t port, int backlog,
                         bool reuse_address, Socket& listener, ListenStep* failed_step) {
  // The code is passed by value, so errno is read before the local socket's destructor runs close,
  // which could change it.
  auto fail = [failed_step](ListenStep step, int code) {
    if (failed_step != nullptr) *failed_step = step;
    return sys_error_from_errno(code);
  };
  std::optional<std::uint32_t> parsed = ipv4_address_from_text(host);
  if (!parsed) return fail(ListenStep::address, EINVAL);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(*parsed);
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return fail(ListenStep::socket, errno);
  if (reuse_address) {
    int on = 1;
    if (setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
      return fail(ListenStep::socket, errno);
  }
  if (bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(ListenStep::bind, errno);
  if (listen(socket.fd(), backlog) != 0) return fail(ListenStep::listen, errno);
  // The move closes any descriptor the caller's object held before. On a failure above, that
  // object is left as it was.
  listener = std::move(socket);
  return {};
}

std::uint16_t socket_local_port(const Socket& socket) {
  // Asking the kernel also gives the real port after a bind to port 0, where the kernel chose it.
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// Each turn checks the stop, waits one slice and tries one accept. Retryable and transient errors
// start a new turn, so only a connection, a stop, an idle slice the caller asked for, or a lasting
// error ends the loop. The result starts out as failed, which is why the error paths set only the
// code.
AcceptResult accept_connection(const Socket& listener, const CancelEvent* stop, int slice_ms,
                               bool return_when_idle) {
  AcceptResult result;
  for (;;) {
    // Checked on every turn, so a set stop wins over connections already queued and also ends a
    // run of absorbed errors.
    if (stop != nullptr && stop->is_set()) {
      result.outcome = AcceptOutcome::cancelled;
      return result;
    }
    WaitResult wait = wait_fd(listener.fd(), WaitFor::readable, slice_ms, stop);
    if (wait.outcome == WaitOutcome::cancelled) {
      result.outcome = AcceptOutcome::cancelled;
      return result;
    }
    if (wait.outcome == WaitOutcome::timed_out) {
      if (!return_when_idle) continue;
      result.outcome = AcceptOutcome::idle;
      return result;
    }
    if (wait.outcome == WaitOutcome::failed) {
      if (is_retryable_socket_error(wait.error.code)) continue;
      result.error = wait.error.code;
      return result;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // An injected error takes the place of the accept4 call. The waiting connection stays queued,
    // and after a transient code a later turn can still accept it.
    const int injected = take_accept_error();
    int fd = injected != 0 ? -1
                           : ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &length,
                                       SOCK_CLOEXEC);
    if (fd < 0) {
      const int code = injected != 0 ? injected : errno;
      if (is_transient_accept_error(code)) continue;
      result.error = code;
      return result;
    }
    result.connection = Socket(fd);
    // The address was zeroed before the call, so a peer of another family leaves the text empty.
    if (peer.sin_family == AF_INET) result.peer_address = dotted_ipv4(peer);
    result.outcome = AcceptOutcome::accepted;
    return result;
  }
}

std::string socket_peer_address(const Socket& socket) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
  if (peer.sin_family != AF_INET) return {};
  return dotted_ipv4(peer);
}

void shutdown_socket(const Socket& socket) {
  // The descriptor stays open, so its number cannot be given to another file while a woken thread
  // is still using it.
  if (socket.valid()) ::shutdown(socket.fd(), SHUT_RDWR);
}

void shutdown_socket_sending(const Socket& socket) {
  if (socket.valid()) ::shutdown(socket.fd(), SHUT_WR);
}

SysError set_socket_timeouts(const Socket& socket, int receive_ms, int send_ms) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. The
  // microsecond field must stay below one million, hence the remainder.
  auto to_timeval = [](int ms) {
    timeval value{};
    value.tv_sec = ms / 1000;
    value.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    return value;
  };
  timeval receive = to_timeval(receive_ms);
  timeval send = to_timeval(send_ms);
  if (setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive) != 0)
    return errno_error();
  // If this second call fails, the receive time-out set above stays in force.
  if (setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send) != 0)
    return errno_error();
  return {};
}

SysError set_socket_no_delay(const Socket& socket) {
  int on = 1;
  if (setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return errno_error();
  return {};
}

SocketIo socket_receive(const Socket& socket, char* buffer, std::size_t capacity) {
  ssize_t n = ::recv(socket.fd(), buffer, capacity, MSG_NOSIGNAL);
  if (n < 0) return {-1, errno};
  return {n, 0};
}

SocketIo socket_send(const Socket& socket, const char* bytes, std::size_t size) {
  // MSG_NOSIGNAL makes a send to a closed peer return EPIPE instead of raising SIGPIPE, which by
  // default ends the process. Fewer bytes than asked may be taken, so the caller has to go on from
  // the returned count.
  ssize_t n = ::send(socket.fd(), bytes, size, MSG_NOSIGNAL);
  if (n < 0) return {-1, errno};
  return {n, 0};
}

SysError make_socket_pair(Socket& first, Socket& second) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno_error();
  first = Socket(fds[0]);
  second = Socket(fds[1]);
  return {};
}

SysError connect_tcp_loopback(std::uint16_t port, Socket& connection) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return errno_error();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno_error();
  connection = std::move(socket);
  return {};
}

std::string listen_failure_text(const std::string& host, std::uint16_t port, int code) {
  return "could not listen on " + host + ":" + std::to_string(port) + ": " + errno_text(code);
}

// Binds to port 0 so that the kernel picks a port, reads it, and closes the listener on return.
// Nothing reserves the port after that, so another process can take it before the caller binds. A
// failure gives 0.
std::uint16_t free_loopback_port() {
  Socket socket;
  if (listen_tcp_ipv4("127.0.0.1", 0, 1, false, socket)) return 0;
  return socket_local_port(socket);
}

}  // namespace tamrel::platform
