// The service side of the service manager: the dispatcher, the control handler's delivery and
// the status reports to the built-in manager's status file or to systemd's notify socket.
#include <stddef.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "platform/env_paths.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/stop_signals.h"
#include "platform/testing_overrides.h"
#include "platform/wait.h"

namespace tamrel::platform {

namespace {

// The state that the dispatcher, the service's own threads and the status reports share within one
// process. `mutex` guards every other field. Functions copy what they need under it and call
// handlers, observers and overrides only after releasing it, so a control handler may itself call
// `report_status` without deadlocking.
struct DispatcherState {
  std::mutex mutex;
  bool running = false;
  ServiceControlHandler handler;
  // A stop came before any handler was registered; registration clears this and wakes the
  // dispatcher again.
  bool stop_pending_delivery = false;
  // Empty means this channel is not used. Both channels may be set, and both outlive the
  // dispatcher's return, so a late report still goes out.
  std::string status_file;
  std::string notify_socket;
  bool stopping_sent = false;
  ServiceDispatcherOverrides overrides;
};

DispatcherState& state() {
  static DispatcherState instance;
  return instance;
}

// The dispatcher's wake-up for a stop control to deliver.
std::atomic<int> stop_delivery_fd{-1};

// Adds one to the dispatcher's eventfd, so the handler runs on the dispatcher's thread and not on
// the caller's. Registration calls this while holding the mutex, so it must not lock it. Without a
// dispatcher the descriptor is -1 and nothing happens.
void ask_for_stop_delivery() {
  const int fd = stop_delivery_fd.load();
  if (fd >= 0) {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
  }
}

// The variable is removed even when it is empty, and an empty value counts as unset, as in
// `started_by_service_manager`.
std::optional<std::string> take_variable(const char* name) {
  std::optional<std::string> value = getenv_exact(name);
  (void)unset_environment_variable(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// One datagram to the notify socket, the way systemd documents it.
int send_notify_datagram(const std::string& socket_name, const std::string& text) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = 0;
  if (socket_name.size() >= 2 && (socket_name[0] == '/' || socket_name[0] == '@')) {
    if (socket_name.size() > sizeof address.sun_path) return ENAMETOOLONG;
    std::copy(socket_name.begin(), socket_name.end(), address.sun_path);
    // The length decides where an abstract name ends: "@abc" counts four bytes after the family
    // field, its "@" becoming the leading zero byte. A terminating zero would become part of that
    // name, so only path names get one, and only if it fits.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
    if (socket_name[0] == '@') {
      address.sun_path[0] = '\0';
    } else if (socket_name.size() < sizeof address.sun_path) {
      ++length;  // the terminating zero of a path name
    }
  } else {
    return EAFNOSUPPORT;
  }
  OwnedFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errno;
  // Never blocks: a manager that reads slowly costs a report, not the stop sequence's bound.
  ssize_t sent = ::sendto(fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&address), length);
  if (sent < 0) return errno;
  return static_cast<std::size_t>(sent) == text.size() ? 0 : EMSGSIZE;
}

}  // namespace

void override_service_dispatcher(ServiceDispatcherOverrides overrides) {
  std::lock_guard lock(state().mutex);
  state().overrides = std::move(overrides);
}

// Runs the handler on the calling thread, past the dispatcher's queue; with no handler registered
// the answer is 6.
std::uint32_t send_service_control(std::uint32_t control) {
  ServiceControlHandler handler;
  {
    std::lock_guard lock(state().mutex);
    handler = state().handler;
  }
  return handler ? handler(control) : kServiceInvalidHandle;
}

// Ask before `run_dispatcher`, which removes both variables.
bool started_by_service_manager() {
  for (const char* name : {kServiceControlVariable, kNotifySocketVariable}) {
    std::optional<std::string> value = getenv_exact(name);
    if (value && !value->empty()) return true;
  }
  return false;
}

std::uint32_t run_dispatcher(const std::string& service_name,
                             const std::function<void()>& service_main) {
  (void)service_name;  // one service per process: the manager knows it by its own records
  DispatcherState& shared = state();
  std::optional<std::string> status_file = take_variable(kServiceControlVariable);
  std::optional<std::string> notify_socket = take_variable(kNotifySocketVariable);
  bool under_test = false;
  {
    std::lock_guard lock(shared.mutex);
    // A report observer stands in for the manager: the run then needs neither variable and leaves
    // the signals alone.
    under_test = static_cast<bool>(shared.overrides.on_report);
    if (shared.running) return kServiceAlreadyRunning;
    if (!status_file && !notify_socket && !under_test) return kServiceNotStartedByManager;
    shared.running = true;
    shared.handler = nullptr;
    shared.stop_pending_delivery = false;
    shared.status_file = status_file.value_or("");
    shared.notify_socket = notify_socket.value_or("");
    shared.stopping_sent = false;
  }

  OwnedFd deliveries(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Set before the service main starts, so a registration made there can already wake the loop.
  if (deliveries.valid()) stop_delivery_fd.store(deliveries.get());
  // The stop signals are the manager's stop control. A repeated one is taken too: the manager
  // bounds the stop, and a death by signal would skip the STOPPED report.
  std::optional<StopSignals> signals;
  std::optional<std::stop_callback<std::function<void()>>> on_signal;
  if (!under_test && deliveries.valid()) {
    try {
      signals.emplace(StopSignalOptions{.take_every_signal = true});
      // A stop callback runs at once if the stop was already requested, so a signal just before
      // this line is not lost. It fires once at most, so repeated signals ask for no second
      // delivery.
      on_signal.emplace(signals->token(), std::function<void()>(ask_for_stop_delivery));
    } catch (const std::system_error&) {
      // Without them a signal ends the service by its default action: the manager then
      // finds the process gone.
      signals.reset();
    }
  }

  CancelEvent finished;
  // The thread uses locals of this function by reference, which is why it is joined before the
  // function returns.
  std::thread main_thread([&] {
    service_main();
    finished.set();
  });
  while (!finished.is_set()) {
    WaitResult woke =
        wait_fd(deliveries.valid() ? deliveries.get() : -1, WaitFor::readable, -1, &finished);
    if (woke.outcome != WaitOutcome::ready) continue;
    std::uint64_t count = 0;
    // Reading resets the counter; otherwise the descriptor would stay readable and the loop would
    // spin. Two wake-ups before one read give a count of 2 but a single STOP.
    ssize_t ignored = ::read(deliveries.get(), &count, sizeof count);
    (void)ignored;
    ServiceControlHandler handler;
    {
      std::lock_guard lock(shared.mutex);
      handler = shared.handler;
      // A stop before the handler exists is delivered once it is registered.
      if (!handler) shared.stop_pending_delivery = true;
    }
    // Called without the lock. `run_dispatcher` cannot return until the handler does.
    if (handler) handler(kServiceControlStop);
  }
  main_thread.join();

  // The callback goes first: its destructor waits for a call running on another thread, so no
  // signal can write to the eventfd once it is closed.
  on_signal.reset();
  signals.reset();
  stop_delivery_fd.store(-1);
  std::lock_guard lock(shared.mutex);
  shared.running = false;
  shared.handler = nullptr;
  return 0;
}

bool register_service_control_handler(ServiceControlHandler handler) {
  DispatcherState& shared = state();
  std::lock_guard lock(shared.mutex);
  if (!shared.running) return false;
  shared.handler = std::move(handler);
  // Flag and handler change under the same lock as the dispatcher's check: either the dispatcher
  // sees the handler, or this sees the flag. The wake-up leaves the call to the dispatcher's
  // thread, outside this lock.
  if (shared.stop_pending_delivery) {
    shared.stop_pending_delivery = false;
    ask_for_stop_delivery();
  }
  return true;
}

int report_status(const ServiceStatus& status) {
  DispatcherState& shared = state();
  std::function<void(const ServiceStatus&)> observer;
  std::string status_file;
  std::string notify_socket;
  bool first_stop = false;
  {
    std::lock_guard lock(shared.mutex);
    observer = shared.overrides.on_report;
    status_file = shared.status_file;
    notify_socket = shared.notify_socket;
    // Tested and set under the lock, so of several threads reporting STOP_PENDING just one sends
    // STOPPING=1.
    if (status.state == ServiceState::stop_pending && !shared.stopping_sent) {
      shared.stopping_sent = true;
      first_stop = true;
    }
  }
  if (observer) observer(status);
  int result = 0;
  if (!status_file.empty()) {
    SysError error = publish_file(status_file, service_status_json(status));
    // An error without a code becomes EIO, because 0 would read as success.
    if (error) result = error.code != 0 ? error.code : EIO;
  }
  if (!notify_socket.empty()) {
    std::string text;
    if (status.state == ServiceState::running) text += "READY=1\n";
    if (first_stop) text += "STOPPING=1\n";
    text += "STATUS=" + service_state_name(status.state) +
            " check_point=" + std::to_string(status.check_point) +
            " exit_code=" + std::to_string(status.exit_code) + "\n";
    // Both channels are tried, and the first error wins: if the file gave ENOSPC and the socket
    // EAGAIN, the result is ENOSPC.
    if (int error = send_notify_datagram(notify_socket, text); error != 0 && result == 0)
      result = error;
  }
  return result;
}

int reopen_standard_streams_to_null() {
  std::fflush(stdout);
  std::fflush(stderr);
  // `freopen` closes the old stream even when opening fails, so after an error here standard
  // output is gone while standard error is untouched.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return errno;
  if (std::freopen("/dev/null", "w", stderr) == nullptr) return errno;
  return 0;
}

// A failed report does not hold up the end. `_exit` skips exit handlers and static destructors, so
// threads still running never meet destroyed objects. With a `terminate` override the call returns
// to its caller.
void end_service_process(std::uint32_t code) {
  ServiceStatus stopped;
  stopped.state = ServiceState::stopped;
  stopped.exit_code = code;
  report_status(stopped);
  std::function<void(std::uint32_t)> terminate;
  {
    std::lock_guard lock(state().mutex);
    terminate = state().overrides.terminate;
  }
  if (terminate) {
    terminate(code);
    return;
  }
  ::_exit(exit_status_for(code));
}

}  // namespace tamrel::platform
