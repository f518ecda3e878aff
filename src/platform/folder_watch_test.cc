/*
 * Exercises two ways of learning about file system changes on real files in a TempDir. FolderWatch
 * blocks until something in a folder changes, a deadline passes or a CancelEvent is set, while
 * FileChangeWatch is asked whether its file has changed since the last call. Waits that expect a
 * change get the long kChangeBound, so a slow machine does not fail them; waits that expect
 * silence get 20 ms, as they run to their end on every pass.
 */
#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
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
  // A deadline that has already come turns the wait into a poll. Opening the watch must not count
  // as a change by itself.
  EXPECT_EQ(watch.wait(Clock::now()).outcome, FolderWatchOutcome::timed_out);

  for (const char* name : {"one.json", "two.json"}) {
    // The write may land before or during the wait. Both must be reported, because the watch was
    // opened before the thread started.
    std::thread writer([&] { write_file(dir / name, "x"); });
    EXPECT_EQ(watch.wait(Clock::now() + kChangeBound).outcome, FolderWatchOutcome::changed) << name;
    writer.join();
  }
  // The changes so far were drained: with nothing new the wait runs out.
  auto drained = watch.wait(Clock::now() + std::chrono::milliseconds(20));
  // Only one more late report is let through; a second one fails the check below.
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
  // The event may be set before the wait begins or while it blocks, and the outcome must be the
  // same. A lost cancel would show as timed_out after kChangeBound.
  std::thread setter([&] { cancel.set(); });
  EXPECT_EQ(watch.wait(Clock::now() + kChangeBound, &cancel).outcome,
            FolderWatchOutcome::cancelled);
  setter.join();
}

TEST(FolderWatch, SubFoldersCountOnlyWhenRecursive) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  // Both watches open before the write and after a/b exists, so they face the same single change
  // two levels down.
  FolderWatch flat = FolderWatch::open(dir.path(), {false});
  FolderWatch deep = FolderWatch::open(dir.path(), {true});
  write_file(dir / "a/b/x.txt", "x");
  EXPECT_EQ(flat.wait(Clock::now() + std::chrono::milliseconds(20)).outcome,
            FolderWatchOutcome::timed_out);
  EXPECT_EQ(deep.wait(Clock::now() + kChangeBound).outcome, FolderWatchOutcome::changed);

  // A folder made after the watch opened is watched too, with its own sub-folders.
  fs::create_directories(dir / "new/inner");
  EXPECT_EQ(deep.wait(Clock::now() + kChangeBound).outcome, FolderWatchOutcome::changed);
  // Making two nested folders can give several reports. They are used up here until 20 ms pass
  // quietly, or a left-over one could satisfy the check on y.txt below.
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
  // A watch that never opened answers failed, which a caller can tell from a quiet folder's
  // timed_out.
  EXPECT_EQ(watch.wait(Clock::now() + kChangeBound).outcome, FolderWatchOutcome::failed);
}

// Every way a file's bytes or identity can change through the file system is shown once, by
// the first call after it; reading the file is not a change.
TEST(FileChangeWatch, ShowsEachChangeOnce) {
  TempDir dir;
  const fs::path file = dir / "agents.tsv";
  // The lambdas hold `file` and `dir` by reference and run only when the loop calls them, after
  // the file has been written anew.
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"appended", [&] { std::ofstream(file, std::ios::app) << "more\n"; }},
      {"rewritten in place", [&] { std::fstream(file, std::ios::in | std::ios::out) << "x"; }},
      {"opened for writing, nothing written",
       [&] { std::fstream(file, std::ios::in | std::ios::out).close(); }},
      {"truncated", [&] { fs::resize_file(file, 1); }},
      {"time stamp set", [&] { fs::last_write_time(file, fs::file_time_type::clock::now()); }},
      {"mode changed",
       [&] { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); }},
      {"moved", [&] { fs::rename(file, dir / "moved.tsv"); }},
  };
  for (const auto& c : cases) {
    // Written before the watch opens, so that this write is not itself the change that gets
    // reported.
    write_file(file, "text\n");
    SysError error;
    // A new watch for each case keeps a report of one change from passing for the next.
    FileChangeWatch watch = FileChangeWatch::open(file, &error);
    ASSERT_TRUE(watch.valid()) << c.name;
    EXPECT_TRUE(error.ok());
    (void)testing::read_file(file);
    EXPECT_FALSE(watch.changed()) << c.name;
    c.change();
    EXPECT_TRUE(watch.changed()) << c.name;
    EXPECT_FALSE(watch.changed()) << c.name << ", asked again";
  }
}

TEST(FileChangeWatch, AGoneFileOrNoWatchAlwaysCountsAsChanged) {
  TempDir dir;
  const fs::path file = dir / "agents.tsv";
  write_file(file, "text\n");
  FileChangeWatch watch = FileChangeWatch::open(file);
  ASSERT_FALSE(watch.changed());
  fs::remove(file);
  EXPECT_TRUE(watch.changed());
  // Unlike the changes in the table above, a removal is not used up by the first call: the answer
  // stays true.
  EXPECT_TRUE(watch.changed()) << "nothing more can be told";

  SysError error;
  FileChangeWatch missing = FileChangeWatch::open(dir / "missing.tsv", &error);
  EXPECT_FALSE(missing.valid());
  EXPECT_EQ(error.kind, ErrorKind::not_found);
  EXPECT_TRUE(missing.changed());
  EXPECT_TRUE(FileChangeWatch().changed());
}

}  // namespace
}  // namespace tamrel::platform
