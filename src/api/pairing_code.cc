/*
 * Makes pairing codes and converts them between clear and stored form, with one purpose label
 * shared by sealing and opening. Failures to seal or open are thrown as std::runtime_error.
 */
#include "api/pairing_code.h"

#include <stdexcept>

#include "api/secret_scope.h"
#include "foundation/text.h"

namespace tamrel {

std::string generate_pairing_code() {
  std::string first = random_hex_id();
  std::string second = random_hex_id();
  return std::string(kPairingCodePrefix) + first.substr(0, 8) + "-" + first.substr(8, 8) + "-" +
         second.substr(0, 8);
}

std::string protect_pairing_secret(std::string_view code,
                                   const std::filesystem::path& config_file) {
  // An empty code stays empty and is not sealed, so an empty result here is not a failure.
  if (code.empty()) return {};
  std::string error;
  std::string sealed = protect_secret_for_file(config_file, code, kPairingPurposeLabel, error);
  if (sealed.empty()) throw std::runtime_error("could not protect API pairing secret: " + error);
  return sealed;
}

UnprotectedPairingSecret unprotect_pairing_secret(std::string_view stored) {
  UnprotectedPairingSecret result;
  if (stored.empty()) return result;
  std::string error;
  result.code = unprotect_stored_secret(stored, kPairingPurposeLabel, result.was_protected, error);
  // An empty code is an error only if the stored value was marked as protected.
  if (result.was_protected && result.code.empty())
    throw std::runtime_error("could not unprotect API pairing secret: " + error);
  return result;
}

}  // namespace tamrel
