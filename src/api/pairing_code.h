// Pairing codes: the shared secret with which a new node enrolls, its form and its protection
// at rest in the service configuration file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/api_credentials.h"

namespace tamrel {

// The protection label of a stored pairing code (29 characters).
inline constexpr std::string_view kPairingPurposeLabel = "tamrel.api.pairing-secret.v1:";
static_assert(kPairingPurposeLabel.size() == 29);

// The prefix and three groups of 8 lower-case hexadecimal digits joined by "-" (30 characters).
std::string generate_pairing_code();

// Empty for an empty code; otherwise the code sealed in the scope of `config_file`. Throws
// std::runtime_error "could not protect API pairing secret: <reason>".
std::string protect_pairing_secret(std::string_view code, const std::filesystem::path& config_file);

struct UnprotectedPairingSecret {
  std::string code;
  bool was_protected = false;
};

// Opens either protected form; plain text passes unchanged. Throws std::runtime_error
// "could not unprotect API pairing secret: <reason>".
UnprotectedPairingSecret unprotect_pairing_secret(std::string_view stored);

}  // namespace tamrel
