#include "platform/process.h"

#include "platform/testing_overrides.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace tamrel::platform {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int OwnedFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int make_pipe(PipeEnds& ends) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  ends.read_end.reset(fds[0]);
  ends.write_end.reset(fds[1]);
  return 0;
}

int make_private_unnamed_file(const std::filesystem::path& folder, OwnedFd& file) {
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, removed at once.
    std::string name = (folder / "tamrel-output-XXXXXX").string();
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
      unlink(name.c_str());
      if (fchmod(fd, 0600) != 0) {
        const int error = errno;
        close(fd);
        return error;
      }
    }
  }
  if (fd < 0) return errno;
  file.reset(fd);
  return 0;
}

long long descriptor_file_size(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return -1;
  return static_cast<long long>(status.st_size);
}

int read_file_from_start(int fd, size_t limit, std::string& text, bool& more) {
  text.clear();
  more = false;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    const size_t room = limit - std::min(limit, text.size());
    text.append(buffer, std::min(room, static_cast<size_t>(n)));
    if (static_cast<size_t>(n) > room) {
      more = true;
      return 0;
    }
    offset += n;
  }
}

int set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return 0;
}

IoResult read_some(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = read(fd, buffer, size);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno != EINTR) return {0, last_sys_error()};
  }
}

IoResult write_some(int fd, const char* data, size_t size) {
  for (;;) {
    ssize_t n = write(fd, data, size);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno != EINTR) return {0, last_sys_error()};
  }
}

void block_broken_pipe_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::uint64_t raise_open_file_limit(std::uint64_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return limit.rlim_cur;
  const rlim_t raised =
      limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
  if (raised > limit.rlim_cur) {
    limit.rlim_cur = raised;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

namespace {

// What a started child needs, prepared before the start: the child shares the caller's memory
// until its exec and may only make system calls, since other threads of the caller may hold
// locks (the allocator's among them).
struct ExecImage {
  std::string path;
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::vector<char*> envp;

  ExecImage(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment)
      : path(executable.string()) {
    argv.push_back(path.data());
    strings.reserve(arguments.size() + environment.size());
    for (const auto& a : arguments) strings.push_back(a);
    for (const auto& e : environment) strings.push_back(e);
    for (size_t i = 0; i < arguments.size(); ++i) argv.push_back(strings[i].data());
    argv.push_back(nullptr);
    for (size_t i = arguments.size(); i < strings.size(); ++i) envp.push_back(strings[i].data());
    envp.push_back(nullptr);
  }
};

// Plain values only: the child must not call into the standard library's code, which the
// sanitized build instruments.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int streams[3] = {-1, -1, -1};  // -1 = /dev/null
  const char* folder = nullptr;   // null = the caller's
  bool die_with_parent = false;
  bool no_core_dumps = false;
  pid_t parent = 0;
  long descriptor_bound = 1024;  // for kernels without close_range
  char* grandchild_stack = nullptr;
  // Written by the children while the caller waits for their exec or exit.
  int error = 0;
  pid_t started = -1;
  // Non-zero until the detached program has exec'd or ended: the kernel clears it then and wakes
  // its futex waiters (CLONE_CHILD_CLEARTID), so the caller need not wait for the middle.
  int program_running = 1;
};

ChildPlan plan_for(const ExecImage& image, const char* folder) {
  ChildPlan plan;
  plan.path = image.path.c_str();
  plan.argv = image.argv.data();
  plan.envp = image.envp.data();
  plan.folder = folder;
  const long bound = sysconf(_SC_OPEN_MAX);
  if (bound > 0) plan.descriptor_bound = bound;
  return plan;
}

// The children run on stacks of their own in the caller's memory: instrumented code there would
// mark the sanitizer's shadow of that memory, which the caller shares, and the caller's thread
// record would not know the stack. So the child side is left uninstrumented and calls the kernel
// through syscall(), which no sanitizer intercepts.
#define TAMREL_CHILD_SIDE [[gnu::no_sanitize("address", "undefined", "thread")]]

using CloneCall = int (*)(int (*)(void*), void*, int, void*, ...);

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's clone takes every child for a fork and resets its own state in it, which a
// child sharing the caller's memory would reset for the caller too: the C library's own clone
// is called past it.
CloneCall resolve_clone() {
  void* library = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  void* found = library ? dlsym(library, "clone") : nullptr;
  return found ? reinterpret_cast<CloneCall>(found) : &clone;
}
const CloneCall clone_call = resolve_clone();
#else
const CloneCall clone_call = &clone;
#endif

TAMREL_CHILD_SIDE [[noreturn]] void child_exit(int code) {
  for (;;) syscall(SYS_exit_group, code);
}

TAMREL_CHILD_SIDE [[noreturn]] void child_fail(ChildPlan& plan, int error) {
  plan.error = error;
  child_exit(127);
}

// The kernel's form of a signal action; SIG_DFL needs no restorer.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long long mask;
};

// Every signal to its default (the caller's handlers must not run in the child, and ignored
// signals would stay ignored across the exec), then nothing blocked.
TAMREL_CHILD_SIDE void reset_signals() {
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  unsigned long long none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
}

// Moves `fd` above the standard range so that the dup2 calls cannot overwrite it.
TAMREL_CHILD_SIDE int lift(int fd) {
  return fd >= 0 && fd < 3 ? static_cast<int>(syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3)) : fd;
}

