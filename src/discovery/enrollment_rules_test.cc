/*
 * Pins the enrollment rules on rows that come from one helper and are then changed in a few
 * fields. The tests follow a row's path: whether it proves a sendable chat, how its basis ranks
 * against a registered source, and which aliases and record fields are written from it. They share
 * no state and touch no disk, so they may run in any order.
 */
#include "discovery/enrollment_rules.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

// The defaults describe a row that passes: active, sendable and proven. `proof` sets only the
// enrollment flag and leaves `sendable` true, so a test can tell the two flags apart.
DiscoveredAgent row_of(const std::string& provider, const std::string& node,
                       const std::string& source, bool proof = true) {
  DiscoveredAgent row;
  row.display_name = "Parser Work";
  row.provider = provider;
  row.provider_session_id = "thread-1";
  row.node_id = node;
  row.status = "active";
  row.sendable = true;
  row.has_enrollment_proof = proof;
  row.source = source;
  return row;
}

TEST(RowProvesSendability, StatusErrorsAndCodexBases) {
  DiscoveredAgent archived = row_of("vscode_native", "local", "x");
  // The proof flag is set here, so the status alone must block the row, and it must do so despite
  // the padding and capitals.
  archived.status = "  ARCHIVED ";
  EXPECT_FALSE(row_proves_sendability(archived));
  DiscoveredAgent failing = row_of("vscode_native", "local", "x");
  // A recorded error outweighs the proof flag in the same way.
  failing.last_error = "broken";
  EXPECT_FALSE(row_proves_sendability(failing));

  // Both flags are set, so only the weak basis can turn this row into mere evidence. The padded,
  // mixed-case provider and node must still be recognised as local Codex, or the row would pass on
  // its flag.
  DiscoveredAgent weak = row_of(" Codex ", " LOCAL ", "codex_active_workspace_vscode_thread");
  EXPECT_FALSE(row_proves_sendability(weak));
  EXPECT_TRUE(is_local_codex_evidence_only(weak));
  DiscoveredAgent strong = row_of("codex", "local", "codex_cli_exec_thread");
  EXPECT_TRUE(row_proves_sendability(strong));
  EXPECT_FALSE(is_local_codex_evidence_only(strong));
  // Off this machine, "codex" is not local Codex: the proof flag alone decides.
  EXPECT_TRUE(
      row_proves_sendability(row_of("codex", "node-2", "codex_active_workspace_vscode_thread")));
  // `sendable` is still true on this row; without the proof flag it isn't enough.
  EXPECT_FALSE(row_proves_sendability(row_of("copilot_cli", "local", "x", false)));
}

TEST(CodexBasis, ScoresTrustAndReplacement) {
  // The lookup ignores case and outer spaces, so this word still finds its score of 40.
  EXPECT_EQ(codex_basis_score(" Codex_Desktop_Thread_State "), 40);
  EXPECT_EQ(codex_basis_score("something_else"), 0);
  EXPECT_EQ(codex_trust_level_text(row_of("codex", "local", "codex_desktop_thread_state")), "40");
  // An unranked basis on a local Codex row gives "0", while another provider gives an empty text.
  // The two must stay distinct: one is a rank of nothing, the other means that the ranking doesn't
  // apply.
  EXPECT_EQ(codex_trust_level_text(row_of("codex", "local", "odd")), "0");
  EXPECT_EQ(codex_trust_level_text(row_of("cursor", "local", "odd")), "");

  AgentRecord registered;
  registered.provider = "codex";
  registered.node_id = "local";
  registered.source = "codex_cli_exec_thread";
  // The same candidate, with a score of 40, may replace codex_cli_exec_thread but not
  // mcp_host_metadata below, so the answer depends on the registered source as well as on the new
  // one.
  EXPECT_TRUE(discovery_may_replace_source(registered,
                                           row_of("codex", "local", "codex_desktop_thread_state")));
  registered.source = "mcp_host_metadata";
  EXPECT_FALSE(discovery_may_replace_source(
      registered, row_of("codex", "local", "codex_desktop_thread_state")));
  // A manual source holds in any letter case, even against a row that calls itself manual, and for
  // providers other than Codex too.
  registered.source = "Manual";
  EXPECT_FALSE(discovery_may_replace_source(registered, row_of("codex", "local", "manual")));
  registered.provider = "cursor";
  EXPECT_FALSE(discovery_may_replace_source(registered, row_of("cursor", "local", "x")));
}

