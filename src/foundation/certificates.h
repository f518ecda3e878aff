// Certificates chosen from the certificate stores by SHA-1 thumbprint, with the checks that
// make them fit for a TLS role (validity, key usage, private key, chain).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cert_store.h"

namespace tamrel {

enum class CertificateStoreLocation { current_user = 0, local_machine = 1 };

enum class CertificatePurpose { server_authentication = 0, client_authentication = 1 };

// Owns at most one certificate context; moving leaves the source empty.
class CertificateContextHolder {
 public:
  CertificateContextHolder() = default;
  explicit CertificateContextHolder(platform::CertificateContext* context) : context_(context) {}
  CertificateContextHolder(CertificateContextHolder&& other) noexcept;
  CertificateContextHolder& operator=(CertificateContextHolder&& other) noexcept;
  CertificateContextHolder(const CertificateContextHolder&) = delete;
  CertificateContextHolder& operator=(const CertificateContextHolder&) = delete;
  ~CertificateContextHolder();

  platform::CertificateContext* unwrap_handle() const { return context_; }
  friend void free_certificate_context(CertificateContextHolder& holder);

 private:
  platform::CertificateContext* context_ = nullptr;
};

void free_certificate_context(CertificateContextHolder& holder);

// 40 upper-case hexadecimal digits; ":", "-" and white space between digits are ignored.
// Throws std::invalid_argument.
std::string parse_certificate_thumbprint(std::string_view text);
std::array<unsigned char, 20> certificate_thumbprint_bytes(std::string_view text);

// Throws std::invalid_argument for a bad thumbprint or empty store name, std::runtime_error for
// every other failure.
CertificateContextHolder find_certificate_by_thumbprint(std::string_view thumbprint,
                                                        std::string_view store_name,
                                                        CertificateStoreLocation location,
                                                        CertificatePurpose purpose,
                                                        bool private_key_required);

// Both leave `error` untouched when they return true.
bool check_certificate_eku(const platform::CertificateContext* context, CertificatePurpose purpose,
                           std::string& error);
bool verify_certificate_chain(const platform::CertificateContext* context,
                              CertificatePurpose purpose, bool check_revocation,
                              std::string& error);

// Empty for no context; throws std::runtime_error when the digest cannot be computed.
std::string certificate_thumbprint_hex(const platform::CertificateContext* context);

std::optional<CertificateStoreLocation> parse_certificate_store_location(std::string_view text);
std::string normalize_store_location_text(std::string_view text);
std::string certificate_store_location_name(CertificateStoreLocation location);

}  // namespace tamrel
