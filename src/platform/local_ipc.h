// Local stream sockets standing in for named pipes: a client connection with deadline-bound
// exact reads and writes and the peer's credentials, and a listener for in-process servers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/errors.h"

namespace tamrel::platform {

using Deadline = std::chrono::steady_clock::time_point;

// Owns one connected socket.
class LocalSocket {
 public:
  LocalSocket() = default;
  explicit LocalSocket(int fd) : fd_(fd) {}
  ~LocalSocket();
  LocalSocket(LocalSocket&& other) noexcept;
  LocalSocket& operator=(LocalSocket&& other) noexcept;
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;

  // Not found (no listener, ENOENT/ECONNREFUSED), busy (EAGAIN) or other.
  static SysError connect(const std::filesystem::path& path, LocalSocket& out);

  bool is_open() const { return fd_ >= 0; }
  // Reads exactly `size` bytes before the deadline: timed_out when it passes, other with
  // ECONNRESET-like codes when the peer closes first.
  SysError read_exact(void* buffer, std::size_t size, Deadline deadline);
  SysError write_exact(const void* buffer, std::size_t size, Deadline deadline);
  // The uid of the process at the other end, or nothing.
  std::optional<uid_t> peer_uid() const;
  void close();

 private:
  int fd_ = -1;
};

// Owns one listening socket (the socket file is unlinked when destroyed).
class LocalServer {
 public:
  LocalServer() = default;
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Binds a fresh socket file with mode 0600; an existing file is an error.
  SysError listen(const std::filesystem::path& path);
  // Waits for one client until the deadline.
  SysError accept(Deadline deadline, LocalSocket& out);

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace tamrel::platform
