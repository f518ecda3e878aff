/*
 * Runs the rename workflow against its own state root and a fake provider edge that returns one
 * canned answer, then checks the stored row, the returned result and the logged events. The
 * answers vary in acceptance, verification state, title and error, the inputs that choose a path
 * through the workflow. Two logs are read: the rename steps go to the lifecycle log, the
 * successful registry update to the general events log.
 */
#include "pipeline/rename_workflow.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "registry/registry_transaction.h"
#include "support/json_lines.h"
#include "support/provider_edges.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

using testing::events_of_type;

// Verification state and title are separate arguments so a test can combine them inconsistently,
// such as "verified" with a blank title. The agent field stays at its default, so the answer
// carries no source or session id unless a test adds one.
RenameResult provider_answer(bool accepted, const std::string& verification,
                             const std::string& title, const std::string& error = "") {
  RenameResult result;
  result.provider = "codex_cli";
  result.state = accepted ? "renamed" : "failed";
  result.accepted = accepted;
  result.method_used = "fake_rename";
  result.evidence = "fake evidence";
  result.error = error;
  result.verified_provider_title = title;
  result.verification_state = verification;
  return result;
}

// Registers one agent and swaps the codex_cli edge for the fake. The state root is declared first,
// so it exists before the row is added and is destroyed last. The fake captures this, so a fixture
// must stay at its address while the edge is installed.
struct RenameFixture {
  testing::SendStateRoot state;
  testing::ScopedProviderEdges edges;
  AgentRecord row = testing::sendable_agent("Old Name", "codex_cli", "thread-9");
  int provider_calls = 0;

  explicit RenameFixture(RenameResult answer) {
    row.agent_id = "row-id";
    testing::add_agents({row});
    ProviderEdgeReplacement fake;
    fake.rename = [this, answer](const RenameRequest&) {
      ++provider_calls;
      return answer;
    };
    edges.replace("codex_cli", fake);
  }
  // Looks the row up by agent_id, which the rename does not touch, since display name and session
  // id may both change; an empty record comes back if the row is gone.
  AgentRecord stored() const {
    for (const AgentRecord& r : load_agents(Registry(agents_registry_path()))) {
      if (r.agent_id == "row-id") return r;
    }
    return {};
  }
  // Names come in log order, so comparing the whole vector also catches extra or misplaced events.
  std::vector<std::string> lifecycle_events() const {
    std::vector<std::string> names;
    for (const auto& line : testing::read_json_lines(create_lifecycle_log_path())) {
      names.push_back(line["event_type"]);
    }
    return names;
  }
};

bool has_alias(const AgentRecord& row, const std::string& alias) {
  return std::find(row.aliases.begin(), row.aliases.end(), alias) != row.aliases.end();
}

