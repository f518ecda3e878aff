/*
 * Checks origin normalization, the forwarding policy, certificate binding and outbound certificate
 * options, mostly by comparing exact message texts. Requests are built by hand with the peer
 * address, headers and certificate fields already filled in, so no socket or TLS session is
 * needed. Within a test the options object is changed step by step, which makes the order of the
 * blocks matter. Rewording a refusal or exception text in the policy code means changing the
 * expectations here too.
 */
#include "api/proxy_policy.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

// Forty hexadecimal digits in upper case, the length of a SHA-1 thumbprint. The outbound test
// expects this spelling back unchanged.
const std::string kThumb = "0123456789ABCDEF0123456789ABCDEF01234567";

// Folds result and exception text into one string so that a single table can hold both outcomes.
// Other exception types are not caught and fail the test.
std::string origin_or_error(const std::string& text) {
  try {
    return normalize_external_origin(text);
  } catch (const std::invalid_argument& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(ProxyPolicy, ExternalOrigins) {
  // The accepted rows fix what is kept as written: host case, an empty port and leading zeros in a
  // port. The 254-character host is one above the limit of 253, and ports 0 and 65536 lie just
  // outside the range at either end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" HTTPS://Api.Example.TEST:8443/ ", "https://Api.Example.TEST:8443"},
      {"https://h:", "https://h:"},
      {"https://[::1]", "https://[::1]"},
      {"https://[fe80::1]:443", "https://[fe80::1]:443"},
      {"h", "error: canonical external origin must include http:// or https://"},
      {"api.example", "error: canonical external origin must include http:// or https://"},
      {"ftp://h", "error: canonical external origin scheme must be http or https"},
      {"https://", "error: canonical external origin must include http:// or https://"},
      {"https://h /", "error: canonical external origin authority is invalid"},
      {"https://h/path", "error: canonical external origin authority is invalid"},
      {"https://user@h", "error: canonical external origin authority is invalid"},
      {"https://h?q", "error: canonical external origin authority is invalid"},
      {"https://h,i", "error: canonical external origin authority is invalid"},
      {"https://" + std::string(254, 'a'), "error: canonical external origin authority is invalid"},
      {"https://[]", "error: canonical external origin IPv6 authority is invalid"},
      {"https://[::1", "error: canonical external origin IPv6 authority is invalid"},
      {"https://[::1]x", "error: canonical external origin authority is invalid"},
      {"https://h_x", "error: canonical external origin host is invalid"},
      {"https://:80", "error: canonical external origin host is invalid"},
      {"https://h:0", "error: canonical external origin port is invalid"},
      {"https://h:65536", "error: canonical external origin port is invalid"},
      {"https://h:8x", "error: canonical external origin port is invalid"},
      {"https://h:0080", "https://h:0080"},
  };
  // The input is streamed into the failure message, since every row reports from this same line.
  for (const auto& [text, expected] : cases) EXPECT_EQ(origin_or_error(text), expected) << text;
}

TEST(ProxyPolicy, PeersAndForwardedHeaders) {
  ApiOptions options;
  options.add_trusted_proxy_peer(" 10.0.0.5 ");
  // The second call differs only in its spaces and must not produce a second entry.
  options.add_trusted_proxy_peer("10.0.0.5");
  EXPECT_EQ(options.trusted_proxy_peers, std::vector<std::string>{"10.0.0.5"});
  // A host name, an IPv6 address, empty text and an octet above 255 must all give the same
  // message.
  for (std::string bad : {"proxy.example", "::1", "", "10.0.0.256"}) {
    try {
      options.add_trusted_proxy_peer(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "trusted proxy peers must be literal IPv4 addresses");
    }
  }
  // An unparsable peer gives false, not an exception.
  EXPECT_FALSE(is_trusted_proxy_peer("not an address", options));

  // "x-other" lies outside the forwarded family and shows that stripping leaves unrelated headers
  // alone.
  auto request_from = [](const std::string& peer) {
    HttpRequest request;
    request.remote_address = peer;
    request.headers = {{"forwarded", "for=x"},
                       {"x-forwarded-for", "1.2.3.4"},
                       {"x-forwarded-port", "443"},
                       {"x-other", "kept"}};
    return request;
  };
  // The same request is sent from an unlisted and then a listed peer. The first passes too, as the
  // terminator rule is still off, but loses its forwarded headers.
  HttpRequest untrusted = request_from("10.0.0.9");
  EXPECT_EQ(apply_forwarding_policy(untrusted, options), std::nullopt);
  EXPECT_FALSE(untrusted.from_trusted_proxy);
  // Comparing the whole map catches both a forwarded header left behind and an unrelated one
  // removed.
  EXPECT_EQ(untrusted.headers, (std::map<std::string, std::string>{{"x-other", "kept"}}));
  HttpRequest trusted = request_from("10.0.0.5");
  EXPECT_EQ(apply_forwarding_policy(trusted, options), std::nullopt);
  EXPECT_TRUE(trusted.from_trusted_proxy);
  EXPECT_EQ(trusted.headers.at("x-forwarded-for"), "1.2.3.4");

  options.behind_tls_terminator = true;
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      // peer, proto, host, outcome
      {"10.0.0.5", "HTTPS", "", "pass"},
      {"10.0.0.5", "https", "api.example:8443", "pass"},
      {"10.0.0.5", "http", "",
       "trusted reverse proxy must supply exactly X-Forwarded-Proto: https"},
      {"10.0.0.5", "", "", "trusted reverse proxy must supply exactly X-Forwarded-Proto: https"},
      {"10.0.0.5", "gopher", "", "trusted reverse proxy supplied an invalid X-Forwarded-Proto"},
      {"10.0.0.5", "https", "h/v1", "trusted reverse proxy supplied an invalid X-Forwarded-Host"},
      {"10.0.0.9", "https", "",
       "reverse-proxy request did not come from an explicitly trusted peer"},
  };
  for (const auto& [peer, proto, host, outcome] : cases) {
    HttpRequest request;
    request.remote_address = peer;
    // An empty column means that the header is absent, not that it is sent with an empty value.
    if (!proto.empty()) request.headers["x-forwarded-proto"] = proto;
    if (!host.empty()) request.headers["x-forwarded-host"] = host;
    // nullopt becomes "pass", so acceptance and refusal texts share one column.
    EXPECT_EQ(apply_forwarding_policy(request, options).value_or("pass"), outcome)
        << peer << " " << proto << " " << host;
  }
  options.tls.server_certificate_thumbprint = kThumb;  // native TLS: the terminator rule is off
  // An unlisted peer without headers, which the terminator rule would refuse, now passes.
  HttpRequest direct;
  direct.remote_address = "10.0.0.9";
  EXPECT_EQ(apply_forwarding_policy(direct, options), std::nullopt);
}