TAMREL_CHILD_SIDE void close_inherited_descriptors(long bound) {
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (long fd = 3; fd < bound; ++fd) syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
}

// In the child: signals, standard streams, descriptors, folder, then exec. Never returns.
TAMREL_CHILD_SIDE [[noreturn]] void exec_child(ChildPlan& plan) {
  reset_signals();
  int sources[3];
  for (int target = 0; target < 3; ++target) sources[target] = lift(plan.streams[target]);
  for (int target = 0; target < 3; ++target) {
    long source = sources[target];
    if (source < 0) {
      source = syscall(SYS_openat, AT_FDCWD, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (source < 0) child_fail(plan, errno);
    }
    // dup2's meaning (the same descriptor stays as it is); dup3 exists on every architecture.
    if (source != target && syscall(SYS_dup3, source, target, 0) < 0) child_fail(plan, errno);
  }
  close_inherited_descriptors(plan.descriptor_bound);
  if (plan.folder && syscall(SYS_chdir, plan.folder) != 0) child_fail(plan, errno);
  syscall(SYS_execve, plan.path, plan.argv, plan.envp);
  child_fail(plan, errno);
}

TAMREL_CHILD_SIDE int spawn_child(void* argument) {
  ChildPlan& plan = *static_cast<ChildPlan*>(argument);
  syscall(SYS_setsid);
  if (plan.die_with_parent) {
    // Tied to the starting thread, which supervises the run until the child has ended.
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (syscall(SYS_getppid) != plan.parent) child_exit(127);
  }
  if (plan.no_core_dumps) {
    struct rlimit none {
      0, 0
    };
    syscall(SYS_setrlimit, RLIMIT_CORE, &none);
  }
  exec_child(plan);
}

TAMREL_CHILD_SIDE int detached_grandchild(void* argument) {
  exec_child(*static_cast<ChildPlan*>(argument));
}

// The middle of a detached start: it leads the new session, starts the program (which is then
// not the caller's child and can never take a terminal) and ends at once, without waiting for
// the program's exec: the caller waits for that on `program_running`.
TAMREL_CHILD_SIDE int detached_middle(void* argument) {
  ChildPlan& plan = *static_cast<ChildPlan*>(argument);
  syscall(SYS_setsid);
  const pid_t grandchild = clone_call(detached_grandchild, plan.grandchild_stack,
                                      CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD, &plan, nullptr,
                                      nullptr, &plan.program_running);
  if (grandchild < 0)
    plan.error = errno;
  else
    plan.started = grandchild;
  child_exit(0);
}

constexpr size_t kChildStackBytes = 64 * 1024;
constexpr size_t kChildStacks = 2;

// The children's stacks of one thread, mapped at its first start and kept for its life: a start
// then maps and unmaps nothing (an unmap of memory that another processor touched interrupts
// every processor running the process). A thread's starts never overlap, as each returns only
// once its children have left the stacks (exec'd or ended).
class ChildStacks {
 public:
  ChildStacks() = default;
  ChildStacks(const ChildStacks&) = delete;
  ChildStacks& operator=(const ChildStacks&) = delete;
  ~ChildStacks() {
    if (memory_) munmap(memory_, kChildStackBytes * kChildStacks);
  }
  // The base of the stacks, or null with errno set.
  char* base() {
    if (!memory_) {
      void* memory = mmap(nullptr, kChildStackBytes * kChildStacks, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (memory == MAP_FAILED) return nullptr;
      memory_ = static_cast<char*>(memory);
    }
    return memory_;
  }

 private:
  char* memory_ = nullptr;
};

thread_local ChildStacks child_stacks;

// Starts `child` without copying the caller's address space: it shares the caller's memory and
// the caller's thread waits until it has exec'd or ended. A detached middle also gets the stack
// of the program it starts. Returns the child's pid, or -1 with the errno in `error`.
pid_t start_sharing_memory(int (*child)(void*), ChildPlan& plan, int& error) {
  char* base = child_stacks.base();
  if (!base) {
    error = errno;
    return -1;
  }
  // Stacks grow down: each child starts at the top of its own piece.
  char* stack = base + kChildStackBytes;
  plan.grandchild_stack = base + 2 * kChildStackBytes;
  // No handler of the caller may run in the child before it has reset them all; the
  // library's internal signals are blocked too, hence the raw call.
  unsigned long long all = ~0ULL;
  unsigned long long kept = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &kept, sizeof all);
  const pid_t pid = clone_call(child, stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  error = pid < 0 ? errno : 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kept, nullptr, sizeof kept);
  return pid;
}

// Until the detached program has exec'd or ended; it writes its error before it ends.
void wait_program_exec(ChildPlan& plan) {
  while (__atomic_load_n(&plan.program_running, __ATOMIC_ACQUIRE) != 0)
    syscall(SYS_futex, &plan.program_running, FUTEX_WAIT, 1, nullptr, nullptr, 0);
}

int exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

bool read_stat(pid_t pid, pid_t& session, uint64_t& start_time, char& state) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name may hold spaces and parentheses; fields resume after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // Field 3 is the state; 6 the session; 22 the start time.
  for (int index = 3; fields >> field; ++index) {
    if (index == 3) state = field.empty() ? '?' : field[0];
    if (index == 6) session = static_cast<pid_t>(std::stol(field));
    if (index == 22) {
      start_time = std::stoull(field);
      return true;
    }
  }
  return false;
}

}  // namespace

