// Local stream sockets standing in for named pipes: a client connection with deadline-bound
// exact reads and writes and the peer's credentials, and a listener for in-process servers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/wait.h"

namespace tamrel::platform {

// Clients a local server leaves waiting to be accepted: a few idle ones must not make the next
// connect fail.
inline constexpr int kLocalListenBacklog = 128;

using Deadline = std::chrono::steady_clock::time_point;

// How long a server waits for another one that is taking over the same path.
inline constexpr std::chrono::milliseconds kTakeOverLockWait{5000};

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
  int native_handle() const { return fd_; }
  // Reads exactly `size` bytes before the deadline: timed_out when it passes, other with
  // ECONNRESET-like codes when the peer closes first.
  // `cancel` (may be null) ends the wait as cancelled.
  SysError read_exact(void* buffer, std::size_t size, Deadline deadline,
                      const CancelEvent* cancel = nullptr);
  SysError write_exact(const void* buffer, std::size_t size, Deadline deadline,
                       const CancelEvent* cancel = nullptr);
  // One read of what has arrived, without waiting: `got` 0 with no error when nothing has; kind
  // broken_pipe once the peer has ended the stream.
  SysError read_available(void* buffer, std::size_t size, std::size_t& got);
  // The uid and pid of the process at the other end (SO_PEERCRED), or nothing.
  std::optional<uid_t> peer_uid() const;
  std::optional<pid_t> peer_pid() const;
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
  // The same, taking over the path from a server that is gone: a socket file of this process's
  // user that refuses connections is removed first. A live server there gives kind `denied`
  // (EADDRINUSE); any other file there gives kind `exists`. Claims are made under a lock beside
  // the path, so two servers starting at once cannot both take it.
  SysError listen_or_take_over(const std::filesystem::path& path);
  // Waits for one client until the deadline; a set `cancel` (may be null) ends the wait as
  // cancelled.
  SysError accept(Deadline deadline, LocalSocket& out, const CancelEvent* cancel = nullptr);
  // Takes a client that is already waiting; kind timed_out when none is.
  SysError try_accept(LocalSocket& out);
  // For a poll over the listener and its clients.
  int native_handle() const { return fd_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// The per-user broker's socket of session `session` (a uid): runtime_dir(session) /
// "Tamrel.UserBroker.<session>".
std::filesystem::path user_broker_socket_path(uid_t session);
// Sessions whose runtime folder holds a broker socket owned by them, uid 0 left out. Only looks:
// no runtime folder is created.
std::vector<uid_t> active_user_broker_sessions();
// A user named by a Linux user name or a decimal uid; either must have an account.
std::optional<uid_t> linux_user_id(const std::string& name_or_uid);
// logind keeps its seats under /run/systemd/seats.
bool logind_running();
// The user of the active session on seat0, the machine's local screen and keyboard, as logind
// records it; nullopt without logind or without an active session there.
std::optional<uid_t> local_seat_user();
// The program a broker must run: "tamrel-user-broker" beside the running program.
std::filesystem::path expected_user_broker_executable();
// The program a process runs (/proc/<pid>/exe); empty when it cannot be read.
std::filesystem::path process_executable(pid_t pid);
// The session a broker started by this process serves: its real uid.
uid_t own_user_broker_session();
// Whether a peer uid is the machine service's account (root).
bool is_local_system_uid(uid_t uid);

}  // namespace tamrel::platform
