// The one home of the signals that stop a program: SIGTERM, SIGINT and SIGHUP (a closed terminal),
// SIGQUIT too where asked. The first requests the stop that a caller would, so the program drains
// and writes what is pending; a second one ends the process at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/wait.h"

namespace tamrel::platform {

struct StopSignalOptions {
  // SIGQUIT stops it too, as it stops a program of a user's session (the broker).
  bool quit = false;
  // Later signals are taken and change nothing: a service's manager bounds the stop itself and
  // learns how it ended from the service's reports, which a death by signal would skip.
  bool take_every_signal = false;
};

// Claims the signals while it lives (one holder per process: a second one claims nothing and
// its token never fires). The first signal requests a stop of `token()`; from then on each of
// them takes its default action, so a second one ends the process by that signal (unless
// `take_every_signal`). The earlier handling is put back at destruction. Throws
// std::system_error when its event or thread cannot be made.
class StopSignals {
 public:
  explicit StopSignals(StopSignalOptions options = {});
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  bool claimed() const { return claimed_; }

 private:
  void give_back();

  std::stop_source source_;
  CancelEvent arrived_;
  CancelEvent closing_;
  bool claimed_ = false;
  std::thread watcher_;
};

// A cancel event that a stop token sets and, when the scope holds them, the stop signals with
// SIGQUIT. Releasing (or destroying) it gives the signals back, unregisters the callbacks and
// closes the event.
struct ConsoleCancelScope {
  ConsoleCancelScope() = default;
  ~ConsoleCancelScope();
  ConsoleCancelScope(const ConsoleCancelScope&) = delete;
  ConsoleCancelScope& operator=(const ConsoleCancelScope&) = delete;

  bool install_handler = false;
  std::unique_ptr<CancelEvent> cancel_event;  // null when no event could be made
  std::optional<std::stop_callback<std::function<void()>>> stop_registration;
  bool callback_registered = false;
  std::unique_ptr<StopSignals> signals;  // while this scope holds them
  std::optional<std::stop_callback<std::function<void()>>> signal_registration;
  bool handler_installed = false;
};

// The signals are claimed only when nothing else of the process holds them; handler_installed
// tells whether this scope did.
std::unique_ptr<ConsoleCancelScope> create_console_cancel_scope(std::stop_token stop,
                                                                bool install_handler);
void release_console_cancel_scope(ConsoleCancelScope& scope);

}  // namespace tamrel::platform
