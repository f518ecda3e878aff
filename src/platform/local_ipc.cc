/*
 * Carries byte streams between local processes over Unix-domain sockets and finds the sockets,
 * users and programs of per-user brokers. Sockets made here are non-blocking: a timed call sleeps
 * in wait_ready, then tries the system call, and waits again if the readiness has gone. A server
 * hands each accepted descriptor to a LocalSocket, which owns it from then on. Many of the broker
 * lookups first ask a process-wide set of overrides, where a callable that is set answers instead
 * of the system.
 */
#include "platform/local_ipc.h"

#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "platform/env_paths.h"
#include "platform/locks.h"
#include "platform/testing_overrides.h"

namespace tamrel::platform {

namespace {

// Rounds down, so 0.4 ms left gives 0 although the deadline has not passed; wait_ready tells the
// two apart. The cap keeps far deadlines within an int.
int remaining_ms(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

SysError timed_out() {
  return {ErrorKind::timed_out, kErrorTimeout};
}

// Waits until the descriptor is ready for `events`, the deadline passes or `cancel` is set.
SysError wait_ready(int fd, short events, Deadline deadline, const CancelEvent* cancel = nullptr) {
  while (true) {
    if (cancel != nullptr && cancel->is_set())
      return {ErrorKind::cancelled, kErrorOperationAborted};
    int wait = remaining_ms(deadline);
    if (wait == 0 && std::chrono::steady_clock::now() >= deadline) return timed_out();
    // poll skips an entry with descriptor -1, so without a cancel event the second slot is inert.
    // A wake-up by the event is reported by the next round's check.
    pollfd entries[2] = {{fd, events, 0}, {cancel != nullptr ? cancel->fd() : -1, POLLIN, 0}};
    // At least 1 ms: with under a millisecond left, a wait of 0 would spin until the deadline.
    int rc = ::poll(entries, 2, wait < 1 ? 1 : wait);
    if (rc > 0 && entries[0].revents != 0) return {};
    if (rc < 0 && errno != EINTR) return last_sys_error();
  }
}

bool make_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path holds 108 bytes on Linux, closing zero included, so a path of 107 bytes fits and one
  // of 108 is refused, not shortened.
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
    // Both mean no listener, but the code is kept: ECONNREFUSED says that a socket file is still
    // there, which listen_or_take_over relies on.
    if (code == ENOENT || code == ECONNREFUSED) return {ErrorKind::not_found, code};
    if (code == EAGAIN) return {ErrorKind::busy, code};
    return sys_error_from_errno(code);
  }
  out = std::move(socket);
  return {};
}

// One deadline covers the whole frame: if 3 of 8 bytes arrive, `done` is 3 and the next round asks
// for 5 in the time left. A size of 0 succeeds at once. After an error the buffer may hold part of
// the frame.
SysError LocalSocket::read_exact(void* buffer, std::size_t size, Deadline deadline,
                                 const CancelEvent* cancel) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    if (SysError error = wait_ready(fd_, POLLIN, deadline, cancel)) return error;
    ssize_t got = ::recv(fd_, bytes + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      return {ErrorKind::broken_pipe, EPIPE};  // end of stream before the whole frame
    } else if (errno != EINTR && errno != EAGAIN) {
      return last_sys_error();
    }
  }
  return {};
}

// After an error the peer may already have part of the data, and how much is not reported, so the
// frame cannot simply be sent again on this stream.
SysError LocalSocket::write_exact(const void* buffer, std::size_t size, Deadline deadline,
                                  const CancelEvent* cancel) {
  const auto* bytes = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    if (SysError error = wait_ready(fd_, POLLOUT, deadline, cancel)) return error;
    ssize_t sent = ::send(fd_, bytes + done, size - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno != EINTR && errno != EAGAIN) {
      return last_sys_error();
    }
  }
  return {};
}

