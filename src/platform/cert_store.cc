/*
 * Reads certificates, CRLs and private keys from PEM files kept in per-store folders and answers
 * lookup, validity, usage and trust questions about them through OpenSSL. A store name becomes a
 * folder, its files are parsed in name order, and the references end in a CertificateContext,
 * which the caller must release. Contexts can also be made from PEM text or a presented chain;
 * those name no file, so no private key can be found for them. Chain checks and TLS contexts draw
 * their roots, and CRLs when asked, from the same folders. OpenSSL's error queue is shared by all
 * calls on a thread, so expected failures are cleared from it here.
 */
#include "platform/cert_store.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/env_paths.h"
#include "platform/openssl_library.h"

namespace tamrel::platform {

// Owns one reference to the certificate and one to each companion. Copying is deleted because two
// owners would free the same references twice.
struct CertificateContext {
  X509* certificate = nullptr;
  std::vector<X509*> companions;
  // Set only by find_store_certificate. Empty means there is no place to look for a key, and both
  // key functions test for that first.
  std::filesystem::path file;

  CertificateContext() = default;
  CertificateContext(const CertificateContext&) = delete;
  CertificateContext& operator=(const CertificateContext&) = delete;
  ~CertificateContext() {
    // X509_free ignores null, so a context deleted before a certificate was set still frees its
    // companions properly.
    openssl().X509_free(certificate);
    for (X509* x : companions) openssl().X509_free(x);
  }
};

namespace {

namespace fs = std::filesystem;

// Holds references for the length of a scope. A structure that merely borrows the pointers must be
// done with them before the list goes.
struct X509List {
  std::vector<X509*> items;
  X509List() = default;
  X509List(const X509List&) = delete;
  X509List& operator=(const X509List&) = delete;
  ~X509List() {
    for (X509* x : items) openssl().X509_free(x);
  }
};

// May hold null after a failed open: users test bio before reading, and BIO_free accepts null.
struct Bio {
  BIO* bio;
  explicit Bio(BIO* b) : bio(b) {}
  Bio(const Bio&) = delete;
  Bio& operator=(const Bio&) = delete;
  ~Bio() { openssl().BIO_free(bio); }
};

// Encrypted keys would otherwise make OpenSSL prompt on the terminal.
int refuse_passphrase(char*, int, int, void*) {
  // A negative length makes the read fail at once instead of waiting for input.
  return -1;
}

// Appends to out, whose owner must free the new references. The reader passes over PEM blocks of
// other types, so a file may hold a key as well; the first null ends the loop.
void read_certificates(BIO* bio, std::vector<X509*>& out) {
  while (X509* x = openssl().PEM_read_bio_X509(bio, nullptr, refuse_passphrase, nullptr))
    out.push_back(x);
  // Even a normal end of file leaves an error in the queue, which a later call could otherwise
  // report as its own.
  openssl().ERR_clear_error();
}

// The *.pem files of a folder in name order; errno when the folder cannot be listed.
int list_pem_files(const fs::path& dir, std::vector<fs::path>& files) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // ENOENT is left to the next line, which tells a missing path (ENOENT) from one that exists
    // but is no folder, such as a plain file (ENOTDIR).
    if (ec && ec.value() != ENOENT) return ec.value();
    return fs::exists(dir, ec) ? ENOTDIR : ENOENT;
  }
  // A failed step also ends the loop, so ec is looked at again afterwards; without that, a broken
  // listing would pass for a short one.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // The suffix is compared as written, so ca.PEM is passed over. A link to a regular file
    // counts, since the test follows links.
    if (it->path().extension() == ".pem" && it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) return ec.value();
  // Directory order is unspecified; sorting makes "the first match" in a store the same on every
  // run.
  std::sort(files.begin(), files.end());
  return 0;
}

// Has no destructor: the references are bare, and whoever calls load_store has to move them to an
// owner.
struct StoreFile {
  fs::path path;
  std::vector<X509*> certificates;
};

// Every certificate of a store folder with the file it came from. Returns errno or 0.
int load_store(const fs::path& dir, std::vector<StoreFile>& out) {
  std::vector<fs::path> files;
  // The one failure comes before any file is read, so an error leaves no certificates to free.
  if (int error = list_pem_files(dir, files)) return error;
  for (const fs::path& file : files) {
    Bio bio(openssl().BIO_new_file(file.c_str(), "r"));
    // A file that cannot be opened is passed over and the result is still 0, so one unreadable
    // file does not close the whole store.
    if (!bio.bio) continue;
    StoreFile entry{file, {}};
    read_certificates(bio.bio, entry.certificates);
    out.push_back(std::move(entry));
  }
  return 0;
}

