#include "platform/stop_signals.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <iterator>

namespace tamrel::platform {

namespace {

constexpr int kServerSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr std::size_t kServerOnly = 2;

// The holder's state, read by the handler: only lock-free atomics and what they publish.
std::atomic<const CancelEvent*> arrived_event{nullptr};
std::atomic<std::size_t> claimed_count{0};
std::atomic<bool> first_arrived{false};
// Handlers that may still use the event: the holder waits for them before the event goes.
std::atomic<int> handlers_running{0};
struct sigaction replaced[std::size(kServerSignals)];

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
  if (first_arrived.exchange(true)) {
    // A second signal that came in before the first one's handler put the defaults back.
    reset_to_default(signal_number);
    raise(signal_number);
  } else {
    const std::size_t count = claimed_count.load();
    for (std::size_t i = 0; i < count; ++i) reset_to_default(kServerSignals[i]);
    if (const CancelEvent* event = arrived_event.load()) event->set();
  }
  handlers_running.fetch_sub(1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(bool console_signals) {
  const std::size_t count = console_signals ? std::size(kServerSignals) : kServerOnly;
  const CancelEvent* none = nullptr;
  if (arrived_event.compare_exchange_strong(none, &arrived_)) {
    first_arrived.store(false);
    claimed_count.store(count);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < count; ++i) sigaction(kServerSignals[i], &action, &replaced[i]);
    claimed_ = true;
  }
  // The handler only sets an event; the stop itself runs here, on a thread of its own.
  watcher_ = std::thread([this] {
    if (claimed_ &&
        wait_fd(arrived_.fd(), WaitFor::readable, -1, &closing_).outcome == WaitOutcome::ready)
      source_.request_stop();
  });
}

StopSignals::~StopSignals() {
  closing_.set();
  watcher_.join();
  if (!claimed_) return;
  const std::size_t count = claimed_count.load();
  for (std::size_t i = 0; i < count; ++i) sigaction(kServerSignals[i], &replaced[i], nullptr);
  claimed_count.store(0);
  arrived_event.store(nullptr);
  while (handlers_running.load() != 0) std::this_thread::yield();
}

}  // namespace tamrel::platform
