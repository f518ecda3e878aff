/*
 * Opens a loopback listening socket in the constructor, then either starts a thread that accepts
 * and reads without ever writing, or occupies the backlog with a connection of its own and starts
 * no thread. The thread and the test's calls share held_, accepted_ and bytes_ under mutex_, and
 * stop_ as an atomic. release(), which the destructor also runs, ends the thread before it closes
 * any descriptor.
 */
#include "support/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tamrel::testing {

namespace {

// Bounds one sleep in poll(), so that serve() sees stop_ within about 20 ms even when no client
// does anything.
constexpr int kPollSliceMs = 20;

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

}  // namespace

SilentListener::SilentListener(Mode mode) : mode_(mode) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose; getsockname() below writes the chosen port back into the same
  // address.
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  // Backlog 0 holds one finished handshake; once the filler takes it, the kernel drops every
  // further SYN and the connecting side keeps retrying.
  const int backlog = mode == Mode::backlog_full ? 0 : 16;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, backlog) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("silent listener: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  if (mode == Mode::backlog_full) {
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback_address(port_);
    if (filler_ < 0 ||
        connect(filler_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      throw std::runtime_error("silent listener: cannot fill the backlog");
    }
    // No thread here: an accept would take the filler out of the queue and free its place.
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

SilentListener::~SilentListener() {
  release();
}

std::string SilentListener::url(const std::string& scheme, const std::string& path) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::size_t SilentListener::accepted() const {
  const std::lock_guard lock(mutex_);
  return accepted_;
}

bool SilentListener::wait_for_bytes(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // bytes_ is a running total, so bytes that came before the call satisfy it at once. In
  // backlog_full mode nothing is read, and the answer is false after the whole bound.
  return arrived_.wait_for(lock, bound, [this] { return bytes_ > 0; });
}

void SilentListener::release() {
  stop_ = true;
  // Joining first keeps serve() from polling a closed number that the process may have reused. A
  // second release() finds no joinable thread, an empty list and -1 in both fields, and does
  // nothing.
  if (thread_.joinable()) thread_.join();
  const std::lock_guard lock(mutex_);
  for (int fd : held_) close(fd);
  held_.clear();
  if (filler_ >= 0) close(filler_);
  if (listener_ >= 0) close(listener_);
  filler_ = listener_ = -1;
}

void SilentListener::serve() {
  std::vector<pollfd> polled;
  while (!stop_) {
    // Rebuilt each round with the listener at index 0, so the loop over connections starts at 1;
    // one accepted in this round is polled from the next.
    polled.assign(1, pollfd{listener_, POLLIN, 0});
    {
      const std::lock_guard lock(mutex_);
      for (int fd : held_) polled.push_back(pollfd{fd, POLLIN, 0});
    }
    if (poll(polled.data(), polled.size(), kPollSliceMs) <= 0) continue;
    if (polled[0].revents & POLLIN) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        const std::lock_guard lock(mutex_);
        held_.push_back(fd);
        ++accepted_;
      }
    }
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const long n = recv(polled[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      const std::lock_guard lock(mutex_);
      if (n > 0) {
        bytes_ += static_cast<std::size_t>(n);
        arrived_.notify_all();
      } else if (n == 0) {
        // The client left: forget it, so that its end is not polled again.
        std::erase(held_, polled[i].fd);
        close(polled[i].fd);
      }
    }
  }
}

}  // namespace tamrel::testing