SpawnOutcome spawn(const SpawnRequest& request) {
  ExecImage image(request.executable, request.arguments, request.environment);
  const std::string folder = request.working_directory.string();
  ChildPlan plan = plan_for(image, folder.empty() ? nullptr : folder.c_str());
  plan.streams[0] = request.stdin_fd;
  plan.streams[1] = request.stdout_fd;
  plan.streams[2] = request.stderr_fd;
  plan.die_with_parent = request.die_with_parent;
  plan.no_core_dumps = !request.core_dumps;
  plan.parent = getpid();
  int error = 0;
  const pid_t pid = start_sharing_memory(spawn_child, plan, error);
  if (pid < 0) return {-1, error};
  if (plan.error != 0) {
    reap(pid, true);
    return {-1, plan.error};
  }
  return {pid, 0};
}

PidHandle PidHandle::open(pid_t pid) {
  PidHandle handle;
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) handle.fd_.reset(static_cast<int>(fd));
  return handle;
}

bool PidHandle::running() const {
  return valid() && wait_fd(fd(), WaitFor::readable, 0, nullptr).outcome == WaitOutcome::timed_out;
}

std::optional<uint64_t> process_start_ticks(pid_t pid) {
  pid_t session = 0;
  uint64_t start_ticks = 0;
  char state = '?';
  try {
    if (!read_stat(pid, session, start_ticks, state)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return start_ticks;
}

std::optional<uint64_t> process_creation_time_unix_ms(pid_t pid) {
  const std::optional<uint64_t> start_ticks = process_start_ticks(pid);
  if (!start_ticks) return std::nullopt;
  std::ifstream in("/proc/stat");
  std::string line;
  uint64_t boot_seconds = 0;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) {
      boot_seconds = std::strtoull(line.c_str() + 6, nullptr, 10);
      found = boot_seconds != 0;
      break;
    }
  }
  long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (!found || ticks_per_second <= 0) return std::nullopt;
  return boot_seconds * 1000 + *start_ticks * 1000 / static_cast<uint64_t>(ticks_per_second);
}

