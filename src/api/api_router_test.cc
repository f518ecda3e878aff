/*
 * Exercises the pairing limiter and the scope table directly, with no server or socket. Times are
 * computed from one starting instant, so nothing sleeps.
 */
#include "api/api_router.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

TEST(PairingAttemptLimiter, TenFailuresWithinAMinuteLockOnlyThatAddress) {
  PairingAttemptLimiter limiter;
  const auto start = PairingAttemptLimiter::Clock::now();
  // Records nine failures, at seconds 0 to 8: one short of the limit of ten.
  for (std::size_t i = 0; i + 1 < kPairingFailureLimit; ++i)
    limiter.record_failure("10.0.0.1", start + std::chrono::seconds(i));
  EXPECT_FALSE(limiter.limited("10.0.0.1", start + std::chrono::seconds(10)));
  // The tenth failure reaches the limit. At second 60 the one from second 0 is dropped, which
  // leaves nine and lifts the lock.
  limiter.record_failure("10.0.0.1", start + std::chrono::seconds(10));
  EXPECT_TRUE(limiter.limited("10.0.0.1", start + std::chrono::seconds(11)));
  EXPECT_FALSE(limiter.limited("10.0.0.2", start + std::chrono::seconds(11)));
  // The first failure ages out a minute after it happened.
  EXPECT_FALSE(limiter.limited("10.0.0.1", start + kPairingFailureWindow));
}

TEST(ApiRouteTable, ScopesDependOnTheMode) {
  ApiOptions local;
  ApiOptions relay;
  relay.relay_mode = true;
  // An empty string stands for "no scope demanded" in the expectations below.
  auto scope = [](const char* method, const char* path, const ApiOptions& options) {
    HttpRequest request;
    request.method = method;
    request.target = path;
    return required_api_scope(request, options).value_or("");
  };
  EXPECT_EQ(scope("GET", "/v1/agents", local), "agents.read");
  EXPECT_EQ(scope("GET", "/v1/agents", relay), "");
  EXPECT_EQ(scope("GET", "/v1/nodes", relay), "nodes.read");
  EXPECT_EQ(scope("POST", "/v1/nodes/register", local), "nodes.write");
  EXPECT_EQ(scope("POST", "/v1/relay/a2a", relay), "relay.send");
  EXPECT_EQ(scope("POST", "/v1/relay/a2a", local), "");
  EXPECT_EQ(scope("POST", "/v1/messages", local), "messages.send");
  // HTTP methods are case-sensitive, so a lower-case one matches no row.
  EXPECT_EQ(scope("post", "/v1/messages", local), "");
}

}  // namespace
}  // namespace tamrel
