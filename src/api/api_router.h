// The API router: one parsed request to one response, in the fixed order of stop, forwarding
// policy, A2A edge, health, enrollment, authentication, scope and handler; and the limit on
// failed pairing attempts that guards enrollment.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "a2a/server/http_response.h"
#include "api/api_options.h"
#include "foundation/http/http_message.h"
#include "platform/wait.h"

namespace tamrel {

inline constexpr std::size_t kPairingFailureLimit = 10;
inline constexpr std::chrono::seconds kPairingFailureWindow{60};
inline constexpr std::size_t kPairingLimiterSweepSize = 4096;

// Failed pairing attempts per remote address within a sliding window; the pairing code is the
// only guard of enrollment and is never consumed, so guessing it must be slow.
class PairingAttemptLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  bool limited(const std::string& address, Clock::time_point now);
  void record_failure(const std::string& address, Clock::time_point now);

 private:
  void prune(std::deque<Clock::time_point>& failures, Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, std::deque<Clock::time_point>> failures_;
};

// What one server run hands each request besides the request and the options.
struct ApiRequestContext {
  std::stop_token stop;
  // Set when `stop` fires; waits of the broker exchange watch it.
  const platform::CancelEvent* stop_event = nullptr;
  PairingAttemptLimiter* pairing_limiter = nullptr;
};

std::optional<std::string> required_api_scope(const HttpRequest& request,
                                              const ApiOptions& options);
std::string health_document(const ApiOptions& options);

HttpResponse route_api_request(HttpRequest request, const ApiOptions& options,
                               const ApiRequestContext& context);

}  // namespace tamrel