namespace {

std::mutex process_table_hook_mutex;
ProcessTableFilter process_table_hook;

// Reads a small /proc file whole with plain system calls (no stream), as the table reads three
// files for each of thousands of processes.
bool read_small_file(const char* path, std::string& text) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() >= 65536) break;  // argv[0] is at the start; the rest is not needed
  }
  ::close(fd);
  return true;
}

// State, parent and start time from /proc/<pid>/stat.
bool parse_stat(const std::string& line, char& state, pid_t& parent, uint64_t& start_time) {
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char* cursor = line.c_str() + close + 2;
  // Field 3 is the state, 4 the parent, 22 the start time.
  state = *cursor;
  for (int index = 3; index < 22; ++index) {
    cursor = std::strchr(cursor, ' ');
    if (!cursor) return false;
    ++cursor;
    if (index + 1 == 4) parent = static_cast<pid_t>(std::strtol(cursor, nullptr, 10));
  }
  start_time = std::strtoull(cursor, nullptr, 10);
  return true;
}

// The real user id, the first field of the "Uid:" line of /proc/<pid>/status.
bool parse_status_uid(const std::string& text, uid_t& uid) {
  const auto line = text.find("\nUid:");
  if (line == std::string::npos) return false;
  const char* cursor = text.c_str() + line + 5;
  char* end = nullptr;
  const unsigned long value = std::strtoul(cursor, &end, 10);
  if (end == cursor) return false;
  uid = static_cast<uid_t>(value);
  return true;
}

std::string last_element(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void override_process_table(ProcessTableFilter filter) {
  std::lock_guard<std::mutex> guard(process_table_hook_mutex);
  process_table_hook = std::move(filter);
}

SysError process_table(std::vector<ProcessTableEntry>& entries) {
  entries.clear();
  DIR* proc = opendir("/proc");
  if (!proc) return last_sys_error();
  const pid_t self = getpid();
  std::string text;
  char file[64];
  char link[PATH_MAX + 1];
  int list_error = 0;
  for (;;) {
    errno = 0;
    dirent* entry = readdir(proc);
    if (!entry) {
      list_error = errno;
      break;
    }
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    ProcessTableEntry found;
    found.pid = static_cast<pid_t>(pid);
    char state = '?';
    std::snprintf(file, sizeof file, "/proc/%ld/stat", pid);
    if (!read_small_file(file, text) || !parse_stat(text, state, found.parent, found.start_time))
      continue;
    if (state == 'Z' || state == 'X') continue;
    std::snprintf(file, sizeof file, "/proc/%ld/status", pid);
    if (!read_small_file(file, text) || !parse_status_uid(text, found.uid)) continue;
    std::snprintf(file, sizeof file, "/proc/%ld/exe", pid);
    const ssize_t length = ::readlink(file, link, sizeof link - 1);
    if (length > 0) {
      found.path = std::string(link, static_cast<size_t>(length));
      found.name = last_element(found.path.string());
    } else {
      // The short name of the stat line is cut at 15 bytes, so argv[0] names the process.
      std::snprintf(file, sizeof file, "/proc/%ld/cmdline", pid);
      if (read_small_file(file, text)) found.name = last_element(text.substr(0, text.find('\0')));
    }
    entries.push_back(std::move(found));
  }
  closedir(proc);
  if (list_error != 0) return sys_error_from_errno(list_error);
  std::lock_guard<std::mutex> guard(process_table_hook_mutex);
  if (process_table_hook) entries = process_table_hook(std::move(entries));
  return {};
}

PidHandle open_listed_process(pid_t pid, uint64_t start_time, int* error) {
  PidHandle handle = PidHandle::open(pid);
  if (error) *error = handle.valid() ? 0 : errno;
  if (!handle.valid()) return handle;
  // The pidfd pins the process now, so a matching start time proves it is the listed one.
  std::string text;
  char file[64];
  std::snprintf(file, sizeof file, "/proc/%ld/stat", static_cast<long>(pid));
  char state = '?';
  pid_t parent = 0;
  uint64_t started = 0;
  if (!read_small_file(file, text) || !parse_stat(text, state, parent, started) ||
      started != start_time) {
    if (error) *error = ESRCH;
    return PidHandle();
  }
  return handle;
}

std::filesystem::path process_image_path(pid_t pid) {
  char file[64];
  char link[PATH_MAX + 1];
  std::snprintf(file, sizeof file, "/proc/%ld/exe", static_cast<long>(pid));
  const ssize_t length = ::readlink(file, link, sizeof link - 1);
  if (length <= 0) return {};
  return std::string(link, static_cast<size_t>(length));
}

namespace {

int send_signal(const PidHandle& process, int signal) {
  if (!process.valid()) return EBADF;
  if (syscall(SYS_pidfd_send_signal, process.fd(), signal, nullptr, 0) == 0) return 0;
  return errno;
}

}  // namespace

int request_process_end(const PidHandle& process) {
  return send_signal(process, SIGTERM);
}

int force_process_end(const PidHandle& process) {
  return send_signal(process, SIGKILL);
}

bool wait_process_end(const PidHandle& process, int wait_ms) {
  if (!process.valid()) return true;
  return wait_fd(process.fd(), WaitFor::readable, wait_ms, nullptr).outcome == WaitOutcome::ready;
}

std::optional<int> exited_code(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid != pid) return std::nullopt;
  return exit_code_of(info);
}

