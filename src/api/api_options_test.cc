/*
 * Checks option parsing, the bind policy, the service file and the protection of pairing codes,
 * largely by comparing exact error texts, so rewording a message in the code means changing it
 * here. The parsing and policy tests work on values in memory. The file tests share a fixture that
 * places the service file inside a test environment's directory. Round trips compare whole option
 * structs, so a newly added option that is not written to the file shows up once a test gives it a
 * value other than its default.
 */
#include "api/api_options.h"

#include <gtest/gtest.h>

#include "api/pairing_code.h"
#include "api/proxy_policy.h"
#include "foundation/text.h"
#include "support/api_env.h"

namespace tamrel {
namespace {

using testing::read_file;
using testing::write_file;

// Forty upper-case hexadecimal digits, the form normalization produces, so results can be compared
// with it directly.
const std::string kThumb = "0123456789ABCDEF0123456789ABCDEF01234567";

// Gives the colon-separated spelling, "0123" becoming "01:23", with no colon before the first
// pair. It expects an even number of digits.
std::string colon_pairs(const std::string& thumb) {
  std::string out;
  for (std::size_t i = 0; i < thumb.size(); i += 2) out += (i ? ":" : "") + thumb.substr(i, 2);
  return out;
}

// Returns the message of the exception, or an empty string when nothing was thrown. A missing
// exception therefore fails the comparison with the expected text.
template <typename F>
std::string error_of(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ApiOptionsParsing, PortsModesLocationsAndThumbprints) {
  EXPECT_EQ(parse_port("", 37661), 37661);
  EXPECT_EQ(parse_port(" 8443 ", 1), 8443);
  // The value is named, so that a script's computed port shows what it computed.
  for (std::string bad : {"0", "65536", "-1", "99999", "99999999999", "-99999999999"})
    EXPECT_EQ(error_of([&] { parse_port(bad, 1); }), "port must be between 1 and 65535: " + bad);
  EXPECT_EQ(error_of([] { parse_port(" 70000 ", 1); }), "port must be between 1 and 65535: 70000");
  // Digits followed by other characters are refused as a whole, not read as 8080.
  EXPECT_EQ(error_of([] { parse_port("8080x", 1); }), "not a whole number: 8080x");
  EXPECT_EQ(error_of([] { parse_port("abc", 1); }), "not a whole number: abc");
  // The flag is the last argument, so it has no value to return.
  EXPECT_EQ(first_option_value({"serve", "--port"}, {"--port"}), "");

  const std::vector<std::pair<std::string, std::string>> modes = {
      {"Required", "required"},    {"request", "optional"}, {"disabled", "none"}, {"", "none"},
      {" Opt-ional ", "optional"}, {"REQUIRE", "required"}};
  // The optional is dereferenced without a check, so each text in the table has to be one the
  // parser accepts.
  for (const auto& [text, name] : modes)
    EXPECT_EQ(client_certificate_mode_name(*parse_client_certificate_mode(text)), name) << text;
  EXPECT_FALSE(parse_client_certificate_mode("sometimes").has_value());

  // One argument list exercises several rules at once: a lower-case thumbprint with colons, two
  // spellings of store locations, a capitalized mode, and a blank store flag that gives way to its
  // alias.
  ApiTlsOptions tls = tls_options_from_arguments(
      std::vector<std::string>{"serve", "--tls-cert-thumbprint",
                               to_lower_ascii(colon_pairs(kThumb)), "--tls-cert-store-location",
                               "LocalMachine", "--client-cert-store-location", "current_user",
                               "--tls-client-cert-mode", "Required", "--tls-cert-store", "  ",
                               "--tls-certificate-store", "WebHosting"},
      "");
  EXPECT_EQ(tls.server_certificate_thumbprint, kThumb);
  EXPECT_EQ(tls.server_certificate_store_location, "local-machine");
  EXPECT_EQ(tls.outbound_client_certificate_store_location, "current-user");
  EXPECT_EQ(tls.client_certificate_mode, "required");
  EXPECT_EQ(tls.server_certificate_store, "WebHosting") << "the first non-empty flag value";
  EXPECT_EQ(error_of([] {
              // Dropping one digit leaves 39, which cannot make 20 bytes.
              tls_options_from_arguments({"--tls-cert-thumbprint", kThumb.substr(1)}, "");
            }),
            "certificate thumbprint must contain exactly 20 SHA-1 bytes");
  EXPECT_EQ(error_of([] {
              tls_options_from_arguments({"--tls-cert-store-location", "moon"}, "");
            }),
            "TLS certificate store location must be current-user or local-machine");
  EXPECT_EQ(error_of([] {
              tls_options_from_arguments({"--client-cert-store-location", "x"}, "");
            }),
            "client certificate store location must be current-user or local-machine");
  EXPECT_EQ(error_of([] {
              tls_options_from_arguments({"--client-cert-mode", "x"}, "");
            }),
            "TLS client certificate mode must be none, optional, or required");
  // The second --p is taken as the value of the first and is not looked at again. The last one has
  // nothing after it, so one value remains.
  EXPECT_EQ(option_values({"--p", "--p", "x", "--p"}, "--p"), std::vector<std::string>{"--p"});
}

TEST(ApiOptionsParsing, Principals) {
  ApiTlsOptions tls;
  // The lower-case and the colon spelling are the same thumbprint, and the blanks around the node
  // name are trimmed. The second call repeats the first mapping, which is allowed, so the map
  // keeps one entry.
  tls.parse_client_certificate_principal(to_lower_ascii(kThumb) + "=node-a");
  tls.parse_client_certificate_principal(colon_pairs(kThumb) + "= node-a ");
  EXPECT_EQ(tls.client_certificate_principals.size(), 1u);
  // The same thumbprint with another node is a conflict: it throws and does not replace node-a.
  EXPECT_EQ(error_of([&] { tls.parse_client_certificate_principal(kThumb + "=node-b"); }),
            "TLS client certificate thumbprint maps to multiple principals");
  EXPECT_EQ(error_of([&] { tls.parse_client_certificate_principal(kThumb); }),
            "TLS client certificate principal must use <sha1-thumbprint>=<node-id>");
  const std::string unsafe =
      "TLS client certificate principal is empty or contains unsafe characters";
  EXPECT_EQ(
      error_of([&] { tls.parse_client_certificate_principal("zz=" + std::string(129, 'a')); }),
      unsafe)
      << "the principal is checked before the thumbprint";
  EXPECT_EQ(error_of([&] { tls.parse_client_certificate_principal(kThumb + "=a b"); }), unsafe);
  EXPECT_EQ(error_of([&] { tls.parse_client_certificate_principal(kThumb + "= "); }), unsafe);
  // The upper limit: 128 characters are accepted, and "~" is an allowed character. The first two
  // digits are changed so that this is a new thumbprint and not a conflict with node-a. A throw
  // would fail the test.
  tls.parse_client_certificate_principal("AB" + kThumb.substr(2) + "=" + std::string(128, '~'));

  // The object form and the list form must give the same map. The list ends in a comma and a
  // blank, which add no entry.
  ApiTlsOptions as_object, as_list;
  as_object.parse_client_certificate_principals("{\"" + to_lower_ascii(kThumb) + "\":\"node-a\"}");
  as_list.parse_client_certificate_principals(" " + kThumb + "=node-a , ");
  EXPECT_EQ(as_object.client_certificate_principals, as_list.client_certificate_principals);
  // Text that opens like an object but does not parse adds nothing and does not throw. An object
  // that parses but has a bad key does throw.
  ApiTlsOptions broken;
  broken.parse_client_certificate_principals("{not json");
  EXPECT_TRUE(broken.client_certificate_principals.empty());
  EXPECT_EQ(error_of([&] { broken.parse_client_certificate_principals("{\"zz\":\"n\"}"); }),
            "certificate thumbprint contains a non-hexadecimal character");
}

TEST(ApiOptionsParsing, BindPolicy) {
  // Starts from default options, applies one change and returns the refusal or "allowed". Each
  // case therefore states just what differs from the default.
  auto with = [](auto change) {
    ApiOptions options;
    change(options);
    return check_bind_policy(options).value_or("allowed");
  };
  EXPECT_EQ(with([](ApiOptions&) {}), "allowed");
  // The name "localhost" is not resolved; it is treated like any other host that is not 127.0.0.1.
  EXPECT_EQ(with([](ApiOptions& o) { o.host = "localhost"; }),
            "refusing non-local API bind without --public");
  // With public_bind set the first refusal is passed, so the check for plain text is reached. The
  // next case adds a certificate and is allowed.
  EXPECT_EQ(with([](ApiOptions& o) {
              o.host = "0.0.0.0";
              o.public_bind = true;
            }),
            "refusing public plaintext API bind without native TLS or --behind-tls-terminator");
  EXPECT_EQ(with([](ApiOptions& o) {
              o.host = "0.0.0.0";
              o.public_bind = true;
              o.tls.server_certificate_thumbprint = kThumb;
            }),
            "allowed");
  EXPECT_EQ(with([](ApiOptions& o) { o.behind_tls_terminator = true; }),
            "reverse-proxy mode requires at least one explicit --trusted-proxy peer");
  // The same mode was refused just above for want of a proxy peer; a certificate of the server's
  // own removes that need.
  EXPECT_EQ(with([](ApiOptions& o) {
              o.behind_tls_terminator = true;
              o.tls.server_certificate_thumbprint = kThumb;
            }),
            "allowed");
  EXPECT_EQ(with([](ApiOptions& o) {
              o.behind_tls_terminator = true;
              // A peer is listed so that the check before the origin passes and the scheme is what
              // gets refused.
              o.trusted_proxy_peers = {"10.0.0.1"};
              o.canonical_external_origin = "http://x";
            }),
            "reverse-proxy canonical external origin must use https");
  EXPECT_EQ(with([](ApiOptions& o) { o.tls.client_certificate_mode = "optional"; }),
            "TLS client certificate mode requires --tls-cert-thumbprint");
  // The certificate is set so that the refusal comes from the missing principals and not from the
  // missing TLS.
  EXPECT_EQ(with([](ApiOptions& o) {
              o.tls.client_certificate_mode = "required";
              o.tls.server_certificate_thumbprint = kThumb;
            }),
            "TLS client certificate mode requires approved thumbprint-to-node principals");
  EXPECT_EQ(
      with([](ApiOptions& o) { o.tls.client_certificate_principals[kThumb] = "n"; }),
      "TLS client certificate principals require optional or required client certificate mode");
}

// Members are initialized in the order they are declared, so env must stay above path, which uses
// its directory. The parent directories of path are not created here: writing the config creates
// them, and tests that write the file themselves do it first.
class ApiServiceConfig : public ::testing::Test {
 protected:
  testing::ApiTestEnv env;
  std::filesystem::path path = env.dir / "state" / "Tamrel" / "config" / "api-service.json";
};

TEST_F(ApiServiceConfig, WriteThenReadGivesTheSameOptions) {
  ApiOptions options;
  options.host = "0.0.0.0";
  options.port = 8443;
  options.pairing_code = generate_pairing_code();
  options.public_bind = true;
  options.behind_tls_terminator = true;
  // The first two calls name the same address, once with blanks around it, and must leave one
  // entry. The expected array below has two peers in the order they were added.
  options.add_trusted_proxy_peer(" 10.0.0.7 ");
  options.add_trusted_proxy_peer("10.0.0.7");
  options.add_trusted_proxy_peer("192.168.1.2");
  options.canonical_external_origin = "https://api.example.test";
  options.tls.server_certificate_thumbprint = kThumb;
  options.tls.client_certificate_mode = "optional";
  // The quotes in the node name show that escaping on writing and unescaping on reading undo each
  // other.
  options.tls.client_certificate_principals[kThumb] = "node-\"q\"";
  options.tls.outbound_client_certificate_thumbprint = kThumb;
  options.tls.outbound_client_certificate_store_location = "local-machine";
  options.relay_mode = true;
  options.write_service_config(path);

  std::string text = read_file(path);
  // Fixes the layout and member order at the top of the file and shows the port stored as a
  // string. The prefix of the code shows that it was sealed in user scope.
  EXPECT_TRUE(
      text.starts_with("{\n  \"host\": \"0.0.0.0\",\n  \"port\": \"8443\",\n"
                       "  \"pairing_code\": \"dpapi-user-v1:"));
  EXPECT_NE(text.find("  \"trusted_proxy_peers\": [\"10.0.0.7\", \"192.168.1.2\"],\n"),
            std::string::npos);
  EXPECT_NE(text.find("  \"tls_client_certificate_principals\": {\"" + kThumb +
                      "\": \"node-\\\"q\\\"\"},\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("  \"client_certificate_store_location\": \"local-machine\"\n}\n"));
  // The code must not appear in readable form anywhere in the file.
  EXPECT_EQ(text.find(options.pairing_code), std::string::npos);

  ApiOptions read;
  EXPECT_FALSE(read.load_service_config(path)) << "the code was stored protected";
  // relay_mode is not part of the file, so the copy read back has the default. It is reset here
  // before the two structs are compared field by field.
  options.relay_mode = false;
  EXPECT_EQ(read, options);
}

// Only the location differs from the user file: a path in the machine service's directory gets the
// machine prefix. Reading it back needs no scope from the caller.
TEST_F(ApiServiceConfig, MachineFileIsSealedInMachineScope) {
  ApiOptions options;
  options.pairing_code = "tpc-00000000-11111111-22222222";
  std::filesystem::path machine_file = env.dir / "machine" / "Tamrel" / "Service" / "state" /
                                       "Tamrel" / "config" / "api-service.json";
  options.write_service_config(machine_file);
  EXPECT_NE(read_file(machine_file).find("\"dpapi-machine-v1:"), std::string::npos);
  ApiOptions read;
  read.load_service_config(machine_file);
  EXPECT_EQ(read.pairing_code, options.pairing_code);
}

TEST_F(ApiServiceConfig, ReadingRules) {
  std::filesystem::create_directories(path.parent_path());
  // One file holds the looser forms a reader must accept: a numeric port, a word for a boolean,
  // peers as one string with and without quotes, principals as a list, and alias names for TLS
  // members.
  write_file(path,
             "{\"port\": 8443, \"pairing_code\": \" plain-code \", \"host\": null,"
             " \"public_bind\": \"YES\", \"trusted_proxy_peers\": \"[\\\"10.0.0.1\\\", 10.0.0.2]\","
             " \"tls_client_certificate_principals\": \"" +
                 kThumb +
                 "=n1\","
                 " \"tls_client_cert_mode\": \"request\", \"tls_cert_thumbprint\": \"" +
                 kThumb + "\"}");
  ApiOptions options;
  // Added before the load to show that the file extends the list. This peer stays in front of the
  // two from the file.
  options.add_trusted_proxy_peer("10.0.0.9");
  EXPECT_TRUE(options.load_service_config(path)) << "a plain code";
  EXPECT_EQ(options.port, 8443);
  // A null member is read as the text "null" and not as an absent one.
  EXPECT_EQ(options.host, "null");
  EXPECT_EQ(options.pairing_code, "plain-code");
  EXPECT_TRUE(options.public_bind);
  EXPECT_EQ(options.trusted_proxy_peers,
            (std::vector<std::string>{"10.0.0.9", "10.0.0.1", "10.0.0.2"}));
  // The file says "request"; the stored value is the normalized name.
  EXPECT_EQ(options.tls.client_certificate_mode, "optional");
  EXPECT_EQ(options.tls.client_certificate_principals.at(kThumb), "n1");
  EXPECT_EQ(options.tls.server_certificate_thumbprint, kThumb);

  write_file(path, "{\"port\": \"8443\"}");
  ApiOptions string_port;
  string_port.load_service_config(path);
  EXPECT_EQ(string_port.port, 8443);

  // A damaged file is no configuration: it is refused, never read as the defaults.
  ApiOptions untouched;
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"not json", "API service config is not a JSON object: "},
      {"[1,2]", "API service config is not a JSON object: "},
      {"{\"port\": \"84", "API service config is not a JSON object: "},
      {"", "API service config is empty: "},
      {" \n", "API service config is empty: "},
  };
  // The same object is used for every text, so a value that leaked from one failed load would be
  // seen in the comparison at the end.
  for (const auto& [text, message] : damaged) {
    write_file(path, text);
    try {
      untouched.load_service_config(path);
      // Reached only when the load returned without throwing.
      ADD_FAILURE() << "read: " << text;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), message + path.string()) << text;
    }
    EXPECT_EQ(untouched, ApiOptions{}) << text;
  }
  // These files are valid JSON objects with one bad member each. The null thumbprint fails because
  // it is read as the word "null", whose letters are not hexadecimal.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"{\"port\": 70000}", "port must be a number from 1 to 65535: 70000"},
      {"{\"port\": \"x\"}", "port must be a number from 1 to 65535: x"},
      {"{\"tls_client_certificate_principals\": {\"zz\": \"n\"}}",
       "certificate thumbprint contains a non-hexadecimal character"},
      {"{\"tls_certificate_thumbprint\": null}",
       "certificate thumbprint contains a non-hexadecimal character"},
      {"{\"trusted_proxy_peers\": [\"proxy.example\"]}",
       "trusted proxy peers must be literal IPv4 addresses"},
      {"{\"pairing_code\": \"dpapi-user-v1:AAAA\"}", "could not unprotect API pairing secret: "},
  };
  for (const auto& [text, error] : bad) {
    write_file(path, text);
    ApiOptions options;
    // Only the beginning is compared, since the message about the pairing secret goes on with a
    // reason. A load that succeeds gives an empty text, which fails too.
    EXPECT_TRUE(error_of([&] { options.load_service_config(path); }).starts_with(error)) << text;
  }
  EXPECT_TRUE(error_of([&] {
                ApiOptions().load_service_config(env.dir / "missing.json");
              }).starts_with("could not read API service config: "));
  // An empty path is not an error, unlike the named but missing file just above; it returns false
  // without reading.
  EXPECT_FALSE(ApiOptions().load_service_config(""));
}