TEST(ProxyPolicy, ClientCertificateBinding) {
  ApiOptions options;
  options.tls.client_certificate_mode = "optional";
  // Sets the certificate fields directly, as they would stand once a certificate has been mapped
  // to its principal.
  auto enrollment = [](const std::string& body, const std::string& thumb,
                       const std::string& principal) {
    HttpRequest request;
    request.body = body;
    request.tls_client_thumbprint = thumb;
    request.tls_client_principal = principal;
    return request;
  };
  const std::string mismatch = "TLS client certificate principal does not match enrollment node_id";
  // No certificate in optional mode: the missing node id does not matter, because there is no
  // principal to compare it with.
  EXPECT_EQ(check_enrollment_client_certificate(enrollment("{}", "", ""), options), std::nullopt);
  // Spaces and letter case in the body's id must not break the match.
  EXPECT_EQ(check_enrollment_client_certificate(
                enrollment("{\"node_id\":\" Node-A \"}", kThumb, "node-a"), options),
            std::nullopt);
  EXPECT_EQ(check_enrollment_client_certificate(enrollment("{\"id\":\"node-a\"}", kThumb, "node-a"),
                                                options),
            std::nullopt);
  // "node_id" wins although "id" would have matched, so a second field cannot be used to satisfy
  // the check.
  EXPECT_EQ(
      check_enrollment_client_certificate(
          enrollment("{\"node_id\":\"node-b\",\"id\":\"node-a\"}", kThumb, "node-a"), options),
      mismatch);
  // A principal with no claimed identity is a mismatch, not a pass.
  EXPECT_EQ(check_enrollment_client_certificate(enrollment("{}", kThumb, "node-a"), options),
            mismatch);
  // A thumbprint without a principal stands for a certificate that is not mapped, refused even in
  // optional mode.
  EXPECT_EQ(check_enrollment_client_certificate(enrollment("{}", kThumb, ""), options),
            "TLS client certificate principal is not approved");
  options.tls.client_certificate_mode = "required";
  EXPECT_EQ(check_enrollment_client_certificate(enrollment("{\"id\":\"x\"}", "", ""), options),
            "approved TLS client certificate principal required");
  // The same request that passed in optional mode is refused once the mode is an unknown word.
  options.tls.client_certificate_mode = "sometimes";
  EXPECT_EQ(check_enrollment_client_certificate(enrollment("{}", "", ""), options),
            "TLS client certificate policy is invalid");
}

TEST(ProxyPolicy, OutboundRequestOptions) {
  ApiTlsOptions tls;
  HttpRequestOptions plain = outbound_request_options(tls);
  // Building options for a relay or peer call must not switch on any of these connection flags.
  EXPECT_FALSE(plain.direct_connection || plain.refuse_redirects || plain.require_approved_peer ||
               plain.skip_revocation_check);
  EXPECT_EQ(plain.client_certificate_thumbprint, "");
  // The store names are given as configuration text; the location must come back as the enum
  // value.
  tls.outbound_client_certificate_thumbprint = kThumb;
  tls.outbound_client_certificate_store = "Personal";
  tls.outbound_client_certificate_store_location = "LocalMachine";
  HttpRequestOptions with_cert = outbound_request_options(tls);
  EXPECT_EQ(with_cert.client_certificate_thumbprint, kThumb);
  EXPECT_EQ(with_cert.client_certificate_store, "Personal");
  EXPECT_EQ(with_cert.client_certificate_location, CertificateStoreLocation::local_machine);
  // An unknown location throws even though the thumbprint and store are still valid.
  tls.outbound_client_certificate_store_location = "elsewhere";
  EXPECT_THROW(outbound_request_options(tls), std::invalid_argument);
}

}  // namespace
}  // namespace tamrel
