/*
 * Pins the derived identity of agent rows: provider keys and the texts built from them, the public
 * id, and what normalization fills, keeps or recomputes. Most tests start from codex_row and
 * change one field at a time, so a failure points at the rule for that field. Exact strings and
 * one full hash are compared because a silent change to them would give existing rows a different
 * identity.
 */
#include "registry/agent_identity.h"

#include <gtest/gtest.h>

#include "registry/builtin_mailbox.h"

namespace tamrel {
namespace {

TEST(AgentIdentity, CanonicalProviderKeysAndDerivedTexts) {
  struct Case {
    const char* provider;
    const char* key;
    const char* surface;
    const char* edge;
    const char* space;
  };
  // The rows cover trimming, case, aliases and names that pass through. "vscode-copilot-backed" is
  // not an alias, so it keeps its dashes and gets no edge id, yet still has a session namespace.
  // Blank input leaves all four results empty.
  const Case cases[] = {
      {" CODEX-CLI ", "codex_cli", "command_line", "tamrel.provider-edge.v1:codex_cli",
       "tamrel.provider-session.v1:codex_cli"},
      {"AGY", "antigravity_cli", "command_line", "tamrel.provider-edge.v1:antigravity_cli",
       "tamrel.provider-session.v1:antigravity_cli"},
      {"OpenCode", "opencode_cli", "command_line", "tamrel.provider-edge.v1:opencode_cli",
       "tamrel.provider-session.v1:opencode_cli"},
      {"Remote", "remote", "network", "tamrel.provider-edge.v1:remote",
       "tamrel.provider-session.v1:remote"},
      {"a2a", "a2a", "network", "tamrel.provider-edge.v1:a2a", "tamrel.provider-session.v1:a2a"},
      {"cursor", "cursor", "editor", "tamrel.provider-edge.v1:cursor",
       "tamrel.provider-session.v1:cursor"},
      {"codex", "codex", "agent_window", "tamrel.provider-edge.v1:codex",
       "tamrel.provider-session.v1:codex"},
      {"vscode-copilot-backed", "vscode-copilot-backed", "unknown", "",
       "tamrel.provider-session.v1:vscode-copilot-backed"},
      {"tamrel_mailbox", "tamrel_mailbox", "unknown", "",
       "tamrel.provider-session.v1:tamrel_mailbox"},
      {"  ", "", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_provider_name(c.provider), c.key) << c.provider;
    EXPECT_EQ(provider_surface(c.provider), c.surface) << c.provider;
    EXPECT_EQ(provider_edge_id(c.provider), c.edge) << c.provider;
    EXPECT_EQ(provider_session_namespace(c.provider), c.space) << c.provider;
  }
}

// A sendable row with a session, no error and no schema, so normalization treats it as legacy and
// grants it the legacy verification source.
AgentRecord codex_row() {
  AgentRecord r;
  r.agent_id = "a1";
  r.provider = "codex";
  r.provider_session_id = "thread-1";
  r.node_id = "local";
  r.sendable = true;
  return r;
}

TEST(AgentIdentity, PublicIdIgnoresNodeCaseAndNamesButNotSessionCase) {
  AgentRecord a = codex_row();
  AgentRecord b = codex_row();
  b.node_id = "  LOCAL ";
  b.display_name = "Other";
  b.agent_id = "a2";
  const std::string id = public_agent_id(a);
  // 13 characters of "tamrel-agent-" plus 32 hex digits make 45.
  EXPECT_EQ(id.size(), 45u);
  EXPECT_TRUE(id.starts_with("tamrel-agent-"));
  EXPECT_EQ(public_agent_id(b), id);
  // Session ids are compared with their case, so this names another session.
  b.provider_session_id = "THREAD-1";
  EXPECT_NE(public_agent_id(b), id);
  // One missing part is enough to give no id at all, rather than a hash of an incomplete text.
  b.node_id = "";
  EXPECT_EQ(public_agent_id(b), "");
}

// Checks the literal result, which the comparisons above cannot do: they would still pass if both
// sides changed together.
TEST(AgentIdentity, PublicIdHashesTheDocumentedText) {
  // First half of
  // sha256("tamrel.normalized-agent.public-id.v1\ncodex\nagent_window\nlocal\nthread-1").
  EXPECT_EQ(public_agent_id(codex_row()), "tamrel-agent-178f90fd984fab2f1c54a91a2cfca3e4");
}

// The mailbox provider is not a listed edge, so its surface is "unknown" and its binding empty. It
// still counts as verified, because an unlisted provider is expected to have an empty binding and
// the legacy rule supplies the source.
TEST(AgentIdentity, MailboxRowNormalizesAsDocumented) {
  AgentRecord r = build_builtin_mailbox_record();
  normalize_agent_record(r);
  EXPECT_EQ(r.normalization_schema, kNormalizedAgentSchema);
  EXPECT_EQ(r.provider_surface, "unknown");
  EXPECT_EQ(r.delivery_binding, "");
  EXPECT_EQ(r.response_identity_binding, "tamrel.provider-session.v1:tamrel_mailbox");
  EXPECT_EQ(r.delivery_verification_source, kLegacyVerificationSource);
  EXPECT_EQ(r.normalization_provenance, "source=builtin_tamrel_mailbox");
  EXPECT_EQ(r.normalization_confidence, 90);
  EXPECT_EQ(r.normalization_conflict_state, "none");
  EXPECT_TRUE(r.delivery_binding_verified);
  EXPECT_FALSE(r.public_agent_id.empty());
}

TEST(AgentIdentity, NormalizationKeepsStoredValuesAndIsIdempotent) {
  AgentRecord r = codex_row();
  r.normalization_confidence = 55;
  normalize_agent_record(r);
  EXPECT_EQ(r.normalization_confidence, 55);
  // The second pass no longer sees a legacy row, since the first one set the schema. Equality
  // therefore also shows that the fields granted to legacy rows survive.
  AgentRecord again = r;
  normalize_agent_record(again);
  EXPECT_EQ(again, r);

  // Both values count as unset. The manual source is matched after trimming and lowering, and its
  // 100 wins over the 90 that the legacy verification source would give.
  for (int stored : {0, -3}) {
    AgentRecord manual = codex_row();
    manual.source = " MaNuAl ";
    manual.normalization_confidence = stored;
    normalize_agent_record(manual);
    EXPECT_EQ(manual.normalization_confidence, 100);
  }

  // Any schema text, even an unfamiliar one, means the row is not legacy. It gets no verification
  // source, so it stays unverified and its confidence falls to the 60 of a merely sendable row.
  AgentRecord other_schema = codex_row();
  other_schema.normalization_schema = "old.schema";
  normalize_agent_record(other_schema);
  EXPECT_EQ(other_schema.normalization_schema, "old.schema");
  EXPECT_EQ(other_schema.delivery_verification_source, "");
  EXPECT_FALSE(other_schema.delivery_binding_verified);
  EXPECT_EQ(other_schema.normalization_confidence, 60);
}

TEST(AgentIdentity, VerifiedFlagIsRecomputedEveryTime) {
  AgentRecord unknown;
  unknown.provider = "mystery";
  unknown.provider_session_id = "s";
  unknown.sendable = true;
  unknown.delivery_verification_source = "probe";
  normalize_agent_record(unknown);
  // The empty binding equals the empty edge id of an unknown provider.
  EXPECT_TRUE(unknown.delivery_binding_verified);

  AgentRecord failed = codex_row();
  normalize_agent_record(failed);
  EXPECT_TRUE(failed.delivery_binding_verified);
  // The first pass left a verification source and a matching binding in the row. Only the error
  // changes, so the flag must drop although everything else still holds.
  failed.last_error = "boom";
  normalize_agent_record(failed);
  EXPECT_FALSE(failed.delivery_binding_verified);
}

// The bare prefix is accepted; a capital letter, a leading blank or a missing colon is not.
TEST(AgentIdentity, CodexThreadPrefixIsExact) {
  EXPECT_TRUE(has_codex_thread_prefix("codex-thread:"));
  EXPECT_FALSE(has_codex_thread_prefix("Codex-thread:1"));
  EXPECT_FALSE(has_codex_thread_prefix(" codex-thread:1"));
  EXPECT_FALSE(has_codex_thread_prefix("codex-thread1"));
}

}  // namespace
}  // namespace tamrel
