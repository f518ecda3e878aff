/*
 * Checks how a query is resolved to one agent row or node, working from real files in a temporary
 * directory. The fixture's store() serializes records into agents.tsv, and found_id() then looks
 * them up through the Registry opened on that path. Rows therefore reach the lookup after the
 * normalization done on writing and on parsing, which some expected values depend on. Node lookup
 * has its own test, which writes nodes.tsv and needs no fixture.
 */
#include "registry/agent_lookup.h"

#include <gtest/gtest.h>

#include "registry/agents_tsv.h"
#include "registry/builtin_mailbox.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::TempDir;
using testing::write_file;

// Enabled stays at its default of true and the timestamps stay empty, so rows built here tie on
// recency until a test sets a date.
AgentRecord row(const std::string& id, const std::string& name, const std::string& session,
                bool sendable = true) {
  AgentRecord r;
  r.agent_id = id;
  r.display_name = name;
  r.provider = "codex";
  r.provider_session_id = session;
  r.node_id = "local";
  r.sendable = sendable;
  return r;
}

class AgentLookup : public ::testing::Test {
 protected:
  // Must be declared before the registry, whose initializer builds its path from this directory.
  TempDir dir;
  Registry registry{dir / "agents.tsv"};
  // Replaces the whole file. Several tests store twice and expect the same Registry object to
  // answer from the new content.
  void store(const std::vector<AgentRecord>& rows) {
    write_file(registry.path(), serialize_agents_tsv(rows));
  }
  std::string found_id(std::string_view query) {
    auto found = find_agent(registry, query);
    return found ? found->agent_id : "<none>";
  }
};

// Both names share one key, and the sendable flag of row "a" does not break the tie, so the single
// lookup stays empty. The list is ordered by last_seen_at, which puts the February row before the
// January one.
TEST_F(AgentLookup, AmbiguousNameGivesNoAnswerButListsNewestFirst) {
  AgentRecord older = row("a", "Twin", "s-a", true);
  older.last_seen_at = "2026-01-01T00:00:00Z";
  AgentRecord newer = row("b", "Twin", "s-b", false);
  newer.last_seen_at = "2026-02-01T00:00:00Z";
  store({older, newer});
  EXPECT_EQ(found_id("twin"), "<none>");
  const auto listed = find_agents_by_name(registry, "TWIN agent");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].agent_id, "b");
  EXPECT_EQ(listed[1].agent_id, "a");
}

// The text "Alpha" is the id of an unsendable row and also the name of a sendable one, so the two
// rules pull in opposite directions.
TEST_F(AgentLookup, IdBeatsNameWhateverTheSendableFlags) {
  store({row("Alpha", "x", "s-1", false), row("b", "Alpha", "s-2", true)});
  EXPECT_EQ(found_id("Alpha"), "Alpha");
  EXPECT_EQ(found_id("alpha"), "b");  // ids match exactly, names by key
}

TEST_F(AgentLookup, RecencyDecidesWithinOneSlot) {
  AgentRecord first = row("a", "A", "shared");
  first.first_seen_at = "2026-01-05T00:00:00Z";
  AgentRecord second = row("b", "B", "shared");
  second.last_seen_at = "2026-01-09T00:00:00Z";
  store({first, second});
  EXPECT_EQ(found_id(" shared "), "b");
  // This date is earlier than the 2026-01-05 of row "a", which has only first_seen_at set. Row "a"
  // wins despite its lower id, so first_seen_at stands in for a blank last_seen_at and ids count
  // only on equal dates.
  second.last_seen_at = "2026-01-01T00:00:00Z";
  store({first, second});
  EXPECT_EQ(found_id("shared"), "a");
  // Equal keys: the higher agent id wins.
  store({row("m", "M", "same"), row("z", "Z", "same"), row("c", "C", "same")});
  EXPECT_EQ(found_id("same"), "z");
}

