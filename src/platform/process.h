// Child processes: a child in a session of its own whose members are tracked through /proc and
// killed together, detached starts through a middle process, opening a target with the desktop
// opener.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/wait.h"

namespace tamrel::platform {

// Owns one file descriptor.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct PipeEnds {
  OwnedFd read_end;
  OwnedFd write_end;
};

// A pipe with both ends close-on-exec; returns 0 or errno.
int make_pipe(PipeEnds& ends);
// An unnamed regular file of mode 0600 in `folder`, open for reading and writing and
// close-on-exec; it is gone once its last descriptor closes. Returns 0 or errno.
int make_private_unnamed_file(const std::filesystem::path& folder, OwnedFd& file);
// The file's size, or -1 with errno set.
long long descriptor_file_size(int fd);
// Up to `limit` bytes from the start of the file `fd` into `text`; `more` tells whether the file
// holds more. Returns 0 or errno.
int read_file_from_start(int fd, size_t limit, std::string& text, bool& more);
int set_nonblocking(int fd);

struct IoResult {
  size_t bytes = 0;
  SysError error;  // none with 0 bytes on a read means end of file
};
IoResult read_some(int fd, char* buffer, size_t size);
IoResult write_some(int fd, const char* data, size_t size);
// Blocks SIGPIPE for the calling thread, so a write to a closed pipe fails with EPIPE even in a
// program that did not ignore the signal.
void block_broken_pipe_signal();
// Raises the soft open-file limit to `wanted` (at most the hard limit); children inherit it.
// The soft limit afterwards.
std::uint64_t raise_open_file_limit(std::uint64_t wanted);

// The process's environment as "NAME=value" entries.
std::vector<std::string> environment_entries();

struct SpawnRequest {
  std::filesystem::path executable;         // started as given; argv[0] is this path
  std::vector<std::string> arguments;       // after the program name, passed unchanged
  std::vector<std::string> environment;     // "NAME=value" entries: the whole environment
  std::filesystem::path working_directory;  // empty = the caller's
  int stdin_fd = -1;                        // -1 = /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool core_dumps = true;       // false sets RLIMIT_CORE to 0
  bool die_with_parent = true;  // SIGKILL when the spawning thread ends
};

struct SpawnOutcome {
  pid_t pid = -1;
  int error = 0;  // errno of the failed step (fork, chdir, exec ...)
};

// Starts a child that leads a new session (its id is the child's pid), keeps only the three
// standard streams, by default dies with the calling thread, and execs the program. The caller's
// address space is not copied, so a start costs the same in a large process. Returns once the
// exec succeeded or failed.
SpawnOutcome spawn(const SpawnRequest& request);

// A pidfd: readable once the process has ended.
class PidHandle {
 public:
  PidHandle() = default;
  static PidHandle open(pid_t pid);  // invalid when the kernel refuses
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // True while the process has not ended (a wait of zero milliseconds on it times out).
  bool running() const;

 private:
  OwnedFd fd_;
};

// When the process started, in milliseconds since the Unix epoch: its start in clock ticks
// after boot (/proc/<pid>/stat) added to the boot time. Accurate to about a second, since the
// boot time is whole seconds. Nullopt when either cannot be read.
std::optional<uint64_t> process_creation_time_unix_ms(pid_t pid);
// When the process started, in clock ticks after boot: unlike the time above, which adds the boot
// time the kernel recomputes from the wall clock (it may move by a second), it never changes.
std::optional<uint64_t> process_start_ticks(pid_t pid);

// One running process as the process table lists it.
struct ProcessTableEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  uint64_t start_time = 0;     // clock ticks after boot; with pid it names one process
  std::string name;            // the executable's last element, else argv[0]'s
  std::filesystem::path path;  // the executable; empty when it cannot be read
  uid_t uid = 0;               // the real user id: whose process it is
};

// Every running process but the calling one, of every user, in /proc order; ended processes that
// wait to be collected (zombies) are left out, and so is a process that ends while it is read. An
// error only when /proc itself cannot be listed.
[[nodiscard]] SysError process_table(std::vector<ProcessTableEntry>& entries);

// A handle on the process only while `pid` still names the process that started at
// `start_time`, so a signal never reaches a process that took over a reused pid.
// `error`, when given, receives the errno of a refusal (ESRCH when the pid names another process).
PidHandle open_listed_process(pid_t pid, uint64_t start_time, int* error = nullptr);
// The executable of a running process; empty when it cannot be read.
std::filesystem::path process_image_path(pid_t pid);
// Asks the process to end (SIGTERM), or ends it (SIGKILL). Returns 0 or errno.
int request_process_end(const PidHandle& process);
int force_process_end(const PidHandle& process);
// Waits up to `wait_ms` for the process to end; true when it has.
bool wait_process_end(const PidHandle& process, int wait_ms);

// Exit code of a child: its status, or 128 + signal when a signal ended it.
// exited_code peeks without reaping, so the pid stays reserved; reap collects the child.
std::optional<int> exited_code(pid_t pid);
std::optional<int> reap(pid_t pid, bool wait);
struct ChildExit {
  int exit_code = 0;
  long peak_resident_kib = 0;
};
// Waits for and collects the child, with the most memory it ever held resident.
std::optional<ChildExit> reap_with_peak_memory(pid_t pid);

struct SessionMember {
  pid_t pid = 0;
  uint64_t start_time = 0;  // clock ticks after boot; with pid it names one process
  bool alive = false;       // false for zombies
};
// Every process of the session, zombies included.
std::vector<SessionMember> tree_status(pid_t session);
// SIGKILL to the session's group, then to every straggler, polled every 10 ms up to limit_ms.
// True when no member is alive at the end.
bool kill_tree(pid_t session, int limit_ms);

// Starts a program that outlives the caller: through a middle process that leads a new session
// and ends at once, so the program is not the caller's child; /dev/null streams, no
// other descriptors, the caller's folder. Returns once the program has exec'd, with 0, or with
// the errno of the failed step.
int start_detached(const std::filesystem::path& executable,
                   const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment);

// The same in `working_directory`, giving the started program's pid in `started`.
int start_detached_in(const std::filesystem::path& executable,
                      const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment,
                      const std::filesystem::path& working_directory, pid_t& started);

constexpr int kShellOpenWaitMs = 5000;
// Opens a URI or file with the desktop opener found by `opener`; waits up to wait_ms for it.
// 0 = started (exited 0 or still running); 2 = opener missing or it reported 2; else 31.
int shell_open(const std::filesystem::path& opener, const std::string& target,
               int wait_ms = kShellOpenWaitMs);

}  // namespace tamrel::platform
