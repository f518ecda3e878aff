#include "platform/stop_signals.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <system_error>

namespace tamrel::platform {

namespace {

// SIGQUIT last: it is claimed only where asked.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr std::size_t kWithoutQuit = std::size(kStopSignals) - 1;

// The holder's state, read by the handler: only lock-free atomics and what they publish.
std::atomic<const CancelEvent*> arrived_event{nullptr};
std::atomic<std::size_t> claimed_count{0};
std::atomic<bool> first_arrived{false};
std::atomic<bool> take_every{false};
// Handlers that may still use the event: the holder waits for them before the event goes.
std::atomic<int> handlers_running{0};
struct sigaction replaced[std::size(kStopSignals)];

void reset_to_default(int signal_number) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
}

// Async-signal-safe: sigaction, raise, an eventfd write and lock-free atomics only.
void on_stop_signal(int signal_number) {
  const int saved = errno;
  handlers_running.fetch_add(1);
  if (!first_arrived.exchange(true)) {
    if (!take_every.load()) {
      const std::size_t count = claimed_count.load();
      for (std::size_t i = 0; i < count; ++i) reset_to_default(kStopSignals[i]);
    }
    if (const CancelEvent* event = arrived_event.load()) event->set();
  } else if (!take_every.load()) {
    // A second signal that came in before the first one's handler put the defaults back.
    reset_to_default(signal_number);
    raise(signal_number);
  }
  handlers_running.fetch_sub(1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(StopSignalOptions options) {
  const std::size_t count = options.quit ? std::size(kStopSignals) : kWithoutQuit;
  const CancelEvent* none = nullptr;
  if (arrived_event.compare_exchange_strong(none, &arrived_)) {
    first_arrived.store(false);
    take_every.store(options.take_every_signal);
    claimed_count.store(count);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < count; ++i) sigaction(kStopSignals[i], &action, &replaced[i]);
    claimed_ = true;
  }
  // The handler only sets an event; the stop itself runs here, on a thread of its own.
  try {
    watcher_ = std::thread([this] {
      if (claimed_ &&
          wait_fd(arrived_.fd(), WaitFor::readable, -1, &closing_).outcome == WaitOutcome::ready)
        source_.request_stop();
    });
  } catch (const std::system_error&) {
    give_back();
    throw;
  }
}

StopSignals::~StopSignals() {
  closing_.set();
  watcher_.join();
  give_back();
}

void StopSignals::give_back() {
  if (!claimed_) return;
  claimed_ = false;
  const std::size_t count = claimed_count.load();
  for (std::size_t i = 0; i < count; ++i) sigaction(kStopSignals[i], &replaced[i], nullptr);
  claimed_count.store(0);
  arrived_event.store(nullptr);
  while (handlers_running.load() != 0) std::this_thread::yield();
}

ConsoleCancelScope::~ConsoleCancelScope() {
  release_console_cancel_scope(*this);
}

std::unique_ptr<ConsoleCancelScope> create_console_cancel_scope(std::stop_token stop,
                                                                bool install_handler) {
  auto scope = std::make_unique<ConsoleCancelScope>();
  scope->install_handler = install_handler;
  try {
    scope->cancel_event = std::make_unique<CancelEvent>();
  } catch (const std::system_error&) {
    return scope;
  }
  const CancelEvent* event = scope->cancel_event.get();
  const std::function<void()> set_event = [event] { event->set(); };
  scope->stop_registration.emplace(stop, set_event);
  scope->callback_registered = true;
  if (!install_handler) return scope;
  try {
    auto signals = std::make_unique<StopSignals>(StopSignalOptions{.quit = true});
    if (!signals->claimed()) return scope;
    scope->signal_registration.emplace(signals->token(), set_event);
    scope->signals = std::move(signals);
  } catch (const std::system_error&) {
    return scope;
  }
  scope->handler_installed = true;
  return scope;
}

void release_console_cancel_scope(ConsoleCancelScope& scope) {
  scope.signal_registration.reset();
  scope.signals.reset();
  scope.handler_installed = false;
  scope.stop_registration.reset();
  scope.callback_registered = false;
  scope.cancel_event.reset();
}

}  // namespace tamrel::platform
