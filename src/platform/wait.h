// Cancellable waits: an event any thread (or a signal handler) can set, and a poll that
// returns when a descriptor is ready, the event is set or the bound runs out.
#pragma once

#include "platform/errors.h"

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
enum class WaitFor { readable, writable };

struct WaitResult {
  WaitOutcome outcome = WaitOutcome::failed;
  SysError error;  // when failed
};

// Waits until `fd` (ignored when negative) is ready for `what` (an end of file, a hang-up or an
// error condition counts as ready), `cancel` (may be null) is set, or `timeout_ms` passes
// (negative = no bound). A ready descriptor wins over a set event, so data or an error
// condition is never lost to a cancellation in the same wake.
WaitResult wait_fd(int fd, WaitFor what, int timeout_ms, const CancelEvent* cancel);

}  // namespace tamrel::platform
