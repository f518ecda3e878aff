// Cancellable waits: an event any thread (or a signal handler) can set, and a poll that
// returns when a descriptor is ready, the event is set or the bound runs out.
#pragma once

namespace tamrel::platform {

// An eventfd that stays set once set; its descriptor can join any poll.
class CancelEvent {
 public:
  CancelEvent();  // throws std::system_error when no eventfd can be made
  ~CancelEvent();
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;

  // Async-signal-safe.
  void set() const;
  bool is_set() const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class WaitOutcome { ready, timed_out, cancelled, failed };

struct WaitResult {
  WaitOutcome outcome = WaitOutcome::failed;
  short revents = 0;  // of `fd` when ready
  int error = 0;      // errno when failed
};

// Waits until `fd` (ignored when negative) reports one of `events`, `cancel` (may be null)
// is set, or `timeout_ms` passes (negative = no bound). A ready descriptor wins over a set
// event, so data or an error condition is never lost to a cancellation in the same wake.
WaitResult wait_fd(int fd, short events, int timeout_ms, const CancelEvent* cancel);

}  // namespace tamrel::platform
