#include "platform/locks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace tamrel::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Named mutexes are shared by every process of the user, so each run takes names of its own
// and removes their lock files when done; two test runs at once then never meet.
class RunOwnMutexName {
 public:
  explicit RunOwnMutexName(const std::string& purpose)
      : name_("Local\\TamrelLockTest-" + purpose + "-" + std::to_string(::getpid())) {}
  ~RunOwnMutexName() {
    std::error_code ignored;
    std::filesystem::remove(NamedMutex::lock_path(name_), ignored);
  }
  RunOwnMutexName(const RunOwnMutexName&) = delete;
  RunOwnMutexName& operator=(const RunOwnMutexName&) = delete;
  const std::string& operator*() const { return name_; }

 private:
  std::string name_;
};

// A kept lock excludes every other holder of the file, kept or not, and is taken again after
// its unlock without a new open; a busy one ends at its deadline or its stop.
TEST(Locks, KeptFileLockExcludesOthersAndIsTakenAgain) {
  TempDir dir;
  KeptFileLock first;
  KeptFileLock second;
  ASSERT_FALSE(first.lock(dir / "k.lock", {Clock::now() + std::chrono::seconds(10), {}}));
  EXPECT_EQ(FileLock::try_acquire(dir / "k.lock").held(), false);
  EXPECT_EQ(second.lock(dir / "k.lock", {Clock::now() + std::chrono::milliseconds(20), {}}).kind,
            ErrorKind::timed_out);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(
      second.lock(dir / "k.lock", {Clock::now() + std::chrono::seconds(10), stop.get_token()}).kind,
      ErrorKind::cancelled);
  // Released while the other may be waiting: it gets the lock.
  std::thread waiter([&] {
    EXPECT_FALSE(second.lock(dir / "k.lock", {Clock::now() + std::chrono::seconds(30), {}}));
    second.unlock();
  });
  first.unlock();
  waiter.join();
  ASSERT_FALSE(first.lock(dir / "k.lock", {Clock::now() + std::chrono::seconds(10), {}}));
  first.unlock();
  EXPECT_TRUE(FileLock::try_acquire(dir / "k.lock").held());
  // The lock file removed (by hand): the kept lock takes the one at the path, which excludes
  // those who open the path now.
  std::filesystem::remove(dir / "k.lock");
  ASSERT_FALSE(first.lock(dir / "k.lock", {Clock::now() + std::chrono::seconds(10), {}}));
  EXPECT_FALSE(FileLock::try_acquire(dir / "k.lock").held());
  first.unlock();
  EXPECT_EQ(first.lock(dir / "missing" / "k.lock", {Clock::now(), {}}).kind, ErrorKind::not_found);
}

TEST(Locks, FileLockExcludesOtherDescriptorsAndReleases) {
  TempDir dir;
  FileLock first = FileLock::try_acquire(dir / "x.lock");
  ASSERT_TRUE(first.held());
  SysError error;
  FileLock second = FileLock::try_acquire(dir / "x.lock", &error);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(error.kind, ErrorKind::busy);
  first.release();
  EXPECT_TRUE(FileLock::try_acquire(dir / "x.lock").held());
}

// The waiter is woken by the holder's release itself: with the recheck pushed out of reach a
// missed wake would end only at the deadline, far beyond the test's time-out.
LockWait release_only_wait(std::stop_token stop = {}) {
  return {Clock::now() + std::chrono::hours(1), stop, std::chrono::hours(1)};
}

TEST(Locks, BlockedFileLockWaiterWakesOnReleaseOrStop) {
  TempDir dir;
  const auto path = dir / "x.lock";
  FileLock held = FileLock::try_acquire(path);
  ASSERT_TRUE(held.held());

  SysError error;
  EXPECT_FALSE(FileLock::acquire(path, {Clock::now(), {}}, &error).held());
  EXPECT_EQ(error.kind, ErrorKind::timed_out);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_FALSE(FileLock::acquire(path, release_only_wait(stop.get_token()), &error).held());
  EXPECT_EQ(error.kind, ErrorKind::cancelled);
  stopper.join();

  // Failed tries elsewhere open and close the file too: each such wake tries again.
  std::thread releaser([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_FALSE(FileLock::try_acquire(path).held());
    }
    held.release();
  });
  FileLock waiter = FileLock::acquire(path, release_only_wait(), &error);
  releaser.join();
  EXPECT_TRUE(waiter.held());
  EXPECT_EQ(error.kind, ErrorKind::none);
}

TEST(Locks, ThreadsContendingForANamedMutexNeverOverlap) {
  const RunOwnMutexName name("threads");
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        NamedMutex mutex = NamedMutex::acquire(*name, Clock::now() + std::chrono::seconds(10));
        ASSERT_TRUE(mutex.held());
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(Locks, NamedMutexTimesOutWhileHeld) {
  const RunOwnMutexName name("timeout");
  NamedMutex holder = NamedMutex::acquire(*name, Clock::now());
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(NamedMutex::lock_path(*name).filename(),
            "Local-TamrelLockTest-timeout-" + std::to_string(::getpid()) + ".lock");
  SysError error;
  auto start = Clock::now();
  NamedMutex waiter = NamedMutex::acquire(*name, start + std::chrono::milliseconds(50), &error);
  EXPECT_FALSE(waiter.held());
  EXPECT_EQ(error.kind, ErrorKind::timed_out);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  holder.release();
  EXPECT_TRUE(NamedMutex::acquire(*name, Clock::now()).held());
}

}  // namespace
}  // namespace tamrel::platform
