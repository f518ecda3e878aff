#include "platform/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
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
  EXPECT_EQ(wait_fd(pipe.read_end.get(), POLLIN, 10, &event).outcome, WaitOutcome::timed_out);
  const auto start = Clock::now();
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event.set();
  });
  auto result = wait_fd(pipe.read_end.get(), POLLIN, 10000, &event);
  setter.join();
  EXPECT_EQ(result.outcome, WaitOutcome::cancelled);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(event.is_set());

  // Data that is ready wins over the set event, so nothing is lost to a cancellation.
  ASSERT_EQ(write_some(pipe.write_end.get(), "x", 1).bytes, 1u);
  EXPECT_EQ(wait_fd(pipe.read_end.get(), POLLIN, 0, &event).outcome, WaitOutcome::ready);
}

// The console-cancel slot keeps the event's descriptor number after the event dies. Putting the
// process's own handlers back before the event goes means no later signal writes to a number
// that something else may own by then.
class SavedConsoleHandlers {
 public:
  SavedConsoleHandlers() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
  }
  ~SavedConsoleHandlers() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &saved_[i], nullptr);
  }
  SavedConsoleHandlers(const SavedConsoleHandlers&) = delete;
  SavedConsoleHandlers& operator=(const SavedConsoleHandlers&) = delete;

 private:
  static constexpr std::array<int, 4> kSignals = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
  std::array<struct sigaction, 4> saved_{};
};

TEST(ConsoleCancel, TerminationSignalsSetTheEvent) {
  for (int sig : {SIGINT, SIGTERM}) {
    CancelEvent event;
    const SavedConsoleHandlers handlers;
    install_console_cancel(event);
    EXPECT_FALSE(event.is_set());
    raise(sig);
    EXPECT_TRUE(event.is_set()) << sig;
  }
}

}  // namespace
}  // namespace tamrel::platform

namespace tamrel::platform {
namespace {

TEST(ProcessCreationTime, OwnProcessStartedBeforeNowAndAChildLater) {
  auto now_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  auto own = process_creation_time_unix_ms(getpid());
  ASSERT_TRUE(own.has_value());
  // The boot time is whole seconds, so allow for that much.
  EXPECT_LE(*own, now_ms + 1000);
  EXPECT_GT(*own, now_ms - 24ull * 3600 * 1000 * 365);
  EXPECT_FALSE(process_creation_time_unix_ms(0).has_value());
}

TEST(PidHandle, RunningUntilTheProcessEnds) {
  SpawnRequest request;
  request.executable = "/bin/sleep";
  request.arguments = {"30"};
  request.environment = environment_entries();
  SpawnOutcome child = spawn(request);
  ASSERT_GT(child.pid, 0);
  PidHandle handle = PidHandle::open(child.pid);
  ASSERT_TRUE(handle.valid());
  EXPECT_TRUE(handle.running());
  auto started = process_creation_time_unix_ms(child.pid);
  ASSERT_TRUE(started.has_value());
  EXPECT_GE(*started + 1000, *process_creation_time_unix_ms(getpid()));
  kill(child.pid, SIGKILL);
  reap(child.pid, true);
  EXPECT_FALSE(handle.running());
  EXPECT_FALSE(PidHandle().running());
}

}  // namespace
}  // namespace tamrel::platform
