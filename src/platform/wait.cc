/*
 * Implements the cancel event on an eventfd and the wait on poll. Setting the event adds to a
 * counter that nothing here reads back, so each later poll sees it readable. The wait rebuilds its
 * poll set and its remaining time on every turn of the loop.
 */
#include "platform/wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <system_error>

namespace tamrel::platform {

// Non-blocking, so a write to a full counter fails at once and set() cannot hang.
CancelEvent::CancelEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd failed");
}

CancelEvent::~CancelEvent() {
  close(fd_);
}

void CancelEvent::set() const {
  // The counter is never drained, so the event stays readable; a saturated counter is fine.
  uint64_t one = 1;
  ssize_t ignored = write(fd_, &one, sizeof one);
  (void)ignored;
}

bool CancelEvent::is_set() const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

WaitResult wait_fd(int fd, WaitFor what, int timeout_ms, const CancelEvent* cancel) {
  const short events = what == WaitFor::readable ? POLLIN : POLLOUT;
  using Clock = std::chrono::steady_clock;
  // Fixed once, so an interrupted poll does not restart the bound: 1000 ms interrupted after 300
  // leaves about 700.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    int fd_index = -1;
    if (fd >= 0) {
      fd_index = static_cast<int>(n);
      fds[n++] = pollfd{fd, events, 0};
    }
    int cancel_index = -1;
    if (cancel) {
      cancel_index = static_cast<int>(n);
      fds[n++] = pollfd{cancel->fd(), POLLIN, 0};
    }
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Clamped because poll takes a negative timeout as no bound.
      wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    int rc = poll(fds, n, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return {WaitOutcome::failed, last_sys_error()};
    }
    if (rc == 0) return {WaitOutcome::timed_out, {}};
    if (fd_index >= 0 && fds[fd_index].revents) return {WaitOutcome::ready, {}};
    if (cancel_index >= 0 && fds[cancel_index].revents) return {WaitOutcome::cancelled, {}};
  }
}

}  // namespace tamrel::platform
