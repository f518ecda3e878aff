/*
 * Pins down the contract's verdicts, the wording and order of its issues, and the exact JSON text.
 * Most cases start from one row that passes and make a single edit, which shows what that edit
 * alone costs. The built-in mailbox row, repeated issues and the JSON view are tested separately.
 * Issue lists are compared as whole strings, so reordering the checks breaks these tests even when
 * the verdicts stay the same.
 */
#include "registry/normalization_contract.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "registry/agent_identity.h"
#include "registry/builtin_mailbox.h"

namespace tamrel {
namespace {

// Schema, bindings and public id stay unset, so normalization has to supply them. The provider is
// written with a dash, and the JSON test expects it back as "codex_cli".
AgentRecord good_row() {
  AgentRecord r;
  r.agent_id = "a1";
  r.display_name = "Builder";
  r.provider = "codex-cli";
  r.provider_session_id = "thread-1";
  r.node_id = "local";
  r.sendable = true;
  return r;
}

TEST(NormalizationContract, ConditionsAndIssueWords) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because none of the lambdas below captures anything.
    void (*change)(AgentRecord&);
    const char* issues;
    bool sendable;
  };
  // Edits are made before normalization, so one edit can raise two issues: a schema in other case
  // or a foreign edge also leaves the binding unverified. A foreign namespace costs only its
  // validity. The disabled row has no issue at all and is still unsendable.
  const Case cases[] = {
      {"complete legacy row", [](AgentRecord&) {}, "none", true},
      {"disabled", [](AgentRecord& r) { r.enabled = false; }, "none", false},
      {"schema in other case",
       [](AgentRecord& r) { r.normalization_schema = "TAMREL.normalized-agent.v1"; },
       "normalization_schema_invalid,delivery_binding_unverified", false},
      {"not sendable", [](AgentRecord& r) { r.sendable = false; }, "delivery_binding_unverified",
       false},
      {"last error", [](AgentRecord& r) { r.last_error = "boom"; }, "delivery_binding_unverified",
       false},
      {"conflict in capitals", [](AgentRecord& r) { r.normalization_conflict_state = "NONE"; },
       "none", true},
      {"pending conflict", [](AgentRecord& r) { r.normalization_conflict_state = " Pending "; },
       "normalization_conflict:Pending", false},
      {"unknown provider", [](AgentRecord& r) { r.provider = "mystery"; },
       "provider_surface_unknown,delivery_binding_invalid", false},
      {"foreign edge", [](AgentRecord& r) { r.delivery_binding = "tamrel.provider-edge.v1:codex"; },
       "delivery_binding_invalid,delivery_binding_unverified", false},
      {"foreign namespace",
       [](AgentRecord& r) { r.response_identity_binding = "tamrel.provider-session.v1:codex"; },
       "delivery_binding_invalid", false},
      {"no node", [](AgentRecord& r) { r.node_id = " "; }, "identity_fields_incomplete", false},
  };
  for (const auto& c : cases) {
    AgentRecord r = good_row();
    c.change(r);
    const auto check = check_normalization_contract(r);
    EXPECT_EQ(join_normalization_issues(check), c.issues) << c.what;
    EXPECT_EQ(check.sendable, c.sendable) << c.what;
    EXPECT_EQ(is_contract_sendable(r), c.sendable) << c.what;
  }
}

// The mailbox row has a complete identity and a verified binding, yet its surface and edge fail,
// so is_contract_sendable is false for it. Code that delivers to the mailbox cannot rely on this
// contract.
TEST(NormalizationContract, MailboxRowFailsSurfaceAndBinding) {
  const auto check = check_normalization_contract(build_builtin_mailbox_record());
  EXPECT_TRUE(check.schema_valid && check.identity_complete && check.binding_verified &&
              check.conflict_free);
  EXPECT_EQ(join_normalization_issues(check), "provider_surface_unknown,delivery_binding_invalid");
  EXPECT_FALSE(check.sendable);
}

// The second "x" is dropped and the first keeps its place, so the joined text follows the order of
// first arrival.
TEST(NormalizationContract, IssuesAreNotRepeated) {
  NormalizationCheck check;
  add_normalization_issue(check, "x");
  add_normalization_issue(check, "x");
  add_normalization_issue(check, "y");
  EXPECT_EQ(join_normalization_issues(check), "x,y");
}

TEST(NormalizationContract, JsonViewShowsThePublicIdentity) {
  AgentRecord r = good_row();
  // The non-ASCII letter must come out unescaped, as dump() leaves valid UTF-8 alone by default.
  r.display_name = "Bäcker";
  const std::string text = agent_json_view(r);
  // The public id is worked out by normalization, so the expected text takes it from a second
  // normalized copy instead of a fixed string. That needs equal rows to get equal ids.
  AgentRecord normalized = r;
  normalize_agent_record(normalized);
  EXPECT_EQ(text,
            "{\"conflictState\":\"none\",\"deliveryBinding\":\"tamrel.provider-edge.v1:codex_cli\","
            "\"deliveryBindingVerified\":true,\"enabled\":true,\"exportEligible\":true,"
            "\"id\":\"" +
                normalized.public_agent_id +
                "\",\"name\":\"Bäcker\",\"node\":\"local\",\"normalizationConfidence\":90,"
                "\"normalizationSchema\":\"tamrel.normalized-agent.v1\",\"provider\":\"codex_cli\","
                "\"sendable\":true,\"surface\":\"command_line\"}");
  // The search covers the whole text, so the registry id may not show up inside the public id
  // either.
  EXPECT_EQ(text.find("a1"), std::string::npos);

  // The byte 0xff occurs nowhere in valid UTF-8, which makes dump() throw.
  r.display_name = "bad\xff";
  EXPECT_THROW(agent_json_view(r), nlohmann::json::exception);
}

}  // namespace
}  // namespace tamrel
