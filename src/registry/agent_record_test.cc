/*
 * Checks the normalization, alias and session id helpers on records built in memory, without a
 * registry file. The cases pin down which spelling survives, which text replaces an unreadable
 * display name, and how session markers are recognized and cut off.
 */
#include "registry/agent_record.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

using Aliases = std::vector<std::string>;

TEST(AgentRecord, AliasesDropBlankInvalidAndKeyDuplicates) {
  // "Foo" and " foo agent" have the same key, so the first stays. The invalid entry is dropped,
  // not repaired.
  Aliases aliases = {"Foo", " foo agent", "", "  ", "bad\xff", "Bar"};
  normalize_agent_aliases(aliases);
  EXPECT_EQ(aliases, (Aliases{"Foo", "Bar"}));
}

TEST(AgentRecord, InvalidDisplayNameIsReplaced) {
  AgentRecord r;
  r.display_name = "na\xffme";
  // The UUID is skipped because it looks like a session id. The plain alias then wins over the
  // session id as the new display name.
  r.aliases = {"123e4567-e89b-12d3-a456-426614174000", "Plain Name"};
  r.provider_session_id = "sess-1";
  r.last_error = "oops\xfe";
  normalize_agent_text_fields(r);
  EXPECT_EQ(r.display_name, "Plain Name");
  EXPECT_EQ(r.last_error, "oops\xEF\xBF\xBD");

  AgentRecord session_only;
  session_only.display_name = "\xff";
  session_only.provider_session_id = " sess-2 ";
  normalize_agent_text_fields(session_only);
  EXPECT_EQ(session_only.display_name, " sess-2 ");

  AgentRecord neither;
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  neither.display_name =
      "a\xff"
      "b";
  normalize_agent_text_fields(neither);
  EXPECT_EQ(neither.display_name,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(AgentRecord, AddAliasSkipsNamesWithTheDisplayKey) {
  AgentRecord r;
  r.display_name = "Codex";
  add_alias(r, "CODEX Agent");
  // A blank name has an empty key and is never added.
  add_alias(r, "  ");
  EXPECT_TRUE(r.aliases.empty());
  add_alias(r, "helper");
  add_alias(r, "Helper");
  EXPECT_EQ(r.aliases, (Aliases{"helper"}));
}

TEST(AgentRecord, SessionAliasesAddIdAndTail) {
  AgentRecord r;
  r.provider_session_id = "codex:session:abc";
  add_session_aliases(r);
  EXPECT_EQ(r.aliases, (Aliases{"codex:session:abc", "abc"}));

  AgentRecord padded;
  // The full id is stored with its spaces, the tail without them.
  padded.provider_session_id = "  codex:Session: xyz ";
  add_session_aliases(padded);
  EXPECT_EQ(padded.aliases, (Aliases{"  codex:Session: xyz ", "xyz"}));
}

TEST(AgentRecord, MatchesNameByDisplaySessionOrAlias) {
  AgentRecord r;
  r.display_name = "Builder";
  r.provider_session_id = "s-1";
  r.aliases = {"helper"};
  EXPECT_TRUE(agent_matches_name(r, " builder AGENT"));
  EXPECT_TRUE(agent_matches_name(r, "S-1"));
  EXPECT_TRUE(agent_matches_name(r, "Helper"));
  EXPECT_FALSE(agent_matches_name(r, "other"));
}

TEST(AgentRecord, LooksLikeSessionId) {
  const std::pair<const char*, bool> cases[] = {
      {"  CURSOR:COMPOSER:1 ", true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"x:session:y", true},
      {"antigravity:cascade:1", true},
      {"codex-thread:a", true},
      {"codex-thread:", true},
      {"codex-thread", false},
      {"Builder", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(looks_like_session_id(text), expected) << text;
}

TEST(AgentRecord, SessionIdTail) {
  EXPECT_EQ(session_id_tail("cursor:session:MyName"), "MyName");
  EXPECT_EQ(session_id_tail("xxantigravity:cascade:abc "), "abc");
  // This text looks like a session id, yet its prefix is no tail marker.
  EXPECT_EQ(session_id_tail("codex-thread:123"), "");
  EXPECT_EQ(session_id_tail("p:SESSION: Tail"), "Tail");
}

}  // namespace
}  // namespace tamrel
