/*
 * Builds the headers of an outbound request: the credential's prefix picks at most one credential
 * header, while the request id and the time are set whatever the credential is.
 */
#include "foundation/api_credentials.h"

#include <chrono>

#include "foundation/text.h"

namespace tamrel {

std::int64_t current_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::map<std::string, std::string> outbound_api_headers(std::string_view credential) {
  std::map<std::string, std::string> headers;
  // Nonblank text without this prefix goes out as a pairing code; a blank credential adds neither
  // header.
  if (credential.starts_with(kAccessTokenPrefix))
    headers["Authorization"] = "Bearer " + std::string(credential);
  else if (!trim_ascii(std::string(credential)).empty())
    headers["X-Tamrel-Pairing-Code"] = std::string(credential);
  headers["X-Tamrel-Request-Id"] = random_hex_id();
  headers["X-Tamrel-Timestamp"] = std::to_string(current_unix_seconds());
  return headers;
}

}  // namespace tamrel
