/*
 * Checks the callback policy without depending on real name servers: most decisions run against a
 * resolver stub that returns fixed addresses or a fixed error. One table pairs URLs and resolver
 * answers with the exact refusal reason, where an empty reason means allowed. The remaining tests
 * cover the path that skips resolution, the system resolver on a numeric host, and the log label.
 */
#include "a2a/tasks/push_policy.h"

#include <gtest/gtest.h>

#include "foundation/digest.h"

namespace tamrel {
namespace {

A2aPushConfigRecord callback(const std::string& url) {
  A2aPushConfigRecord config;
  config.taskId = "t1";
  config.id = "c1";
  config.url = url;
  return config;
}

A2aServerOptions resolving_to(std::vector<std::string> addresses, std::string error = "") {
  A2aServerOptions options = construct_a2a_server_options();
  // The stub ignores the host it is asked for, so a row's outcome depends on its URL and its
  // listed answer. The lists are captured by copy because the lambda outlives this call.
  options.dns_resolver = [addresses, error](const std::string&) {
    return A2aDnsResolveResult{addresses, error};
  };
  return options;
}

TEST(A2aPushPolicy, ResolvedAddressesDecide) {
  const std::string https = "https://hooks.example.com/cb";
  // In the NAT64 row the last 32 bits, a00:5, are the bytes 0a 00 00 05, which is 10.0.0.5. The
  // "URL test" row resolves to loopback, which the address check would accept for http, so its
  // refusal has to come from the earlier URL test.
  const struct {
    const char* label;
    std::string url;
    std::vector<std::string> addresses;
    std::string error;
    std::string reason;
  } cases[] = {
      {"public", https, {"93.184.216.34", "2606:2800:220:1::1"}, "", ""},
      {"private among public",
       https,
       {"93.184.216.34", "10.0.0.5"},
       "",
       "HTTPS callback host resolved to a private or local address"},
      {"NAT64 of a private address",
       https,
       {"64:ff9b::a00:5"},
       "",
       "HTTPS callback host resolved to a private or local address"},
      {"unique local",
       https,
       {"fd00::1"},
       "",
       "HTTPS callback host resolved to a private or local address"},
      {"resolver error", https, {}, "resolver says no", "resolver says no"},
      {"error beside addresses", https, {"93.184.216.34"}, "partial", "partial"},
      {"nothing", https, {}, "", "callback host DNS resolution returned no usable addresses"},
      {"http name also on ::1",
       "http://localhost:8080/cb",
       {"127.0.0.1", "::1"},
       "",
       "loopback HTTP callback host resolved to a non-loopback address"},
      {"http loopback", "http://localhost:8080/cb", {"127.0.0.1"}, "", ""},
      {"URL test",
       "http://hooks.example.com/cb",
       {"127.0.0.1"},
       "",
       "push notification url rejected by delivery policy"},
  };
  for (const auto& c : cases) {
    const PushCallbackPolicyDecision decision =
        check_push_callback_policy(resolving_to(c.addresses, c.error), callback(c.url));
    EXPECT_EQ(decision.allowed, c.reason.empty()) << c.label;
    EXPECT_EQ(decision.reason, c.reason) << c.label;
    // Addresses are compared for allowed rows alone, because some refusals carry the resolved list
    // too.
    if (decision.allowed) {
      EXPECT_EQ(decision.approved_addresses, c.addresses) << c.label;
    }
  }
}

TEST(A2aPushPolicy, PosterWithoutResolverSkipsResolution) {
  A2aServerOptions options = construct_a2a_server_options();
  options.push_poster = [](const std::string&, const std::string&, const HttpHeaders&) {
    return HttpClientResult{};
  };
  const PushCallbackPolicyDecision decision =
      check_push_callback_policy(options, callback("https://never-resolved.example/cb"));
  EXPECT_TRUE(decision.allowed);
  // An empty list shows that the resolver was not consulted.
  EXPECT_TRUE(decision.approved_addresses.empty());
}

TEST(A2aPushPolicy, SystemResolverOnNumericHosts) {
  const PushCallbackPolicyDecision decision =
      check_push_callback_policy(construct_a2a_server_options(), callback("http://127.0.0.1:9/cb"));
  EXPECT_TRUE(decision.allowed) << decision.reason;
  // The approved entry is the bare address; the port 9 of the URL is not part of it.
  EXPECT_EQ(decision.approved_addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(resolve_callback_host("  ").error, "callback host is empty");
  EXPECT_EQ(resolve_callback_host(" 127.0.0.1 ").addresses, std::vector<std::string>{"127.0.0.1"});
}

TEST(A2aPushPolicy, CallbackLabel) {
  const std::string url = "https://user@Hooks.Example.com:8443/a?b";
  // The label's host is lower-cased and loses the user and the port, while the digest covers the
  // URL exactly as written.
  EXPECT_EQ(push_callback_label(callback(url)),
            "hooks.example.com#" + sha256_hex(url).substr(0, 16));
  EXPECT_EQ(push_callback_label(callback("no scheme")), "");
  const std::string a = push_callback_label(callback("https://h.example/a"));
  const std::string b = push_callback_label(callback("https://h.example/b"));
  // The first 10 characters are "h.example#", equal for both URLs; the paths /a and /b differ, so
  // the digests tell them apart.
  EXPECT_EQ(a.substr(0, 10), b.substr(0, 10));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tamrel