// Appends, so calls for two scopes build one list in call order. The errno is dropped: a missing
// folder simply adds nothing.
void load_store_certificates(CertStoreScope scope, std::string_view name, X509List& out) {
  fs::path dir = certificate_store_dir(scope, name);
  if (dir.empty()) return;
  std::vector<StoreFile> files;
  load_store(dir, files);
  for (StoreFile& f : files)
    out.items.insert(out.items.end(), f.certificates.begin(), f.certificates.end());
}

// X509_STORE_add_crl takes a reference of its own, so this list may be freed as soon as the store
// is filled.
struct CrlList {
  std::vector<X509_CRL*> items;
  CrlList() = default;
  CrlList(const CrlList&) = delete;
  CrlList& operator=(const CrlList&) = delete;
  ~CrlList() {
    for (X509_CRL* c : items) openssl().X509_CRL_free(c);
  }
};

void load_crls(CrlList& out) {
  for (CertStoreScope scope : {CertStoreScope::current_user, CertStoreScope::local_machine}) {
    std::vector<fs::path> files;
    if (list_pem_files(certificate_store_dir(scope, "CRL"), files) != 0) continue;
    for (const fs::path& file : files) {
      Bio bio(openssl().BIO_new_file(file.c_str(), "r"));
      if (!bio.bio) continue;
      while (X509_CRL* crl =
                 openssl().PEM_read_bio_X509_CRL(bio.bio, nullptr, refuse_passphrase, nullptr)) {
        out.items.push_back(crl);
      }
      openssl().ERR_clear_error();
    }
  }
}

// Revocation applies where an issuer published a CRL; an issuer without one is not held
// against the chain, since no other revocation source exists here.
int tolerate_missing_crl(int ok, X509_STORE_CTX* ctx) {
  // OpenSSL calls this with ok 0 for a problem; returning 1 carries on. The error is reset too,
  // because the recorded code would otherwise outlive a successful verification. Other errors, a
  // revoked certificate among them, keep ok at 0.
  if (!ok && openssl().X509_STORE_CTX_get_error(ctx) == X509_V_ERR_UNABLE_TO_GET_CRL) {
    openssl().X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  return ok;
}

// CRL_CHECK alone looks at the end certificate only; CRL_CHECK_ALL widens it to the whole chain
// and has no effect without the first flag.
constexpr unsigned long kCrlFlags = X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;

// Loads CRLs into the store; true when there were any.
bool add_crls(X509_STORE* store) {
  CrlList crls;
  load_crls(crls);
  for (X509_CRL* crl : crls.items) openssl().X509_STORE_add_crl(store, crl);
  // Without CRLs the store keeps its flags and callback, and the false result lets add_store_trust
  // leave the TLS context's settings alone as well.
  if (crls.items.empty()) return false;
  openssl().X509_STORE_set_flags(store, kCrlFlags);
  openssl().X509_STORE_set_verify_cb(store, tolerate_missing_crl);
  return true;
}

void add_roots(X509_STORE* store) {
  X509List roots;
  load_store_certificates(CertStoreScope::current_user, "ROOT", roots);
  load_store_certificates(CertStoreScope::local_machine, "ROOT", roots);
  // The store takes its own reference to each root, so the list can free its references on return.
  for (X509* x : roots.items) openssl().X509_STORE_add_cert(store, x);
  openssl().ERR_clear_error();  // a root already present is not a failure
}

}  // namespace

void release_certificate_context(CertificateContext* context) {
  delete context;
}

CertificateContext* certificate_context_from_pem(std::string_view pem) {
  // The BIO reads the text in place rather than copying it, so pem has to stay alive only for this
  // call.
  Bio bio(openssl().BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio.bio) return nullptr;
  std::vector<X509*> certificates;
  read_certificates(bio.bio, certificates);
  if (certificates.empty()) return nullptr;
  auto* context = new CertificateContext;
  // The references move into the context here and are not counted again. Three certificates in the
  // text give one certificate and two companions.
  context->certificate = certificates.front();
  context->companions.assign(certificates.begin() + 1, certificates.end());
  return context;
}

CertificateContext* certificate_context_from_x509(X509* certificate, STACK_OF(X509) * chain) {
  if (!certificate) return nullptr;
  auto* context = new CertificateContext;
  // Each pointer kept gets one up_ref to match the X509_free in the destructor; the caller's own
  // references are untouched.
  openssl().X509_up_ref(certificate);
  context->certificate = certificate;
  for (int i = 0;
       chain && i < openssl().OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(chain)); ++i) {
    auto* x = static_cast<X509*>(
        openssl().OPENSSL_sk_value(reinterpret_cast<const OPENSSL_STACK*>(chain), i));
    // A presented chain may begin with the certificate itself. It is skipped before the up_ref, so
    // no reference is left over.
    if (openssl().X509_cmp(x, certificate) == 0) continue;
    openssl().X509_up_ref(x);
    context->companions.push_back(x);
  }
  return context;
}