TEST_F(ApiServiceConfig, DeeplyNestedMemberIsNotAnOption) {
  std::filesystem::create_directories(path.parent_path());
  // Brackets nested 100000 deep would exhaust the stack of a parser or writer that recurses
  // without a limit.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  write_file(path, "{\"host\": " + deep + ", \"port\": 8443}");
  ApiOptions options;
  // Both a refusal and a load that passes over the member are acceptable, so the exception is
  // swallowed. What counts is that the process survives and the host keeps its default.
  try {
    options.load_service_config(path);
  } catch (const std::exception&) {
  }
  EXPECT_EQ(options.host, "127.0.0.1");
}

TEST_F(ApiServiceConfig, FailedWriteLeavesTheOldFile) {
  ApiOptions options;
  options.pairing_code = "first";
  options.write_service_config(path);
  std::string before = read_file(path);
  // The user key is unreadable: sealing fails before anything is written.
  std::filesystem::path key = env.dir / "config" / "tamrel" / "user-secret.key";
  // Confirms that the key is where the test expects it. Otherwise the steps below would block some
  // other path and sealing would still succeed.
  ASSERT_TRUE(std::filesystem::exists(key)) << key;
  std::filesystem::remove(key);
  // A directory with the key's name cannot be read as a key file, whatever rights the user running
  // the test has.
  std::filesystem::create_directories(key);
  options.pairing_code = "second";
  EXPECT_TRUE(error_of([&] {
                options.write_service_config(path);
              }).starts_with("could not protect API pairing secret: "));
  // The whole text is compared, so even a partial write of the second code would be noticed.
  EXPECT_EQ(read_file(path), before);
}

