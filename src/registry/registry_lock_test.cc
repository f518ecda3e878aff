/*
 * Exercises the registry lock and the atomic publish on real files, each test in a temporary
 * folder of its own. The lock tests pit two RegistryLock objects against each other inside one
 * process, so they also require that separate holders within a process exclude each other. Helper
 * threads end a wait from outside, by a stop or by a release. The publish tests look at the folder
 * as well as the target, since a stray temporary file would not show in the target's text.
 */
#include "registry/registry_lock.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Outcome = RegistryMutationOutcome;
using Clock = std::chrono::steady_clock;

TEST(RegistryLock, LockPathIsNormalizedBesideTheFile) {
  TempDir dir;
  fs::create_directories(dir / "a");
  // The expected path starts from the canonical folder, so the test also holds where the temporary
  // folder is reached through a symbolic link. Here "a/./../a" collapses to "a", and ".lock"
  // follows the full name, ".tsv" included.
  EXPECT_EQ(registry_lock_path(dir.path() / "a" / "." / ".." / "a" / "agents.tsv"),
            fs::canonical(dir.path()) / "a" / "agents.tsv.lock");
  // Neither "missing" nor "new" exists, so resolving the path must not depend on its folders being
  // there.
  EXPECT_EQ(registry_lock_path(dir.path() / "missing" / ".." / "new" / "agents.tsv"),
            fs::canonical(dir.path()) / "new" / "agents.tsv.lock");
}

TEST(RegistryLock, EndsEarlyWithoutTouchingTheDisk) {
  TempDir dir;
  const fs::path registry = dir / "sub" / "agents.tsv";
  RegistryLock lock;
  // Nobody holds this lock: a deadline already past ends the call even when the lock is free.
  EXPECT_EQ(acquire_registry_lock(lock, registry, Clock::now() - std::chrono::seconds(1), {}),
            Outcome::lock_timeout);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(acquire_registry_lock(lock, registry, Clock::now() + std::chrono::seconds(5),
                                  stop.get_token()),
            Outcome::cancelled);
  // The test never creates "sub", so its absence shows that neither call got as far as making the
  // lock's folder.
  EXPECT_FALSE(fs::exists(dir / "sub"));
  EXPECT_FALSE(lock.locked());
}

TEST(RegistryLock, WaitersTimeOutAreCancelledOrGetTheLockAfterRelease) {
  TempDir dir;
  const fs::path registry = dir / "agents.tsv";
  RegistryLock held;
  ASSERT_EQ(acquire_registry_lock(held, registry, Clock::now() + std::chrono::seconds(5), {}),
            Outcome::unchanged);
  EXPECT_TRUE(fs::exists(dir / "agents.tsv.lock"));

  RegistryLock other;
  EXPECT_EQ(
      acquire_registry_lock(other, registry, Clock::now() + std::chrono::milliseconds(30), {}),
      Outcome::lock_timeout);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop.request_stop();
  });
  // The deadline lies far beyond the 30 ms pause, so a stop that goes unnoticed would show up as
  // lock_timeout.
  EXPECT_EQ(acquire_registry_lock(other, registry, Clock::now() + std::chrono::seconds(10),
                                  stop.get_token()),
            Outcome::cancelled);
  stopper.join();

  // The release comes from another thread than the acquire; `held` is left alone here until that
  // thread is joined.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    release_registry_lock(held);
  });
  EXPECT_EQ(acquire_registry_lock(other, registry, Clock::now() + std::chrono::seconds(10), {}),
            Outcome::unchanged);
  releaser.join();
  EXPECT_TRUE(other.locked());
  release_registry_lock(other);
  release_registry_lock(other);  // harmless when already closed
}

TEST(RegistryLock, UnusableLockFolderIsAnIoError) {
  TempDir dir;
  // A regular file stands where the lock's folder would have to be, so creating that folder fails
  // whatever the user's permissions.
  write_file(dir / "file", "x");
  RegistryLock lock;
  std::string error;
  EXPECT_EQ(acquire_registry_lock(lock, dir / "file" / "agents.tsv",
                                  Clock::now() + std::chrono::seconds(1), {}, &error),
            Outcome::io_error);
  EXPECT_TRUE(error.starts_with("could not create registry lock directory: ")) << error;
}

// Matches whole names such as "agents.tsv.tmp." plus 32 lowercase hex digits. The pattern must
// keep step with the names publishing uses, or an empty result proves nothing.
std::vector<std::string> leftovers(const fs::path& folder) {
  static const std::regex temp(R"(.*\.tmp\.[0-9a-f]{32})");
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, temp)) found.push_back(name);
  }
  return found;
}

TEST(RegistryPublish, CreatesAndReplacesLeavingNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "nested" / "agents.tsv";
  publish_file_atomically(target, "first\n", "registry");
  EXPECT_EQ(read_file(target), "first\n");
  // Empty text is content like any other: the file is emptied, not removed.
  publish_file_atomically(target, "", "registry");
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(read_file(target), "");
  publish_file_atomically(target, "second\n", "registry");
  EXPECT_EQ(read_file(target), "second\n");
  EXPECT_TRUE(leftovers(dir / "nested").empty());
}

TEST(RegistryPublish, FailuresKeepTheOldTextAndNameTheLabel) {
  TempDir dir;
  write_file(dir / "blocker", "x");
  try {
    publish_file_atomically(dir / "blocker" / "agents.tsv", "t", "registry");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("could not create registry directory: "));
  }
  // A folder in the destination's place cannot be replaced by a file.
  fs::create_directories(dir / "agents.tsv");
  try {
    publish_file_atomically(dir / "agents.tsv", "t", "registry");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("could not atomically publish registry: "))
        << e.what();
  }
  EXPECT_TRUE(fs::is_directory(dir / "agents.tsv"));
  // This failure comes at the replacement itself, when a temporary file may already have been
  // written, so the cleanup is checked too.
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

}  // namespace
}  // namespace tamrel
