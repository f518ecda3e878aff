// Certificate stores as folders of PEM files (one folder per store name, per user and per
// machine) and the OpenSSL checks run on their certificates.
#pragma once

#include <openssl/x509.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::platform {

enum class CertStoreScope { current_user, local_machine };
enum class TlsRole { server, client };

using Sha1Digest = std::array<unsigned char, 20>;

// A certificate with the certificates that travel with it (the rest of its store file or the
// chain a peer presented) and, for store certificates, the file its private key sits beside.
struct CertificateContext;

// Frees a context made by the functions below; null is ignored.
void release_certificate_context(CertificateContext* context);

// A context for certificates in PEM text: the first is the certificate, the rest go with it.
// Null when the text holds no certificate.
CertificateContext* certificate_context_from_pem(std::string_view pem);

// A context taking new references to a presented certificate and its chain (chain may be null).
CertificateContext* certificate_context_from_x509(X509* certificate, STACK_OF(X509) * chain);

X509* certificate_x509(const CertificateContext* context);

// <user_config_dir or machine_root>/certstore/<STORE>; empty when the name is no plain folder name.
std::filesystem::path certificate_store_dir(CertStoreScope scope, std::string_view store_name);

struct StoreSearch {
  CertificateContext* found = nullptr;  // owned by the caller
  bool store_opened = false;
  int error = 0;  // errno of the failed open, or of the search when nothing matched
};

// The first certificate in the store whose DER has this SHA-1 digest.
StoreSearch find_store_certificate(CertStoreScope scope, std::string_view store_name,
                                   const Sha1Digest& digest);

// -1 before the validity period, 0 inside, 1 after it.
int certificate_validity(const CertificateContext* context);

struct ExtendedKeyUsage {
  int error = 0;                  // errno when the extension cannot be read
  bool present = false;           // false: no restriction
  std::vector<std::string> oids;  // dotted identifiers
};
ExtendedKeyUsage certificate_extended_key_usage(const CertificateContext* context);

// 0 when the private key file beside the certificate loads without a prompt and matches the
// certificate, else the errno (ENOENT for no key file, EINVAL for an unreadable or foreign key).
int check_certificate_private_key(const CertificateContext* context);

// The matching private key, or null; the caller frees it.
EVP_PKEY* load_certificate_private_key(const CertificateContext* context);

// Builds and verifies the chain for the role against the ROOT stores and the system bundle,
// with the CA stores and the context's own companions as intermediates. Returns the OpenSSL
// verify code (0 when trusted), or -1 when the chain could not be built at all.
int verify_certificate_chain_code(const CertificateContext* context, TlsRole role,
                                  bool check_revocation);

// Adds the ROOT stores as trust anchors to an OpenSSL client context and, when asked and
// CRLs are present in the stores' CRL folders, turns on revocation checking with them.
void add_store_trust(SSL_CTX* ssl_context, bool check_revocation);

// SHA-1 of the certificate's DER, or nullopt when it cannot be computed.
std::optional<Sha1Digest> certificate_sha1(const CertificateContext* context);

}  // namespace tamrel::platform
