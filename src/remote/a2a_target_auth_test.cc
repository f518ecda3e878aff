#include "remote/a2a_target_auth.h"

#include <gtest/gtest.h>

#include "remote/a2a_aliases.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace tamrel {
namespace {

using testing::http_response;
using testing::LoopbackServer;
using testing::ScopedEnv;

AgentRecord target(const std::string& service_url, std::vector<std::string> aliases) {
  AgentRecord row;
  row.display_name = "Remote Helper";
  row.provider = "a2a";
  row.provider_session_id = service_url;
  row.aliases = std::move(aliases);
  return row;
}

TEST(UrlParts, ParsesAbsoluteUrlsOnly) {
  struct Case {
    const char* text;
    std::optional<UrlParts> parts;
  };
  const Case cases[] = {
      {" HTTPS://Agent.Example/a2a?x#y ", UrlParts{"https", "agent.example", "443"}},
      {"http://agent.example", UrlParts{"http", "agent.example", "80"}},
      {"https://agent.example:8443/", UrlParts{"https", "agent.example", "8443"}},
      {"https://agent.example:", UrlParts{"https", "agent.example", "443"}},
      {"https://[::1]:9000/x", UrlParts{"https", "[::1]", "9000"}},
      {"https://[FE80::1]", UrlParts{"https", "[fe80::1]", "443"}},
      {"grpc://agent.example:50051", UrlParts{"grpc", "agent.example", "50051"}},
      {"grpc://agent.example", std::nullopt},
      {"https://user:pw@agent.example", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"://agent.example", std::nullopt},
      {"agent.example/a2a", std::nullopt},
      {"https://agent.example:44a3", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://[::1]x", std::nullopt},
      {"https://:443", std::nullopt},
      {"ab", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_url_parts(c.text), c.parts) << c.text;
}

TEST(OAuthForm, EncodesScopesAndCredentials) {
  EXPECT_EQ(form_url_encode("aZ09-._~ /é"), "aZ09-._~+%2F%C3%A9");
  EXPECT_EQ(basic_authorization_value("client", "se/cret"), "Basic Y2xpZW50OnNlL2NyZXQ=");
  EXPECT_EQ(oauth_client_credentials_form("client", "se/cret", " ", false),
            "grant_type=client_credentials");
  EXPECT_EQ(oauth_client_credentials_form("cl ient", "se/cret", "read write", true),
            "grant_type=client_credentials&scope=read+write&client_id=cl+ient"
            "&client_secret=se%2Fcret");
  EXPECT_EQ(parse_oauth_access_token(R"({"access_token":" tok ","token_type":"Bearer"})"), "tok");
  EXPECT_EQ(parse_oauth_access_token(R"({"access_token":"  "})"), std::nullopt);
  EXPECT_EQ(parse_oauth_access_token("not json"), std::nullopt);
}

TEST(A2aAliases, ReadsAnyCaseAndTheBareFormFirstAliasWins) {
  const AgentRecord row = target("https://agent.example", {
                                                              "Remote Helper",
                                                              "A2A:Auth-Scheme= HTTP-Bearer ",
                                                              "a2a:auth-scheme=none",
                                                              "Protocol-Binding=JSONRPC",
                                                              "a2a:tenant=",
                                                              "tenant=acme",
                                                              "a2a:oauth-cross-origin-approved=On",
                                                          });
  EXPECT_EQ(a2a_alias_value(row, "auth-scheme"), "HTTP-Bearer");
  EXPECT_EQ(a2a_alias_value(row, "protocol-binding"), "JSONRPC");
  // The first alias of a key decides even when its value is empty.
  EXPECT_EQ(a2a_alias_value(row, "tenant"), "");
  EXPECT_EQ(a2a_alias_value(row, "oauth-scopes"), "");
  EXPECT_TRUE(a2a_alias_flag(row, "oauth-cross-origin-approved"));
  EXPECT_FALSE(a2a_alias_flag(row, "auth-scheme"));
  EXPECT_EQ(alias_setting_value("base-url:http://x", "base-url"), "");
}

TEST(A2aAliases, SetReplacesOnlyTheExactPrefixedForm) {
  std::vector<std::string> aliases = {"Name",        "a2a:tenant=old",   "A2A:tenant=upper",
                                      "tenant=bare", "a2a:tenant=again", "a2a:tenant-x=keep"};
  set_a2a_alias(aliases, "tenant", " new ");
  EXPECT_EQ(aliases, (std::vector<std::string>{"Name", "A2A:tenant=upper", "tenant=bare",
                                               "a2a:tenant-x=keep", "a2a:tenant=new"}));
  set_a2a_alias(aliases, "tenant", "  ");
  EXPECT_EQ(aliases.size(), 4u);
  EXPECT_TRUE(is_a2a_alias_for_key("a2a:k=a=b", "k"));
  EXPECT_FALSE(is_a2a_alias_for_key("A2A:k=v", "k"));
}

// Every refusal before any request, with the variables set and unset.
TEST(A2aTargetAuth, RefusalsAndHeaders) {
  ScopedEnv token("TAMREL_A2A_TARGET_TOKEN", "  s3cret ");
  ScopedEnv blank("TAMREL_A2A_TARGET_BLANK", "   ");
  ScopedEnv unset("TAMREL_A2A_TARGET_UNSET", std::nullopt);
  ScopedEnv foreign("TAMREL_A2A_TOKEN", "not-for-targets");
  ScopedEnv lower("tamrel_a2a_target_token", "lower-case twin");
  const std::string https = "https://agent.example/a2a";
  struct Case {
    std::string url;
    std::vector<std::string> aliases;
    std::string error;
    std::string authorization;
    std::string evidence;
  };
  const Case cases[] = {
      {"http://agent.example", {}, "", "", "auth=none"},
      {"http://agent.example", {"a2a:auth-scheme=NONE"}, "", "", "auth=none"},
      {"http://agent.example",
       {"a2a:auth-scheme=http-bearer", "a2a:bearer-token-env=9BAD"},
       "A2A credentials will not be sent to a non-HTTPS service URL.",
       "",
       ""},
      {"not a url",
       {"a2a:auth-scheme=oauth2"},
       "A2A credentials will not be sent to a non-HTTPS service URL.",
       "",
       ""},
      {https,
       {"A2A:Auth-Scheme= HTTP-Bearer", "bearer-token-env=TAMREL_A2A_TARGET_TOKEN"},
       "",
       "Bearer s3cret",
       "auth=target_bound_bearer"},
      {https,
       {"a2a:auth-scheme=http-bearer"},
       "A2A target requires a target-bound bearer token environment reference in alias "
       "bearer-token-env.",
       "",
       ""},
      {https,
       {"a2a:auth-scheme=http-bearer", "a2a:bearer-token-env=9TAMREL_A2A_TARGET_TOKEN"},
       "A2A target alias bearer-token-env does not name a valid environment variable.",
       "",
       ""},
      {https,
       {"a2a:auth-scheme=http-bearer", "a2a:bearer-token-env=TAMREL_A2A_TARGET-TOKEN"},
       "A2A target alias bearer-token-env does not name a valid environment variable.",
       "",
       ""},
      // A valid name outside the target prefix is refused like an invalid one.
      {https,
       {"a2a:auth-scheme=http-bearer", "a2a:bearer-token-env=TAMREL_A2A_TOKEN"},
       "A2A target alias bearer-token-env does not name a valid environment variable.",
       "",
       ""},
      {https,
       {"a2a:auth-scheme=http-bearer", "a2a:bearer-token-env=tamrel_a2a_target_token"},
       "A2A target alias bearer-token-env does not name a valid environment variable.",
       "",
       ""},
      {https,
       {"a2a:auth-scheme=http-bearer", "a2a:bearer-token-env=TAMREL_A2A_TARGET_UNSET"},
       "A2A target-bound environment variable TAMREL_A2A_TARGET_UNSET is not configured.",
       "",
       ""},
      {https,
       {"a2a:auth-scheme=http-bearer", "a2a:bearer-token-env=TAMREL_A2A_TARGET_BLANK"},
       "A2A target-bound environment variable TAMREL_A2A_TARGET_BLANK is not configured.",
       "",
       ""},
      {https,
       {"a2a:auth-scheme=oidc", "a2a:oauth-access-token-env=TAMREL_A2A_TARGET_TOKEN"},
       "",
       "Bearer s3cret",
       "auth=target_bound_oauth_access_token"},
      {https,
       {"a2a:auth-scheme=oidc", "a2a:oauth-client-id-env=TAMREL_A2A_TARGET_TOKEN",
        "a2a:oauth-client-secret-env=TAMREL_A2A_TARGET_TOKEN",
        "a2a:oauth-token-url=https://agent.example/token"},
       "A2A OIDC targets require a target-bound oauth-access-token-env; OIDC token acquisition "
       "is not implemented.",
       "",
       ""},
      {https,
       {"a2a:auth-scheme=oauth2", "a2a:oauth-access-token-env=TAMREL_A2A_TARGET_UNSET"},
       "A2A target-bound environment variable TAMREL_A2A_TARGET_UNSET is not configured.",
       "",
       ""},
      // A ready token never reaches the (unusable) token endpoint.
      {https,
       {"a2a:auth-scheme=oauth2", "a2a:oauth-access-token-env=TAMREL_A2A_TARGET_TOKEN",
        "a2a:oauth-token-url=https://127.0.0.1:1/token"},
       "",
       "Bearer s3cret",
       "auth=target_bound_oauth_access_token"},
      {https,
       {"a2a:auth-scheme=oauth2", "a2a:oauth-token-url=http://agent.example/token"},
       "A2A OAuth token endpoint must be an absolute HTTPS URL.",
       "",
       ""},
      {https,
       {"a2a:auth-scheme=oauth2", "a2a:oauth-token-url=https://agent.example:8443/token",
        "a2a:oauth-cross-origin-approved=no"},
       "A2A OAuth token endpoint is cross-origin and requires target alias "
       "oauth-cross-origin-approved=true.",
       "",
       ""},
      {https,
       {"a2a:auth-scheme=oauth2", "a2a:oauth-token-url=https://agent.example:443/token"},
       "A2A target requires a target-bound OAuth client id environment reference in alias "
       "oauth-client-id-env.",
       "",
       ""},
      {https,
       {"a2a:auth-scheme=oauth2", "a2a:oauth-token-url=https://agent.example:8443/token",
        "a2a:oauth-cross-origin-approved=yes", "a2a:oauth-client-id-env=TAMREL_A2A_TARGET_TOKEN"},
       "A2A target requires a target-bound OAuth client secret environment reference in alias "
       "oauth-client-secret-env.",
       "",
       ""},
      {https,
       {"a2a:auth-scheme=api-key"},
       "A2A target security requirement is not supported for outbound delivery: api-key",
       "",
       ""},
      {https,
       {"a2a:auth-scheme=MTLS"},
       "A2A target security requirement is not supported for outbound delivery: mtls",
       "",
       ""},
      {https,
       {"a2a:auth-scheme=http-auth"},
       "A2A target security requirement is not supported for outbound delivery: http-auth",
       "",
       ""},
  };
  for (const Case& c : cases) {
    const AgentRecord row = target(c.url, c.aliases);
    const A2aTargetAuth auth = resolve_a2a_target_auth(row);
    const std::string label = c.url + " " + (c.aliases.empty() ? "" : c.aliases.back());
    EXPECT_EQ(auth.error, c.error) << label;
    EXPECT_EQ(check_a2a_target_auth_requirement(row).value_or(""), c.error) << label;
    EXPECT_EQ(auth.evidence, c.evidence) << label;
    if (c.authorization.empty()) {
      EXPECT_TRUE(auth.headers.empty()) << label;
    } else {
      EXPECT_EQ(auth.headers,
                (std::map<std::string, std::string>{{"Authorization", c.authorization}}))
          << label;
    }
    // The secret never shows in what is returned besides the header.
    EXPECT_EQ(auth.error.find("s3cret"), std::string::npos);
    EXPECT_EQ(auth.evidence.find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(check_oauth_token_endpoint(
                target("::bad", {"a2a:oauth-token-url=https://agent.example/token"})),
            "A2A target service URL is invalid.");
}

class OAuthTokenEndpoint : public ::testing::Test {
 protected:
  testing::TempDir temp;
  ScopedEnv config{"XDG_CONFIG_HOME", (temp / "config").string()};
  testing::TrustedLoopbackPki pki{temp / "config"};
  ScopedEnv client_id{"TAMREL_A2A_TARGET_CLIENT_ID", "client"};
  ScopedEnv client_secret{"TAMREL_A2A_TARGET_CLIENT_SECRET", "se/cret"};

  AgentRecord oauth_target(const LoopbackServer& server) {
    return target(
        server.url("/a2a"),
        {"a2a:auth-scheme=oauth2", "a2a:oauth-token-url=" + server.url("/token"),
         "a2a:oauth-scopes=read write", "a2a:oauth-client-id-env=TAMREL_A2A_TARGET_CLIENT_ID",
         "a2a:oauth-client-secret-env=TAMREL_A2A_TARGET_CLIENT_SECRET"});
  }
};

TEST_F(OAuthTokenEndpoint, BasicRefusedThenCredentialsInTheForm) {
  LoopbackServer server(
      [](const std::string& request) -> std::optional<std::string> {
        if (request.find("Authorization: Basic") != std::string::npos)
          return http_response(401, R"({"error":"invalid_client"})");
        return http_response(200, R"({"access_token":"tok-1","token_type":"Bearer"})");
      },
      testing::LoopbackTls{&pki.server, nullptr});
  const A2aTargetAuth auth = resolve_a2a_target_auth(oauth_target(server));
  EXPECT_EQ(auth.error, "");
  EXPECT_EQ(auth.headers.at("Authorization"), "Bearer tok-1");
  EXPECT_EQ(auth.evidence, "auth=oauth2_client_credentials token_url=" + server.url("/token") +
                               " scopes=read write");

  const auto requests = server.wait_for_connections(2);
  ASSERT_EQ(requests.size(), 2u);
  const std::string& first = requests[0].request;
  EXPECT_TRUE(first.starts_with("POST /token HTTP/1.1\r\n")) << first;
  EXPECT_NE(first.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_NE(first.find("Authorization: Basic Y2xpZW50OnNlL2NyZXQ=\r\n"), std::string::npos);
  EXPECT_TRUE(first.ends_with("\r\n\r\ngrant_type=client_credentials&scope=read+write")) << first;
  const std::string& second = requests[1].request;
  EXPECT_EQ(second.find("Authorization:"), std::string::npos);
  EXPECT_TRUE(
      second.ends_with("\r\n\r\ngrant_type=client_credentials&scope=read+write"
                       "&client_id=client&client_secret=se%2Fcret"))
      << second;
}

TEST_F(OAuthTokenEndpoint, AnswerWithoutTokenOrNoAnswer) {
  LoopbackServer server(
      [](const std::string&) -> std::optional<std::string> {
        return http_response(200, R"({"token_type":"Bearer"})");
      },
      testing::LoopbackTls{&pki.server, nullptr});
  EXPECT_EQ(resolve_a2a_target_auth(oauth_target(server)).error,
            "OAuth client-credentials token request failed with HTTP status 200");
  EXPECT_EQ(server.wait_for_connections(2).size(), 2u);

  // A token endpoint whose certificate no trusted CA issued: the client's error text.
  testing::CertificateSpec spec;
  spec.extended_key_usage = std::vector<std::string>{"serverAuth"};
  spec.ip_addresses = {"127.0.0.1"};
  const testing::TestCertificate stranger = testing::make_self_signed(spec);
  LoopbackServer untrusted(
      [](const std::string&) -> std::optional<std::string> { return http_response(200, "{}"); },
      testing::LoopbackTls{&stranger, nullptr});
  const A2aTargetAuth failed = resolve_a2a_target_auth(oauth_target(untrusted));
  EXPECT_TRUE(failed.error.starts_with("OAuth client-credentials token request failed: "))
      << failed.error;
  EXPECT_TRUE(failed.headers.empty());

  ScopedEnv no_secret("TAMREL_A2A_TARGET_CLIENT_SECRET", std::nullopt);
  EXPECT_EQ(
      acquire_oauth_client_credentials_token(oauth_target(server), "", server.url("/token")).error,
      "A2A target-bound OAuth client credentials are not configured.");
}

}  // namespace
}  // namespace tamrel
