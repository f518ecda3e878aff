/*
 * Runs one thread per watched folder, each turning a reported change into a post to the window
 * with its own message number. Both threads share one wait loop and one stop event. The start
 * function hands the event to the caller's struct once both watches are open, and the stop
 * function sets it and joins. The window and the closing flag are held by reference, so they must
 * outlive the threads.
 */
#include "mailbox/folder_watchers.h"

#include <chrono>
#include <memory>

#include "mailbox/window_port.h"
#include "platform/files.h"
#include "platform/folder_watch.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// The watch waits in slices so that a stuck event can never hold a thread forever.
constexpr std::chrono::minutes kWatchSlice{10};

void watch_mailbox_messages(WindowPort& window, const std::atomic<bool>& closing,
                            const platform::CancelEvent& stop, platform::FolderWatch watch,
                            int message) {
  while (!stop.is_set()) {
    const platform::FolderWatchResult result =
        watch.wait(std::chrono::steady_clock::now() + kWatchSlice, &stop);
    switch (result.outcome) {
      case platform::FolderWatchOutcome::changed:
        // Read right before the post, so a change reported after closing began is dropped.
        if (!closing.load()) {
          // post() takes its payload by reference, so even an empty one needs a variable.
          std::unique_ptr<PostedPayload> none;
          window.post(message, none);
        }
        break;
      case platform::FolderWatchOutcome::overflow:
      case platform::FolderWatchOutcome::timed_out:
        break;
      case platform::FolderWatchOutcome::cancelled:
      case platform::FolderWatchOutcome::failed:
        return;
    }
  }
}

void create_folder(const fs::path& folder) {
  if (const platform::SysError made = platform::create_private_directories(folder); made) {
    throw fs::filesystem_error("could not create folder", folder,
                               std::error_code(made.code, std::generic_category()));
  }
}

}  // namespace

void start_folder_watchers(FolderWatchers& watchers, WindowPort& window,
                           const std::atomic<bool>& closing, const fs::path& messages_dir,
                           const fs::path& logs_dir) {
  create_folder(messages_dir);
  create_folder(logs_dir);
  // Held locally until both watches are valid, so an early return leaves the caller's struct
  // unchanged.
  std::unique_ptr<platform::CancelEvent> stop;
  try {
    stop = std::make_unique<platform::CancelEvent>();
  } catch (const std::system_error&) {
    return;
  }
  platform::FolderWatch messages = platform::FolderWatch::open(messages_dir);
  platform::FolderWatch logs = platform::FolderWatch::open(logs_dir);
  if (!messages.valid() || !logs.valid()) return;
  watchers.stop = std::move(stop);
  const platform::CancelEvent& event = *watchers.stop;
  // The loop takes no stop token, so destroying the jthread would join without ending it;
  // stop_folder_watchers() has to run first.
  watchers.messages_thread =
      std::jthread(watch_mailbox_messages, std::ref(window), std::cref(closing), std::cref(event),
                   std::move(messages), int{kMailboxChanged});
  watchers.logs_thread = std::jthread(watch_mailbox_messages, std::ref(window), std::cref(closing),
                                      std::cref(event), std::move(logs), int{kLogsChanged});
}

void stop_folder_watchers(FolderWatchers& watchers) {
  // Set before either join, so both threads wind down together. The checks let a second call, or
  // one without a start, do nothing.
  if (watchers.stop) watchers.stop->set();
  if (watchers.messages_thread.joinable()) watchers.messages_thread.join();
  if (watchers.logs_thread.joinable()) watchers.logs_thread.join();
  // The threads hold a reference to the event, so it is freed after both joins.
  watchers.stop.reset();
}

}  // namespace tamrel
