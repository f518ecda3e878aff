#include "platform/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/wait.h"

namespace tamrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

TEST(CancelEvent, EndsAWaitFromAnotherThreadAndStaysSet) {
  CancelEvent event;
  PipeEnds pipe;
  ASSERT_EQ(make_pipe(pipe), 0);
  EXPECT_EQ(wait_fd(pipe.read_end.get(), WaitFor::readable, 10, &event).outcome,
            WaitOutcome::timed_out);
  const auto start = Clock::now();
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event.set();
  });
  auto result = wait_fd(pipe.read_end.get(), WaitFor::readable, 10000, &event);
  setter.join();
  EXPECT_EQ(result.outcome, WaitOutcome::cancelled);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(event.is_set());

  // Data that is ready wins over the set event, so nothing is lost to a cancellation.
  ASSERT_EQ(write_some(pipe.write_end.get(), "x", 1).bytes, 1u);
  EXPECT_EQ(wait_fd(pipe.read_end.get(), WaitFor::readable, 0, &event).outcome, WaitOutcome::ready);
}

TEST(ConsoleCancel, TerminationSignalsSetTheEvent) {
  for (int sig : {SIGINT, SIGTERM}) {
    CancelEvent event;
    install_console_cancel(event);
    EXPECT_FALSE(event.is_set());
    raise(sig);
    EXPECT_TRUE(event.is_set()) << sig;
  }
}

}  // namespace
}  // namespace tamrel::platform
