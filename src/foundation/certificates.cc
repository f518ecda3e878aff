/*
 * Finds a certificate in a store by its SHA-1 thumbprint and checks that it may be used as a TLS
 * server or client certificate. The lookup turns the thumbprint text into 20 bytes, asks the
 * platform layer for a match, then tests validity period, extended key usage and, on request, the
 * private key. It throws on failure, while the usage and chain checks return false and fill in an
 * error text, which the lookup turns into an exception. The holder owns the platform context and
 * releases it once.
 */
#include "foundation/certificates.h"

#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "foundation/text.h"
#include "platform/errors.h"

namespace tamrel {

namespace {

constexpr std::string_view kServerAuthOid = "1.3.6.1.5.5.7.3.1";
constexpr std::string_view kClientAuthOid = "1.3.6.1.5.5.7.3.2";
constexpr std::string_view kAnyUsageOid = "2.5.29.37.0";

platform::CertStoreScope scope_of(CertificateStoreLocation location) {
  return location == CertificateStoreLocation::local_machine
             ? platform::CertStoreScope::local_machine
             : platform::CertStoreScope::current_user;
}

}  // namespace

CertificateContextHolder::CertificateContextHolder(CertificateContextHolder&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

CertificateContextHolder& CertificateContextHolder::operator=(
    CertificateContextHolder&& other) noexcept {
  // Without this test a self-move would release the context and leave the holder empty.
  if (this != &other) {
    free_certificate_context(*this);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

CertificateContextHolder::~CertificateContextHolder() {
  free_certificate_context(*this);
}

void free_certificate_context(CertificateContextHolder& holder) {
  // The pointer is cleared before the release, so a second call or the destructor passes null
  // instead of releasing twice. The platform function therefore has to accept null, which a
  // moved-from holder also passes.
  platform::release_certificate_context(std::exchange(holder.context_, nullptr));
}

// Accepts the usual ways of writing a thumbprint by dropping colons, hyphens and white space and
// raising the case: "ab:cd 0f" gives "ABCD0F". Exactly 40 digits must remain, two for each of the
// 20 bytes.
std::string parse_certificate_thumbprint(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // The character functions are undefined for negative values, which a plain char above 127 can
    // have.
    auto byte = static_cast<unsigned char>(c);
    if (std::isxdigit(byte)) {
      digits.push_back(static_cast<char>(std::toupper(byte)));
    } else if (c != ':' && c != '-' && !std::isspace(byte)) {
      throw std::invalid_argument("certificate thumbprint contains a non-hexadecimal character");
    }
  }
  if (digits.size() != 40) {
    throw std::invalid_argument("certificate thumbprint must contain exactly 20 SHA-1 bytes");
  }
  return digits;
}

std::array<unsigned char, 20> certificate_thumbprint_bytes(std::string_view text) {
  std::string digits = parse_certificate_thumbprint(text);
  // Relies on the parser having returned only 0-9 and upper-case A-F. For "A7" the halves are 10
  // and 7, and 10 << 4 | 7 is 167, or 0xA7.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  std::array<unsigned char, 20> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(nibble(digits[2 * i]) << 4 | nibble(digits[2 * i + 1]));
  }
  return bytes;
}

CertificateContextHolder find_certificate_by_thumbprint(std::string_view thumbprint,
                                                        std::string_view store_name,
                                                        CertificateStoreLocation location,
                                                        CertificatePurpose purpose,
                                                        bool private_key_required) {
  // Parsing comes first, so a malformed thumbprint is reported before any store is opened.
  std::array<unsigned char, 20> digest = certificate_thumbprint_bytes(thumbprint);
  if (store_name.empty()) throw std::invalid_argument("certificate store name must not be empty");
  if (!utf8_is_valid(store_name)) {
    throw std::runtime_error(
        platform::format_system_error("reading the certificate store name", EILSEQ));
  }

  platform::StoreSearch search =
      platform::find_store_certificate(scope_of(location), store_name, digest);
  if (!search.store_opened) {
    throw std::runtime_error(platform::format_system_error("opening the certificate store",
                                                           static_cast<int>(search.error)));
  }
  if (!search.found) {
    throw std::runtime_error("certificate " + parse_certificate_thumbprint(thumbprint) +
                             " was not found in " + certificate_store_location_name(location) +
                             "/" + std::string(store_name) + " (" + std::to_string(search.error) +
                             ")");
  }
  // From this point the holder owns the context, so each throw below releases it on the way out.
  CertificateContextHolder holder(search.found);

  int validity = platform::certificate_validity(holder.unwrap_handle());
  if (validity < 0) throw std::runtime_error("certificate is not yet valid");
  if (validity > 0) throw std::runtime_error("certificate has expired");

  std::string error;
  if (!check_certificate_eku(holder.unwrap_handle(), purpose, error)) {
    throw std::runtime_error(error);
  }
  if (private_key_required) {
    if (int code = platform::check_certificate_private_key(holder.unwrap_handle())) {
      throw std::runtime_error(
          "certificate private key is unavailable: " +
          platform::format_system_error("reading the private key", static_cast<int>(code)));
    }
  }
  return holder;
}

bool check_certificate_eku(const platform::CertificateContext* context, CertificatePurpose purpose,
                           std::string& error) {
  platform::ExtendedKeyUsage usage = platform::certificate_extended_key_usage(context);
  if (usage.error != 0) {
    error = platform::format_system_error("reading the certificate's extended key usage",
                                          static_cast<int>(usage.error));
    return false;
  }
  // A certificate without the extension is unrestricted, but one whose extension leaves no usages
  // permits nothing. The two must stay apart, or the empty list would be read as approval.
  if (!usage.present) return true;
  if (usage.oids.empty()) {
    error = "certificate effective EKU permits no usages";
    return false;
  }
  std::string_view wanted =
      purpose == CertificatePurpose::server_authentication ? kServerAuthOid : kClientAuthOid;
  for (const std::string& oid : usage.oids) {
    // The any-usage entry satisfies either purpose. On success the error text is left as the
    // caller passed it.
    if (oid == wanted || oid == kAnyUsageOid) return true;
  }
  error = purpose == CertificatePurpose::server_authentication
              ? "certificate is not valid for TLS server authentication"
              : "certificate is not valid for TLS client authentication";
  return false;
}

bool verify_certificate_chain(const platform::CertificateContext* context,
                              CertificatePurpose purpose, bool check_revocation,
                              std::string& error) {
  if (!context) {
    error = "certificate context is null";
    return false;
  }
  // Either sign counts as a failure: negative means not yet valid and positive means expired, as
  // the lookup's messages show.
  if (platform::certificate_validity(context) != 0) {
    error = "certificate is outside its validity period";
    return false;
  }
  if (!check_certificate_eku(context, purpose, error)) return false;
  platform::TlsRole role = purpose == CertificatePurpose::server_authentication
                               ? platform::TlsRole::server
                               : platform::TlsRole::client;
  // Zero means the chain is trusted, a negative status that it couldn't be built, and a positive
  // one is a refusal whose code goes into the error text.
  int status = platform::verify_certificate_chain_code(context, role, check_revocation);
  if (status < 0) {
    error = platform::format_system_error("building the certificate chain", ENOMEM);
    return false;
  }
  if (status != 0) {
    error = "certificate chain trust validation failed: " + std::to_string(status);
    return false;
  }
  return true;
}

std::string certificate_thumbprint_hex(const platform::CertificateContext* context) {
  // A null context gives an empty string, whereas a digest that can't be read throws; callers have
  // to tell the two apart.
  if (!context) return {};
  std::optional<platform::Sha1Digest> digest = platform::certificate_sha1(context);
  if (!digest) {
    throw std::runtime_error(platform::format_system_error("reading the certificate's thumbprint",
                                                           static_cast<int>(EINVAL)));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char byte : *digest) {
    // High half first, so 0xA7 becomes "A7". The result is upper case without separators, the form
    // the thumbprint parser returns.
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
  }
  return text;
}

std::optional<CertificateStoreLocation> parse_certificate_store_location(std::string_view text) {
  // Case, hyphens, underscores and spaces are removed before comparing, so "Local-Machine" and
  // "local machine" both match, as do the names certificate_store_location_name returns. Other
  // characters are kept, so "local.machine" gives nullopt.
  std::string normalized = normalize_store_location_text(text);
  if (normalized == "currentuser") return CertificateStoreLocation::current_user;
  if (normalized == "localmachine") return CertificateStoreLocation::local_machine;
  return std::nullopt;
}

std::string normalize_store_location_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '-' || c == '_' || std::isspace(byte)) continue;
    out.push_back(static_cast<char>(std::tolower(byte)));
  }
  return out;
}

std::string certificate_store_location_name(CertificateStoreLocation location) {
  return location == CertificateStoreLocation::local_machine ? "local-machine" : "current-user";
}

}  // namespace tamrel