// `size` must be above 0: a stream read of no bytes may also return 0, which is taken here for the
// end of the stream.
SysError LocalSocket::read_available(void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t count = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (count > 0) {
      got = static_cast<std::size_t>(count);
      return {};
    }
    if (count == 0) return {ErrorKind::broken_pipe, EPIPE};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    if (errno != EINTR) return last_sys_error();
  }
}

// The kernel records these credentials when the connection is made; they do not follow a
// descriptor passed on to another process.
std::optional<uid_t> LocalSocket::peer_uid() const {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

std::optional<pid_t> LocalSocket::peer_pid() const {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.pid;
}

// `fd_` is set only by a successful listen, so a server that failed to bind does not remove a file
// that belongs to another one.
LocalServer::~LocalServer() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

SysError LocalServer::listen(const std::filesystem::path& path) {
  sockaddr_un address;
  if (!make_address(path, address)) return {ErrorKind::other, ENAMETOOLONG};
  // Clients are refused until ::listen runs, which comes after the mode is set, so nobody connects
  // under the mode that bind gave the file.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return last_sys_error();
  // The socket's folder is private; the mode keeps the file itself private as well.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, kLocalListenBacklog) != 0) {
    // Taken before ::close, which may change errno.
    SysError error = last_sys_error();
    ::close(fd);
    return error;
  }
  fd_ = fd;
  path_ = path;
  return {};
}

// The lock is held until return, so probe, unlink and second listen are one step among servers
// that come this way. Without it, two could find the same dead socket and the slower would unlink
// the file the faster had just bound.
SysError LocalServer::listen_or_take_over(const std::filesystem::path& path) {
  SysError error;
  LockWait wait;
  wait.deadline = std::chrono::steady_clock::now() + kTakeOverLockWait;
  FileLock lock = FileLock::acquire(path.string() + ".lock", wait, &error);
  if (error) return error;
  error = listen(path);
  if (error.code != EADDRINUSE) return error;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return last_sys_error();
  // lstat does not follow links, so a symlink counts as another file. The effective uid is
  // compared because files this process creates belong to it.
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) return {ErrorKind::exists, EEXIST};
  LocalSocket probe;
  SysError probed = LocalSocket::connect(path, probe);
  // A full backlog (busy) is a live server as well.
  if (!probed || probed.kind == ErrorKind::busy) return {ErrorKind::denied, EADDRINUSE};
  // Only a refused connection shows a dead server; after another failure, such as EACCES, the file
  // is left alone.
  if (probed.code != ECONNREFUSED) return {ErrorKind::exists, probed.code};
  if (::unlink(path.c_str()) != 0) return last_sys_error();
  return listen(path);
}

SysError LocalServer::accept(Deadline deadline, LocalSocket& out, const CancelEvent* cancel) {
  while (true) {
    if (SysError error = wait_ready(fd_, POLLIN, deadline, cancel)) return error;
    // The client may have gone since the wait; the non-blocking listener then gives an error that
    // leads back to waiting. Linux does not pass the listener's flags on, so they are asked for
    // here.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      out = LocalSocket(fd);
      return {};
    }
    if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) return last_sys_error();
  }
}

SysError LocalServer::try_accept(LocalSocket& out) {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      out = LocalSocket(fd);
      return {};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return timed_out();
    if (errno != EINTR) return last_sys_error();
  }
}

namespace {
// One set for the whole process and without a lock, so it has to be in place before other threads
// use these lookups.
UserBrokerOverrides& broker_overrides() {
  static UserBrokerOverrides overrides;
  return overrides;
}

std::string broker_socket_name(uid_t session) {
  return "Tamrel.UserBroker." + std::to_string(session);
}

// A socket file owned by `uid`, looked at without following links.
bool is_socket_of(const std::filesystem::path& path, uid_t uid) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == uid;
}

std::optional<uid_t> uid_from_text(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Ten digits cannot overflow the 64-bit value, so the range is checked once at the end.
  // 4294967294 is the largest uid taken; 4294967295 is (uid_t)-1, which stands for no uid in
  // system calls.
  if (value > 0xFFFFFFFEull) return std::nullopt;
  return static_cast<uid_t>(value);
}
}  // namespace

