// The two watcher threads of the mailbox window: one on the messages folder, one on the logs
// folder, each posting its message when the folder changed. A shared stop event ends both.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/wait.h"

namespace tamrel {

class WindowPort;

struct FolderWatchers {
  std::unique_ptr<platform::CancelEvent> stop;
  std::jthread messages_thread;
  std::jthread logs_thread;
};

// Creates both folders when missing (throws a file-system error naming the folder), then
// starts both threads; a folder that cannot be watched leaves both watchers absent. Nothing is
// posted once `closing` is set.
void start_folder_watchers(FolderWatchers& watchers, WindowPort& window,
                           const std::atomic<bool>& closing,
                           const std::filesystem::path& messages_dir,
                           const std::filesystem::path& logs_dir);
// Sets the stop event and joins the messages thread, then the logs thread.
void stop_folder_watchers(FolderWatchers& watchers);

}  // namespace tamrel
