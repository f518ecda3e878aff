#include "platform/local_ipc.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace tamrel::platform {

namespace {

int remaining_ms(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

SysError timed_out() {
  return {ErrorKind::timed_out, kErrorTimeout};
}

// Waits until the descriptor is ready for `events`, or the deadline passes.
SysError wait_ready(int fd, short events, Deadline deadline) {
  while (true) {
    int wait = remaining_ms(deadline);
    if (wait == 0 && std::chrono::steady_clock::now() >= deadline) return timed_out();
    pollfd entry{fd, events, 0};
    int rc = ::poll(&entry, 1, wait < 1 ? 1 : wait);
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return last_sys_error();
  }
}

bool make_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

LocalSocket::~LocalSocket() {
  close();
}

LocalSocket::LocalSocket(LocalSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LocalSocket& LocalSocket::operator=(LocalSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void LocalSocket::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

SysError LocalSocket::connect(const std::filesystem::path& path, LocalSocket& out) {
  sockaddr_un address;
  if (!make_address(path, address)) return {ErrorKind::other, ENAMETOOLONG};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return last_sys_error();
  LocalSocket socket(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int code = errno;
    if (code == ENOENT || code == ECONNREFUSED) return {ErrorKind::not_found, code};
    if (code == EAGAIN) return {ErrorKind::busy, code};
    return sys_error_from_errno(code);
  }
  out = std::move(socket);
  return {};
}

SysError LocalSocket::read_exact(void* buffer, std::size_t size, Deadline deadline) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    if (SysError error = wait_ready(fd_, POLLIN, deadline)) return error;
    ssize_t got = ::recv(fd_, bytes + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      return {ErrorKind::other, EPIPE};  // end of stream before the whole frame
    } else if (errno != EINTR && errno != EAGAIN) {
      return last_sys_error();
    }
  }
  return {};
}

SysError LocalSocket::write_exact(const void* buffer, std::size_t size, Deadline deadline) {
  const auto* bytes = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    if (SysError error = wait_ready(fd_, POLLOUT, deadline)) return error;
    ssize_t sent = ::send(fd_, bytes + done, size - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno != EINTR && errno != EAGAIN) {
      return last_sys_error();
    }
  }
  return {};
}

std::optional<uid_t> LocalSocket::peer_uid() const {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

LocalServer::~LocalServer() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

SysError LocalServer::listen(const std::filesystem::path& path) {
  sockaddr_un address;
  if (!make_address(path, address)) return {ErrorKind::other, ENAMETOOLONG};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return last_sys_error();
  // The socket's folder is private; the mode keeps the file itself private as well.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    SysError error = last_sys_error();
    ::close(fd);
    return error;
  }
  fd_ = fd;
  path_ = path;
  return {};
}

SysError LocalServer::accept(Deadline deadline, LocalSocket& out) {
  while (true) {
    if (SysError error = wait_ready(fd_, POLLIN, deadline)) return error;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      out = LocalSocket(fd);
      return {};
    }
    if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) return last_sys_error();
  }
}

}  // namespace tamrel::platform
