/*
 * Runs a batch of provider tests one at a time for the mailbox window. Preparation, discovery and
 * test commands run on worker threads that hold test_mutex and post a payload; the window thread
 * joins the worker, clears busy and applies the result. Finished commands may still await a reply,
 * so mailbox messages, the delivery log and deadline timers settle those items later through
 * reconcile_locked. Batch changes are saved as they happen. busy must be set before a worker
 * starts and cleared after its join, since the window thread relies on it to stay off the locked
 * store.
 */
#include "mailbox/batch_runner.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "mailbox/app_state.h"
#include "testsuite/test_runs/installed_cli.h"
#include "testsuite/test_runs/test_operations.h"

namespace tamrel {

namespace {

// Moves the payload out of the caller's pointer. A null payload or one of another type gives null,
// which the callers test for.
template <typename Result>
std::unique_ptr<Result> take_payload(std::unique_ptr<PostedPayload>& payload) {
  return std::unique_ptr<Result>(dynamic_cast<Result*>(payload.release()));
}

// Without a loaded batch this is false, so a first batch may start; while it is true, a new batch
// and a target refresh are refused.
bool loaded_batch_unfinished(const AppState& app) {
  return app.loaded_batch && is_unfinished_batch_state(app.loaded_batch->state);
}

bool is_passing_stage(TestStage stage) {
  return stage == TestStage::response_received || stage == TestStage::response_received_late ||
         stage == TestStage::rename_verified;
}

// A stage that is in neither this group nor the passing one, such as awaiting_mailbox_response,
// leaves its item open for a later look.
bool is_failing_stage(TestStage stage) {
  return stage == TestStage::rename_verification_failed ||
         stage == TestStage::failed_before_dispatch ||
         stage == TestStage::provider_delivery_failed ||
         stage == TestStage::response_not_received_by_deadline || stage == TestStage::cancelled;
}

// The map is keyed by timer id, so the test id has to be searched for; erase hands back the next
// iterator, which keeps the walk valid.
void kill_response_deadlines(AppState& app, const std::string& test_id) {
  for (auto it = app.deadline_timers.begin(); it != app.deadline_timers.end();) {
    if (it->second == test_id) {
      app.window.kill_timer(it->first);
      it = app.deadline_timers.erase(it);
    } else {
      ++it;
    }
  }
}

void arm_response_deadline(AppState& app, const std::string& test_id) {
  if (test_id.empty()) return;
  // Ids count up from kFirstDeadlineTimerId and are not reused, so they cannot meet
  // kSpacingTimerId, and an old timer cannot be taken for a newer one.
  const std::uint64_t id = app.next_deadline_timer_id++;
  if (app.window.set_timer(id, app.options.response_deadline_ms)) {
    app.deadline_timers[id] = test_id;
  } else {
    // Without a timer nothing would ever end the wait, so the test is queued as due for the next
    // process_pending_deadlines.
    app.pending_deadlines.push_back(test_id);
  }
}

// Folds the evidence of every settled test run into the loaded batch's items. The caller holds
// the test mutex.
void reconcile_locked(AppState& app) {
  // test_mutex is not recursive, so nothing called from here may lock it again.
  if (!app.loaded_batch) return;
  bool changed = false;
  for (TestBatchItem& item : app.loaded_batch->items) {
    // An empty test id means that no result has come back for the item yet. A terminal item keeps
    // its first verdict, even if a later message changes the run's stage.
    if (item.test_id.empty() || is_terminal_item_state(item.state)) continue;
    const std::optional<TestRunRecord> run = find_test_run(app.store, item.test_id);
    if (!run) continue;
    if (is_passing_stage(run->final_state)) {
      item.state = TestBatchItemState::passed;
      item.completed_at = utc_timestamp();
      item.error.clear();
    } else if (is_failing_stage(run->final_state)) {
      item.state = TestBatchItemState::failed;
      item.completed_at = utc_timestamp();
      // Without an error text the stage's name serves as the reason, so a failed item is never
      // blank.
      item.error = run->error.empty() ? test_stage_name(run->final_state) : run->error;
    } else {
      continue;
    }
    // The item is settled, so a deadline still running for it must not fire and mark the test as
    // missed.
    kill_response_deadlines(app, item.test_id);
    changed = true;
  }
  if (changed) {
    persist_loaded_batch(app);
    update_row_statuses(app);
  }
  check_batch_completion(app);
}

// The preparation worker's body; holds the test mutex throughout.
void prepare_batch(std::stop_token stop, AppState& app, std::vector<std::string> keys,
                   std::vector<SelectedTest> tests) {
  auto prepared = std::make_unique<PreparedBatch>();
  {
    // Held through discovery as well, which may take long; the window thread avoids waiting here
    // by checking busy before it locks.
    std::lock_guard lock(app.test_mutex);
    const InstalledCliDiscoveryResult discovery =
        run_installed_cli_discovery(stop, app.options.cli);
    // An empty error is how the window thread recognises success, so a failure to save is reported
    // through the same field further down.
    prepared->discovery.error = discovery.ok ? "" : discovery.error;
    if (discovery.ok) {
      prepared->discovery.target_rows =
          build_provider_target_rows(app.store, keys, tests, app.options.provider_installed);
      TestBatch& batch = prepared->batch;
      batch.batch_id = random_hex_id();
      batch.created_at = utc_timestamp();
      batch.state = TestBatchState::queued;
      for (std::size_t i = 0; i < tests.size(); ++i) {
        const SelectedTest& test = tests[i];
        TestBatchItem item;
        item.sequence = static_cast<int>(i);
        // The id is the batch id plus the position: the third test of batch "ab" has sequence 2
        // and id "ab-2".
        item.item_id = batch.batch_id + "-" + std::to_string(i);
        item.preset_id = test.preset_id;
        item.test_type = test.test_type;
        item.provider = test.provider_key;
        item.target_session_id = test.target_session_id;
        item.target_display_name = test.target_display_name;
        item.operation_supported = test.operation_supported;
        // A create test makes its own session, while send and rename need a discovered one. The
        // first row of the provider that has agents supplies it, and its id and name replace those
        // selected earlier.
        if (test.test_type != TestType::create) {
          for (const ProviderTargetRow& row : prepared->discovery.target_rows) {
            if (row.provider_key != test.provider_key || row.agents.empty()) continue;
            const AgentRecord& agent =
                row.agents[pick_agent_index(row.agents, test.target_session_id)];
            item.target_session_id = agent.provider_session_id;
            item.target_display_name = agent.display_name;
            break;
          }
        }
        // Support is tested first, so an unsupported operation without a target is reported as
        // unsupported and not as blocked.
        if (!item.operation_supported) {
          item.state = TestBatchItemState::unsupported;
          item.error = "selected provider operation is not implemented";
          item.completed_at = utc_timestamp();
        } else if (item.test_type != TestType::create && item.target_session_id.empty()) {
          item.state = TestBatchItemState::blocked;
          item.error = "no discovered target exists for this provider";
          item.completed_at = utc_timestamp();
        }
        batch.items.push_back(std::move(item));
      }
      std::string save_error;
      // The batch is on disk before the window gets it; if saving fails, the error keeps
      // on_batch_prepared from loading it.
      if (!save_batch(app.batches_dir, batch, save_error)) prepared->discovery.error = save_error;
    }
  }
  // A stop means the window is closing, and a prepared batch that has not started can be dropped.
  if (stop.stop_requested()) return;
  std::unique_ptr<PostedPayload> payload = std::move(prepared);
  app.window.post(kBatchPrepared, payload);
}

void discover_targets(std::stop_token stop, AppState& app, std::vector<std::string> keys) {
  // Works like the preparation but passes no selected tests and builds no batch, so the result is
  // just the target rows.
  auto result = std::make_unique<TargetDiscoveryResult>();
  {
    std::lock_guard lock(app.test_mutex);
    const InstalledCliDiscoveryResult discovery =
        run_installed_cli_discovery(stop, app.options.cli);
    result->error = discovery.ok ? "" : discovery.error;
    if (discovery.ok) {
      result->target_rows =
          build_provider_target_rows(app.store, keys, {}, app.options.provider_installed);
    }
  }
  if (stop.stop_requested()) return;
  std::unique_ptr<PostedPayload> payload = std::move(result);
  app.window.post(kTargetsDiscovered, payload);
}

void run_batch_item(std::stop_token stop, AppState& app, TestBatchItem item, std::size_t position) {
  // The item is a copy and the worker leaves loaded_batch alone; position tells the window thread
  // which item the result belongs to.
  auto result = std::make_unique<BatchItemResult>();
  result->position = position;
  {
    std::lock_guard lock(app.test_mutex);
    TestOperationResult outcome;
    switch (item.test_type) {
      case TestType::create:
        // stop reaches the running command, so a shutdown does not have to wait for its normal
        // end.
        outcome = run_create_test(app.store, item.preset_id, "", "", "", stop, app.options.cli);
        break;
      case TestType::send:
        outcome = run_send_test(app.store, item.preset_id, item.target_session_id, "", "", stop,
                                app.options.cli);
        break;
      case TestType::rename:
        outcome = run_rename_test(app.store, item.preset_id, item.target_session_id, "", stop,
                                  app.options.cli);
        break;
    }
    result->record = std::move(outcome.record);
    result->skipped = outcome.skipped;
    result->skip_reason = std::move(outcome.skip_reason);
  }
  // Posted even after a stop request, unlike the other workers' results: the command may have
  // taken effect, and shutdown_batch_runner collects the result to record it.
  std::unique_ptr<PostedPayload> payload = std::move(result);
  app.window.post(kItemFinished, payload);
}

}  // namespace

void set_status_text(AppState& app, const std::string& text) {
  app.window.set_text(kStatusBar, utf8_to_wide(text));
}

void update_action_buttons(AppState& app) {
  const bool idle = runner_is_idle(app);
  for (const int id :
       {kSelectAllButton, kClearTestsButton, kRefreshTargetsButton, kRunSelectedButton}) {
    app.window.enable(id, idle);
  }
  // This depends on the batch and not on idleness, so stopping stays possible during a command and
  // in the pause between tests.
  app.window.enable(kStopAfterCurrentButton, loaded_batch_unfinished(app));
  set_rows_enabled(app);
}

void show_batch_status(AppState& app) {
  if (!app.loaded_batch) return;
  const TestBatch& batch = *app.loaded_batch;
  // With five items of which two are finished, the count reads "2/5 complete"; the id is cut to
  // its first eight characters.
  std::string text = "Batch " + batch.batch_id.substr(0, 8) + "  |  " +
                     batch_state_name(batch.state) + "  |  " +
                     std::to_string(finished_item_count(batch)) + "/" +
                     std::to_string(batch.items.size()) + " complete";
  if (batch.state == TestBatchState::waiting_between_tests) text += "  |  next test in 30 seconds";
  set_status_text(app, text);
}

bool persist_loaded_batch(AppState& app) {
  // Having nothing to save counts as success. On a failed save the callers here carry on with the
  // batch in memory.
  if (!app.loaded_batch) return true;
  std::string error;
  if (save_batch(app.batches_dir, *app.loaded_batch, error)) return true;
  set_status_text(app, "Batch persistence failed: " + error);
  return false;
}

void start_batch(AppState& app) {
  // The loaded batch is still needed while replies are awaited, so an idle runner alone is not
  // enough to replace it.
  if (app.closing.load() || app.busy.load() || loaded_batch_unfinished(app)) return;
  std::vector<SelectedTest> tests = collect_selected_tests(app);
  if (tests.empty()) {
    set_status_text(app, "Select at least one provider test");
    return;
  }
  reset_row_statuses(app);
  // Set before the worker starts: from here until the result is joined, window thread code leaves
  // the store alone.
  app.busy = true;
  update_action_buttons(app);
  set_status_text(app, "Preparing batch: running one-shot discovery and validating targets");
  try {
    app.preparation_worker =
        std::jthread(prepare_batch, std::ref(app), provider_row_keys(app), std::move(tests));
  } catch (const std::exception& error) {
    // The jthread constructor throws when no thread can be started. No result will then be posted,
    // so busy has to be cleared here or the runner would stay blocked.
    app.busy = false;
    update_action_buttons(app);
    set_status_text(app, std::string("Unable to start batch preparation: ") + error.what());
  }
}

void on_batch_prepared(AppState& app, std::unique_ptr<PostedPayload> payload) {
  std::unique_ptr<PreparedBatch> prepared = take_payload<PreparedBatch>(payload);
  // Posting is the worker's last step, so this wait is short; after it the mutex is free and busy
  // may be cleared.
  if (app.preparation_worker.joinable()) app.preparation_worker.join();
  app.busy = false;
  if (!prepared) return;
  apply_target_rows(app, prepared->discovery.target_rows);
  if (prepared->discovery.error.empty()) {
    app.loaded_batch = std::move(prepared->batch);
    app.batch_loaded_since_open = true;
    update_row_statuses(app);
    update_action_buttons(app);
    start_next_item(app);
  } else {
    set_status_text(app, "Batch preparation failed: " + prepared->discovery.error);
    update_action_buttons(app);
  }
}

void start_next_item(AppState& app) {
  if (app.closing.load() || !app.loaded_batch || app.busy.load()) return;
  TestBatch& batch = *app.loaded_batch;
  // Preparation may already have settled some items. If item 0 is terminal and item 1 is queued,
  // the index moves to 1 before anything runs.
  while (batch.next_item_index < batch.items.size() &&
         is_terminal_item_state(batch.items[batch.next_item_index].state)) {
    ++batch.next_item_index;
  }
  // Tested before an item is marked as running, so a stop requested during the pause starts no
  // further test.
  if (batch.stop_after_current) {
    stop_batch_now(app);
    return;
  }
  // Past the last item nothing is left to start, but replies may be outstanding;
  // check_batch_completion decides between waiting and done.
  if (batch.next_item_index >= batch.items.size()) {
    persist_loaded_batch(app);
    check_batch_completion(app);
    update_action_buttons(app);
    return;
  }
  const std::size_t position = batch.next_item_index;
  TestBatchItem& item = batch.items[position];
  item.state = TestBatchItemState::running;
  item.started_at = utc_timestamp();
  // Set with the first item that runs and then kept, so later items do not move the batch's start.
  if (batch.started_at.empty()) batch.started_at = item.started_at;
  batch.state = TestBatchState::running;
  app.busy = true;
  // The running state is saved before the command starts, so a process that dies midway leaves a
  // trace of the item on disk.
  persist_loaded_batch(app);
  update_row_statuses(app);
  show_batch_status(app);
  update_action_buttons(app);
  try {
    // jthread copies the item, so the window thread may go on changing its own while the command
    // runs.
    app.item_worker = std::jthread(run_batch_item, std::ref(app), item, position);
  } catch (const std::exception& error) {
    app.busy = false;
    item.state = TestBatchItemState::failed;
    item.completed_at = utc_timestamp();
    item.error = std::string("unable to start batch worker: ") + error.what();
    persist_loaded_batch(app);
    update_row_statuses(app);
    update_action_buttons(app);
    set_status_text(app, std::string("Unable to start batch worker: ") + error.what());
  }
}

void finish_batch_item(AppState& app, std::unique_ptr<PostedPayload> payload) {
  std::unique_ptr<BatchItemResult> result = take_payload<BatchItemResult>(payload);
  // Also called by shutdown_batch_runner, which has joined the worker already; hence the joinable
  // test.
  if (app.item_worker.joinable()) app.item_worker.join();
  app.busy = false;
  // The position is checked against the batch as it is now, before it is used as an index.
  if (!result || !app.loaded_batch || result->position >= app.loaded_batch->items.size()) {
    update_action_buttons(app);
    set_status_text(app, "Batch worker returned without a matching durable batch item");
    return;
  }
  TestBatch& batch = *app.loaded_batch;
  TestBatchItem& item = batch.items[result->position];
  const TestRunRecord& record = result->record;
  // Stored before the outcome is judged, because the deadline and later reconciling find the item
  // by this id.
  item.test_id = record.test_id;
  if (result->skipped) {
    item.state = TestBatchItemState::blocked;
    item.completed_at = utc_timestamp();
    item.error = result->skip_reason;
  } else if (record.title_restore == kTitleRestoreFailed) {
    // A chat left with the test's title fails the item, whatever the rename did.
    item.state = TestBatchItemState::failed;
    item.completed_at = utc_timestamp();
    const std::string& detail = record.title_restore_detail;
    // Keeps the first line of the detail: "a\nb" gives "a". Without a newline find returns npos
    // and the whole text stays.
    item.error = "the chat keeps the test title: " + detail.substr(0, detail.find('\n'));
  } else {
    switch (record.final_state) {
      case TestStage::awaiting_mailbox_response:
        item.state = TestBatchItemState::awaiting_response;
        // The command is done but its reply is not, so the item stays open under a deadline.
        // During shutdown the timers are already cleared and no new one may appear.
        if (!app.closing.load()) arm_response_deadline(app, item.test_id);
        break;
      case TestStage::response_received:
      case TestStage::response_received_late:
      case TestStage::rename_verified:
        item.state = TestBatchItemState::passed;
        item.completed_at = utc_timestamp();
        break;
      case TestStage::cancelled:
        item.state = TestBatchItemState::cancelled;
        item.completed_at = utc_timestamp();
        item.error = record.error.empty() ? "provider command cancelled" : record.error;
        break;
      default:
        item.state = TestBatchItemState::failed;
        item.completed_at = utc_timestamp();
        item.error = record.error.empty() ? test_stage_name(record.final_state) : record.error;
        break;
    }
  }
  // The index moves past the finished item, position 2 giving at least 3, and max keeps it from
  // ever going back.
  batch.next_item_index = std::max<std::uint64_t>(batch.next_item_index, result->position + 1);
  persist_loaded_batch(app);
  update_row_statuses(app);
  // During shutdown the saved result is all that is wanted; nothing below may start a timer or
  // another test.
  if (app.closing.load()) return;
  // Runs before the pending deadlines, so that a reply which arrived during the command can settle
  // its item before the deadline is marked as missed.
  refresh_mailbox(app);
  reread_delivery_log(app);
  process_pending_deadlines(app);
  if (!app.loaded_batch) return;
  if (batch.stop_after_current) {
    stop_batch_now(app);
    return;
  }
  const bool some_queued = std::any_of(
      batch.items.begin(), batch.items.end(),
      [](const TestBatchItem& queued) { return queued.state == TestBatchItemState::queued; });
  if (some_queued) {
    batch.state = TestBatchState::waiting_between_tests;
    persist_loaded_batch(app);
    show_batch_status(app);
    app.window.set_timer(kSpacingTimerId,
                         static_cast<std::uint32_t>(batch.spacing_seconds) * 1000u);
    update_action_buttons(app);
    return;
  }
  check_batch_completion(app);
  update_action_buttons(app);
}

void on_deadline_timer(AppState& app, std::uint64_t id) {
  const auto found = app.deadline_timers.find(id);
  // An id that is no longer listed belongs to a test settled earlier, so a late timer event has no
  // effect.
  if (found == app.deadline_timers.end()) return;
  // Copied because erasing the entry below destroys the string it came from.
  const std::string test_id = found->second;
  app.window.kill_timer(id);
  app.deadline_timers.erase(found);
  // The worker holds test_mutex for the whole command, so locking now would freeze the window; the
  // id waits until finish_batch_item.
  if (app.busy.load()) {
    app.pending_deadlines.push_back(test_id);
    return;
  }
  std::lock_guard lock(app.test_mutex);
  mark_deadline_missed(app.store, test_id);
  reconcile_locked(app);
}

void process_pending_deadlines(AppState& app) {
  if (app.busy.load() || app.pending_deadlines.empty()) return;
  // The list is emptied as it is taken, so no deadline is handled twice, and one reconcile then
  // covers the whole group.
  const std::vector<std::string> due = std::exchange(app.pending_deadlines, {});
  std::lock_guard lock(app.test_mutex);
  for (const std::string& test_id : due) mark_deadline_missed(app.store, test_id);
  reconcile_locked(app);
}

void reconcile_batch_items(AppState& app) {
  if (app.busy.load()) return;
  std::lock_guard lock(app.test_mutex);
  reconcile_locked(app);
}

void refresh_mailbox(AppState& app) {
  const MailboxReloadResult reload = reload_mailbox_view(app.mailbox);
  // listed_mailbox_version starts empty and an empty optional differs from any number, so the
  // first refresh always fills the list.
  if (app.listed_mailbox_version != app.mailbox.version) {
    fill_message_list(app);
    app.listed_mailbox_version = app.mailbox.version;
  }
  // The list is refreshed even during a command; only the store has to wait. finish_batch_item
  // calls this again once busy is clear, so messages seen meanwhile are still applied.
  if (!app.busy.load()) {
    std::lock_guard lock(app.test_mutex);
    apply_mailbox_messages(app.store, app.mailbox.messages);
    reconcile_locked(app);
  }
  if (!reload.ok) {
    set_status_text(app, "Mailbox refresh failed: " + reload.error);
  } else if (!app.batch_loaded_since_open) {
    // Shown until a batch is loaded in this window; after that the count would overwrite the
    // batch's own status.
    set_status_text(app, std::to_string(reload.message_count) + " mailbox messages");
  }
}

void reread_delivery_log(AppState& app) {
  if (app.busy.load()) return;
  std::lock_guard lock(app.test_mutex);
  // Evidence goes into the store first, and reconciling then carries it over to the batch items.
  apply_delivery_log(app.store, delivery_log_path());
  reconcile_locked(app);
}

void check_batch_completion(AppState& app) {
  if (!loaded_batch_unfinished(app)) return;
  TestBatch& batch = *app.loaded_batch;
  // As long as the index has not reached the end, the batch is not ready to be judged.
  if (batch.next_item_index < batch.items.size()) return;
  // With three items handed out and two finished, the batch goes to awaiting_responses; once the
  // third settles, another call completes it, with failures if an item did not pass.
  if (finished_item_count(batch) == batch.items.size()) {
    batch.state = has_unpassed_item(batch) ? TestBatchState::completed_with_failures
                                           : TestBatchState::completed;
    batch.completed_at = utc_timestamp();
    persist_loaded_batch(app);
    update_row_statuses(app);
    // A batch finished by a late reply or deadline frees the run buttons too, not only the rows.
    update_action_buttons(app);
  } else {
    batch.state = TestBatchState::awaiting_responses;
    persist_loaded_batch(app);
  }
  show_batch_status(app);
}

void request_stop_after_current(AppState& app) {
  if (!loaded_batch_unfinished(app)) return;
  app.loaded_batch->stop_after_current = true;
  // The flag is saved before anything else, so it also holds while a command runs;
  // finish_batch_item then reads it and stops.
  persist_loaded_batch(app);
  if (app.busy.load()) {
    set_status_text(app, "Batch will stop after the current provider command completes");
    return;
  }
  // Between tests the spacing timer is pending, and it must not fire for a batch that has been
  // stopped.
  app.window.kill_timer(kSpacingTimerId);
  stop_batch_now(app);
}

void stop_batch_now(AppState& app) {
  if (!app.loaded_batch) return;
  TestBatch& batch = *app.loaded_batch;
  bool some_open = false;
  for (TestBatchItem& item : batch.items) {
    // Only queued items are cancelled. With item 0 awaiting a reply and items 1 and 2 queued, the
    // last two are cancelled and the batch waits for item 0.
    if (item.state == TestBatchItemState::queued) {
      item.state = TestBatchItemState::cancelled;
      item.completed_at = utc_timestamp();
      item.error = "stopped before this test started";
    } else if (item.state == TestBatchItemState::running ||
               item.state == TestBatchItemState::awaiting_response) {
      some_open = true;
    }
  }
  // No item is left to start, and with the index at the end check_batch_completion can close the
  // batch when the open replies settle.
  batch.next_item_index = batch.items.size();
  if (some_open) {
    batch.state = TestBatchState::awaiting_responses;
  } else {
    batch.state = TestBatchState::stopped;
    batch.completed_at = utc_timestamp();
  }
  persist_loaded_batch(app);
  update_row_statuses(app);
  show_batch_status(app);
  update_action_buttons(app);
}

void refresh_targets(AppState& app) {
  if (app.closing.load() || app.busy.load() || loaded_batch_unfinished(app)) return;
  app.busy = true;
  update_action_buttons(app);
  set_status_text(app, "Running one-shot provider discovery");
  try {
    app.discovery_worker = std::jthread(discover_targets, std::ref(app), provider_row_keys(app));
  } catch (const std::exception& error) {
    // As in start_batch, a thread that did not start posts nothing, so busy is taken back here.
    app.busy = false;
    update_action_buttons(app);
    set_status_text(app, std::string("Unable to start provider discovery: ") + error.what());
  }
}

void on_targets_discovered(AppState& app, std::unique_ptr<PostedPayload> payload) {
  std::unique_ptr<TargetDiscoveryResult> result = take_payload<TargetDiscoveryResult>(payload);
  if (app.discovery_worker.joinable()) app.discovery_worker.join();
  app.busy = false;
  // A failed discovery leaves the rows as they are and reports the error; without a result the
  // buttons are still updated below.
  if (result && !result->error.empty()) {
    set_status_text(app, "Provider discovery failed: " + result->error);
  } else if (result) {
    apply_target_rows(app, result->target_rows);
    set_status_text(app, "Provider targets refreshed from one-shot discovery");
  }
  update_action_buttons(app);
}

void shutdown_batch_runner(AppState& app) {
  // The exchange makes a second call return at once, and closing stops other code from starting
  // work or arming deadlines from here on.
  if (app.closing.exchange(true)) return;
  app.window.kill_timer(kSpacingTimerId);
  for (const auto& [id, test_id] : app.deadline_timers) app.window.kill_timer(id);
  app.deadline_timers.clear();
  // All three are asked to stop before the first join, so they wind down together and not one
  // after another.
  app.discovery_worker.request_stop();
  app.preparation_worker.request_stop();
  app.item_worker.request_stop();
  stop_folder_watchers(app.watchers);
  if (app.discovery_worker.joinable()) app.discovery_worker.join();
  if (app.preparation_worker.joinable()) app.preparation_worker.join();
  if (app.item_worker.joinable()) app.item_worker.join();
  // After the joins no more results can arrive. One that was posted but not yet handled is
  // recorded here, and with closing set finish_batch_item saves it and returns.
  for (std::unique_ptr<PostedPayload>& result : app.window.take_posted(kItemFinished)) {
    finish_batch_item(app, std::move(result));
  }
  if (loaded_batch_unfinished(app)) {
    // Comes after the posted results are applied; otherwise a test that did finish could be
    // recorded as interrupted.
    mark_batch_interrupted(*app.loaded_batch, utc_timestamp());
    persist_loaded_batch(app);
  }
  // These results are taken and dropped, which frees the payloads: targets and an unstarted batch
  // are of no use to a closing window.
  app.window.take_posted(kTargetsDiscovered);
  app.window.take_posted(kBatchPrepared);
}

void fill_message_list(AppState& app) {
  MailboxView& view = app.mailbox;
  const std::vector<MailboxListEntry> entries = build_mailbox_list_entries(view);
  std::vector<ListRow> rows;
  rows.reserve(entries.size());
  for (const MailboxListEntry& entry : entries) {
    rows.push_back(ListRow{utf8_to_wide(entry.received), utf8_to_wide(entry.sender),
                           utf8_to_wide(entry.provider_and_run), utf8_to_wide(entry.preview)});
  }
  std::optional<std::size_t> selected;
  // The bound guards against a list that has become shorter than the old selection.
  if (view.has_selection && view.selected_index < rows.size()) {
    selected = view.selected_index;
  } else if (!rows.empty()) {
    // The first message is selected in the view too, so that the details pane filled below matches
    // the highlighted row. An empty list leaves no selection.
    select_mailbox_message(view, 0);
    selected = 0;
  }
  app.window.set_list_rows(kMessageList, rows, selected);
  show_selected_message_details(app);
}

void show_selected_message_details(AppState& app) {
  app.window.set_text(kDetailsPane, utf8_to_wide(selected_message_details(app.mailbox)));
}

void copy_selected_message_body(AppState& app) {
  const std::string body = utf8_to_wide(selected_message_body(app.mailbox));
  // An empty body does not replace what the clipboard already holds.
  if (!body.empty()) app.window.copy_to_clipboard(body);
}

}  // namespace tamrel
