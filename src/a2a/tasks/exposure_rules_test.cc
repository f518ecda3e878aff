/*
 * Checks which registry rows A2A clients may see or message, how selector text matches a row, and
 * which provider words come out. The predicate test starts from a healthy fixture row, applies one
 * change per case and asserts the three verdicts together. The other tests call the rules directly
 * on rows built in memory.
 */
#include "a2a/tasks/exposure_rules.h"

#include <gtest/gtest.h>

#include "registry/builtin_mailbox.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

using testing::sendable_agent;

TEST(A2aExposureRules, IdentityAndExposurePredicates) {
  struct Case {
    const char* label;
    // A plain function pointer suffices because the lambdas capture nothing; each edits the row it
    // is handed.
    void (*change)(AgentRecord&);
    bool listable;
    bool exposable;
    bool sendable;
  };
  // Wherever exposable is true here, listable is true too. The "200 bytes" name is 203 bytes raw
  // (2 + 200 + 1) and passes because the limit applies after trimming.
  const Case cases[] = {
      {"healthy", [](AgentRecord&) {}, true, true, true},
      {"200 bytes", [](AgentRecord& r) { r.display_name = "  " + std::string(200, 'n') + " "; },
       true, true, true},
      {"201 bytes", [](AgentRecord& r) { r.display_name = std::string(201, 'n'); }, false, false,
       false},
      {"empty name", [](AgentRecord& r) { r.display_name = "  "; }, false, false, false},
      {"tab", [](AgentRecord& r) { r.display_name = "a\tb"; }, false, false, false},
      {"DEL byte", [](AgentRecord& r) { r.display_name = "a\x7f"; }, false, false, false},
      {"invalid UTF-8", [](AgentRecord& r) { r.display_name = "caf\xc3"; }, false, false, false},
      {"non-ASCII", [](AgentRecord& r) { r.display_name = "caf\xc3\xa9"; }, true, true, true},
      {"blank node", [](AgentRecord& r) { r.node_id = " "; }, false, false, false},
      {"blank session", [](AgentRecord& r) { r.provider_session_id = ""; }, false, false, false},
      {"disabled", [](AgentRecord& r) { r.enabled = false; }, false, false, false},
      {"last error", [](AgentRecord& r) { r.last_error = "window closed"; }, true, false, false},
      {"needs repair", [](AgentRecord& r) { r.normalization_conflict_state = "duplicate"; }, true,
       false, false},
      {"weak Codex basis",
       [](AgentRecord& r) {
         // The base row is a claude_code_cli one, so the provider has to change along with the
         // source for this case.
         r.provider = "codex";
         r.source = "codex_active_workspace_vscode_thread";
       },
       true, false, false},
  };
  for (const Case& c : cases) {
    // A fresh row for each case keeps one change from leaking into the next.
    AgentRecord row = sendable_agent("reviewer", "claude_code_cli", "s-1");
    c.change(row);
    EXPECT_EQ(is_listable_a2a_agent(row), c.listable) << c.label;
    EXPECT_EQ(is_exposable_a2a_agent(row), c.exposable) << c.label;
    EXPECT_EQ(is_sendable_a2a_agent(row), c.sendable) << c.label;
  }
}

TEST(A2aExposureRules, BuiltInMailboxIsNotExposable) {
  const AgentRecord mailbox = build_builtin_mailbox_record();
  EXPECT_FALSE(is_exposable_a2a_agent(mailbox));
  EXPECT_FALSE(is_sendable_a2a_agent(mailbox));
}

TEST(A2aExposureRules, SelectorMatchesByDisplayNameKey) {
  AgentRecord reviewer = sendable_agent("reviewer", "codex_cli", "s-1");
  AgentRecord aliased = sendable_agent("other", "codex_cli", "s-2");
  // Case, padding and a trailing "agent" word do not count, so this alias and "Reviewer Agent"
  // share a key.
  aliased.aliases = {"  REVIEWER  "};
  AgentRecord plain = sendable_agent("agent", "codex_cli", "s-3");
  EXPECT_TRUE(agent_matches_a2a_selector(reviewer, "Reviewer Agent"));
  EXPECT_TRUE(agent_matches_a2a_selector(aliased, "Reviewer Agent"));
  // A blank selector matches nothing.
  EXPECT_FALSE(agent_matches_a2a_selector(reviewer, "   "));
  // A name consisting only of "agent" must still be able to match itself.
  EXPECT_TRUE(agent_matches_a2a_selector(plain, "agent"));
  // Whole keys are compared, so a prefix is not enough.
  EXPECT_FALSE(agent_matches_a2a_selector(reviewer, "review"));
}

TEST(A2aExposureRules, ProviderWords) {
  EXPECT_EQ(provider_brand_word("vscode_copilot_backed"), "vscode");
  EXPECT_EQ(provider_brand_word("CLAUDE_CODE_CLI"), "claude");
  // The brand found is not simply the first one in the text: "cursor" stands earlier, yet "codex"
  // wins.
  EXPECT_EQ(provider_brand_word("cursor-codex"), "codex");
  EXPECT_EQ(provider_brand_word(" Remote "), "remote");
  EXPECT_EQ(provider_brand_word("  "), "unknown");
  EXPECT_EQ(provider_surface_or_unknown("codex_cli"), "command_line");
  EXPECT_EQ(provider_surface_or_unknown("cursor"), "editor");
  EXPECT_EQ(provider_surface_or_unknown("something"), "unknown");
}

}  // namespace
}  // namespace tamrel
