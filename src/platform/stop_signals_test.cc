#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace tamrel::platform {
namespace {

void (*handler_of(int signal_number))(int) {
  struct sigaction current {};
  sigaction(signal_number, nullptr, &current);
  return current.sa_handler;
}

bool wait_for_stop(const std::stop_token& token) {
  for (int i = 0; i < 2000 && !token.stop_requested(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return token.stop_requested();
}

// The process ends by the second signal, so only the first is raised here: it requests the
// stop and leaves the signals to their default action.
TEST(StopSignals, TheFirstSignalRequestsTheStopAndLeavesTheNextToTheDefault) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    struct sigaction ignoring {};
    ignoring.sa_handler = SIG_IGN;
    sigemptyset(&ignoring.sa_mask);
    struct sigaction earlier[2]{};
    sigaction(SIGTERM, &ignoring, &earlier[0]);
    sigaction(SIGINT, &ignoring, &earlier[1]);
    {
      const StopSignals signals;
      ASSERT_TRUE(signals.claimed());
      EXPECT_NE(handler_of(SIGTERM), SIG_IGN);
      const StopSignals second;
      EXPECT_FALSE(second.claimed()) << "one holder per process";
      EXPECT_FALSE(signals.token().stop_requested());
      raise(signal_number);
      EXPECT_TRUE(wait_for_stop(signals.token()));
      EXPECT_FALSE(second.token().stop_requested());
      EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
      EXPECT_EQ(handler_of(SIGINT), SIG_DFL);
    }
    // The earlier handling is back.
    EXPECT_EQ(handler_of(SIGTERM), SIG_IGN);
    EXPECT_EQ(handler_of(SIGINT), SIG_IGN);
    sigaction(SIGTERM, &earlier[0], nullptr);
    sigaction(SIGINT, &earlier[1], nullptr);
  }
}

TEST(StopSignals, ConsoleSignalsAddHangUpAndQuit) {
  const void* quit_before = reinterpret_cast<const void*>(handler_of(SIGQUIT));
  {
    const StopSignals signals(true);
    ASSERT_TRUE(signals.claimed());
    EXPECT_NE(reinterpret_cast<const void*>(handler_of(SIGQUIT)), quit_before);
    EXPECT_EQ(handler_of(SIGHUP), handler_of(SIGTERM));
  }
  EXPECT_EQ(reinterpret_cast<const void*>(handler_of(SIGQUIT)), quit_before);
}

}  // namespace
}  // namespace tamrel::platform
