// Access tokens (a long random bearer credential whose keyed-hash verifier alone is stored),
// their issue and verification, and the check of a presented pairing code.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/api_clients.h"
#include "api/api_options.h"
#include "api/pairing_code.h"
#include "foundation/http/http_message.h"
#include "registry/node_registry.h"

namespace tamrel {

// The HMAC key of every access verifier (19 characters).
inline constexpr std::string_view kAccessVerifierKeyLabel = "tamrel-api-verifier";
// Start of the protection label of a stored verifier (32 characters, the last a colon).
inline constexpr std::string_view kAccessVerifierPurposeLabel = "tamrel.api.access-verifier.v001:";
static_assert(kAccessVerifierKeyLabel.size() == 19);
static_assert(kAccessVerifierPurposeLabel.size() == 32 &&
              kAccessVerifierPurposeLabel.back() == ':');

struct ApiAuthResult {
  bool authenticated = false;
  ApiClientRecord client;
  std::string access_token;
  std::string error;
};

struct IssuedApiClient {
  ApiClientRecord record;
  std::string access_token;  // shown once; never stored
};

std::string format_access_token(std::string_view client_id, std::string_view secret);
// 64 lower-case hexadecimal digits of HMAC-SHA-256 of the whole token.
std::string access_verifier(std::string_view token);

// Appends an enabled client for `node` and writes the registry; logs
// "api_client_token_issued". Throws std::invalid_argument when the scope text has no scope.
IssuedApiClient issue_api_client(const NodeRecord& node, std::string_view source,
                                 std::string_view scope_text);

std::string verifier_protection_entropy(std::string_view client_id);
// Empty for an empty verifier; else sealed in the scope of `registry_file`. Throws
// std::runtime_error "could not protect API access verifier: <reason>".
std::string protect_access_verifier(const ApiClientRecord& record,
                                    const std::filesystem::path& registry_file);
// A value in neither protected form passes unchanged. Throws std::runtime_error
// "could not unprotect API access verifier: <reason>".
std::string unprotect_access_verifier(std::string_view stored, std::string_view client_id);

// The header "x-tamrel-pairing-code" (else the body's "pairing_code") equals the configured
// code, compared in constant time; false when no code is configured.
bool request_has_valid_pairing_code(const HttpRequest& request, const ApiOptions& options);
// "Authorization: Bearer <token>", else "x-tamrel-access-token", else the body's "access_token".
std::string extract_access_token(const HttpRequest& request);
// A client's last_seen_at changes once a minute; the clients seen anew within this interval get
// theirs in one rewrite of the registry, so a stamp reaches the file at most this late.
inline constexpr std::chrono::milliseconds kApiClientStampInterval{1000};

// Verifies the request's token against the registry and the certificate binding; on success
// records last_seen_at (once a minute per client at most, written with the others of its
// interval). Registry failures throw; a verifier that cannot be opened refuses that client only.
ApiAuthResult authenticate_access_token(const HttpRequest& request, const ApiOptions& options);
// Writes the stamps not yet in the registry: all, or (`only_when_due`) only once the interval
// since the last write has passed. A row disabled, removed or given a new token meanwhile keeps
// what it has. False when the registry could not be written (the stamps stay pending).
bool flush_api_client_stamps(bool only_when_due = false);
// For tests: the interval in place of kApiClientStampInterval.
void set_api_client_stamp_interval(std::chrono::milliseconds interval);

}  // namespace tamrel
