/*
 * Drives the mailbox batch through button commands, posted worker results and timers, with a fake
 * window and a fake Tamrel root in place of the real ones. A test usually opens the window, ticks
 * boxes, presses Run, then pumps kBatchPrepared and, for items that run a command, kItemFinished.
 * Nothing is handled between pumps, so the state in between can be checked. Timers are fired by
 * hand through on_timer, so a five minute deadline costs no time. Results are read from the loaded
 * batch, the status bar, the recorded command runs and the saved batch files.
 */
#include "mailbox/batch_runner.h"

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "mailbox/app_state.h"
#include "mailbox/mailbox_window.h"
#include "support/fake_tamrel_root.h"
#include "support/fake_window.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// GoogleTest builds a new fixture for each test. Members are destroyed in reverse order, so app_
// goes before the window_ it was constructed with, and root_ goes last; keep that order when
// adding members.
class BatchRunner : public ::testing::Test {
 protected:
  // root_ is already constructed when this body runs. Only cursor and codex_cli get an agent,
  // which is what leaves opencode_cli without a target in the test of blocked items.
  BatchRunner() {
    ensure_state_directories();
    testing::add_agents({testing::sendable_agent("Alpha", "cursor", "cursor:composer:1"),
                         testing::sendable_agent("Coder", "codex_cli", "codex_cli:session:1")});
  }

  // Chats, scripts and saved batches that the window should meet at startup must be in place
  // before this call. The options replace the installed-provider check and the folder opener, so
  // results do not depend on the machine. A second call replaces app_ but keeps the same window_
  // and root_.
  void open() {
    MailboxOptions options;
    options.provider_installed = [](const std::string&) { return false; };
    options.open_folder = [](const fs::path&) {};
    app_ = std::make_unique<AppState>(window_, std::move(options));
    create_controls(*app_);
    on_window_created(*app_);
  }

  // Needs open() first, because the ids come from the rows of app_. A type other than create or
  // send yields the rename box.
  int box(const std::string& key, TestType type) {
    for (const ProviderRow& row : app_->rows) {
      if (row.provider_key != key) continue;
      return type == TestType::create ? row.controls.create
             : type == TestType::send ? row.controls.send
                                      : row.controls.rename;
    }
    // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with
    // control id 0.
    ADD_FAILURE() << "no row " << key;
    return 0;
  }
  void check(const std::string& key, TestType type) { window_.set_checked(box(key, type), true); }

  // Waits for a post of `message`, then handles every queued post in order.
  void pump_until(int message) {
    // A failed ASSERT leaves only this helper, not the test that called it. Tests therefore assert
    // loaded_batch themselves before reading a batch that might not exist.
    ASSERT_TRUE(window_.wait_for_post(message)) << "no post " << message;
    // Posts added by a handler while the loop runs are taken too, so the queue is empty when it
    // ends.
    while (auto post = window_.next_post())
      on_app_message(*app_, post->first, std::move(post->second));
  }

  // Dereferences loaded_batch without a check, so it may be called only once a batch is loaded.
  const TestBatch& batch() { return *app_->loaded_batch; }
  std::string status() { return window_.text(kStatusBar); }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    // Keeps the first argument of a run, such as "discover" or "create". A run without arguments
    // still adds an empty entry, so the count and order match the recorded runs.
    for (const Args& run : root_.runs()) out.push_back(run.empty() ? "" : run[0]);
    return out;
  }

  // A reply from the cursor agent to every send that awaits it.
  void reply_from_cursor(const std::string& id) {
    // The provider and session id are those of Alpha from the constructor. The far future time
    // puts the reply after any send made in a test. It does not make the reply late: the same
    // message passes an item whose deadline timer has not fired.
    MailboxMessage m;
    m.message_id = id;
    m.received_at = "2099-01-01T00:00:00Z";
    m.target_display_name = "Tamrel Mailbox";
    m.provider = "cursor";
    m.provider_session_id = "cursor:composer:1";
    m.sender_resolved = true;
    m.sender_name = "Alpha";
    m.sender_node = "local";
    m.sender_source = "mcp";
    m.delivery_method = "tamrel_mailbox_atomic_spool";
    m.final_visible_body = "It is Augusta.";
    ASSERT_TRUE(store_mailbox_message(mailbox_messages_dir(), m).committed);
  }

  testing::FakeTamrelRoot root_;
  testing::FakeWindow window_;
  std::unique_ptr<AppState> app_;
};

