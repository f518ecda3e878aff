/*
 * Waits until a result file exists or a deadline passes, pairing a direct existence check with a
 * folder watch. A file that is already there ends the call at once; otherwise the watch is opened
 * and the file is looked for on each pass. Watch events only prompt another look and are never
 * taken as proof.
 */
#include "providers/bridge_result_wait.h"

#include <chrono>

#include "foundation/file_text.h"
#include "platform/errors.h"
#include "platform/folder_watch.h"

namespace tamrel {

bool wait_for_bridge_result_file(const std::filesystem::path& result_path, int64_t timeout_ms,
                                 const BridgeResultWaitWords& words, std::string& detail) {
  using Clock = std::chrono::steady_clock;
  if (is_existing_regular_file(result_path)) {
    detail = "result_file_already_present";
    return true;
  }
  const std::filesystem::path folder = result_path.parent_path();
  platform::SysError error;
  platform::FolderWatch watch = platform::FolderWatch::open(folder, {}, &error);
  if (!watch.valid()) {
    detail = std::string(words.watch_create_failed) + " dir=" + folder.string() +
             " error=" + std::to_string(error.code);
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (Clock::now() >= deadline) {
      detail = "result_file_timeout";
      return false;
    }
    // This look comes after the watch is open, so a file created between the first check and the
    // open is still found without waiting for an event.
    if (is_existing_regular_file(result_path)) {
      detail = "result_file_created";
      return true;
    }
    platform::FolderWatchResult waited = watch.wait(deadline);
    switch (waited.outcome) {
      case platform::FolderWatchOutcome::changed:
      // An overflow does not say what changed, so it leads to a fresh check just like a change.
      case platform::FolderWatchOutcome::overflow:
        continue;
      case platform::FolderWatchOutcome::timed_out:
      case platform::FolderWatchOutcome::cancelled:
        detail = "result_file_timeout";
        return false;
      case platform::FolderWatchOutcome::failed:
        detail = std::string(words.wait_failed) + " dir=" + folder.string() +
                 " error=" + std::to_string(waited.error);
        return false;
    }
  }
}

}  // namespace tamrel
