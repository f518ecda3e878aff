// Where push notifications may go: plain http only to this machine's loopback, https only to
// public addresses, and only over the addresses the callback host resolved to when checked,
// so the name cannot be re-pointed between the check and the connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "a2a/server/server_options.h"
#include "a2a/tasks/push_config.h"

namespace tamrel {

struct PushCallbackPolicyDecision {
  bool allowed = false;
  std::string reason;  // empty when allowed
  // The resolved addresses the HTTP client may connect to; empty when resolution did not run.
  std::vector<std::string> approved_addresses;
};

// The system resolver; errors are the fixed texts the delivery logs carry.
A2aDnsResolveResult resolve_callback_host(std::string_view host);
PushCallbackPolicyDecision check_push_callback_policy(const A2aServerOptions& options,
                                                      const A2aPushConfigRecord& config);
// "<host>#<first 16 hex digits of the URL's SHA-256>": what the logs carry instead of the URL;
// empty when the URL has no host.
std::string push_callback_label(const A2aPushConfigRecord& config);

}  // namespace tamrel
