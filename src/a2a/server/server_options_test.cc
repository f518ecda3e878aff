/*
 * Pins the defaults that construct_a2a_server_options hands out, so a changed default in the
 * struct shows up here. The base_url check covers the text joined from host and port, and the
 * empty paths stand for the default files under the state root.
 */
#include "a2a/server/server_options.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

TEST(A2aServerOptions, Defaults) {
  const A2aServerOptions options = construct_a2a_server_options();
  EXPECT_EQ(options.host, "127.0.0.1");
  EXPECT_EQ(options.port, 37661);
  EXPECT_EQ(options.base_url, "http://127.0.0.1:37661/a2a");
  EXPECT_TRUE(options.require_auth);
  EXPECT_FALSE(options.allow_non_loopback);
  EXPECT_FALSE(options.use_preset_principal);
  EXPECT_TRUE(options.token.empty());
  EXPECT_TRUE(options.auth_scopes.empty());
  // An untouched principal must not count as authenticated, even though its type and node are
  // already filled in.
  EXPECT_FALSE(options.preset_principal.authenticated);
  EXPECT_EQ(options.preset_principal.principal_type, "registry");
  EXPECT_EQ(options.preset_principal.allowed_node, "local");
  EXPECT_TRUE(options.preset_principal.client_id.empty());
  EXPECT_TRUE(options.clients_file.empty());
  EXPECT_TRUE(options.tasks_file.empty());
  EXPECT_TRUE(options.push_configs_file.empty());
  EXPECT_TRUE(options.push_pending_file.empty());
  EXPECT_TRUE(options.push_delivery_file.empty());
  EXPECT_TRUE(options.push_dead_letter_file.empty());
  EXPECT_EQ(options.push_max_attempts, 2);
  EXPECT_EQ(options.push_retry_delay_ms, 100);
  EXPECT_EQ(options.immediate_drain_limit, 10);
  // An empty std::function tests false; here it means no replacement poster or resolver is set.
  EXPECT_FALSE(options.push_poster);
  EXPECT_FALSE(options.dns_resolver);
}

}  // namespace
}  // namespace tamrel