TEST(PairingCodes, FormAndProtection) {
  testing::ApiTestEnv env;
  std::string code = generate_pairing_code();
  // Thirty characters are the four of "tpc-", three groups of eight digits and two hyphens: 4 + 8
  // + 1 + 8 + 1 + 8.
  ASSERT_EQ(code.size(), 30u);
  EXPECT_TRUE(code.starts_with(kPairingCodePrefix));
  for (std::size_t i = 4; i < 30; ++i) {
    // The groups fill positions 4 to 11, 13 to 20 and 22 to 29, which leaves the hyphens at 12 and
    // 21.
    if (i == 12 || i == 21)
      EXPECT_EQ(code[i], '-');
    else
      EXPECT_NE(std::string("0123456789abcdef").find(code[i]), std::string::npos) << code;
  }
  EXPECT_NE(code, generate_pairing_code());
  // No code stays no code: an empty string is not sealed, so a file without one does not appear to
  // hold a secret.
  EXPECT_EQ(protect_pairing_secret("", env.dir / "x.json"), "");
  // Text that was never sealed comes back unchanged with the flag false, which is how
  // load_service_config recognizes a plain code.
  UnprotectedPairingSecret plain = unprotect_pairing_secret("plain");
  EXPECT_EQ(plain.code, "plain");
  EXPECT_FALSE(plain.was_protected);
  EXPECT_FALSE(unprotect_pairing_secret("").was_protected);
  UnprotectedPairingSecret opened =
      unprotect_pairing_secret(protect_pairing_secret(code, env.dir / "x.json"));
  EXPECT_EQ(opened.code, code);
  EXPECT_TRUE(opened.was_protected);
}

}  // namespace
}  // namespace tamrel
