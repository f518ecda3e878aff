/*
 * Lets one thread wait on many descriptors through an epoll set, and looks at queued bytes without
 * consuming them. A caller registers a descriptor with a token, and wait hands that token back in
 * its reports. The poller owns only the epoll descriptor; watched ones stay the caller's to close.
 */
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/net.h"

namespace tamrel::platform {

SocketIo socket_peek(const Socket& socket, char* buffer, std::size_t capacity) {
  const ssize_t count = ::recv(socket.fd(), buffer, capacity, MSG_PEEK | MSG_DONTWAIT);
  if (count < 0) return {-1, errno};
  return {count, 0};
}

SocketPoller::SocketPoller() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

SocketPoller::~SocketPoller() {
  ::close(fd_);
}

SysError SocketPoller::watch(int fd, std::uint64_t token, bool edge_triggered) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | (edge_triggered ? EPOLLET : 0u);
  event.data.u64 = token;
  if (::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) != 0) return sys_error_from_errno(errno);
  return {};
}

void SocketPoller::forget(int fd) {
  ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
}

SysError SocketPoller::wait(std::vector<PollerEvent>& events, std::size_t max_events,
                            int timeout_ms) {
  events.clear();
  // epoll_wait rejects a count of zero, so at least one slot is offered.
  std::vector<epoll_event> ready(max_events == 0 ? 1 : max_events);
  const int count = ::epoll_wait(fd_, ready.data(), static_cast<int>(ready.size()), timeout_ms);
  if (count < 0) return errno == EINTR ? SysError{} : sys_error_from_errno(errno);
  for (int i = 0; i < count; ++i) {
    PollerEvent event;
    event.token = ready[i].data.u64;
    event.readable = (ready[i].events & EPOLLIN) != 0;
    // The kernel reports EPOLLHUP and EPOLLERR without being asked for them. A report can be both
    // readable and hung up, for example when a peer sends its last bytes and then closes.
    event.hung_up = (ready[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    events.push_back(event);
  }
  return {};
}

}  // namespace tamrel::platform