TEST_F(BatchRunner, NothingCheckedStartsNothing) {
  open();
  EXPECT_EQ(status(), "0 mailbox messages");
  on_command(*app_, kRunSelectedButton);
  EXPECT_EQ(status(), "Select at least one provider test");
  EXPECT_FALSE(app_->busy);
  EXPECT_FALSE(app_->loaded_batch);
  // Not even discovery runs when nothing is ticked; the command ends before any preparation.
  EXPECT_TRUE(root_.runs().empty());
}

TEST_F(BatchRunner, UnsupportedAndBlockedItemsFinishAtOnce) {
  open();
  // The rename is ticked first, yet the send becomes items[0]: the order of clicks does not set
  // the order of the batch.
  check("cursor_cli", TestType::rename);
  check("opencode_cli", TestType::send);
  on_command(*app_, kRunSelectedButton);
  EXPECT_EQ(status(), "Preparing batch: running one-shot discovery and validating targets");
  EXPECT_FALSE(window_.is_enabled(kRunSelectedButton));
  pump_until(kBatchPrepared);
  ASSERT_TRUE(app_->loaded_batch);
  EXPECT_EQ(batch().state, TestBatchState::completed_with_failures);
  ASSERT_EQ(batch().items.size(), 2u);
  EXPECT_EQ(batch().items[0].preset_id, "send-opencode-cli-capital");
  EXPECT_EQ(batch().items[0].state, TestBatchItemState::blocked);
  EXPECT_EQ(batch().items[0].error, "no discovered target exists for this provider");
  EXPECT_EQ(batch().items[1].state, TestBatchItemState::unsupported);
  EXPECT_EQ(batch().items[1].error, "selected provider operation is not implemented");
  // Discovery is the only command. Neither item reaches a provider, so no kItemFinished has to be
  // pumped, and both still count in 2/2 complete.
  EXPECT_EQ(commands(), (std::vector<std::string>{"discover"}));
  EXPECT_EQ(status(), "Batch " + batch().batch_id.substr(0, 8) +
                          "  |  completed_with_failures  |  2/2 complete");
  EXPECT_TRUE(window_.is_enabled(kRunSelectedButton));
  EXPECT_FALSE(window_.is_enabled(kStopAfterCurrentButton));
  // The files hold the same batch.
  const std::optional<TestBatch> saved = load_batch(app_->batches_dir, batch().batch_id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(batch_json(*saved), batch_json(batch()));
}

TEST_F(BatchRunner, PreparationRetargetsToAnAgentThatStillExists) {
  open();
  check("cursor", TestType::send);
  check("codex_cli", TestType::send);
  // The window still shows a chat that discovery no longer lists.
  ProviderRow& cursor = app_->rows[2];
  ASSERT_EQ(cursor.provider_key, "cursor");
  AgentRecord gone = cursor.agents[0];
  gone.provider_session_id = "cursor:composer:gone";
  gone.display_name = "Gone";
  cursor.agents.push_back(gone);
  cursor.selected_agent = 1;
  // Ticked and then cleared before Run: the boxes count as they stand when the button is pressed.
  window_.set_checked(box("codex_cli", TestType::send), false);
  on_command(*app_, kRunSelectedButton);
  pump_until(kBatchPrepared);
  ASSERT_TRUE(app_->loaded_batch);
  // The selected index 1 pointed at the missing chat. Preparation falls back to the one cursor
  // agent that discovery lists, and both the batch item and the window's target text follow.
  EXPECT_EQ(batch().items[0].target_session_id, "cursor:composer:1");
  EXPECT_EQ(batch().items[0].target_display_name, "Alpha");
  EXPECT_EQ(window_.text(cursor.controls.target), "Alpha");
  pump_until(kItemFinished);
  EXPECT_EQ(root_.runs().back()[0], "send");
  EXPECT_EQ(batch().items[0].state, TestBatchItemState::awaiting_response);
}

TEST_F(BatchRunner, PacedItemsStopAfterCurrentAndADeadline) {
  open();
  check("cursor", TestType::send);
  check("cursor", TestType::create);
  check("codex_cli", TestType::create);
  on_command(*app_, kRunSelectedButton);
  pump_until(kBatchPrepared);
  // The creates come before the send although the send was ticked first: items[0] is the cursor
  // create, items[1] the codex_cli create and items[2] the cursor send.
  ASSERT_EQ(batch().items.size(), 3u);
  EXPECT_EQ(batch().state, TestBatchState::running);
  EXPECT_EQ(batch().items[0].state, TestBatchItemState::running);
  pump_until(kItemFinished);
  // The create awaits its reply under a deadline; the next test waits for the spacing timer.
  EXPECT_EQ(batch().items[0].state, TestBatchItemState::awaiting_response);
  EXPECT_EQ(batch().state, TestBatchState::waiting_between_tests);
  // Timer values are milliseconds: 30000 is the "next test in 30 seconds" of the status bar, and
  // 300000 gives the reply five minutes. The two timers run side by side, so pacing does not wait
  // for the reply.
  EXPECT_EQ(window_.timers.at(kSpacingTimerId), 30000u);
  EXPECT_EQ(window_.timers.at(1000), 300000u);
  // An item awaiting its reply is not complete yet, hence 0/3 after the first command has
  // finished.
  EXPECT_EQ(status(),
            "Batch " + batch().batch_id.substr(0, 8) +
                "  |  waiting_between_tests  |  0/3 complete  |  next test in 30 seconds");
  EXPECT_EQ(window_.text(app_->rows[2].controls.status), "C: waiting | S: queued | R: ready");

  on_timer(*app_, kSpacingTimerId);
  EXPECT_FALSE(window_.timers.contains(kSpacingTimerId));
  EXPECT_EQ(batch().items[1].state, TestBatchItemState::running);
  // Stop while the command runs: it finishes, the rest is cancelled.
  on_command(*app_, kStopAfterCurrentButton);
  EXPECT_EQ(status(), "Batch will stop after the current provider command completes");
  pump_until(kItemFinished);
  EXPECT_EQ(batch().items[1].state, TestBatchItemState::awaiting_response);
  EXPECT_EQ(batch().items[2].state, TestBatchItemState::cancelled);
  EXPECT_EQ(batch().items[2].error, "stopped before this test started");
  EXPECT_EQ(batch().state, TestBatchState::awaiting_responses);
  EXPECT_EQ(commands(), (std::vector<std::string>{"discover", "create", "create"}));
  // Stop stays enabled and Run stays disabled while replies are outstanding, even though no
  // command is running and no item is left to start.
  EXPECT_TRUE(window_.is_enabled(kStopAfterCurrentButton));
  EXPECT_FALSE(window_.is_enabled(kRunSelectedButton));

  // The first create's deadline passes: that item fails, the batch still waits for the other.
  on_timer(*app_, 1000);
  EXPECT_EQ(batch().items[0].state, TestBatchItemState::failed);
  EXPECT_EQ(batch().items[0].error, "response_not_received_by_deadline");
  EXPECT_EQ(batch().state, TestBatchState::awaiting_responses);
  // 1001 is the deadline of the second create. With it the last open item ends, so the batch can
  // complete and Run is enabled again.
  on_timer(*app_, 1001);
  EXPECT_EQ(batch().state, TestBatchState::completed_with_failures);
  EXPECT_TRUE(window_.timers.empty());
  EXPECT_TRUE(window_.is_enabled(kRunSelectedButton));
  // An unknown timer is ignored.
  on_timer(*app_, 4242);
}

TEST_F(BatchRunner, AReplyPassesTheItemAndALateOneChangesOnlyTheRun) {
  open();
  check("cursor", TestType::send);
  on_command(*app_, kRunSelectedButton);
  pump_until(kBatchPrepared);
  pump_until(kItemFinished);
  ASSERT_EQ(batch().items[0].state, TestBatchItemState::awaiting_response);
  // The test id links the batch item to its stored run, which is looked up below after the item
  // has already failed.
  const std::string test_id = batch().items[0].test_id;
  ASSERT_FALSE(test_id.empty());

  // The deadline falls due while nothing runs: the item fails at once.
  on_timer(*app_, 1000);
  EXPECT_EQ(batch().items[0].state, TestBatchItemState::failed);
  EXPECT_EQ(batch().items[0].error, "response_not_received_by_deadline");
  EXPECT_EQ(batch().state, TestBatchState::completed_with_failures);
  // The whole item is kept as JSON, so the later comparison catches a change in any serialized
  // field, not just in the state.
  const std::string failed_item = batch_item_json(batch().items[0]);

  reply_from_cursor("late-reply");
  refresh_mailbox(*app_);
  EXPECT_EQ(find_test_run(app_->store, test_id)->final_state, TestStage::response_received_late);
  EXPECT_EQ(batch_item_json(batch().items[0]), failed_item);
  EXPECT_EQ(window_.list_rows.size(), 1u);
}

TEST_F(BatchRunner, AReplyInTimePassesTheItem) {
  open();
  check("cursor", TestType::send);
  on_command(*app_, kRunSelectedButton);
  pump_until(kBatchPrepared);
  pump_until(kItemFinished);
  reply_from_cursor("reply");
  // What the messages watcher posts.
  refresh_mailbox(*app_);
  EXPECT_EQ(batch().items[0].state, TestBatchItemState::passed);
  EXPECT_EQ(batch().state, TestBatchState::completed);
  // Passing the item also removes its deadline timer; one left behind could still fire for a
  // finished item.
  EXPECT_TRUE(window_.timers.empty());
}

// A rename borrows the chat only when the provider's files give it a title of its own, and
// passes only when they hold that title again afterwards.
TEST_F(BatchRunner, ARenameGivesTheChatItsOwnTitleBackOrDoesNotBorrowIt) {
  // chats holds the titles by session id, and script the canned results by command. error_start
  // and title_after are compared as prefixes, because the test title has a varying tail; an empty
  // prefix matches any text.
  struct Case {
    std::string name;
    nlohmann::json chats;
    nlohmann::json script;
    TestBatchItemState state;
    std::string error_start;
    std::string title_after;
  };
  // The scripted refusal names the original title, so it hits only the rename that gives the title
  // back. The first rename succeeds, which is why the chat ends up with the test title and the
  // error carries the "chat busy" reason.
  const Case cases[] = {
      {"restored",
       {{"cursor:composer:1", "Alpha's own"}},
       nlohmann::json::object(),
       TestBatchItemState::passed,
       "",
       "Alpha's own"},
      {"the restore is refused",
       {{"cursor:composer:1", "Alpha's own"}},
       {{"rename cursor:composer:1 Alpha's own",
         {{"exit", 1}, {"output", "Rename failed.\nReason: chat busy\n"}}}},
       TestBatchItemState::failed,
       "the chat keeps the test title: chat busy",
       "Tamrel Cursor rename verification "},
      {"no title of its own",
       {{"cursor:composer:1", ""}},
       nlohmann::json::object(),
       TestBatchItemState::blocked,
       "the chat has no title of its own to give back",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.chats(c.chats);
    root_.script(c.script);
    open();
    check("cursor", TestType::rename);
    on_command(*app_, kRunSelectedButton);
    pump_until(kBatchPrepared);
    // The case without a title also ends through kItemFinished: its block is found by the worker,
    // not during preparation as with a missing target.
    pump_until(kItemFinished);
    ASSERT_TRUE(app_->loaded_batch);
    EXPECT_EQ(batch().items[0].state, c.state);
    EXPECT_EQ(batch().items[0].error.rfind(c.error_start, 0), 0u) << batch().items[0].error;
    EXPECT_EQ(root_.chats()["cursor:composer:1"].get<std::string>().rfind(c.title_after, 0), 0u)
        << root_.chats().dump();
  }
}

TEST_F(BatchRunner, ClosingDuringACommandCancelsItAndInterruptsTheBatch) {
  // The command would take 60 seconds, while shutdown must return in under 30, so passing shows
  // that it did not wait for the command to end by itself.
  root_.script({{"create", {{"sleep_ms", 60000}, {"output", "late\n"}}}});
  open();
  check("cursor", TestType::create);
  check("codex_cli", TestType::create);
  on_command(*app_, kRunSelectedButton);
  pump_until(kBatchPrepared);
  ASSERT_TRUE(app_->busy);
  const auto started = std::chrono::steady_clock::now();
  shutdown_batch_runner(*app_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(batch().state, TestBatchState::interrupted);
  // The item whose command was running becomes cancelled, and the one that never started becomes
  // interrupted. No post is pumped after shutdown, so both states must be set by the time it
  // returns.
  EXPECT_EQ(batch().items[0].state, TestBatchItemState::cancelled);
  EXPECT_EQ(batch().items[1].state, TestBatchItemState::interrupted);
  EXPECT_EQ(batch().items[1].error, "GUI closed before this batch item completed");
  const std::optional<TestBatch> saved = load_batch(app_->batches_dir, batch().batch_id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state, TestBatchState::interrupted);
  EXPECT_EQ(saved->items[1].state, TestBatchItemState::interrupted);
  // The destroy that follows the close does nothing more.
  const std::string text = batch_json(*saved);
  shutdown_batch_runner(*app_);
  EXPECT_EQ(batch_json(*load_batch(app_->batches_dir, batch().batch_id)), text);
  EXPECT_FALSE(app_->watchers.messages_thread.joinable());
}

TEST_F(BatchRunner, AReopenedWindowShowsTheInterruptedBatch) {
  // Stands for a batch saved while its item was still running. It must be on disk before open(),
  // which loads it and turns both batch and item to interrupted. The item sets no test type, and
  // the last check shows it counted as a create.
  TestBatch left;
  left.batch_id = "0123456789abcdef0123456789abcdef";
  left.created_at = "2026-01-01T00:00:00Z";
  left.state = TestBatchState::running;
  TestBatchItem item;
  item.item_id = left.batch_id + "-0";
  item.provider = "cursor";
  item.state = TestBatchItemState::running;
  left.items.push_back(item);
  std::string error;
  ASSERT_TRUE(save_batch(test_runs_directory() / "batches", left, error));
  open();
  ASSERT_TRUE(app_->loaded_batch);
  EXPECT_EQ(batch().state, TestBatchState::interrupted);
  // An interrupted item counts as complete, hence 1/1, and the batch is shown by the first eight
  // characters of its id.
  EXPECT_EQ(status(), "Batch 01234567  |  interrupted  |  1/1 complete");
  EXPECT_EQ(window_.text(app_->rows[2].controls.status), "C: interrupted | S: ready | R: ready");
}

TEST_F(BatchRunner, DiscoveryRefreshesTargetsOrReportsItsFailure) {
  open();
  on_command(*app_, kRefreshTargetsButton);
  EXPECT_EQ(status(), "Running one-shot provider discovery");
  EXPECT_FALSE(window_.is_enabled(kRefreshTargetsButton));
  pump_until(kTargetsDiscovered);
  EXPECT_EQ(status(), "Provider targets refreshed from one-shot discovery");
  EXPECT_TRUE(window_.is_enabled(kRefreshTargetsButton));

  // From here discovery exits with 3. The same failure is reported with a different prefix
  // depending on whether Refresh or Run started it.
  root_.script({{"discover", {{"exit", 3}, {"output", "no\n"}}}});
  on_command(*app_, kRefreshTargetsButton);
  pump_until(kTargetsDiscovered);
  EXPECT_TRUE(status().starts_with("Provider discovery failed: ")) << status();
  check("cursor", TestType::create);
  on_command(*app_, kRunSelectedButton);
  pump_until(kBatchPrepared);
  EXPECT_TRUE(status().starts_with("Batch preparation failed: ")) << status();
  EXPECT_FALSE(app_->loaded_batch);
  // A failed preparation must leave no batch file. The exists check comes first because is_empty
  // throws on a missing path; a missing folder and an empty one both pass.
  EXPECT_FALSE(fs::exists(app_->batches_dir) && !fs::is_empty(app_->batches_dir));
}

TEST_F(BatchRunner, AResultWithoutItsBatchIsDropped) {
  open();
  auto stray = std::make_unique<BatchItemResult>();
  // No batch is loaded, so position 3 has no item to refer to. The result must be rejected before
  // the position is used as an index.
  stray->position = 3;
  finish_batch_item(*app_, std::move(stray));
  EXPECT_EQ(status(), "Batch worker returned without a matching durable batch item");
}

}  // namespace
}  // namespace tamrel