void override_user_broker(UserBrokerOverrides overrides) {
  broker_overrides() = std::move(overrides);
}

std::filesystem::path user_broker_socket_path(uid_t session) {
  if (broker_overrides().socket_path) return broker_overrides().socket_path(session);
  return runtime_dir(session) / broker_socket_name(session);
}

std::vector<uid_t> active_user_broker_sessions() {
  if (broker_overrides().sessions) return broker_overrides().sessions();
  // runtime_dir() would create a missing folder and hand it to the uid; the scan only looks at
  // the two places it can be.
  std::set<uid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/run/user", error)) {
    std::optional<uid_t> uid = uid_from_text(entry.path().filename().string());
    if (!uid || *uid == 0) continue;
    // For uid 1000 this is /run/user/1000/tamrel/Tamrel.UserBroker.1000.
    if (is_socket_of(entry.path() / "tamrel" / broker_socket_name(*uid), *uid)) found.insert(*uid);
  }
  error.clear();
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", error)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("tamrel-")) continue;
    std::optional<uid_t> uid = uid_from_text(name.substr(7));
    if (!uid || *uid == 0) continue;
    // Any user can create names in /tmp, so the folder itself has to be a real directory owned by
    // the uid in its name.
    struct stat folder {};
    if (::lstat(entry.path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        folder.st_uid != *uid)
      continue;
    if (is_socket_of(entry.path() / broker_socket_name(*uid), *uid)) found.insert(*uid);
  }
  return {found.begin(), found.end()};
}

bool account_exists(uid_t uid) {
  if (broker_overrides().account_exists) return broker_overrides().account_exists(uid);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

// Text that uid_from_text accepts is settled as a number and not tried as a name; 12 digits are
// too many for it and go to the name lookup.
std::optional<uid_t> linux_user_id(const std::string& name_or_uid) {
  // A uid nobody has would still get folders and processes made for it by root.
  if (std::optional<uid_t> uid = uid_from_text(name_or_uid))
    return account_exists(*uid) ? uid : std::nullopt;
  if (name_or_uid.empty()) return std::nullopt;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name_or_uid.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr)
    return std::nullopt;
  return found->pw_uid;
}

bool logind_running() {
  if (broker_overrides().logind_running) return broker_overrides().logind_running();
  std::error_code error;
  return std::filesystem::is_directory("/run/systemd/seats", error);
}

std::optional<uid_t> local_seat_user() {
  if (broker_overrides().seat_user) return broker_overrides().seat_user();
  if (!logind_running()) return std::nullopt;
  // Written by logind alone (root's folder), one "KEY=value" a line.
  std::FILE* file = std::fopen("/run/systemd/seats/seat0", "re");
  if (file == nullptr) return std::nullopt;
  std::optional<uid_t> uid;
  char line[512];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The prefix has 11 characters, so "ACTIVE_UID=1000" gives "1000". An empty or malformed value
    // gives nullopt, and a later line replaces an earlier one.
    if (text.starts_with("ACTIVE_UID=")) uid = uid_from_text(text.substr(11));
  }
  std::fclose(file);
  return uid;
}

std::filesystem::path expected_user_broker_executable() {
  if (broker_overrides().expected_executable) {
    if (auto path = broker_overrides().expected_executable()) return *path;
  }
  return current_executable_path().parent_path() / linux_program_name("tamrel-user-broker.exe");
}

uid_t own_user_broker_session() {
  if (broker_overrides().own_session) return broker_overrides().own_session();
  return ::getuid();
}

bool is_local_system_uid(uid_t uid) {
  if (broker_overrides().system_uid) return uid == broker_overrides().system_uid();
  return uid == 0;
}

// For a program whose file has been removed, the kernel adds " (deleted)" to the link text, so the
// result no longer equals the path it was started from.
std::filesystem::path process_executable(pid_t pid) {
  std::error_code error;
  std::filesystem::path path =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace tamrel::platform