TEST_F(AgentLookup, SessionTailsAndSessionLikeAliases) {
  AgentRecord tailed = row("t", "Tailed", "cursor:session:abc123");
  AgentRecord aliased = row("u", "Aliased", "s-u");
  // The first alias has the shape of a UUID and so counts as a session id. The second is an
  // ordinary name, which finds the row by name but fails the session check.
  aliased.aliases = {"123e4567-e89b-12d3-a456-426614174000", "friend"};
  store({tailed, aliased});
  EXPECT_EQ(found_id("abc123"), "t");
  EXPECT_EQ(found_id("  cursor:session:abc123 "), "t");
  EXPECT_TRUE(agent_matches_session(aliased, "123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_FALSE(agent_matches_session(aliased, "friend"));
  EXPECT_EQ(found_id("FRIEND"), "u");
}

// A disabled row is not found even by its exact id. The mailbox differs: find_agent answers with
// the built-in record whether its stored row is disabled or absent, while the node-bound lookup
// has no such fallback.
TEST_F(AgentLookup, DisabledRowsAndTheMailboxFallback) {
  AgentRecord hidden = row("hidden", "Hidden", "s-h");
  hidden.enabled = false;
  AgentRecord mailbox = build_builtin_mailbox_record();
  mailbox.enabled = false;
  store({hidden, mailbox});
  EXPECT_EQ(found_id("hidden"), "<none>");
  EXPECT_EQ(found_id("mailbox"), "tamrel-mailbox-local-default");
  EXPECT_FALSE(find_agent_on_node(registry, "mailbox", "local"));

  store({row("x", "X", "s-x")});
  EXPECT_EQ(found_id("mailbox"), "tamrel-mailbox-local-default");
}

TEST_F(AgentLookup, RepairedTextsStillMatch) {
  // The byte 0xFF cannot occur in valid UTF-8. Storing the row turns it into U+FFFD (EF BF BD), so
  // the query below has to carry the repaired text.
  AgentRecord broken = row("b", "bad\xff", "");
  AgentRecord renamed = row("r", "\xfe", "cursor:session:Kept");
  store({broken, renamed});
  EXPECT_EQ(found_id("bad\xEF\xBF\xBD"), "b");
  EXPECT_EQ(found_id("cursor:session:kept"), "r");  // the display name became the session id
}

// A row with a blank node does not belong to "local", which leaves "c" as the only match there. A
// blank filter admits all three rows, so the shared name becomes ambiguous while the session "s-b"
// still picks one.
TEST_F(AgentLookup, NodeFilter) {
  AgentRecord no_node = row("a", "Same", "s-a");
  no_node.node_id = "";
  AgentRecord remote = row("b", "Same", "s-b");
  remote.node_id = "other";
  AgentRecord local = row("c", "Same", "s-c");
  store({no_node, remote, local});
  auto found = find_agent_on_node(registry, "same", "local");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->agent_id, "c");
  EXPECT_FALSE(find_agent_on_node(registry, "same", "  "));  // every node: ambiguous
  EXPECT_EQ(find_agent_on_node(registry, "s-b", " ")->agent_id, "b");
}

// The provider spellings with hyphen and underscore are equal and the session ids are compared
// trimmed, but the node must agree too. Two empty session ids do not make a shared session.
TEST_F(AgentLookup, SameProviderSession) {
  AgentRecord a = row("a", "A", "s-1");
  AgentRecord b = row("b", "B", " s-1 ");
  a.provider = "vscode-native";
  b.provider = "vscode_native";
  EXPECT_TRUE(same_provider_session(a, b));
  b.node_id = "other";
  EXPECT_FALSE(same_provider_session(a, b));
  AgentRecord empty_a = row("a", "A", "");
  AgentRecord empty_b = row("b", "B", "");
  EXPECT_FALSE(same_provider_session(empty_a, empty_b));
}

AgentRecord cli_row(const std::string& id, const std::string& name, const std::string& session) {
  AgentRecord r = row(id, name, session);
  r.provider = "codex_cli";
  return r;
}

// Codex CLI rows keep the bare thread id and answer to the address the other command lines'
// sessions take; only that provider's word before ":session:" names them.
TEST_F(AgentLookup, CodexCliThreadsAnswerToTheSessionAddress) {
  // This row stores the full address as its session id, whereas the rows from cli_row store only
  // the bare thread id. Both must answer to the address form.
  AgentRecord claude = row("claude", "Claude Chat", "claude_code_cli:session:th-9");
  claude.provider = "claude_code_cli";
  store({cli_row("cli", "Planner", "th-1"), row("desk", "Desk", "th-2"), claude});
  const std::pair<const char*, const char*> cases[] = {
      {"codex_cli:session:th-1", "cli"},
      {"  Codex_CLI:session: th-1 ", "cli"},
      {"th-1", "cli"},
      {"codex_cli:session:th-", "<none>"},         // a prefix of the id
      {"codex_cli:session:th-12", "<none>"},       // longer than the id
      {"claude_code_cli:session:th-1", "<none>"},  // another provider's word
      {"codex_cli:session:th-2", "<none>"},        // a desktop thread is no CLI thread
      {"codex:session:th-1", "<none>"},
      {"codex_cli:session:", "<none>"},
      {"claude_code_cli:session:th-9", "claude"},
  };
  // Streaming the query into the failure message shows which case broke.
  for (const auto& [query, id] : cases) EXPECT_EQ(found_id(query), id) << query;
  // The single-row predicate has to accept the address form as well, not just the search over the
  // registry.
  EXPECT_TRUE(agent_matches_session(cli_row("x", "X", "th-1"), "codex_cli:session:th-1"));
}

// Both ids come to "box" once trimmed and lower-cased. The disabled node is written first, so the
// search must go on past it, and the host tells which node was returned. A missing file gives no
// node rather than an error.
TEST(NodeLookup, FindsEnabledNodeByTrimmedLowerId) {
  TempDir dir;
  NodeRecord disabled;
  disabled.node_id = "box";
  disabled.enabled = false;
  disabled.host = "old";
  NodeRecord enabled;
  enabled.node_id = "  BOX ";
  enabled.host = "new";
  write_nodes(dir / "nodes.tsv", {disabled, enabled});
  const auto found = find_node(dir / "nodes.tsv", "box");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->host, "new");
  EXPECT_FALSE(find_node(dir / "nodes.tsv", "nope"));
  EXPECT_FALSE(find_node(dir / "missing.tsv", "box"));
}

}  // namespace
}  // namespace tamrel
