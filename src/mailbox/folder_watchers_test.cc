/*
 * Runs the real watcher threads on temporary folders against a fake window that records posts. One
 * test checks the message for each folder and a prompt stop, the other that a closing window
 * receives nothing.
 */
#include "mailbox/folder_watchers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_window.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

TEST(FolderWatchers, EachFolderPostsItsOwnMessageAndStopEndsBoth) {
  testing::TempDir dir;
  testing::FakeWindow window;
  std::atomic<bool> closing{false};
  FolderWatchers watchers;
  start_folder_watchers(watchers, window, closing, dir.path() / "messages", dir.path() / "logs");
  // The start returns quietly when a watch cannot be opened; a set stop event shows that the
  // threads run.
  ASSERT_TRUE(watchers.stop);
  ASSERT_TRUE(fs::is_directory(dir.path() / "messages"));

  testing::write_file(dir.path() / "messages" / "m1.json", "{}");
  ASSERT_TRUE(window.wait_for_post(kMailboxChanged));
  testing::write_file(dir.path() / "logs" / "delivery.jsonl", "{}\n");
  ASSERT_TRUE(window.wait_for_post(kLogsChanged));
  // One write may be reported several times, so the check is on which messages came, not on how
  // many.
  for (const int message : window.posts_so_far()) {
    EXPECT_TRUE(message == kMailboxChanged || message == kLogsChanged) << message;
  }

  const auto started = std::chrono::steady_clock::now();
  stop_folder_watchers(watchers);
  // The bound lies far below the ten-minute wait slice, so a stop that failed to wake the threads
  // would show.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(watchers.messages_thread.joinable());
  EXPECT_FALSE(watchers.logs_thread.joinable());
  // A second stop finds no event and no joinable thread.
  stop_folder_watchers(watchers);
}

// Watchers that start closing: a late post of a change seen before the window began closing
// cannot be told from one after, so the closing window is a run of its own.
TEST(FolderWatchers, AClosingWindowIsPostedNothing) {
  testing::TempDir dir;
  testing::FakeWindow window;
  std::atomic<bool> closing{true};
  FolderWatchers watchers;
  start_folder_watchers(watchers, window, closing, dir.path() / "messages", dir.path() / "logs");
  ASSERT_TRUE(watchers.stop);
  testing::write_file(dir.path() / "messages" / "m2.json", "{}");
  testing::write_file(dir.path() / "logs" / "delivery.jsonl", "{}\n");
  // Gives the threads time to see the writes, since an absent post cannot be waited for.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop_folder_watchers(watchers);
  EXPECT_TRUE(window.posts_so_far().empty());
}

}  // namespace
}  // namespace tamrel
