/*
 * Serializes registry changes through a lock file beside the registry, and replaces files by way
 * of a temporary name. Acquiring checks for a stop and the deadline, creates the folder, waits for
 * the file lock and moves it into the caller's RegistryLock, which frees it on release or
 * destruction. Publishing takes no lock itself, so a caller that needs both must hold the lock
 * around it. Lock failures come back as outcomes, while publishing failures are thrown.
 */
#include "registry/registry_lock.h"

#include <atomic>

#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// Temporary names carry 32 random hex digits; eight clashes in a row mean something is wrong.
constexpr int kPublishAttempts = 8;

// Counts every acquire call in this process, including those that end before the lock file is
// touched.
std::atomic<std::size_t> lock_requests{0};

std::string errno_suffix(const platform::SysError& error) {
  return ": " + platform::errno_text(error.code);
}

}  // namespace

RegistryLock::~RegistryLock() {
  release_registry_lock(*this);
}

// Different spellings of one registry path must lead to the same lock file, or two holders would
// not exclude each other. Links and ".." are therefore resolved first, and ".lock" is added after
// the full name: "agents.json" gives "agents.json.lock".
fs::path registry_lock_path(const fs::path& registry_path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(registry_path, ec);
  // If resolving fails, the path is only made absolute and tidied as text, so links are no longer
  // followed.
  if (ec) {
    canonical = fs::absolute(registry_path, ec);
    if (ec) canonical = registry_path;
    canonical = canonical.lexically_normal();
  }
  canonical += ".lock";
  return canonical;
}

// The outcome `unchanged` means the lock is now held. `error` is written only for io_error, so a
// cancelled or timed-out call leaves it as it was.
RegistryMutationOutcome acquire_registry_lock(RegistryLock& lock, const fs::path& registry_path,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::stop_token stop, std::string* error) {
  using Clock = std::chrono::steady_clock;
  ++lock_requests;
  // A stop is tested before the deadline, so a call that meets both reports cancelled.
  if (stop.stop_requested()) return RegistryMutationOutcome::cancelled;
  if (Clock::now() >= deadline) return RegistryMutationOutcome::lock_timeout;

  const fs::path lock_path = registry_lock_path(registry_path);
  const fs::path folder = lock_path.parent_path();
  if (!folder.empty()) {
    if (auto failed = platform::create_private_directories(folder)) {
      assign_if_present(error, "could not create registry lock directory: " +
                                   platform::system_message(failed.code));
      return RegistryMutationOutcome::io_error;
    }
  }
  platform::SysError failed;
  platform::FileLock attempt = platform::FileLock::acquire(lock_path, {deadline, stop}, &failed);
  if (attempt.held()) {
    // A stop requested just as the lock was won leaves the lock free.
    if (stop.stop_requested()) return RegistryMutationOutcome::cancelled;
    lock.held_.emplace(std::move(attempt));
    return RegistryMutationOutcome::unchanged;
  }
  if (failed.kind == platform::ErrorKind::cancelled) return RegistryMutationOutcome::cancelled;
  if (failed.kind == platform::ErrorKind::timed_out) return RegistryMutationOutcome::lock_timeout;
  assign_if_present(error, "could not open persistent registry lock file" + errno_suffix(failed));
  return RegistryMutationOutcome::io_error;
}

// Does nothing when no lock is held, so an early release followed by the destructor is fine.
void release_registry_lock(RegistryLock& lock) {
  if (lock.held_) {
    lock.held_->release();
    lock.held_.reset();
  }
}

std::size_t registry_lock_requests() {
  return lock_requests.load();
}

void publish_file_atomically(const fs::path& destination, std::string_view text,
                             std::string_view label, platform::FileIdentity* published) {
  const std::string name(label);
  const fs::path folder = destination.parent_path();
  if (!folder.empty()) {
    if (auto failed = platform::create_private_directories(folder)) {
      throw std::runtime_error("could not create " + name +
                               " directory: " + platform::system_message(failed.code));
    }
  }
  for (int attempt = 1;; ++attempt) {
    platform::PublishOptions options;
    // Each attempt draws a new random name, so a retry does not meet the same clash again.
    options.temp_name = destination.filename().string() + ".tmp." + random_hex_id();
    options.published = published;
    const platform::SysError failed = platform::publish_file(destination, text, options);
    if (!failed) return;
    // Only the exclusive creation of the temporary file reports "exists".
    if (failed.kind == platform::ErrorKind::exists) {
      // Clashes one to seven try again and the eighth throws; any other failure throws at once.
      if (attempt < kPublishAttempts) continue;
      throw std::runtime_error("could not create temporary " + name + errno_suffix(failed));
    }
    throw std::runtime_error("could not atomically publish " + name + errno_suffix(failed));
  }
}

// A null `out` means the caller does not want the message, and the text is dropped.
void assign_if_present(std::string* out, std::string text) {
  if (out) *out = std::move(text);
}

}  // namespace tamrel
