// The two credentials an API peer presents and the stamps on a request to the API: the API's
// request gate checks them, the remote transports and the API's own clients send them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tamrel {

// Four characters, the last a hyphen; differs from the access-token prefix, so that outbound
// requests can tell the two credentials apart.
inline constexpr std::string_view kPairingCodePrefix = "tpc-";
// Five characters, the last a hyphen.
inline constexpr std::string_view kAccessTokenPrefix = "tmat-";
static_assert(kPairingCodePrefix.size() == 4 && kPairingCodePrefix.back() == '-');
static_assert(kAccessTokenPrefix.size() == 5 && kAccessTokenPrefix.back() == '-');
static_assert(!kPairingCodePrefix.starts_with(kAccessTokenPrefix) &&
              !kAccessTokenPrefix.starts_with(kPairingCodePrefix));

// Unix time in whole seconds.
std::int64_t current_unix_seconds();

// Bearer token or pairing code by the credential's prefix, a new request id and the time.
std::map<std::string, std::string> outbound_api_headers(std::string_view credential);

}  // namespace tamrel
