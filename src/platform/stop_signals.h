// SIGTERM and SIGINT as a server's own stop: the first of them requests the stop that a caller
// would, so the server drains and writes what is pending; a second one ends the process at once.
#pragma once

#include <stop_token>
#include <thread>

#include "platform/wait.h"

namespace tamrel::platform {

// Claims the signals while it lives (one holder per process: a second one claims nothing and
// its token never fires). The first signal requests a stop of `token()`; from then on each of
// them takes its default action, so a second one ends the process by that signal. The earlier
// handling is put back at destruction.
class StopSignals {
 public:
  // `console_signals`: SIGHUP and SIGQUIT stop it too, as they stop a program of a user's
  // session.
  explicit StopSignals(bool console_signals = false);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  bool claimed() const { return claimed_; }

 private:
  std::stop_source source_;
  CancelEvent arrived_;
  CancelEvent closing_;
  bool claimed_ = false;
  std::thread watcher_;
};

}  // namespace tamrel::platform
