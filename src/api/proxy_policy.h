// Trusted proxies and forwarded headers, the external origin, client-certificate principals
// and the rule that binds a request's certificate principal to the node behind a credential.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/api_options.h"
#include "foundation/http/http_message.h"
#include "foundation/http_client.h"

namespace tamrel {

// Canonical dotted IPv4 text; throws std::invalid_argument for anything else.
std::string normalize_proxy_peer(std::string_view text);
bool is_trusted_proxy_peer(std::string_view peer_address, const ApiOptions& options);
// The caller's address for per-address limits: from a trusted proxy, the last address its
// "X-Forwarded-For" adds (the one that proxy saw); otherwise, or when that is no address, the peer.
std::string client_address_for_limits(const HttpRequest& request);
// Removes "forwarded" and the "x-forwarded-*" family that proxies set.
void strip_forwarded_headers(HttpRequest& request);
// Sets from_trusted_proxy; returns the refusal text, or nullopt when the request passes.
std::optional<std::string> apply_forwarding_policy(HttpRequest& request, const ApiOptions& options);
// Scheme lower-cased, trailing slashes removed; throws std::invalid_argument.
std::string normalize_external_origin(std::string_view text);

// The client-certificate binding rule: nullopt when the request's certificate principal (if
// any) is `identity`, else the refusal (`mismatch_text` for a different principal).
std::optional<std::string> check_client_certificate_binding(const HttpRequest& request,
                                                            const ApiTlsOptions& tls,
                                                            std::string_view identity,
                                                            std::string_view mismatch_text);
// The binding rule with the enrollment body's "node_id" (else "id") as the identity.
std::optional<std::string> check_enrollment_client_certificate(const HttpRequest& request,
                                                               const ApiOptions& options);

// Options for calls to another node's API, presenting the outbound client certificate.
HttpRequestOptions outbound_request_options(const ApiTlsOptions& tls);

}  // namespace tamrel
