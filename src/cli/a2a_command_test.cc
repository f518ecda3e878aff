/*
 * Checks how the auth readers of the card and server options choose between command-line words and
 * environment variables. A test sets variables through ScopedEnv, builds default options, hands
 * them to a reader and compares the resulting fields. The first test runs one table through both
 * readers, because the two records must come out alike although the card keeps its list in scopes
 * and the server in auth_scopes. The second gives the server reader values from both sources at
 * once.
 */
#include "cli/a2a_command.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::ScopedEnv;
using Scopes = std::vector<std::string>;

TEST(A2aAuthSettings, OptionsWinInOrderThenTheEnvironment) {
  const ScopedEnv oidc("TAMREL_A2A_OIDC_URL", "https://env/oidc");
  const ScopedEnv scopes("TAMREL_A2A_AUTH_SCOPES", "env.a, env.b");
  const ScopedEnv scheme("TAMREL_A2A_AUTH_SCHEME_NAME", std::nullopt);
  struct Case {
    Arguments args;
    const char* oidc;
    Scopes scopes;
  };
  const Case cases[] = {
      {{"a2a", "x"}, "https://env/oidc", {"env.a", "env.b"}},
      {{"a2a", "x", "--oidc-discovery-url", " https://d ", "--oidc-url", "https://o"},
       "https://o",
       {"env.a", "env.b"}},
      {{"a2a", "x", "--oidc-url", "  ", "--oidc-discovery-url", " https://d "},
       "https://d",
       {"env.a", "env.b"}},
      // An option word that is the last argument has no value.
      {{"a2a", "x", "--oidc-discovery-url", "https://d", "--oidc-url"},
       "https://d",
       {"env.a", "env.b"}},
      {{"a2a", "x", "--auth-scopes", "auth.x", "--oauth-scopes", " o.1 ,o.2"},
       "https://env/oidc",
       {"o.1", "o.2"}},
      {{"a2a", "x", "--auth-scopes", "auth.x"}, "https://env/oidc", {"auth.x"}},
      // Chosen on its text: commas alone still win and leave no scope.
      {{"a2a", "x", "--oauth-scopes", ",,", "--auth-scopes", "auth.x"}, "https://env/oidc", {}},
  };
  for (const Case& c : cases) {
    A2aAgentCardOptions card = construct_a2a_agent_card_options();
    read_agent_card_auth_settings(card, c.args);
    EXPECT_EQ(card.oidc_url, c.oidc) << c.args.back();
    EXPECT_EQ(card.scopes, c.scopes) << c.args.back();
    A2aServerOptions server = construct_a2a_server_options();
    read_server_auth_settings(server, c.args);
    EXPECT_EQ(server.oidc_url, c.oidc) << c.args.back();
    EXPECT_EQ(server.auth_scopes, c.scopes) << c.args.back();
  }
}

TEST(A2aAuthSettings, EachTextHasItsOptionAndVariable) {
  // The token URL has no option here and must come trimmed from the environment, while the
  // metadata URL is set in both places so that the option has to beat the variable.
  const ScopedEnv token_url("TAMREL_A2A_OAUTH_TOKEN_URL", " https://env/token ");
  const ScopedEnv metadata("TAMREL_A2A_OAUTH_METADATA_URL", "https://env/meta");
  const Arguments args = {"a2a",
                          "serve",
                          "--auth-scheme-name",
                          " corp ",
                          "--oauth-authorization-url",
                          "https://opt/authorize",
                          "--oauth-metadata-url",
                          "https://opt/meta",
                          "--port",
                          "1"};
  A2aServerOptions server = construct_a2a_server_options();
  // 9 differs from the --port 1 among the arguments, so a reader that also took the port would be
  // caught.
  server.port = 9;
  read_server_auth_settings(server, args);
  EXPECT_EQ(server.auth_scheme_name, "corp");
  EXPECT_EQ(server.oauth_token_url, "https://env/token");
  EXPECT_EQ(server.oauth_authorization_url, "https://opt/authorize");
  EXPECT_EQ(server.oauth_metadata_url, "https://opt/meta");
  EXPECT_EQ(server.port, 9) << "no other field is touched";
}

}  // namespace
}  // namespace tamrel