// The pointer is borrowed and lives as long as the context; keeping it longer takes a reference of
// one's own.
X509* certificate_x509(const CertificateContext* context) {
  return context ? context->certificate : nullptr;
}

fs::path certificate_store_dir(CertStoreScope scope, std::string_view store_name) {
  // Store names are looked up as they are on a case-insensitive system, and never leave the
  // certstore folder.
  std::string folder(store_name);
  // Only ASCII letters are raised: "Root" and "root" both lead to the folder ROOT, which must be
  // spelled that way on disk.
  for (char& c : folder) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The view's length of 2 is given because its second character is NUL. A NUL must be refused
  // since c_str() ends there: ".." followed by NUL and more text differs from ".." here but would
  // reach the system as "..".
  if (folder.empty() || folder == "." || folder == ".." ||
      folder.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return {};
  }
  fs::path root = scope == CertStoreScope::local_machine ? machine_root() : user_config_dir();
  return root / "certstore" / folder;
}

StoreSearch find_store_certificate(CertStoreScope scope, std::string_view store_name,
                                   const Sha1Digest& digest) {
  StoreSearch search;
  fs::path dir = certificate_store_dir(scope, store_name);
  std::vector<StoreFile> files;
  search.error = dir.empty() ? ENOENT : load_store(dir, files);
  if (search.error != 0) return search;
  // Separates the two ENOENT results: false for a missing folder or refused name, true for a store
  // that lacks the certificate.
  search.store_opened = true;

  auto* context = new CertificateContext;
  // The walk goes on after a match, so the companions are the other certificates of the whole
  // store, not just those of the matching file.
  for (StoreFile& f : files) {
    for (X509* x : f.certificates) {
      Sha1Digest d{};
      unsigned int length = 0;
      // The null test comes first, so nothing is hashed after a match, and a later duplicate
      // becomes a companion.
      if (!context->certificate &&
          openssl().X509_digest(x, openssl().EVP_sha1(), d.data(), &length) && length == d.size() &&
          d == digest) {
        context->certificate = x;
        context->file = f.path;
      } else {
        context->companions.push_back(x);
      }
    }
  }
  if (!context->certificate) {
    // This also frees every certificate of the store, since all of them became companions.
    delete context;
    search.error = ENOENT;
    return search;
  }
  search.found = context;
  return search;
}

int certificate_validity(const CertificateContext* context) {
  const X509* x = context->certificate;
  // X509_cmp_current_time gives -1 for a time up to now, 1 for a later one and 0 for one it cannot
  // read. Both tests put 0 on the failing side, so an unreadable date never counts as valid.
  if (openssl().X509_cmp_current_time(openssl().X509_get0_notBefore(x)) >= 0) return -1;
  if (openssl().X509_cmp_current_time(openssl().X509_get0_notAfter(x)) <= 0) return 1;
  return 0;
}

ExtendedKeyUsage certificate_extended_key_usage(const CertificateContext* context) {
  ExtendedKeyUsage usage;
  int critical = -1;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      openssl().X509_get_ext_d2i(context->certificate, NID_ext_key_usage, &critical, nullptr));
  if (!eku) {
    // -1: no extension; anything else is a duplicated or undecodable extension.
    if (critical != -1) usage.error = EINVAL;
    openssl().ERR_clear_error();
    return usage;
  }
  // Set before the list is read, so an extension that yields no identifiers still counts as a
  // restriction.
  usage.present = true;
  for (int i = 0; i < openssl().OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(eku)); ++i) {
    char text[128];
    int n = openssl().OBJ_obj2txt(text, sizeof text,
                                  static_cast<const ASN1_OBJECT*>(openssl().OPENSSL_sk_value(
                                      reinterpret_cast<const OPENSSL_STACK*>(eku), i)),
                                  1);
    // OBJ_obj2txt returns the full length even when it had to cut the text. At most 127 characters
    // fit beside the closing NUL; a longer identifier is left out rather than stored cut.
    if (n > 0 && n < static_cast<int>(sizeof text)) usage.oids.emplace_back(text, n);
  }
  openssl().EXTENDED_KEY_USAGE_free(eku);
  return usage;
}

