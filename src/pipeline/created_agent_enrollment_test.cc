/*
 * Checks how an accepted create becomes a registry row: naming, merging with rows of the same
 * session, and the cases that must write nothing. Tests that touch the registry set up a
 * SendStateRoot first, add the rows that shall already exist, and pass a handmade request and
 * result to enroll_created_agent. They then compare the returned row with a fresh read of the
 * registry and, where it matters, with the events log and the create lifecycle log.
 */
#include "pipeline/created_agent_enrollment.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "registry/registry_transaction.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

using testing::events_of_type;

CreateRequest created_request(const std::string& provider) {
  CreateRequest request;
  request.request_id = "req-1";
  request.provider = provider;
  request.requested_name = "Reviewer";
  return request;
}

// Leaves the provider and session id of the embedded agent row for the enrollment to fill in. The
// name "adapter name" serves as a marker: no test expects it, so it would show up at once if
// enrollment used it in place of the title or the placeholder.
CreateResult accepted_create(const std::string& provider, const std::string& session,
                             const std::string& title) {
  CreateResult result;
  result.provider = provider;
  result.state = "created";
  result.accepted = true;
  result.method_used = "created_by_test";
  result.requested_name = "Reviewer";
  result.provider_title = title;
  result.provider_session_id = session;
  result.agent.display_name = "adapter name";
  return result;
}

// Reads the registry afresh and matches on the session id alone, so rows of other providers or
// nodes with the same id are returned too.
std::vector<AgentRecord> rows_of_session(const std::string& session) {
  std::vector<AgentRecord> found;
  for (const AgentRecord& row : load_agents(Registry(agents_registry_path()))) {
    if (row.provider_session_id == session) found.push_back(row);
  }
  return found;
}

// Compares exact text, so a difference in case counts as a different alias.
bool has_alias(const AgentRecord& row, const std::string& alias) {
  return std::find(row.aliases.begin(), row.aliases.end(), alias) != row.aliases.end();
}

TEST(CreatedAgentEnrollment, PendingDisplayNames) {
  EXPECT_EQ(pending_display_name("cursor", "abc"), "cursor pending abc");
  // Blanks around both arguments are dropped first; the last 12 of the remaining 16 characters are
  // then kept.
  EXPECT_EQ(pending_display_name(" cursor ", " 0123456789abcdef "), "cursor pending 456789abcdef");
  // Exactly 12 characters is the boundary: the id is used whole.
  EXPECT_EQ(pending_display_name("codex", "0123456789ab"), "codex pending 0123456789ab");
  const std::string generated = pending_display_name("codex", "  ");
  // The suffix for a blank id is random, so the test can check just its length and the fixed text
  // before it.
  ASSERT_EQ(generated.size(), std::string("codex pending ").size() + 12);
  EXPECT_EQ(generated.rfind("codex pending ", 0), 0u);
}

TEST(CreatedAgentEnrollment, NewRowTakesTheTitleAndTheRequestedNameAsAlias) {
  testing::SendStateRoot state;
  const CreateRequest request = created_request("codex_cli");
  // The padded session id must be stored trimmed, or a later lookup by "thread-1" would miss the
  // row.
  CreateResult result = accepted_create("codex_cli", " thread-1 ", "Release notes");
  result.agent.node_id = "";

  const std::optional<AgentRecord> row = enroll_created_agent(request, result);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->display_name, "Release notes");
  EXPECT_EQ(row->provider, "codex_cli");
  EXPECT_EQ(row->provider_session_id, "thread-1");
  EXPECT_EQ(row->node_id, "local");
  // The adapter's row names no source, so the create's method_used takes its place.
  EXPECT_EQ(row->source, "created_by_test");
  EXPECT_TRUE(row->enabled && row->sendable);
  EXPECT_FALSE(row->agent_id.empty());
  EXPECT_TRUE(has_alias(*row, "Reviewer"));
  // The title is already the display name, so it must not be listed a second time as an alias.
  EXPECT_FALSE(has_alias(*row, "Release notes"));

  // The row is read back from the registry, which shows that it was stored and not just returned.
  const std::vector<AgentRecord> stored = rows_of_session("thread-1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].display_name, "Release notes");

  const auto enrolled = events_of_type(events_log_path(), "create_registry_enrolled");
  ASSERT_EQ(enrolled.size(), 1u);
  EXPECT_EQ(enrolled[0]["requested_name"], "Reviewer");
  EXPECT_EQ(enrolled[0]["registry_display_name"], "Release notes");
  // One enrollment is recorded in two logs under different event names, and each must hold one
  // entry.
  const auto lifecycle = events_of_type(create_lifecycle_log_path(), "registry_enrolled");
  ASSERT_EQ(lifecycle.size(), 1u);
  EXPECT_EQ(lifecycle[0]["provider_title_known"], "true");
}

