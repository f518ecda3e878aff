#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/wait.h"
#include "support/temp_dir.h"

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

namespace tamrel::platform {
namespace {

namespace fs = std::filesystem;

// The program's descriptors once its loader has closed the libraries it read (leaked ones stay).
std::set<int> open_descriptors(pid_t pid) {
  std::set<int> fds;
  for (int attempt = 0; attempt < 200; ++attempt) {
    fds.clear();
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      fds.insert(std::stoi(entry.path().filename().string()));
    if (fds.size() <= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fds;
}

std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return {};
}

SpawnRequest sleeper() {
  SpawnRequest request;
  request.executable = "/bin/sleep";
  request.arguments = {"30"};
  request.environment = environment_entries();
  return request;
}

// The child shares the caller's memory until its exec, so nothing of the caller's signal handling
// may leak into it: an ignored signal stays ignored across an exec, a blocked one stays blocked.
TEST(Spawn, ChildStartsWithDefaultSignalsItsOwnSessionAndOnlyTheStandardStreams) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &saved), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigset_t saved_mask;
  pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask);
  SpawnOutcome child = spawn(sleeper());
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGUSR1, &saved, nullptr);
  ASSERT_EQ(child.error, 0);
  ASSERT_GT(child.pid, 0);

  EXPECT_EQ(status_field(child.pid, "SigIgn"), "0000000000000000");
  EXPECT_EQ(status_field(child.pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(getsid(child.pid), child.pid);
  EXPECT_EQ(open_descriptors(child.pid), (std::set<int>{0, 1, 2}));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child.pid) + "/fd/1"), "/dev/null");
  kill(child.pid, SIGKILL);
  EXPECT_EQ(reap(child.pid, true), 128 + SIGKILL);
}

// Given streams that are themselves standard descriptors must not be overwritten by the earlier
// duplications: here the caller's 1 and 2 change places in the child.
TEST(Spawn, StreamsSwappedWithinTheStandardRangeAndTheWorkingDirectory) {
  testing::TempDir dir;
  OwnedFd first(open((dir / "first").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  OwnedFd second(open((dir / "second").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(first.valid() && second.valid());
  OwnedFd saved_out(fcntl(1, F_DUPFD_CLOEXEC, 3));
  OwnedFd saved_err(fcntl(2, F_DUPFD_CLOEXEC, 3));
  dup2(first.get(), 1);
  dup2(second.get(), 2);
  SpawnRequest request;
  request.executable = "/bin/sh";
  request.arguments = {"-c", "pwd; echo err >&2"};
  request.environment = {"PATH=/usr/bin:/bin"};
  request.working_directory = dir.path();
  request.stdout_fd = 2;
  request.stderr_fd = 1;
  SpawnOutcome child = spawn(request);
  dup2(saved_out.get(), 1);
  dup2(saved_err.get(), 2);
  ASSERT_EQ(child.error, 0);
  EXPECT_EQ(reap(child.pid, true), 0);
  EXPECT_EQ(testing::read_file(dir / "second"), fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(testing::read_file(dir / "first"), "err\n");
}

// Exec failures come back as the errno of the failed step, from every way of starting.
TEST(Spawn, FailedStartsReportTheirErrno) {
  testing::TempDir dir;
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  const struct {
    fs::path executable;
    fs::path folder;
    int error;
  } cases[] = {
      {dir / "missing", {}, ENOENT},
      {dir / "not-executable", {}, EACCES},
      {dir.path(), {}, EACCES},
      {"/bin/true", dir / "no-such-folder", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable.string() + " in " + c.folder.string());
    SpawnRequest request;
    request.executable = c.executable;
    request.working_directory = c.folder;
    SpawnOutcome outcome = spawn(request);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.pid, -1);
    pid_t started = 0;
    EXPECT_EQ(start_detached_in(c.executable, {}, {}, c.folder, started), c.error);
    if (c.folder.empty()) {
      EXPECT_EQ(start_detached(c.executable, {}, {}), c.error);
    }
  }
  // No child is left behind to collect.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Starts from many threads at once each get their own child stacks and outcome, and the detached
// ones leave nothing to collect.
TEST(Spawn, ConcurrentStartsFromManyThreads) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 20; ++i) {
        SpawnRequest request;
        request.executable = "/bin/sh";
        request.arguments = {"-c", "exit " + std::to_string(t + i)};
        SpawnOutcome child = spawn(request);
        if (child.error != 0 || reap(child.pid, true) != t + i) ++failures;
        request.executable = "/missing/program";
        if (spawn(request).error != ENOENT) ++failures;
        if (start_detached("/bin/true", {}, {}) != 0) ++failures;
        if (start_detached("/missing/program", {}, {}) != ENOENT) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(StartDetached, ProgramIsNobodysChildAndNoSessionLeaderInItsFolder) {
  testing::TempDir dir;
  pid_t started = -1;
  ASSERT_EQ(start_detached_in("/bin/sleep", {"30"}, environment_entries(), dir.path(), started), 0);
  ASSERT_GT(started, 0);
  // The start returns once the program has exec'd, not while it still runs the caller's image.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(started) + "/exe"),
            fs::canonical("/bin/sleep"));
  EXPECT_EQ(waitpid(started, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  const pid_t session = getsid(started);
  EXPECT_NE(session, started);
  EXPECT_NE(session, getsid(0));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(started) + "/cwd"),
            fs::canonical(dir.path()));
  EXPECT_EQ(open_descriptors(started), (std::set<int>{0, 1, 2}));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(started) + "/fd/0"), "/dev/null");
  EXPECT_EQ(status_field(started, "SigIgn"), "0000000000000000");
  kill(started, SIGKILL);
}

}  // namespace
}  // namespace tamrel::platform
