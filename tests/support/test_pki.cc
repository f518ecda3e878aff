/*
 * Builds X.509 certificates and revocation lists in memory with OpenSSL and writes them as PEM
 * files into store folders. Self-signed and issued certificates both go through build(), which
 * differs only in whether it gets an issuer and the issuer's key. A TestCertificate owns the
 * resulting pair and can in turn issue others or sign a revocation list. Failures that check()
 * looks at become exceptions.
 */
#include "support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>
#include <utility>

#include "support/temp_dir.h"

namespace tamrel::testing {

namespace {

// Shared by all certificates of the process, so no two get the same serial and a revocation list
// names exactly one of them. Atomic, so threads may build at the same time.
std::atomic<long> next_serial{1000};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the keys behind computed values: "hash" is taken from the subject's
  // public key and "keyid:always" from the issuer's key identifier. The subject's key must
  // therefore be set before this is called.
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(certificate, ext, -1);
  // X509_add_ext() stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A null issuer and issuer_key make the certificate self-signed. The caller owns the result; key
// and the issuer's objects are only borrowed.
X509* build(const CertificateSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), next_serial++);
  // Offsets are seconds from now: the default -1 day gives -86400, so the certificate is already
  // valid, and 30 days give 2592000.
  X509_gmtime_adj(X509_getm_notBefore(x), spec.not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.not_after_days * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* issuer_or_self = issuer ? issuer : x;
  add_extension(x, issuer_or_self, NID_basic_constraints,
                spec.is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (spec.is_ca) add_extension(x, issuer_or_self, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(x, issuer_or_self, NID_subject_key_identifier, "hash");
  // Refers to the subject key identifier that build() put into the issuer, so an issuer made
  // elsewhere needs one too.
  if (issuer) add_extension(x, issuer_or_self, NID_authority_key_identifier, "keyid:always");
  if (spec.extended_key_usage) {
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    for (const std::string& usage : *spec.extended_key_usage) {
      ASN1_OBJECT* oid = OBJ_txt2obj(usage.c_str(), 0);
      check(oid != nullptr, "usage name");
      sk_ASN1_OBJECT_push(eku, oid);
    }
    // This encodes the list into the certificate, so the stack and its objects are freed right
    // after. An empty list still gets here and yields an extension with no usages.
    check(X509_add1_ext_i2d(x, NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT) == 1, "EKU");
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  }
  if (!spec.ip_addresses.empty()) {
    std::string names;
    for (const std::string& ip : spec.ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
    add_extension(x, issuer_or_self, NID_subject_alt_name, names);
  }
  // Must come last, because the signature covers every field and extension set above.
  check(X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return x;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

}  // namespace

TestCertificate::TestCertificate(X509* certificate, EVP_PKEY* key)
    : certificate_(certificate), key_(key) {}

// Leaves null pointers behind, which the OpenSSL free functions accept, so the moved-from object's
// destructor frees nothing twice.
TestCertificate::TestCertificate(TestCertificate&& other) noexcept
    : certificate_(std::exchange(other.certificate_, nullptr)),
      key_(std::exchange(other.key_, nullptr)) {}

TestCertificate::~TestCertificate() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

std::string TestCertificate::certificate_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate_);
  return bio_text(bio);
}

std::string TestCertificate::key_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

std::string TestCertificate::thumbprint() const {
  unsigned char digest[20];
  unsigned int length = 0;
  X509_digest(certificate_, EVP_sha1(), digest, &length);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char byte : digest) {
    // High half first: byte 0xA7 gives index 10, 'A', then index 7, '7'. The 20 bytes make 40
    // digits.
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
  }
  return text;
}

long TestCertificate::serial() const {
  return ASN1_INTEGER_get(X509_get0_serialNumber(certificate_));
}

TestCertificate TestCertificate::issue(const CertificateSpec& spec) const {
  EVP_PKEY* key = new_key();
  return TestCertificate(build(spec, key, certificate_, key_), key);
}

std::string TestCertificate::crl_pem(const std::vector<long>& revoked_serials) const {
  X509_CRL* crl = X509_CRL_new();
  // Also counted from zero: 1 means a version 2 list.
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(certificate_));
  // A null first argument allocates a new time. One hour back makes the list valid already; it
  // expires seven days from now.
  ASN1_TIME* now = X509_gmtime_adj(nullptr, -3600);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 7 * 86400);
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  for (long serial : revoked_serials) {
    X509_REVOKED* revoked = X509_REVOKED_new();
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    ASN1_INTEGER_set(number, serial);
    X509_REVOKED_set_serialNumber(revoked, number);
    X509_REVOKED_set_revocationDate(revoked, now);
    // The list takes ownership of the entry, while the serial was copied into it, so only the
    // number is freed here.
    X509_CRL_add0_revoked(crl, revoked);
    ASN1_INTEGER_free(number);
  }
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  // Sorting reorders the entries by serial, so it has to precede the signature.
  X509_CRL_sort(crl);
  check(X509_CRL_sign(crl, key_, EVP_sha256()) > 0, "CRL sign");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_CRL(bio, crl);
  X509_CRL_free(crl);
  return bio_text(bio);
}

TestCertificate make_self_signed(const CertificateSpec& spec) {
  EVP_PKEY* key = new_key();
  return TestCertificate(build(spec, key, nullptr, nullptr), key);
}

TestCertificate make_test_ca() {
  // The start stays at the default of one day ago.
  CertificateSpec spec;
  spec.common_name = "tamrel test CA";
  spec.is_ca = true;
  spec.not_after_days = 365;
  return make_self_signed(spec);
}

void install_certificate(const std::filesystem::path& store_dir, const std::string& name,
                         const TestCertificate& certificate, bool with_key) {
  write_file(store_dir / (name + ".pem"), certificate.certificate_pem());
  if (with_key) write_file(store_dir / (name + ".key"), certificate.key_pem());
}

std::filesystem::path user_store_dir(const std::filesystem::path& config_home,
                                     const std::string& store) {
  return config_home / "tamrel" / "certstore" / store;
}

namespace {

CertificateSpec loopback_server_spec() {
  CertificateSpec spec;
  spec.common_name = "127.0.0.1";
  spec.extended_key_usage = std::vector<std::string>{"serverAuth"};
  spec.ip_addresses = {"127.0.0.1"};
  return spec;
}

}  // namespace

TrustedLoopbackPki::TrustedLoopbackPki(const std::filesystem::path& config_home)
    : ca(make_test_ca()), server(ca.issue(loopback_server_spec())) {
  // Only the certificate goes into the store; the CA's key stays in memory.
  install_certificate(user_store_dir(config_home, "ROOT"), "ca", ca, false);
}

}  // namespace tamrel::testing
