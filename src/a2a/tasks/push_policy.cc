/*
 * Decides whether a push callback URL may be contacted and returns the addresses that decision
 * rests on. The URL test comes first, then the host is resolved through the configured resolver or
 * the system one, then the addresses are held against the URL's scheme; the first failure ends the
 * check with its reason. Nothing is remembered between calls, so a decision speaks just for the
 * addresses it carries. The label function stands apart from the check and works from the URL text
 * alone.
 */
#include "a2a/tasks/push_policy.h"

#include "a2a/server/host_classification.h"
#include "foundation/digest.h"
#include "foundation/text.h"
#include "platform/net.h"

namespace tamrel {

namespace {

constexpr std::size_t kLabelDigestDigits = 16;

PushCallbackPolicyDecision refused(std::string reason,
                                   std::vector<std::string> approved_addresses = {}) {
  return {false, std::move(reason), std::move(approved_addresses)};
}

}  // namespace

A2aDnsResolveResult resolve_callback_host(std::string_view host) {
  A2aDnsResolveResult result;
  const std::string name = trim_ascii(std::string(host));
  if (name.empty()) {
    result.error = "callback host is empty";
    return result;
  }
  // Socket library start-up has no counterpart here, so its failure text cannot occur.
  platform::HostResolution resolution = platform::resolve_host_addresses(name);
  if (resolution.error != 0) {
    result.error = "callback host DNS resolution failed";
    return result;
  }
  for (std::string& address : resolution.addresses) {
    if (!is_blank(address)) result.addresses.push_back(std::move(address));
  }
  if (result.addresses.empty()) {
    result.error = "callback host DNS resolution returned no usable addresses";
  }
  return result;
}

PushCallbackPolicyDecision check_push_callback_policy(const A2aServerOptions& options,
                                                      const A2aPushConfigRecord& config) {
  const std::string& url = config.url;
  if (!push_callback_url_allowed(url)) {
    return refused("push notification url rejected by delivery policy");
  }
  // With a custom poster and no resolver, a URL that passed the test above is allowed without a
  // lookup, so the approved list stays empty.
  if (options.push_poster && !options.dns_resolver) return {true, "", {}};
  const std::string scheme = url_scheme(url);
  const std::string host = url_host(url);
  const A2aDnsResolveResult result =
      options.dns_resolver ? options.dns_resolver(host) : resolve_callback_host(host);
  // An error wins even when addresses came with it: one address plus the error "partial" is
  // refused as "partial".
  if (!is_blank(result.error) || result.addresses.empty()) {
    return refused(is_blank(result.error)
                       ? "callback host DNS resolution returned no usable addresses"
                       : result.error);
  }
  for (const std::string& address : result.addresses) {
    if (scheme == "http" && !is_loopback_host(address)) {
      // This refusal still carries the resolved addresses, so callers must look at the allowed
      // flag before using the list.
      return refused("loopback HTTP callback host resolved to a non-loopback address",
                     result.addresses);
    }
    if (scheme == "https" && is_non_public_address(address)) {
      return refused("HTTPS callback host resolved to a private or local address",
                     result.addresses);
    }
  }
  return {true, "", result.addresses};
}

std::string push_callback_label(const A2aPushConfigRecord& config) {
  const std::string host = url_host(config.url);
  if (is_blank(host)) return {};
  return host + "#" + sha256_hex(config.url).substr(0, kLabelDigestDigits);
}

}  // namespace tamrel
