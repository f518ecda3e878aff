/*
 * Checks certificate lookup, thumbprint and location parsing, role checks and chain verification
 * against real certificates issued by a throwaway authority. Two kinds of test share the file:
 * plain ones for text parsing, and fixture ones that write PEM files into store folders below a
 * temporary directory and then call the code under test. The fixture points the environment at
 * that directory, so user and machine stores start out without certificates in each test. Expected
 * messages are compared as whole strings, so a change of wording or error number in the code under
 * test shows up here.
 */
#include "foundation/certificates.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include <stdexcept>

#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace tamrel {
namespace {

using testing::CertificateSpec;
using testing::TestCertificate;

// Gives each test its own directory, environment and certificate authority. Tests add only the
// store folders they need, which lets a missing store be tested as well.
class CertificateStoreTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two environment overrides below build their paths from it
  // during construction. Members are destroyed in reverse order, so the overrides go before the
  // directory does.
  testing::TempDir temp;
  testing::ScopedEnv config{"XDG_CONFIG_HOME", (temp / "config").string()};
  testing::ScopedEnv programdata{"PROGRAMDATA", (temp / "programdata").string()};
  TestCertificate ca = testing::make_test_ca();

  std::filesystem::path store(const std::string& name) {
    return testing::user_store_dir(temp / "config", name);
  }
  std::filesystem::path machine_store(const std::string& name) {
    return temp / "programdata" / "Tamrel" / "certstore" / name;
  }
  TestCertificate client_certificate() {
    CertificateSpec spec;
    spec.common_name = "client";
    spec.extended_key_usage = std::vector<std::string>{"clientAuth"};
    return ca.issue(spec);
  }
  // Turns a lookup into a string that can be compared: the exception text on failure, or an empty
  // string when the certificate was found. It catches std::exception because bad input and other
  // failures arrive as different exception types. The holder that a successful lookup returns is
  // dropped at once.
  std::string find_error(const std::string& thumbprint, const std::string& store_name = "MY",
                         CertificatePurpose purpose = CertificatePurpose::client_authentication,
                         bool key = true) {
    try {
      find_certificate_by_thumbprint(thumbprint, store_name, CertificateStoreLocation::current_user,
                                     purpose, key);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST(CertificateThumbprint, ParsesSeparatorsAndCaseAndRefusesBadText) {
  const std::string want = "0123456789ABCDEF0123456789ABCDEF01234567";
  EXPECT_EQ(parse_certificate_thumbprint("0123456789abcdef0123456789abcdef01234567"), want);
  EXPECT_EQ(
      parse_certificate_thumbprint("01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67"),
      want);
  // Mixes blanks, a hyphen, a tab and a line feed, also before the first digit and after the last,
  // with groups of uneven length.
  EXPECT_EQ(parse_certificate_thumbprint(" 0123 4567-89AB\tCDEF 0123456789ABCDEF01234567\n"), want);
  // The first and last bytes pin the order: the leading digit pair 01 becomes byte 0 and the
  // trailing pair 67 becomes byte 19.
  EXPECT_EQ(certificate_thumbprint_bytes(want)[0], 0x01);
  EXPECT_EQ(certificate_thumbprint_bytes(want)[19], 0x67);

  struct Case {
    std::string text;
    std::string error;
  };
  const std::string hex_error = "certificate thumbprint contains a non-hexadecimal character";
  const std::string size_error = "certificate thumbprint must contain exactly 20 SHA-1 bytes";
  // A wrong character is reported even at the full length of 40. The size cases are 38 digits (19
  // bytes), 42 digits (21 bytes) and no digits. A full stop is not among the accepted separators,
  // so it counts as a bad character.
  for (const Case& c : std::vector<Case>{{want.substr(0, 39) + "g", hex_error},
                                         {want.substr(0, 38), size_error},
                                         {want + "00", size_error},
                                         {"", size_error},
                                         {want.substr(0, 39) + ".", hex_error}}) {
    try {
      parse_certificate_thumbprint(c.text);
      // Reached only when the parser accepts the text. Without it, a case that throws nothing
      // would pass silently.
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error) << c.text;
    }
  }
}

TEST(CertificateStoreLocationText, ParsesEitherWordFormAndNamesLocations) {
  for (const char* text : {"local machine", "local-machine", "local_machine", "LOCALMACHINE"}) {
    EXPECT_EQ(parse_certificate_store_location(text), CertificateStoreLocation::local_machine)
        << text;
  }
  // Case and surrounding blanks are ignored, but the word "machine" alone, tried next, is not
  // enough to name a location.
  EXPECT_EQ(parse_certificate_store_location(" Current User "),
            CertificateStoreLocation::current_user);
  EXPECT_EQ(parse_certificate_store_location("machine"), std::nullopt);
  EXPECT_EQ(certificate_store_location_name(CertificateStoreLocation::local_machine),
            "local-machine");
  EXPECT_EQ(certificate_store_location_name(CertificateStoreLocation::current_user),
            "current-user");
}

TEST_F(CertificateStoreTest, FindsByThumbprintInEitherLocation) {
  TestCertificate client = client_certificate();
  // The same certificate goes into both locations, so one expected thumbprint serves both passes
  // of the loop below.
  testing::install_certificate(store("MY"), "client", client, true);
  testing::install_certificate(machine_store("MY"), "client", client, true);

  // A lower-case thumbprint and the store name "my" must still find the certificate installed
  // under "MY".
  std::string lower = client.thumbprint();
  for (char& c : lower) c = static_cast<char>(tolower(c));
  for (CertificateStoreLocation location :
       {CertificateStoreLocation::current_user, CertificateStoreLocation::local_machine}) {
    CertificateContextHolder holder = find_certificate_by_thumbprint(
        lower, "my", location, CertificatePurpose::client_authentication, true);
    EXPECT_EQ(certificate_thumbprint_hex(holder.unwrap_handle()), client.thumbprint());

    // Ownership moves with the pointer, so the source must be null afterwards; otherwise two
    // holders would refer to one context.
    CertificateContextHolder moved = std::move(holder);
    EXPECT_EQ(holder.unwrap_handle(), nullptr);
    // An explicit free also has to reset the holder, because its destructor still runs at the end
    // of the loop body.
    free_certificate_context(moved);
    EXPECT_EQ(moved.unwrap_handle(), nullptr);
  }
  EXPECT_EQ(certificate_thumbprint_hex(nullptr), "");
}

TEST_F(CertificateStoreTest, LookupFailuresNameTheStore) {
  TestCertificate client = client_certificate();
  const std::string tp = client.thumbprint();

  // The thumbprint is checked before the store name.
  EXPECT_EQ(find_error("zz", ""), "certificate thumbprint contains a non-hexadecimal character");
  EXPECT_EQ(find_error(tp, ""), "certificate store name must not be empty");
  // The byte 0xFF never occurs in UTF-8, so the name fails to decode before a folder is opened.
  EXPECT_EQ(find_error(tp, "M\xff"),
            "reading the certificate store name failed: invalid or incomplete multibyte or wide "
            "character (errno 84)");
  // The MY folder has not been created yet, so opening the store is what fails.
  EXPECT_EQ(find_error(tp),
            "opening the certificate store failed: no such file or directory (errno 2)");
  // A store name never leads outside the store folder.
  std::filesystem::create_directories(store("MY"));
  EXPECT_EQ(find_error(tp, "../certstore/MY"),
            "opening the certificate store failed: no such file or directory (errno 2)");
  // Now that the folder exists but is empty, the same call gets past opening and fails in the
  // search. The message names location and store.
  EXPECT_EQ(find_error(tp), "certificate " + tp + " was not found in current-user/MY (2)");
}

TEST_F(CertificateStoreTest, FoundCertificateMustBeUsable) {
  struct Case {
    std::string name;
    CertificateSpec spec;
    bool with_key;
    std::string error;
  };
  CertificateSpec expired;
  // The validity window runs from 30 days ago to yesterday, so it is already closed.
  expired.not_before_days = -30;
  expired.not_after_days = -1;
  CertificateSpec future;
  future.not_before_days = 2;
  CertificateSpec server_only;
  server_only.extended_key_usage = std::vector<std::string>{"serverAuth"};
  CertificateSpec no_usages;
  // An empty list is not the same as leaving the usages unset: it permits nothing and has its own
  // message.
  no_usages.extended_key_usage = std::vector<std::string>{};
  // The default specification passes the date and usage checks, so in the keyless case the missing
  // key is the only thing left to fail.
  CertificateSpec plain;

  // Each entry breaks one condition. Those that test dates or usages come with a key, so a missing
  // key cannot be the cause of their error.
  std::vector<Case> cases = {
      {"expired", expired, true, "certificate has expired"},
      {"future", future, true, "certificate is not yet valid"},
      {"server-only", server_only, true, "certificate is not valid for TLS client authentication"},
      {"no-usages", no_usages, true, "certificate effective EKU permits no usages"},
      {"keyless", plain, false,
       "certificate private key is unavailable: reading the private key failed: no such file or "
       "directory (errno 2)"},
  };
  // Certificates pile up in one store as the loop runs; the thumbprint keeps each lookup on its
  // own entry.
  for (const Case& c : cases) {
    TestCertificate certificate = ca.issue(c.spec);
    testing::install_certificate(store("MY"), c.name, certificate, c.with_key);
    EXPECT_EQ(find_error(certificate.thumbprint()), c.error) << c.name;
  }

  // A key that belongs to another certificate, or one locked by a passphrase, is unavailable.
  TestCertificate mismatched = ca.issue(plain);
  TestCertificate other = ca.issue(plain);
  // Certificate and key belong together by base name, so writing the other certificate's key as
  // mismatched.key makes a pair that does not match.
  testing::write_file(store("MY") / "mismatched.pem", mismatched.certificate_pem());
  testing::write_file(store("MY") / "mismatched.key", other.key_pem());
  TestCertificate locked = ca.issue(plain);
  testing::write_file(store("MY") / "locked.pem", locked.certificate_pem());
  BIO* bio = BIO_new(BIO_s_mem());
  // With no password callback, OpenSSL takes the last argument as the passphrase, a
  // null-terminated string. That parameter is a plain void pointer, hence the cast.
  PEM_write_bio_PrivateKey(bio, locked.key(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                           const_cast<char*>("secret"));
  char* data = nullptr;
  // The data pointer refers to memory owned by the BIO, so the bytes are copied into a string
  // before BIO_free.
  long size = BIO_get_mem_data(bio, &data);
  testing::write_file(store("MY") / "locked.key", std::string(data, size));
  BIO_free(bio);
  const std::string invalid_key =
      "certificate private key is unavailable: reading the private key failed: invalid argument "
      "(errno 22)";
  EXPECT_EQ(find_error(mismatched.thumbprint()), invalid_key);
  EXPECT_EQ(find_error(locked.thumbprint()), invalid_key);

  // Without the key requirement a keyless certificate is returned.
  TestCertificate keyless = ca.issue(plain);
  testing::install_certificate(store("MY"), "keyless2", keyless, false);
  EXPECT_EQ(
      find_error(keyless.thumbprint(), "MY", CertificatePurpose::client_authentication, false), "");
}

TEST_F(CertificateStoreTest, KeyUsageDecidesTheRole) {
  struct Case {
    std::optional<std::vector<std::string>> usages;
    bool server;
    bool client;
  };
  // A certificate without the usage extension fits both roles, as does one with
  // anyExtendedKeyUsage. One that lists only an unrelated usage fits neither.
  std::vector<Case> cases = {
      {std::nullopt, true, true},
      {std::vector<std::string>{"clientAuth"}, false, true},
      {std::vector<std::string>{"serverAuth"}, true, false},
      {std::vector<std::string>{"anyExtendedKeyUsage"}, true, true},
      {std::vector<std::string>{"codeSigning"}, false, false},
  };
  for (const Case& c : cases) {
    CertificateSpec spec;
    spec.extended_key_usage = c.usages;
    TestCertificate certificate = ca.issue(spec);
    std::unique_ptr<platform::CertificateContext, void (*)(platform::CertificateContext*)> context(
        platform::certificate_context_from_pem(certificate.certificate_pem()),
        platform::release_certificate_context);
    // The marker text shows whether the call wrote to the error string, which must stay as it was
    // on success.
    std::string error = "untouched";
    EXPECT_EQ(
        check_certificate_eku(context.get(), CertificatePurpose::server_authentication, error),
        c.server);
    EXPECT_EQ(error,
              c.server ? "untouched" : "certificate is not valid for TLS server authentication");
    // Set again because the server check may have replaced the marker.
    error = "untouched";
    EXPECT_EQ(
        check_certificate_eku(context.get(), CertificatePurpose::client_authentication, error),
        c.client);
    EXPECT_EQ(error,
              c.client ? "untouched" : "certificate is not valid for TLS client authentication");
  }
}

TEST_F(CertificateStoreTest, ChainIsTrustedOnlyThroughRootStores) {
  using Context =
      std::unique_ptr<platform::CertificateContext, void (*)(platform::CertificateContext*)>;
  // Wraps the raw context in a unique_ptr that releases it, so a failed assertion or an early
  // return leaks nothing.
  auto context_of = [](const std::string& pem) {
    return Context(platform::certificate_context_from_pem(pem),
                   platform::release_certificate_context);
  };
  TestCertificate client = client_certificate();
  Context leaf = context_of(client.certificate_pem());
  std::string error;

  EXPECT_FALSE(
      verify_certificate_chain(nullptr, CertificatePurpose::client_authentication, false, error));
  EXPECT_EQ(error, "certificate context is null");
  // The issuing authority is not in a root store yet, so the leaf alone cannot be trusted.
  EXPECT_FALSE(verify_certificate_chain(leaf.get(), CertificatePurpose::client_authentication,
                                        false, error));
  EXPECT_EQ(error, "certificate chain trust validation failed: 20");

  testing::install_certificate(store("ROOT"), "ca", ca, false);
  error = "untouched";
  // Revocation checking is requested although this test writes no revocation list; the chain is
  // still expected to pass.
  EXPECT_TRUE(
      verify_certificate_chain(leaf.get(), CertificatePurpose::client_authentication, true, error));
  EXPECT_EQ(error, "untouched");
  // The chain is now trusted, so this failure comes from the role alone: the leaf carries only
  // clientAuth.
  EXPECT_FALSE(verify_certificate_chain(leaf.get(), CertificatePurpose::server_authentication,
                                        false, error));
  EXPECT_EQ(error, "certificate is not valid for TLS server authentication");

  // An intermediate comes from the CA store or from the presented chain.
  CertificateSpec intermediate_spec;
  intermediate_spec.common_name = "intermediate";
  intermediate_spec.is_ca = true;
  TestCertificate intermediate = ca.issue(intermediate_spec);
  CertificateSpec leaf_spec;
  leaf_spec.extended_key_usage = std::vector<std::string>{"clientAuth"};
  TestCertificate deep = intermediate.issue(leaf_spec);
  Context deep_alone = context_of(deep.certificate_pem());
  Context deep_with_chain = context_of(deep.certificate_pem() + intermediate.certificate_pem());
  // The root is trusted here, but nothing links the leaf to it, so the code is the same as for an
  // unknown root.
  EXPECT_FALSE(verify_certificate_chain(deep_alone.get(), CertificatePurpose::client_authentication,
                                        false, error));
  EXPECT_EQ(error, "certificate chain trust validation failed: 20");
  // Runs before the intermediate is installed, so the link can only come from the certificate
  // appended to the PEM text.
  EXPECT_TRUE(verify_certificate_chain(deep_with_chain.get(),
                                       CertificatePurpose::client_authentication, false, error));
  // The intermediate goes into the machine location while the root sits in the user location,
  // which shows that one chain can draw on both.
  testing::install_certificate(machine_store("CA"), "intermediate", intermediate, false);
  EXPECT_TRUE(verify_certificate_chain(deep_alone.get(), CertificatePurpose::client_authentication,
                                       false, error));

  CertificateSpec expired;
  expired.not_before_days = -30;
  expired.not_after_days = -1;
  // Issued by the trusted root, so only its dates can make it fail.
  Context old = context_of(ca.issue(expired).certificate_pem());
  EXPECT_FALSE(
      verify_certificate_chain(old.get(), CertificatePurpose::client_authentication, false, error));
  EXPECT_EQ(error, "certificate is outside its validity period");
}

TEST_F(CertificateStoreTest, RevocationUsesCrlFoldersWhenAsked) {
  testing::install_certificate(store("ROOT"), "ca", ca, false);
  TestCertificate revoked = client_certificate();
  TestCertificate good = client_certificate();
  // The list names only the serial of the first certificate; the second comes from the same
  // authority and must still pass.
  testing::write_file(store("CRL") / "ca.pem", ca.crl_pem({revoked.serial()}));
  auto verify = [](const TestCertificate& certificate, bool revocation, std::string& error) {
    platform::CertificateContext* context =
        platform::certificate_context_from_pem(certificate.certificate_pem());
    bool ok = verify_certificate_chain(context, CertificatePurpose::client_authentication,
                                       revocation, error);
    platform::release_certificate_context(context);
    return ok;
  };
  std::string error;
  EXPECT_FALSE(verify(revoked, true, error));
  EXPECT_EQ(error, "certificate chain trust validation failed: 23");
  EXPECT_TRUE(verify(good, true, error));
  // The same revoked certificate passes when revocation is not requested, so the list has no
  // effect unless asked for.
  EXPECT_TRUE(verify(revoked, false, error));
}

}  // namespace
}  // namespace tamrel