TEST(CreatedAgentEnrollment, ProviderThatSettlesItsTitleLaterGetsAPlaceholder) {
  testing::SendStateRoot state;
  const std::optional<AgentRecord> row =
      enroll_created_agent(created_request("cursor"), accepted_create("cursor", "abc", " "));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->display_name, "cursor pending abc");
  // The requested name is not the cursor chat's name, so it does not become an alias.
  EXPECT_FALSE(has_alias(*row, "Reviewer"));
  const auto enrolled = events_of_type(events_log_path(), "create_registry_enrolled");
  ASSERT_EQ(enrolled.size(), 1u);
  // The log replaces the requested name with a fixed marker for such a provider, matching the
  // alias that was left out.
  EXPECT_EQ(enrolled[0]["requested_name"], "[ignored_for_provider]");
}

TEST(CreatedAgentEnrollment, MergesIntoTheRowOfTheSameSession) {
  // Each case pairs a stored row with an incoming title and source, and gives the name, alias and
  // source expected after the merge.
  struct Case {
    const char* existing_name;
    const char* existing_source;
    const char* title;
    const char* incoming_source;
    const char* expected_name;
    const char* expected_alias;  // empty: the old name must not be an alias
    const char* expected_source;
  };
  const Case cases[] = {
      // A known title always wins; the old name stays reachable.
      {"Old Name", "discovery", "New Title", "adapter", "New Title", "Old Name", "discovery"},
      // Same key as the title: no alias.
      {"new title", "discovery", "New Title", "created_x", "New Title", "", "created_x"},
      // No title: a placeholder replaces a placeholder ...
      {"codex_cli pending old", "", "", "adapter", "codex_cli pending s-1", "codex_cli pending old",
       "adapter"},
      // ... but never a real name.
      {"Kept Name", "discovery", "", "created_y", "Kept Name", "", "created_y"},
  };
  for (const Case& c : cases) {
    // Created anew in each pass, so the row merged in one case cannot be found by the next.
    testing::SendStateRoot state;
    AgentRecord existing = testing::sendable_agent(c.existing_name, "codex_cli", "s-1");
    existing.source = c.existing_source;
    existing.agent_id = "existing-id";
    testing::add_agents({existing});

    CreateResult result = accepted_create("codex_cli", "s-1", c.title);
    result.agent.source = c.incoming_source;
    // The request says "codex" while the result says "codex_cli"; a provider named by the result
    // takes precedence over the request's.
    const std::optional<AgentRecord> row = enroll_created_agent(created_request("codex"), result);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->display_name, c.expected_name) << c.existing_name;
    // Whichever name wins, the stored row's id survives the merge.
    EXPECT_EQ(row->agent_id, "existing-id");
    EXPECT_EQ(row->source, c.expected_source) << c.existing_name;
    // Tests the first character, so an empty string selects the other branch, where the old name
    // must be absent from the aliases. For "Kept Name" that holds because it is still the display
    // name.
    if (*c.expected_alias) {
      EXPECT_TRUE(has_alias(*row, c.expected_alias)) << c.existing_name;
    } else {
      EXPECT_FALSE(has_alias(*row, c.existing_name)) << c.existing_name;
    }
    EXPECT_EQ(rows_of_session("s-1").size(), 1u);
  }
}