EVP_PKEY* load_certificate_private_key(const CertificateContext* context) {
  if (!context || context->file.empty()) return nullptr;
  fs::path key_file = context->file;
  // site.pem leads to site.key in the same folder. The key goes with the file, so the check below
  // decides whether it fits the certificate that was matched.
  key_file.replace_extension(".key");
  Bio bio(openssl().BIO_new_file(key_file.c_str(), "r"));
  if (!bio.bio) return nullptr;
  EVP_PKEY* key = openssl().PEM_read_bio_PrivateKey(bio.bio, nullptr, refuse_passphrase, nullptr);
  if (key && openssl().X509_check_private_key(context->certificate, key) != 1) {
    openssl().EVP_PKEY_free(key);
    key = nullptr;
  }
  openssl().ERR_clear_error();
  return key;
}

int check_certificate_private_key(const CertificateContext* context) {
  if (context->file.empty()) return ENOENT;
  fs::path key_file = context->file;
  key_file.replace_extension(".key");
  std::error_code ec;
  // Tested before loading because the loader returns null for every failure; once the file is
  // known to exist, null can be reported as EINVAL.
  if (!fs::is_regular_file(key_file, ec)) return ec && ec.value() != ENOENT ? ec.value() : ENOENT;
  EVP_PKEY* key = load_certificate_private_key(context);
  if (!key) return EINVAL;
  openssl().EVP_PKEY_free(key);
  return 0;
}

int verify_certificate_chain_code(const CertificateContext* context, TlsRole role,
                                  bool check_revocation) {
  X509_STORE* store = openssl().X509_STORE_new();
  X509_STORE_CTX* verify = openssl().X509_STORE_CTX_new();
  OPENSSL_STACK* untrusted = openssl().OPENSSL_sk_new_null();
  // Stays -1 when an allocation or the context's initialisation fails.
  int code = -1;
  if (store && verify && untrusted) {
    openssl().X509_STORE_set_default_paths(store);
    add_roots(store);
    if (check_revocation) add_crls(store);

    X509List intermediates;
    load_store_certificates(CertStoreScope::current_user, "CA", intermediates);
    load_store_certificates(CertStoreScope::local_machine, "CA", intermediates);
    // The stack only borrows these pointers, so verification has to run inside this block, while
    // intermediates is alive.
    for (X509* x : intermediates.items) openssl().OPENSSL_sk_push(untrusted, x);
    for (X509* x : context->companions) openssl().OPENSSL_sk_push(untrusted, x);

    if (openssl().X509_STORE_CTX_init(verify, store, context->certificate,
                                      reinterpret_cast<STACK_OF(X509)*>(untrusted)) == 1) {
      // Set after the init call, which resets the parameters. The role is that of the
      // certificate's holder: a client's certificate must allow client authentication.
      openssl().X509_STORE_CTX_set_purpose(
          verify, role == TlsRole::client ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER);
      int ok = openssl().X509_verify_cert(verify);
      code = ok == 1 ? X509_V_OK : openssl().X509_STORE_CTX_get_error(verify);
      // A failure that recorded no error would read as 0, which callers take for trusted.
      if (ok != 1 && code == X509_V_OK) code = -1;
    }
  }
  // Runs for partial allocations too, as these functions accept null. The context goes first
  // because it points at the other two.
  openssl().X509_STORE_CTX_free(verify);
  openssl().OPENSSL_sk_free(untrusted);  // the certificates belong to their lists
  openssl().X509_STORE_free(store);
  openssl().ERR_clear_error();
  return code;
}

void add_store_trust(SSL_CTX* ssl_context, bool check_revocation) {
  // The store belongs to the TLS context, so it is filled here but not freed.
  X509_STORE* store = openssl().SSL_CTX_get_cert_store(ssl_context);
  add_roots(store);
  if (check_revocation && add_crls(store)) {
    openssl().X509_VERIFY_PARAM_set_flags(openssl().SSL_CTX_get0_param(ssl_context), kCrlFlags);
    // Mode and callback can only be set together, so the current mode is read back to leave it
    // unchanged.
    openssl().SSL_CTX_set_verify(ssl_context, openssl().SSL_CTX_get_verify_mode(ssl_context),
                                 tolerate_missing_crl);
  }
}

// Hashes as find_store_certificate does, so the result can be used to find the same certificate in
// a store.
std::optional<Sha1Digest> certificate_sha1(const CertificateContext* context) {
  Sha1Digest digest{};
  unsigned int length = 0;
  if (!openssl().X509_digest(context->certificate, openssl().EVP_sha1(), digest.data(), &length) ||
      length != digest.size()) {
    openssl().ERR_clear_error();
    return std::nullopt;
  }
  return digest;
}

}  // namespace tamrel::platform
