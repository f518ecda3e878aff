// The registry lock (an exclusive lock on "<registry file>.lock", waited for until it is free,
// the deadline passes or a stop is requested) and the atomic publish of a whole registry text.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/locks.h"

namespace tamrel {

// How a registry operation ended; the values are part of what callers record.
enum class RegistryMutationOutcome {
  committed = 0,
  unchanged = 1,
  precondition_failed = 2,
  lock_timeout = 3,
  cancelled = 4,
  io_error = 5,
};

// Owns one held lock; released by release_registry_lock or the destructor.
class RegistryLock {
 public:
  RegistryLock() = default;
  ~RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

  bool locked() const { return held_.has_value(); }

 private:
  friend RegistryMutationOutcome acquire_registry_lock(RegistryLock&, const std::filesystem::path&,
                                                       std::chrono::steady_clock::time_point,
                                                       std::stop_token, std::string*);
  friend void release_registry_lock(RegistryLock&);
  std::optional<platform::FileLock> held_;
};

std::filesystem::path registry_lock_path(const std::filesystem::path& registry_path);

// unchanged = the lock is held; lock_timeout, cancelled, or io_error with a text in `error`.
RegistryMutationOutcome acquire_registry_lock(RegistryLock& lock,
                                              const std::filesystem::path& registry_path,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::stop_token stop, std::string* error = nullptr);
void release_registry_lock(RegistryLock& lock);
// How many times this process has asked for a registry lock, whatever the answer.
std::size_t registry_lock_requests();

// Replaces the destination's content so that readers see the old or the new text, never a mix.
// `label` names the file in error texts; `published`, when given, receives the identity of the
// file as published (see platform::PublishOptions).
void publish_file_atomically(const std::filesystem::path& destination, std::string_view text,
                             std::string_view label, platform::FileIdentity* published = nullptr);

void assign_if_present(std::string* out, std::string text);

}  // namespace tamrel
