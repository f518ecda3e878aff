// Test certificates made with OpenSSL at test time: a CA, the certificates it issues (with
// chosen key usages, validity and names), CRLs, and their placement in store folders.
#pragma once

#include <openssl/x509.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamrel::testing {

struct CertificateSpec {
  std::string common_name = "tamrel test";
  // Extended key usages by short name ("serverAuth", "clientAuth", "anyExtendedKeyUsage");
  // nullopt leaves the extension out, an empty list writes an empty extension.
  std::optional<std::vector<std::string>> extended_key_usage;
  long not_before_days = -1;
  long not_after_days = 30;
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries
  bool is_ca = false;
};

// A certificate with its key; owns the OpenSSL objects.
class TestCertificate {
 public:
  TestCertificate(X509* certificate, EVP_PKEY* key);
  TestCertificate(TestCertificate&& other) noexcept;
  TestCertificate& operator=(TestCertificate&&) = delete;
  TestCertificate(const TestCertificate&) = delete;
  ~TestCertificate();

  X509* x509() const { return certificate_; }
  EVP_PKEY* key() const { return key_; }
  std::string certificate_pem() const;
  std::string key_pem() const;
  // 40 upper-case hexadecimal digits of the SHA-1 of the DER.
  std::string thumbprint() const;
  long serial() const;

  // Signs a new certificate with this one as issuer.
  TestCertificate issue(const CertificateSpec& spec) const;
  // A CRL of this issuer revoking the given serials.
  std::string crl_pem(const std::vector<long>& revoked_serials) const;

 private:
  X509* certificate_;
  EVP_PKEY* key_;
};

TestCertificate make_self_signed(const CertificateSpec& spec);

// The test CA: self-signed, CA:true.
TestCertificate make_test_ca();

// Writes <store_dir>/<name>.pem and, when with_key, <name>.key.
void install_certificate(const std::filesystem::path& store_dir, const std::string& name,
                         const TestCertificate& certificate, bool with_key);

// user_config_dir()/certstore/<STORE> under XDG_CONFIG_HOME = config_home.
std::filesystem::path user_store_dir(const std::filesystem::path& config_home,
                                     const std::string& store);

// A test CA trusted through the ROOT store under `config_home` (point XDG_CONFIG_HOME there) and
// a server certificate it issued for 127.0.0.1.
struct TrustedLoopbackPki {
  explicit TrustedLoopbackPki(const std::filesystem::path& config_home);
  TestCertificate ca;
  TestCertificate server;
};

}  // namespace tamrel::testing
