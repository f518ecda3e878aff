/*
 * Checks the two row builders without a registry: what a created row holds, and what a rename
 * changes or leaves alone. Both table tests run every case through the same block of checks, so a
 * new case needs only a new table row.
 */
#include "providers/provider_agent_rows.h"

#include <gtest/gtest.h>

#include "foundation/text.h"

namespace tamrel {
namespace {

TEST(CreatedAgentRecord, DisplayNameFallsBackInOrder) {
  struct Case {
    std::string preferred;
    std::string requested;
    std::string expected;
  };
  // One row for each step of the fallback: a preferred name, a requested name when the preferred
  // one is only whitespace, and the provider's default when both are blank. The padded inputs also
  // show that the chosen name is stored trimmed.
  const Case cases[] = {
      {"  Planner  ", "ignored", "Planner"},
      {" \t", "  Reviewer ", "Reviewer"},
      {"", " ", "New codex_cli chat"},
  };
  for (const Case& c : cases) {
    CreateRequest request;
    request.provider = "codex_cli";
    request.requested_name = c.requested;
    const AgentRecord row =
        make_created_agent_record(request, "thread-1", "created_test", c.preferred);
    EXPECT_EQ(row.display_name, c.expected);
    EXPECT_EQ(row.provider, "codex_cli");
    EXPECT_EQ(row.provider_session_id, "thread-1");
    EXPECT_EQ(row.node_id, "local");
    EXPECT_TRUE(row.enabled);
    EXPECT_TRUE(row.sendable);
    EXPECT_EQ(row.source, "created_test");
    // The blank or unused names must not leak into the new row as aliases.
    EXPECT_TRUE(row.aliases.empty());
  }
}

// Identical arguments are used for both calls, so the differing ids can come only from the id
// generator. The stamps are compared within one row, never between the two, because the clock may
// move between calls.
TEST(CreatedAgentRecord, OneTimeStampAndAFreshIdEachCall) {
  CreateRequest request;
  request.provider = "opencode";
  const AgentRecord first = make_created_agent_record(request, "s", "src", "A");
  const AgentRecord second = make_created_agent_record(request, "s", "src", "A");
  EXPECT_FALSE(first.first_seen_at.empty());
  EXPECT_EQ(first.first_seen_at, first.last_seen_at);
  EXPECT_EQ(first.first_seen_at, first.last_verified_at);
  EXPECT_EQ(first.agent_id.size(), 32u);
  EXPECT_NE(first.agent_id, second.agent_id);
}

TEST(AgentRename, OldNameKeptOnceAsAnAlias) {
  AgentRecord old_row;
  old_row.agent_id = "id-1";
  old_row.display_name = "  Old Name ";
  old_row.provider = "codex";
  // A fixed past time shows that a rename leaves the first-seen stamp as it was.
  old_row.first_seen_at = "2026-01-01T00:00:00Z";
  old_row.last_error = "stale";
  struct Case {
    std::vector<std::string> aliases;
    std::string new_name;
    std::vector<std::string> expected_aliases;
  };
  const Case cases[] = {
      {{}, " New Name ", {"Old Name"}},
      // The same display-name key (case, a trailing " agent"): no alias.
      {{}, "OLD NAME agent", {}},
      // An alias with the old name's key is already there.
      {{"OLD NAME"}, "New Name", {"OLD NAME"}},
  };
  for (const Case& c : cases) {
    AgentRecord before = old_row;
    before.aliases = c.aliases;
    const AgentRecord row = apply_agent_rename(before, c.new_name, "renamed_test");
    EXPECT_EQ(row.display_name, trim_ascii(c.new_name));
    EXPECT_EQ(row.aliases, c.expected_aliases) << c.new_name;
    EXPECT_EQ(row.source, "renamed_test");
    EXPECT_EQ(row.last_error, "");
    EXPECT_EQ(row.last_seen_at, row.last_verified_at);
    EXPECT_NE(row.last_seen_at, "");
    EXPECT_EQ(row.agent_id, "id-1");
    EXPECT_EQ(row.provider, "codex");
    EXPECT_EQ(row.first_seen_at, "2026-01-01T00:00:00Z");
    // The input row keeps even its untrimmed name, since the rename works on a copy.
    EXPECT_EQ(before.display_name, "  Old Name ");
  }
}

}  // namespace
}  // namespace tamrel
