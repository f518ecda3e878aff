/*
 * Tests the provider grid without a real window: picking agents, building rows, collecting checked
 * tests, choosing targets and showing batch statuses. The fixture registers two cursor agents
 * under a fake root and then creates the controls, so each fixture test starts with a filled grid.
 * Tests act by setting fake window state, sending commands or calling the row functions, and then
 * read back both the rows and the control texts. The agent picking test needs none of this and
 * uses plain records.
 */
#include "mailbox/provider_rows.h"

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "mailbox/app_state.h"
#include "mailbox/mailbox_window.h"
#include "support/fake_tamrel_root.h"
#include "support/fake_window.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

// `seen` and `verified` are the two texts recency is judged by; an empty `verified` makes `seen`
// count.
AgentRecord agent(const std::string& name, const std::string& session, const std::string& seen,
                  const std::string& verified) {
  AgentRecord record;
  record.display_name = name;
  record.provider_session_id = session;
  record.last_seen_at = seen;
  record.last_verified_at = verified;
  return record;
}

// Member order matters: root_ and window_ exist before the constructor body runs, and app_, which
// holds a reference to window_, is destroyed before both.
class ProviderRows : public ::testing::Test {
 protected:
  ProviderRows() {
    ensure_state_directories();
    // The agents must be registered before create_controls, which is where the rows pick them up.
    testing::add_agents({testing::sendable_agent("Alpha", "cursor", "cursor:composer:1"),
                         testing::sendable_agent("Beta", "cursor", "cursor:composer:2")});
    MailboxOptions options;
    // Only codex_cli counts as installed. Thus cursor is detected through its agents alone,
    // codex_cli through the probe alone, and opencode_cli not at all.
    options.provider_installed = [](const std::string& key) { return key == "codex_cli"; };
    app_ = std::make_unique<AppState>(window_, std::move(options));
    create_controls(*app_);
  }

  // An unknown key records a failure but still returns a row, so the test can run on; this needs
  // at least one row.
  const ProviderRow& row(const std::string& key) {
    for (const ProviderRow& r : app_->rows) {
      if (r.provider_key == key) return r;
    }
    ADD_FAILURE() << "no row " << key;
    return app_->rows.front();
  }
  // Subtracting the address of the vector's first element gives the row's position, which is what
  // row_controls expects.
  std::size_t index(const std::string& key) { return &row(key) - app_->rows.data(); }

  testing::FakeTamrelRoot root_;
  testing::FakeWindow window_;
  std::unique_ptr<AppState> app_;
};

TEST(ProviderRowAgents, DefaultIsTheMostRecentByEachAgentsOwnKey) {
  EXPECT_EQ(default_agent_index({}), 0u);
  // Equal keys: the first in list order.
  EXPECT_EQ(
      default_agent_index({agent("a", "1", "2026-01-02", ""), agent("b", "2", "2026-01-02", "")}),
      0u);
  // The second's verification is older than the first's sighting, but the first is judged by
  // its own, older verification.
  EXPECT_EQ(default_agent_index({agent("a", "1", "2026-01-09", "2026-01-03"),
                                 agent("b", "2", "2026-01-01", "2026-01-05")}),
            1u);
  // Agent 1 is the more recent. Getting 0 for session "1" therefore shows that a match beats
  // recency, and getting 1 for "gone" and "" shows the fallback.
  const std::vector<AgentRecord> agents = {agent("a", "1", "2026-01-01", ""),
                                           agent("b", "2", "2026-01-05", "")};
  EXPECT_EQ(pick_agent_index(agents, "1"), 0u);
  EXPECT_EQ(pick_agent_index(agents, "gone"), 1u);
  EXPECT_EQ(pick_agent_index(agents, ""), 1u);
  EXPECT_EQ(pick_agent_index({}, "1"), 0u);
}

// The count is an ASSERT because the next line reads rows[0], which must exist.
TEST_F(ProviderRows, RowsFollowThePresetMatrix) {
  ASSERT_EQ(app_->rows.size(), 11u);
  EXPECT_EQ(app_->rows[0].label, "VS Code native");
  const ProviderRow& cursor = row("cursor");
  EXPECT_EQ(cursor.agents.size(), 2u);
  EXPECT_TRUE(cursor.detected);
  EXPECT_FALSE(window_.controls[cursor.controls.label].muted);
  EXPECT_EQ(window_.text(cursor.controls.target), "Alpha");
  EXPECT_TRUE(window_.is_enabled(cursor.controls.target));
  // Found on the machine but without agents: detected, no target.
  const ProviderRow& codex = row("codex_cli");
  EXPECT_TRUE(codex.detected);
  EXPECT_EQ(window_.text(codex.controls.target), "No discovered target");
  EXPECT_FALSE(window_.is_enabled(codex.controls.target));
  EXPECT_TRUE(window_.controls[row("opencode_cli").controls.label].muted);

  // The rename preset of cursor_cli exists but is disabled, which turns its box off and its status
  // to "unsupported" while send stays usable.
  const ProviderRow& cursor_cli = row("cursor_cli");
  EXPECT_FALSE(window_.is_enabled(cursor_cli.controls.rename));
  EXPECT_TRUE(window_.is_enabled(cursor_cli.controls.send));
  EXPECT_EQ(window_.text(cursor_cli.controls.status), "C: ready | S: ready | R: unsupported");
}

