#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.h"

namespace tamrel::platform {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Long enough that a test never waits it out when the change arrives.
constexpr std::chrono::seconds kChangeBound{30};

TEST(FolderWatch, WriterThreadChangesWakeEachWait) {
  TempDir dir;
  SysError error;
  FolderWatch watch = FolderWatch::open(dir.path(), {}, &error);
  ASSERT_TRUE(watch.valid());
  EXPECT_TRUE(error.ok());
  EXPECT_EQ(watch.wait(Clock::now()).outcome, FolderWatchOutcome::timed_out);

  for (const char* name : {"one.json", "two.json"}) {
    std::thread writer([&] { write_file(dir / name, "x"); });
    EXPECT_EQ(watch.wait(Clock::now() + kChangeBound).outcome, FolderWatchOutcome::changed) << name;
    writer.join();
  }
  // The changes so far were drained: with nothing new the wait runs out.
  auto drained = watch.wait(Clock::now() + std::chrono::milliseconds(20));
  if (drained.outcome == FolderWatchOutcome::changed) {
    // The last write may have closed after the first drain.
    drained = watch.wait(Clock::now() + std::chrono::milliseconds(20));
  }
  EXPECT_EQ(drained.outcome, FolderWatchOutcome::timed_out);
}

TEST(FolderWatch, CancelEndsAWaitAtOnce) {
  TempDir dir;
  FolderWatch watch = FolderWatch::open(dir.path());
  CancelEvent cancel;
  std::thread setter([&] { cancel.set(); });
  EXPECT_EQ(watch.wait(Clock::now() + kChangeBound, &cancel).outcome,
            FolderWatchOutcome::cancelled);
  setter.join();
}

TEST(FolderWatch, SubFoldersCountOnlyWhenRecursive) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  FolderWatch flat = FolderWatch::open(dir.path(), {false});
  FolderWatch deep = FolderWatch::open(dir.path(), {true});
  write_file(dir / "a/b/x.txt", "x");
  EXPECT_EQ(flat.wait(Clock::now() + std::chrono::milliseconds(20)).outcome,
            FolderWatchOutcome::timed_out);
  EXPECT_EQ(deep.wait(Clock::now() + kChangeBound).outcome, FolderWatchOutcome::changed);

  // A folder made after the watch opened is watched too, with its own sub-folders.
  fs::create_directories(dir / "new/inner");
  EXPECT_EQ(deep.wait(Clock::now() + kChangeBound).outcome, FolderWatchOutcome::changed);
  while (deep.wait(Clock::now() + std::chrono::milliseconds(20)).outcome ==
         FolderWatchOutcome::changed) {
  }
  write_file(dir / "new/inner/y.txt", "y");
  EXPECT_EQ(deep.wait(Clock::now() + kChangeBound).outcome, FolderWatchOutcome::changed);
}

TEST(FolderWatch, MissingFolderFailsWithItsErrno) {
  TempDir dir;
  SysError error;
  FolderWatch watch = FolderWatch::open(dir / "missing", {}, &error);
  EXPECT_FALSE(watch.valid());
  EXPECT_EQ(error.kind, ErrorKind::not_found);
  EXPECT_EQ(watch.wait(Clock::now() + kChangeBound).outcome, FolderWatchOutcome::failed);
}

}  // namespace
}  // namespace tamrel::platform