TEST(Aliases, SuffixTailAndUniqueness) {
  // A name that already ends in the word, in any case, gets no second suffix. A blank name gets
  // none either, so a bare "agent" never becomes an alias.
  EXPECT_EQ(agent_suffix_alias("Builder AGENT"), "");
  EXPECT_EQ(agent_suffix_alias(" Builder "), "Builder agent");
  EXPECT_EQ(agent_suffix_alias("  "), "");

  std::vector<std::string> aliases = {"Builder"};
  // Uniqueness goes by a key and not by the exact text: "builder" differs only in case and
  // "Builder Agent" only by the suffix, so neither is added to the list that holds "Builder".
  add_unique_alias(aliases, "builder");
  add_unique_alias(aliases, "Builder Agent");
  add_unique_alias(aliases, "  ");
  EXPECT_EQ(aliases, std::vector<std::string>{"Builder"});

  DiscoveredAgent vscode = row_of("vscode_native", "local", "x");
  // The session marker is matched in any case and the trailing space is dropped, which leaves
  // "abc" as the short alias. Of the two evidence entries only the base-url one becomes an alias;
  // "note=1" doesn't.
  vscode.provider_session_id = "vscode_native:SESSION:abc ";
  vscode.evidence = {"note=1", " Base-URL=https://x "};
  std::vector<std::string> added;
  add_discovery_aliases(added, vscode);
  // The comparison covers order too: the full session id, its tail, the provider-qualified form,
  // then the evidence.
  EXPECT_EQ(added, (std::vector<std::string>{"vscode_native:SESSION:abc", "abc",
                                             "vscode_native-session:vscode_native:SESSION:abc",
                                             "Base-URL=https://x"}));

  std::vector<std::string> codex_aliases;
  // "thread-1" carries no session prefix, so there is no tail to add, and the qualified form uses
  // "codex-thread:".
  add_discovery_aliases(codex_aliases, row_of("codex", "local", "codex_desktop_thread_state"));
  EXPECT_EQ(codex_aliases, (std::vector<std::string>{"thread-1", "codex-thread:thread-1"}));
}

