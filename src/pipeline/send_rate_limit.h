// Paces messages written to a live upstream outbox; shared by every process of one user.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include "foundation/evidence_log.h"

namespace tamrel {

struct SendRateLimitOptions {
  // Delay for burst counts 1 to 5.
  std::array<std::chrono::milliseconds, 5> delays = {
      std::chrono::seconds(1), std::chrono::seconds(10), std::chrono::seconds(30),
      std::chrono::seconds(60), std::chrono::seconds(60)};
  std::chrono::seconds stale_lock_age{300};
  std::chrono::milliseconds lock_poll{100};
};

// A held lock directory; released (removed) when it goes out of scope.
class RateLimitLock {
 public:
  explicit RateLimitLock(std::filesystem::path path) : path_(std::move(path)), held_(true) {}
  RateLimitLock(RateLimitLock&& other) noexcept;
  RateLimitLock& operator=(RateLimitLock&&) = delete;
  RateLimitLock(const RateLimitLock&) = delete;
  ~RateLimitLock();
  bool held() const { return held_; }
  const std::filesystem::path& path() const { return path_; }
  void release();

 private:
  std::filesystem::path path_;
  bool held_;
};

std::filesystem::path send_rate_limit_lock_path();
std::filesystem::path send_rate_limit_state_path();

RateLimitLock acquire_rate_limit_lock(const std::filesystem::path& lock_dir,
                                      const SendRateLimitOptions& options = {});
void release_rate_limit_lock(RateLimitLock& lock);

// Waits the burst's delay under the lock and records the new burst state.
void apply_send_rate_limit(const EvidenceLog& events_log, const std::string& message_id,
                           const std::string& target, const SendRateLimitOptions& options = {});

}  // namespace tamrel
