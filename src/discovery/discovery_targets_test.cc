/*
 * Checks target matching and raw id extraction on plain strings. The matching cases share one
 * table, and a failing case prints its target and session id to show which row broke.
 */
#include "discovery/discovery_targets.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

TEST(DiscoveryTargetMatches, Cases) {
  struct Case {
    const char* target;
    const char* name;
    const char* session;
    bool expected;
  };
  // "antigravity_cli:conversation:abc" contains no listed marker, since "_cli" splits the one it
  // resembles, so "abc" does not match. The last row shows that ids keep their case, unlike names.
  const Case cases[] = {
      {"", "x", "y", true},
      {"  ", "x", "y", true},
      {"Build Bot", "build bot", "s", true},
      {"build bot agent", "Build Bot", "s", true},
      {"abc", "other", "cursor:composer:abc", true},
      {"abc", "other", "vscode_native:session: abc ", true},
      {"abc", "other", "x:session:abc", true},
      {"abc", "other", "antigravity_cli:conversation:abc", false},
      {"antigravity:cascade:abc", "other", "antigravity:cascade:abc", true},
      {"antigravity:cascade:abc", "other", "antigravity:cascade:abcd", false},
      {"ABC", "other", "cursor:composer:abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(discovery_target_matches(c.target, c.name, c.session), c.expected)
        << c.target << " / " << c.session;
  }
}

TEST(RawProviderSessionId, SessionMarkerIsTriedFirst) {
  EXPECT_EQ(raw_provider_session_id("cursor:session:abc"), "abc");
  EXPECT_EQ(raw_provider_session_id(" VSCODE_NATIVE:SESSION:AbC "), "AbC");
  EXPECT_EQ(raw_provider_session_id("codex-thread:abc"), "");
  EXPECT_EQ(raw_provider_session_id("a2a:https://x"), "");
}

}  // namespace
}  // namespace tamrel
