/*
 * Delays each send by an amount that depends on the current burst. A sender takes a lock
 * directory, reads the last send's time and count from a small text file, sleeps, writes the new
 * time and count, and releases the lock. The lock is held through the sleep, so senders sharing
 * the state root go one after another and each sees the count its predecessor wrote. A failure or
 * cancellation leaves by exception, and the lock's destructor removes the directory.
 */
#include "pipeline/send_rate_limit.h"

#include <fstream>
#include <stdexcept>
#include <thread>

#include "foundation/file_publish.h"
#include "foundation/request_cancellation.h"
#include "foundation/state_paths.h"
#include "pipeline/lock_directory.h"
#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// One tick short of 60 s, so with the > test below a state exactly 600,000,000 ticks old already
// starts a new burst.
constexpr std::int64_t kWindowTicks = 599'999'999;  // 100 ns units: a 60 s window

std::int64_t now_ticks() {
  using namespace std::chrono;
  return duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(
             system_clock::now().time_since_epoch())
      .count();
}

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

struct PreviousBurst {
  std::uint32_t count = 0;
  bool reset_applied = true;
};

// A missing or unparsable file yields the defaults, count 0 with a reset, so the next send is
// burst 1. A negative count with a recent time is read as 0 but not reported as a reset.
PreviousBurst read_previous_burst(const fs::path& state_path) {
  PreviousBurst previous;
  std::ifstream in(state_path);
  std::int64_t stored_seconds = 0;
  std::int32_t stored_count = 0;
  if (!in || !(in >> stored_seconds >> stored_count)) return previous;
  if (stored_count < 0) stored_count = 0;
  if (now_ticks() - stored_seconds * 10'000'000 > kWindowTicks) return previous;
  previous.count = static_cast<std::uint32_t>(stored_count);
  previous.reset_applied = false;
  return previous;
}

}  // namespace

RateLimitLock::RateLimitLock(RateLimitLock&& other) noexcept
    : path_(std::move(other.path_)), held_(other.held_) {
  // The moved-from lock must not remove the directory its successor now owns.
  other.held_ = false;
}

RateLimitLock::~RateLimitLock() {
  release();
}

void RateLimitLock::release() {
  if (!held_) return;
  // Cleared first, so a later call or the destructor does not remove the path again when another
  // process may hold it.
  held_ = false;
  remove_lock_directory(path_);
}

fs::path send_rate_limit_lock_path() {
  return resolve_state_root() / "runtime" / "send-rate-limit.lock";
}

fs::path send_rate_limit_state_path() {
  return resolve_state_root() / "runtime" / "send-rate-limit.txt";
}

RateLimitLock acquire_rate_limit_lock(const fs::path& lock_dir,
                                      const SendRateLimitOptions& options) {
  if (const platform::SysError made = platform::create_private_directories(lock_dir.parent_path()))
    throw std::runtime_error("could not create rate-limit directory: " +
                             platform::system_message(made.code));
  for (;;) {
    // Creating the directory is the acquisition itself: of several contenders only one succeeds,
    // and the others find it existing.
    const platform::SysError made = platform::create_private_directory(lock_dir);
    if (made.ok()) return RateLimitLock(lock_dir);
    // Links are not followed, so a dangling link at the path counts as present instead of as a
    // lock that has vanished.
    const auto status = fs::symlink_status(lock_dir);  // throws when the query itself fails
    if (!fs::exists(status)) {
      // Released meanwhile: try again. A lock that cannot be made at all must not be waited for.
      if (made.kind == platform::ErrorKind::exists) continue;
      throw std::runtime_error("could not create rate-limit lock: " +
                               platform::system_message(made.code));
    }
    // After a takeover the loop must still create the directory itself, in competition with
    // others; a failed takeover falls through to the poll sleep.
    if (lock_directory_is_stale(lock_dir, options.stale_lock_age) &&
        take_over_stale_lock_directory(lock_dir)) {
      continue;
    }
    std::this_thread::sleep_for(options.lock_poll);
  }
}

void release_rate_limit_lock(RateLimitLock& lock) {
  lock.release();
}

void apply_send_rate_limit(const EvidenceLog& events_log, const std::string& message_id,
                           const std::string& target, const SendRateLimitOptions& options) {
  RateLimitLock lock = acquire_rate_limit_lock(send_rate_limit_lock_path(), options);
  const fs::path state_path = send_rate_limit_state_path();
  const PreviousBurst previous = read_previous_burst(state_path);
  // A stored count of 1 gives burst 2 and delays[1], 10 s by default; a stored 9 is capped to 5,
  // which keeps the index within the five delays.
  const std::uint32_t burst = std::min<std::uint32_t>(previous.count + 1, 5);
  const auto delay = options.delays[burst - 1];
  const std::string delay_seconds =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
  const EvidenceFields fields = {{"message_id", message_id},
                                 {"target", target},
                                 {"burst_count", std::to_string(burst)},
                                 {"delay_seconds", delay_seconds},
                                 {"reset_applied", previous.reset_applied ? "true" : "false"}};
  events_log.append_evidence_event("send_rate_limit_delay_started", fields);
  if (!sleep_unless_request_cancelled(delay))
    throw std::runtime_error("send cancelled during the rate-limit delay");
  // Read after the delay, so the window runs from the end of this wait; a cancelled send has
  // already left and keeps the old state.
  const std::int64_t written_at = now_seconds();
  std::error_code ec;
  fs::create_directories(state_path.parent_path(), ec);
  if (ec) throw std::runtime_error("could not create rate-limit directory: " + ec.message());
  publish_file_or_throw(state_path, std::to_string(written_at) + ' ' + std::to_string(burst) + '\n',
                        "could not write rate-limit state");
  events_log.append_evidence_event("send_rate_limit_delay_finished", fields);
}

}  // namespace tamrel