TEST(RecordWriters, NewRowAndTitles) {
  DiscoveredAgent row = row_of("vscode_native", "local", "vscode_native_chat_session_storage");
  row.provider_session_id = "vscode_native:session:abc";
  row.evidence = {"a=1", "b=2"};
  AgentRecord record = agent_record_from_discovered_row(row, "2024-01-01T00:00:00Z");
  // The agent id joins provider, node and the whole session id, so the provider appears twice when
  // the session id already begins with it.
  EXPECT_EQ(record.agent_id, "vscode_native:local:vscode_native:session:abc");
  EXPECT_EQ(record.aliases.front(), "Parser Work");
  // The " agent" form shares the name's key, so it adds nothing.
  EXPECT_EQ(record.aliases[1], "vscode_native:session:abc");
  EXPECT_EQ(record.delivery_verification_source,
            "discovery_enrollment_proof:vscode_native_chat_session_storage");
  EXPECT_EQ(record.normalization_provenance,
            "source=vscode_native_chat_session_storage;evidence=a=1|b=2");
  EXPECT_EQ(record.normalization_confidence, 90);
  EXPECT_EQ(record.first_seen_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ(record.last_seen_at, "2024-01-01T00:00:00Z");
  EXPECT_FALSE(record.public_agent_id.empty());

  DiscoveredAgent unproven = row;
  // Only the proof is withdrawn. `sendable` stays true, which is why the confidence falls from 90
  // to 60 and not to 20.
  unproven.has_enrollment_proof = false;
  AgentRecord weak = agent_record_from_discovered_row(unproven, "now");
  // With position 0, rfind can match only at the start, so a result other than 0 means that the
  // text doesn't begin with the proof prefix.
  EXPECT_NE(weak.delivery_verification_source.rfind("discovery_enrollment_proof:", 0), 0u);
  EXPECT_EQ(weak.normalization_confidence, 60);

  // A row named by its own session id never renames, but its aliases still arrive.
  AgentRecord existing = record;
  DiscoveredAgent by_id = row;
  // "abc" is the tail of the session id "vscode_native:session:abc", so it doesn't count as a
  // title. The changed verification time shows that the refresh itself still took place.
  by_id.display_name = "abc";
  apply_discovered_row(existing, by_id, "later");
  EXPECT_EQ(existing.display_name, "Parser Work");
  EXPECT_EQ(existing.last_verified_at, "later");

  DiscoveredAgent renamed = row;
  renamed.display_name = "Lexer Work";
  apply_discovered_row(existing, renamed, "later");
  EXPECT_EQ(existing.display_name, "Lexer Work");
  // The old name has been an alias since the record was made; a rename must not drop it.
  EXPECT_NE(std::find(existing.aliases.begin(), existing.aliases.end(), "Parser Work"),
            existing.aliases.end());
}

TEST(RecordWriters, ManualRowOnlyGainsAliases) {
  AgentRecord manual;
  manual.display_name = "Mine";
  manual.provider = "copilot_cli";
  manual.provider_session_id = "copilot_cli:session:s1";
  manual.node_id = "local";
  manual.source = "manual";
  // The incoming row proves sendability, so this false would flip if the manual row's flags
  // weren't protected.
  manual.sendable = false;
  DiscoveredAgent row = row_of("copilot_cli", "local", "copilot_cli_workspace_yaml");
  row.provider_session_id = "copilot_cli:session:s1";
  row.last_seen_at = "2024-02-02T00:00:00Z";
  enrich_manual_row(manual, row, "now");
  EXPECT_EQ(manual.display_name, "Mine");
  EXPECT_EQ(manual.source, "manual");
  EXPECT_FALSE(manual.sendable);
  // The time comes from the row itself and not from the "now" argument.
  EXPECT_EQ(manual.last_seen_at, "2024-02-02T00:00:00Z");
  EXPECT_EQ(manual.aliases.front(), "Parser Work");
}

TEST(VscodeSources, AutoDiscoveredSourcesByProvider) {
  EXPECT_TRUE(is_vscode_discovery_source(" VSCODE_NATIVE ", "vscode_native_chat_session_storage"));
  EXPECT_TRUE(
      is_vscode_discovery_source("vscode_native", "vscode_native_workspace_chat_session_storage"));
  EXPECT_TRUE(is_vscode_discovery_source("vscode_copilot_backed", "Copilot_Workspace_Yaml"));
  // The accepted sources depend on the provider: copilot_workspace_yaml counts for
  // vscode_copilot_backed above but not for vscode_native below.
  EXPECT_FALSE(
      is_vscode_discovery_source("vscode_copilot_backed", "vscode_copilot_title_fallback"));
  EXPECT_FALSE(is_vscode_discovery_source("vscode_native", "copilot_workspace_yaml"));
  EXPECT_FALSE(is_vscode_discovery_source("vscode_native", "manual"));
  EXPECT_TRUE(is_vscode_provider(" VSCode_Copilot_Backed"));
  EXPECT_FALSE(is_vscode_provider("copilot_cli"));
}

}  // namespace
}  // namespace tamrel