std::optional<int> reap(pid_t pid, bool wait) {
  siginfo_t info{};
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | (wait ? 0 : WNOHANG)) == 0) break;
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid != pid) return std::nullopt;
  return exit_code_of(info);
}

std::optional<ChildExit> reap_with_peak_memory(pid_t pid) {
  int status = 0;
  rusage usage{};
  for (;;) {
    if (wait4(pid, &status, 0, &usage) == pid) break;
    if (errno != EINTR) return std::nullopt;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ChildExit{code, usage.ru_maxrss};
}

std::vector<SessionMember> tree_status(pid_t session) {
  std::vector<SessionMember> members;
  DIR* proc = opendir("/proc");
  if (!proc) return members;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    pid_t sid = 0;
    uint64_t start = 0;
    char state = '?';
    try {
      if (!read_stat(static_cast<pid_t>(pid), sid, start, state)) continue;
    } catch (const std::exception&) {
      continue;
    }
    if (sid != session) continue;
    members.push_back({static_cast<pid_t>(pid), start, state != 'Z' && state != 'X'});
  }
  closedir(proc);
  return members;
}

bool kill_tree(pid_t session, int limit_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  killpg(session, SIGKILL);
  for (;;) {
    bool any_alive = false;
    for (const auto& member : tree_status(session)) {
      if (!member.alive) continue;
      any_alive = true;
      kill(member.pid, SIGKILL);  // members that left the group
    }
    if (!any_alive) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// Returns 0 or the errno of the failed step; `started` is the program's pid (-1 when it could
// not be started).
int start_detached_from(const ExecImage& image, const char* folder, pid_t& started) {
  ChildPlan plan = plan_for(image, folder);
  int error = 0;
  const pid_t middle = start_sharing_memory(detached_middle, plan, error);
  started = -1;
  if (middle < 0) return error;
  // The middle ended right after starting the program, which may still be on its way to exec.
  reap(middle, true);
  if (plan.started < 0) return plan.error;
  wait_program_exec(plan);
  if (plan.error == 0) started = plan.started;
  return plan.error;
}

}  // namespace

int start_detached(const std::filesystem::path& executable,
                   const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment) {
  ExecImage image(executable, arguments, environment);
  pid_t started = -1;
  return start_detached_from(image, nullptr, started);
}

int start_detached_in(const std::filesystem::path& executable,
                      const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment,
                      const std::filesystem::path& working_directory, pid_t& started) {
  ExecImage image(executable, arguments, environment);
  const std::string folder = working_directory.string();
  return start_detached_from(image, folder.empty() ? nullptr : folder.c_str(), started);
}

int shell_open(const std::filesystem::path& opener, const std::string& target, int wait_ms) {
  if (opener.empty()) return 2;
  SpawnRequest request;
  request.executable = opener;
  request.arguments = {target};
  request.environment = environment_entries();
  request.die_with_parent = false;
  SpawnOutcome started = spawn(request);
  if (started.error) return started.error == ENOENT ? 2 : 31;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  std::optional<int> code;
  while (!(code = reap(started.pid, false)) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!code) {
    // Still running after the bound counts as started; someone must still reap it.
    pid_t pid = started.pid;
    std::thread([pid] { reap(pid, true); }).detach();
    return 0;
  }
  if (*code == 0) return 0;
  return *code == 2 ? 2 : 31;
}

}  // namespace tamrel::platform
