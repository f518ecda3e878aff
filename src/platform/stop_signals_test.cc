#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace tamrel::platform {
namespace {

using Handler = void (*)(int);

Handler handler_of(int signal_number) {
  struct sigaction current {};
  sigaction(signal_number, nullptr, &current);
  return current.sa_handler;
}

// The stop comes on the holder's own thread, a moment after the signal.
bool wait_for_stop(const std::stop_token& token) {
  for (int i = 0; i < 2000 && !token.stop_requested(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return token.stop_requested();
}

bool wait_for_event(const CancelEvent& event) {
  return wait_fd(-1, WaitFor::readable, 10000, &event).outcome == WaitOutcome::cancelled;
}

// Sets the stop signals to be ignored for its life, so that what a holder puts back shows.
class IgnoredStopSignals {
 public:
  IgnoredStopSignals() {
    struct sigaction ignoring {};
    ignoring.sa_handler = SIG_IGN;
    sigemptyset(&ignoring.sa_mask);
    for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &ignoring, &earlier_[i]);
  }
  ~IgnoredStopSignals() {
    for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &earlier_[i], nullptr);
  }
  IgnoredStopSignals(const IgnoredStopSignals&) = delete;
  IgnoredStopSignals& operator=(const IgnoredStopSignals&) = delete;

  static constexpr int kSignals[4] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

 private:
  struct sigaction earlier_[4]{};
};

// The process ends by the second signal, so only the first is raised here: it requests the
// stop and leaves the signals to their default action. A closed terminal's SIGHUP stops as
// SIGTERM and SIGINT do; SIGQUIT is left alone unless asked for.
TEST(StopSignals, TheFirstSignalRequestsTheStopAndLeavesTheNextToTheDefault) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    const IgnoredStopSignals ignored;
    {
      const StopSignals signals;
      ASSERT_TRUE(signals.claimed());
      for (const int claimed : {SIGTERM, SIGINT, SIGHUP})
        EXPECT_NE(handler_of(claimed), SIG_IGN) << claimed;
      EXPECT_EQ(handler_of(SIGQUIT), SIG_IGN);
      const StopSignals second;
      EXPECT_FALSE(second.claimed()) << "one holder per process";
      EXPECT_FALSE(signals.token().stop_requested());
      raise(signal_number);
      EXPECT_TRUE(wait_for_stop(signals.token()));
      EXPECT_FALSE(second.token().stop_requested());
      for (const int claimed : {SIGTERM, SIGINT, SIGHUP})
        EXPECT_EQ(handler_of(claimed), SIG_DFL) << claimed;
    }
    // The earlier handling is back.
    for (const int signal : IgnoredStopSignals::kSignals)
      EXPECT_EQ(handler_of(signal), SIG_IGN) << signal;
  }
}

TEST(StopSignals, QuitIsTakenWhereAsked) {
  const IgnoredStopSignals ignored;
  {
    const StopSignals signals(StopSignalOptions{.quit = true});
    ASSERT_TRUE(signals.claimed());
    EXPECT_EQ(handler_of(SIGQUIT), handler_of(SIGTERM));
    EXPECT_NE(handler_of(SIGQUIT), SIG_IGN);
    raise(SIGQUIT);
    EXPECT_TRUE(wait_for_stop(signals.token()));
  }
  EXPECT_EQ(handler_of(SIGQUIT), SIG_IGN);
}

// A service's holder keeps every signal: a second one, which would end a server, changes
// nothing, so the service still reports how its stop ended.
TEST(StopSignals, AHolderThatTakesEverySignalOutlivesTheSecond) {
  const IgnoredStopSignals ignored;
  const StopSignals signals(StopSignalOptions{.take_every_signal = true});
  ASSERT_TRUE(signals.claimed());
  const Handler taking = handler_of(SIGTERM);
  raise(SIGTERM);
  EXPECT_TRUE(wait_for_stop(signals.token()));
  EXPECT_EQ(handler_of(SIGTERM), taking);
  raise(SIGTERM);
  raise(SIGHUP);
  EXPECT_EQ(handler_of(SIGHUP), taking);
}

TEST(ConsoleCancelScope, OneScopeHoldsTheSignalsAndGivesThemBack) {
  std::stop_source stop;
  auto first = create_console_cancel_scope(stop.get_token(), true);
  ASSERT_TRUE(first->cancel_event);
  EXPECT_TRUE(first->callback_registered);
  EXPECT_TRUE(first->handler_installed);

  auto second = create_console_cancel_scope({}, true);
  ASSERT_TRUE(second->cancel_event);
  EXPECT_FALSE(second->handler_installed) << "the signals are held";
  auto quiet = create_console_cancel_scope({}, false);
  EXPECT_FALSE(quiet->handler_installed);
  {
    const StopSignals server;
    EXPECT_FALSE(server.claimed()) << "a scope holds them as a server would";
  }

  raise(SIGTERM);
  EXPECT_TRUE(wait_for_event(*first->cancel_event));
  EXPECT_FALSE(second->cancel_event->is_set());

  release_console_cancel_scope(*first);
  EXPECT_FALSE(first->cancel_event);
  EXPECT_FALSE(first->handler_installed);
  stop.request_stop();  // the callback is gone with the event

  auto third = create_console_cancel_scope({}, true);
  EXPECT_TRUE(third->handler_installed) << "released signals can be claimed again";
  raise(SIGQUIT);
  EXPECT_TRUE(wait_for_event(*third->cancel_event));
}

TEST(ConsoleCancelScope, TheStopTokenSetsTheEvent) {
  std::stop_source stop;
  auto scope = create_console_cancel_scope(stop.get_token(), false);
  EXPECT_FALSE(scope->cancel_event->is_set());
  stop.request_stop();
  EXPECT_TRUE(scope->cancel_event->is_set());

  std::stop_source already;
  already.request_stop();
  EXPECT_TRUE(create_console_cancel_scope(already.get_token(), false)->cancel_event->is_set());
}

}  // namespace
}  // namespace tamrel::platform