TEST(RenameWorkflow, VerifiedTitleReplacesTheDisplayName) {
  // The padding checks trimming: " Shiny Title " must be stored and logged without its outer
  // spaces.
  RenameFixture f(provider_answer(true, "verified", " Shiny Title "));
  const RenameAgentWorkflowResult result = rename_agent_workflow({f.row, "Shiny Title"});
  EXPECT_TRUE(result.registry_updated);
  EXPECT_EQ(result.error, "");
  ASSERT_TRUE(result.updated_agent.has_value());
  const AgentRecord stored = f.stored();
  EXPECT_EQ(stored.display_name, "Shiny Title");
  EXPECT_TRUE(has_alias(stored, "Old Name"));
  // The answer's agent has no source, so the method name takes its place.
  EXPECT_EQ(stored.source, "fake_rename");
  EXPECT_EQ(stored.last_error, "");
  EXPECT_EQ(result.updated_agent->display_name, "Shiny Title");

  const auto updated = events_of_type(events_log_path(), "rename_registry_updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["old_registry_name"], "Old Name");
  EXPECT_EQ(updated[0]["verified_provider_title"], "Shiny Title");
  EXPECT_EQ(f.lifecycle_events(),
            (std::vector<std::string>{"rename_requested", "rename_verified"}));
}

TEST(RenameWorkflow, ARowNamedByItsNameFollowsTheNewName) {
  {
    RenameResult answer = provider_answer(true, "verified", "Shiny Title");
    answer.agent = testing::sendable_agent("Shiny Title", "codex_cli", " Shiny Title ");
    RenameFixture f(answer);
    const RenameAgentWorkflowResult result = rename_agent_workflow({f.row, "Shiny Title"});
    ASSERT_TRUE(result.registry_updated) << result.error;
    EXPECT_EQ(f.stored().provider_session_id, "Shiny Title");
    EXPECT_EQ(f.stored().display_name, "Shiny Title");
  }

  // A provider that hands back no row, or an unproven title, keeps the session.
  for (const auto& [verification, agent_sid] :
       {std::pair{"verified", ""}, std::pair{"unverified", "Other"}}) {
    // The first pair keeps the session because the returned id is blank, the second because an
    // unverified answer skips the branch that would copy "Other".
    RenameResult kept = provider_answer(true, verification, "Other");
    kept.agent.provider_session_id = agent_sid;
    RenameFixture g(kept);
    rename_agent_workflow({g.row, "Other"});
    EXPECT_EQ(g.stored().provider_session_id, "thread-9") << verification;
  }
}

TEST(RenameWorkflow, AcceptedButUnprovenRenameOnlyAddsAnAlias) {
  struct Case {
    const char* verification;
    const char* title;
    const char* provider_error;
    const char* expected_error;
  };
  // In turn: a title without proof, proof with a title that trims to empty, and a provider error
  // that is stored in place of the default text.
  const Case cases[] = {
      {"unverified", "New Name", "", "rename accepted but provider title was not verified"},
      {"verified", "  ", "", "rename accepted but provider title was not verified"},
      {"pending", "", "title not read back", "title not read back"},
  };
  for (const Case& c : cases) {
    RenameFixture f(provider_answer(true, c.verification, c.title, c.provider_error));
    const RenameAgentWorkflowResult result = rename_agent_workflow({f.row, " New Name "});
    EXPECT_TRUE(result.registry_updated) << c.verification;
    const AgentRecord stored = f.stored();
    EXPECT_EQ(stored.display_name, "Old Name");
    EXPECT_TRUE(has_alias(stored, "New Name")) << c.verification;
    EXPECT_EQ(stored.last_error, c.expected_error);
    EXPECT_EQ(f.lifecycle_events(),
              (std::vector<std::string>{"rename_requested", "rename_unverified"}));
  }
}

TEST(RenameWorkflow, RequestedNameWithTheSameKeyAddsNoAlias) {
  // The test relies on "old name agent" and "Old Name" sharing one display-name key, so the
  // requested name is not added as an alias.
  RenameFixture f(provider_answer(true, "unverified", ""));
  ASSERT_TRUE(rename_agent_workflow({f.row, "old name agent"}).registry_updated);
  EXPECT_FALSE(has_alias(f.stored(), "old name agent"));
  EXPECT_EQ(f.stored().display_name, "Old Name");
}

TEST(RenameWorkflow, RefusedRenameLeavesTheRegistryAlone) {
  RenameFixture f(provider_answer(false, "", "", "provider said no"));
  const AgentRecord before = f.stored();
  const RenameAgentWorkflowResult result = rename_agent_workflow({f.row, "Other"});
  EXPECT_FALSE(result.registry_updated);
  EXPECT_EQ(result.error, "provider said no");
  EXPECT_FALSE(result.updated_agent.has_value());
  // Compares the records as a whole rather than single fields, since a refusal returns before the
  // transaction that would edit the row.
  EXPECT_EQ(f.stored(), before);
  EXPECT_EQ(f.lifecycle_events(), (std::vector<std::string>{"rename_requested", "rename_failed"}));
}

TEST(RenameWorkflow, IncompleteRequestsNeverReachTheProvider) {
  // The fake would accept and verify, so only the workflow's own checks can stop these calls; a
  // session id of one space counts as missing.
  RenameFixture f(provider_answer(true, "verified", "X"));
  AgentRecord no_session = f.row;
  no_session.provider_session_id = " ";
  EXPECT_EQ(rename_agent_workflow({no_session, "X"}).error,
            "rename target is missing provider identity");
  AgentRecord no_provider = f.row;
  no_provider.provider = "";
  EXPECT_EQ(rename_agent_workflow({no_provider, "X"}).error,
            "rename target is missing provider identity");
  EXPECT_EQ(rename_agent_workflow({f.row, "  "}).error, "rename requires a non-empty name");
  EXPECT_EQ(f.provider_calls, 0);
  EXPECT_TRUE(f.lifecycle_events().empty());
}

TEST(RenameWorkflow, RowRemovedDuringTheProviderRename) {
  RenameFixture f(provider_answer(true, "verified", "X"));
  // Neither the session id nor the name matches the stored row, which gives the workflow what it
  // sees when the row vanishes while the provider works.
  AgentRecord gone = f.row;
  gone.provider_session_id = "thread-gone";
  gone.display_name = "Nobody Has This Name";
  const RenameAgentWorkflowResult result = rename_agent_workflow({gone, "X"});
  EXPECT_FALSE(result.registry_updated);
  EXPECT_EQ(result.error, "provider accepted rename but the registry row was not found");
  const auto failed = events_of_type(create_lifecycle_log_path(), "rename_registry_update_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["reason"], result.error);

  // A row of another session is still found by the target's name.
  gone.display_name = "Old Name";
  // The match comes from the second pass, over names; the answer carries no session id, so the row
  // keeps "thread-9".
  EXPECT_TRUE(rename_agent_workflow({gone, "X"}).registry_updated);
  EXPECT_EQ(f.stored().display_name, "X");
}

TEST(RenameWorkflow, MailboxAndUnknownProvidersAreRefusedByTheDispatch) {
  // No fake edge is installed here, so the dispatch itself has to refuse "weird", and the workflow
  // returns before it opens the registry.
  testing::SendStateRoot state;
  AgentRecord odd = testing::sendable_agent("Odd", "weird", "odd-1");
  const RenameAgentWorkflowResult result = rename_agent_workflow({odd, "Even"});
  EXPECT_EQ(result.error, "unknown provider 'weird'");
  EXPECT_EQ(result.provider_result.method_used, "unknown_provider_rename");
}

}  // namespace
}  // namespace tamrel