// The cursor boxes are checked in reverse order, and the first row's box after them, so the
// expected order can only come from the collector.
TEST_F(ProviderRows, CheckedBoxesGiveCreatesThenSendsThenRenames) {
  const RowControls first = app_->rows[0].controls;
  const RowControls cursor = row("cursor").controls;
  window_.set_checked(cursor.rename, true);
  window_.set_checked(cursor.send, true);
  window_.set_checked(cursor.create, true);
  window_.set_checked(first.create, true);
  // A disabled box still counts when it is checked.
  window_.set_checked(row("cursor_cli").controls.rename, true);
  const std::vector<SelectedTest> tests = collect_selected_tests(*app_);
  std::vector<std::string> ids;
  for (const SelectedTest& test : tests) ids.push_back(test.preset_id);
  EXPECT_EQ(
      ids, (std::vector<std::string>{"create-vscode-native-capital", "create-cursor-capital",
                                     "send-cursor-capital", "rename-cursor", "rename-cursor-cli"}));
  // Tests 0 and 1 are creates, 2 is the send, and 3 and 4 are renames. The create has no target
  // although its row has one selected.
  EXPECT_EQ(tests[1].target_session_id, "");
  EXPECT_EQ(tests[2].target_session_id, "cursor:composer:1");
  EXPECT_EQ(tests[2].target_display_name, "Alpha");
  EXPECT_TRUE(tests[3].operation_supported);
  EXPECT_FALSE(tests[4].operation_supported);
}

// The rename box of cursor_cli is disabled and must stay unchecked, while the enabled one of
// cursor follows.
TEST_F(ProviderRows, SelectAllTouchesOnlyEnabledBoxes) {
  select_all_tests(*app_, true);
  EXPECT_TRUE(window_.is_checked(row("cursor").controls.rename));
  EXPECT_FALSE(window_.is_checked(row("cursor_cli").controls.rename));
  // The first pass checked the create box, so finding it unchecked shows that the second pass
  // cleared it.
  select_all_tests(*app_, false);
  EXPECT_FALSE(window_.is_checked(row("cursor").controls.create));
}

// Follows one row through a menu choice, a cancelled menu and two shorter agent lists, checking
// the index and the button text.
TEST_F(ProviderRows, ChosenTargetAndAShrinkingAgentList) {
  const std::size_t cursor = index("cursor");
  // Choice 2 is the second menu item and must end as index 1; menu_checked below is still 0, the
  // selection from before the choice.
  window_.menu_choice = 2;
  on_command(*app_, row_controls(cursor).target);
  EXPECT_EQ(window_.menu_anchor, row_controls(cursor).target);
  EXPECT_EQ(window_.menu_items,
            (std::vector<std::string>{"Alpha | cursor:composer:1", "Beta | cursor:composer:2"}));
  EXPECT_EQ(window_.menu_checked, 0u);
  EXPECT_EQ(app_->rows[cursor].selected_agent, 1u);
  EXPECT_EQ(window_.text(row_controls(cursor).target), "Beta");
  // A menu closed without a choice changes nothing; a row without agents opens none.
  window_.menu_choice = 0;
  on_command(*app_, row_controls(cursor).target);
  EXPECT_EQ(app_->rows[cursor].selected_agent, 1u);
  // Emptied by hand, since items left from the previous menu would look like a newly opened one.
  window_.menu_items.clear();
  on_command(*app_, row_controls(index("codex_cli")).target);
  EXPECT_TRUE(window_.menu_items.empty());

  ProviderTargetRow fewer;
  fewer.provider_key = "cursor";
  fewer.agents = {agent("Alpha", "cursor:composer:1", "", "")};
  // Index 5 lies past the only agent and must be cut to 0.
  fewer.selected_agent = 5;
  ProviderTargetRow none;
  none.provider_key = "opencode_cli";
  // No agents, only an installed program: enough to unmute the label.
  none.installed = true;
  apply_target_rows(*app_, {fewer, none});
  EXPECT_EQ(app_->rows[cursor].selected_agent, 0u);
  EXPECT_EQ(window_.text(row_controls(cursor).target), "Alpha");
  EXPECT_FALSE(window_.controls[row("opencode_cli").controls.label].muted);
  // With no agents left the index must be 0 and the button must show the placeholder and be
  // disabled.
  fewer.agents.clear();
  apply_target_rows(*app_, {fewer});
  EXPECT_EQ(app_->rows[cursor].selected_agent, 0u);
  EXPECT_EQ(window_.text(row_controls(cursor).target), "No discovered target");
  EXPECT_FALSE(window_.is_enabled(row_controls(cursor).target));
}

// Two send items for one provider: the later one must win, so the status reads "waiting" and not
// "passed".
TEST_F(ProviderRows, StatusesFollowTheLoadedBatch) {
  TestBatch batch;
  batch.batch_id = "b";
  batch.state = TestBatchState::running;
  TestBatchItem first;
  first.provider = "cursor";
  first.test_type = TestType::send;
  first.state = TestBatchItemState::passed;
  TestBatchItem later = first;
  later.state = TestBatchItemState::awaiting_response;
  batch.items = {first, later};
  app_->loaded_batch = batch;
  update_row_statuses(*app_);
  EXPECT_EQ(window_.text(row("cursor").controls.status), "C: ready | S: waiting | R: ready");
  // An unfinished batch disables the rows.
  EXPECT_FALSE(window_.is_enabled(row("cursor").controls.create));
  EXPECT_EQ(status_chip("waiting_between_tests"), "spacing");
  EXPECT_EQ(status_chip("completed_with_failures"), "failed");
  // Resetting the statuses would not enable the rows by itself; the finished batch state does.
  app_->loaded_batch->state = TestBatchState::completed;
  reset_row_statuses(*app_);
  EXPECT_EQ(window_.text(row("cursor").controls.status), "C: ready | S: ready | R: ready");
  EXPECT_TRUE(window_.is_enabled(row("cursor").controls.create));
}

}  // namespace
}  // namespace tamrel
