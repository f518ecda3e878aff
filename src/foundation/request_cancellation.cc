/*
 * Holds one process-wide stop token behind a mutex: a scope object sets it on construction and
 * clears it on destruction, and the waits copy it out first, so nobody sleeps while holding the
 * lock.
 */
#include "foundation/request_cancellation.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tamrel {
namespace {

std::mutex& token_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::stop_token& current_token() {
  static std::stop_token token;  // under token_mutex()
  return token;
}

}  // namespace

std::stop_token current_request_stop_token() {
  const std::lock_guard lock(token_mutex());
  return current_token();
}

CurrentRequestScope::CurrentRequestScope(std::stop_token token) {
  const std::lock_guard lock(token_mutex());
  current_token() = std::move(token);
}

CurrentRequestScope::~CurrentRequestScope() {
  const std::lock_guard lock(token_mutex());
  current_token() = std::stop_token();
}

bool sleep_unless_request_cancelled(std::chrono::nanoseconds duration) {
  return sleep_unless_stopped(duration, current_request_stop_token());
}

bool sleep_unless_stopped(std::chrono::nanoseconds duration, const std::stop_token& token) {
  if (!token.stop_possible()) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is constantly false, so a spurious wake-up keeps waiting; only the deadline or a
  // stop request ends the wait.
  woken.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

}  // namespace tamrel
