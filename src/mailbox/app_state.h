// The one shared object of the mailbox window: the mailbox view, the test-run store, the
// provider rows, the loaded batch with the runner's workers and timers, and the watchers.
// Only the window thread touches it, except where a member says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mailbox/folder_watchers.h"
#include "mailbox/mailbox_view.h"
#include "mailbox/provider_rows.h"
#include "mailbox/test_batch.h"
#include "mailbox/window_port.h"
#include "testsuite/test_runs/installed_cli.h"
#include "testsuite/test_runs/test_run_store.h"

namespace tamrel {

inline constexpr std::uint64_t kSpacingTimerId = 1;
inline constexpr std::uint64_t kFirstDeadlineTimerId = 1000;

// The bounds and outside effects tests replace.
struct MailboxOptions {
  std::uint32_t response_deadline_ms = 300000;
  InstalledCliOptions cli;
  // Whether a provider's program is found on this machine.
  std::function<bool(const std::string&)> provider_installed;
  // Opens a folder in the desktop's file manager.
  std::function<void(const std::filesystem::path&)> open_folder;
};

struct AppState {
  AppState(WindowPort& window, MailboxOptions options);
  // Joins every worker and watcher that is still running.
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  WindowPort& window;
  MailboxOptions options;
  MailboxView mailbox;
  // The list is refilled only when the view's records changed since.
  std::optional<std::uint64_t> listed_mailbox_version;
  // Guarded by test_mutex.
  TestRunStore store;
  std::filesystem::path batches_dir;
  std::vector<ProviderRow> rows;

  std::optional<TestBatch> loaded_batch;
  bool batch_loaded_since_open = false;
  std::mutex test_mutex;
  std::atomic<bool> busy{false};
  std::atomic<bool> closing{false};
  std::jthread discovery_worker;
  std::jthread preparation_worker;
  std::jthread item_worker;
  std::map<std::uint64_t, std::string> deadline_timers;
  std::uint64_t next_deadline_timer_id = kFirstDeadlineTimerId;
  std::vector<std::string> pending_deadlines;

  FolderWatchers watchers;
};

}  // namespace tamrel
