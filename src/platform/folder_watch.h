// Change notifications of one folder (optionally with its sub-folders), waited on with a
// deadline and a cancel event. Waiting drains the pending notifications, so every wait after a
// change looks for the next one. And those of one file, asked without waiting.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/wait.h"

namespace tamrel::platform {

struct FolderWatchOptions {
  // Also watch every sub-folder, those created later included.
  bool recursive = false;
};

enum class FolderWatchOutcome { changed, timed_out, cancelled, overflow, failed };

struct FolderWatchResult {
  FolderWatchOutcome outcome = FolderWatchOutcome::failed;
  int error = 0;  // errno when failed
};

// Watches for entries created, deleted, moved in or out, written, closed after writing and
// changed in their attributes.
class FolderWatch {
 public:
  FolderWatch() = default;
  FolderWatch(FolderWatch&&) noexcept = default;
  FolderWatch& operator=(FolderWatch&&) noexcept = default;

  // Invalid, with `error` set, when the folder cannot be watched.
  static FolderWatch open(const std::filesystem::path& path, FolderWatchOptions options = {},
                          SysError* error = nullptr);

  bool valid() const { return fd_.valid(); }

  // Waits until something changed, the deadline passes or `cancel` (may be null) is set. A
  // queue that overflowed answers `overflow`: changes were lost, so the caller looks again.
  FolderWatchResult wait(std::chrono::steady_clock::time_point deadline,
                         const CancelEvent* cancel = nullptr);

 private:
  void add_tree(const std::filesystem::path& folder);
  FolderWatchResult drain();

  OwnedFd fd_;
  bool recursive_ = false;
  std::map<int, std::filesystem::path> folders_;
};

// Tells, without waiting, whether one file was changed through the file system by any process
// on this machine: written, truncated, changed in its attributes, moved or removed. Changes made
// only through a shared mapping, or by another machine on a network file system, are not seen.
class FileChangeWatch {
 public:
  FileChangeWatch() = default;
  FileChangeWatch(FileChangeWatch&&) noexcept = default;
  FileChangeWatch& operator=(FileChangeWatch&&) noexcept = default;

  // Invalid, with `error` set, when the file cannot be watched (it is gone, or the user's
  // watches are used up).
  static FileChangeWatch open(const std::filesystem::path& path, SysError* error = nullptr);

  bool valid() const { return fd_.valid(); }

  // True when a change came since open or the last call, and whenever that cannot be told
  // (notices were lost, the watch ended or is invalid). Takes what came.
  bool changed();

 private:
  OwnedFd fd_;
};

}  // namespace tamrel::platform