TEST(CreatedAgentEnrollment, DuplicateRowsOfTheSessionBecomeOne) {
  testing::SendStateRoot state;
  // The first row of the session is the one that is kept, so its id must survive. The create
  // merges into it, "First" becomes an alias because the title replaces it, and the row "Second"
  // is then folded in and erased.
  AgentRecord first = testing::sendable_agent("First", "codex_cli", "dup-1");
  first.agent_id = "first-id";
  AgentRecord other = testing::sendable_agent("Unrelated", "codex_cli", "dup-2");
  AgentRecord second = testing::sendable_agent("Second", "codex_cli", "dup-1");
  // A marker for the merge order: if the duplicate were treated like the create's own row, this
  // text would overwrite the empty last_error.
  second.last_error = "stale";
  testing::add_agents({first, other, second});

  const std::optional<AgentRecord> row = enroll_created_agent(
      created_request("codex_cli"), accepted_create("codex_cli", "dup-1", "Fresh Title"));
  ASSERT_TRUE(row.has_value());
  const std::vector<AgentRecord> stored = rows_of_session("dup-1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].agent_id, "first-id");
  // The duplicate adds its name, but the known title and the create's state stay.
  EXPECT_EQ(stored[0].display_name, "Fresh Title");
  EXPECT_EQ(stored[0].last_error, "");
  EXPECT_TRUE(has_alias(stored[0], "First"));
  EXPECT_TRUE(has_alias(stored[0], "Second"));
  // The unrelated row sits between the two duplicates, so this also checks that erasing one of
  // them removes the right row.
  EXPECT_EQ(rows_of_session("dup-2").size(), 1u);
}

// A desktop row of the new thread (a lookup enrolled it before this create could) folds into
// the command-line row; desktop rows of other threads or other nodes stay.
TEST(CreatedAgentEnrollment, ACodexCliThreadKeepsOneRowBesideItsDesktopTwin) {
  testing::SendStateRoot state;
  AgentRecord twin = testing::sendable_agent("Desk Name", "codex", "th-1");
  // This alias has to survive the merge, so the thread can still be found by it.
  twin.aliases = {"codex-thread:th-1"};
  AgentRecord other_thread = testing::sendable_agent("Other", "codex", "th-2");
  AgentRecord other_node = testing::sendable_agent("Far", "codex", "th-1");
  other_node.agent_id = "far-id";
  // Same provider and session id as the twin, but on another node, which makes it a different
  // session for the merge.
  other_node.node_id = "far";
  testing::add_agents({twin, other_thread, other_node});

  const std::optional<AgentRecord> row = enroll_created_agent(
      created_request("codex_cli"), accepted_create("codex_cli", "th-1", "Planner"));
  ASSERT_TRUE(row.has_value());
  // The desktop row is the first match and is the one kept, so the merge has to change its
  // provider from "codex" to "codex_cli".
  EXPECT_EQ(row->provider, "codex_cli");
  std::vector<AgentRecord> stored = rows_of_session("th-1");
  // Two rows share the id "th-1" in the end: the merged local one and the one on node "far".
  ASSERT_EQ(stored.size(), 2u);
  // Sorting by node puts "far" before "local", so the checks below do not depend on the order of
  // rows in the registry.
  std::sort(stored.begin(), stored.end(),
            [](const AgentRecord& a, const AgentRecord& b) { return a.node_id < b.node_id; });
  EXPECT_EQ(stored[0].node_id, "far");
  EXPECT_EQ(stored[1].provider, "codex_cli");
  EXPECT_EQ(stored[1].display_name, "Planner");
  EXPECT_TRUE(has_alias(stored[1], "codex-thread:th-1"));
  EXPECT_TRUE(has_alias(stored[1], "Desk Name"));
  EXPECT_EQ(rows_of_session("th-2").size(), 1u);
}

TEST(CreatedAgentEnrollment, NoSessionIdEnrollsNothing) {
  testing::SendStateRoot state;
  const auto before = load_agents(Registry(agents_registry_path()));
  CreateResult result = accepted_create("cursor", "  ", "");
  EXPECT_FALSE(enroll_created_agent(created_request("cursor"), result).has_value());
  // The complete registry is compared, so a changed row would be noticed as well as an added one.
  EXPECT_EQ(load_agents(Registry(agents_registry_path())), before);
  const auto pending = events_of_type(create_lifecycle_log_path(), "create_pending_no_session");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["reason"],
            "provider accepted create but did not return a stable provider session id");
  EXPECT_TRUE(events_of_type(events_log_path(), "create_registry_enrolled").empty());

  // The result carries the session id; an id only in the adapter's row is no second source.
  result.agent.provider_session_id = "from-agent";
  EXPECT_FALSE(enroll_created_agent(created_request("cursor"), result).has_value());
  EXPECT_EQ(load_agents(Registry(agents_registry_path())), before);
}

TEST(CreatedAgentEnrollment, FailedTransactionRaisesAndWritesNoEvent) {
  testing::SendStateRoot state;
  // The state directories must exist before the registry path is blocked, so that the failure
  // comes from that path and not from a missing parent.
  ensure_state_directories();
  std::filesystem::create_directories(agents_registry_path());  // unreadable as a file
  try {
    enroll_created_agent(created_request("codex_cli"), accepted_create("codex_cli", "x", "T"));
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    // Compares just the start of the message, up to the outcome name. The detail that follows
    // comes from the failed file access and may vary.
    EXPECT_EQ(std::string(error.what())
                  .rfind("created provider session could not be enrolled atomically: io_error", 0),
              0u)
        << error.what();
  }
  // The error is thrown before either success event is written, so both logs must be without one.
  EXPECT_TRUE(events_of_type(events_log_path(), "create_registry_enrolled").empty());
  EXPECT_TRUE(events_of_type(create_lifecycle_log_path(), "registry_enrolled").empty());
}

}  // namespace
}  // namespace tamrel
