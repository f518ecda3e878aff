// Runs the checked provider tests of the mailbox window as one paced batch: preparation and
// each item on a worker thread that posts its result back, reply deadlines on timers, stop,
// reconciliation with the mailbox and the delivery log, and the shutdown that interrupts what
// is unfinished. Everything here runs on the window thread except the worker bodies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mailbox/provider_rows.h"
#include "mailbox/test_batch.h"
#include "mailbox/window_port.h"
#include "testsuite/test_runs/test_run_record.h"

namespace tamrel {

struct AppState;

struct TargetDiscoveryResult : PostedPayload {
  std::vector<ProviderTargetRow> target_rows;
  std::string error;
};

struct PreparedBatch : PostedPayload {
  TestBatch batch;
  TargetDiscoveryResult discovery;
};

struct BatchItemResult : PostedPayload {
  std::size_t position = 0;
  TestRunRecord record;
  // A rename that did not run: the chat had no title of its own to give back.
  bool skipped = false;
  std::string skip_reason;
};

void refresh_targets(AppState& app);
void start_batch(AppState& app);
void request_stop_after_current(AppState& app);
void on_batch_prepared(AppState& app, std::unique_ptr<PostedPayload> payload);
void on_targets_discovered(AppState& app, std::unique_ptr<PostedPayload> payload);
void finish_batch_item(AppState& app, std::unique_ptr<PostedPayload> payload);
void start_next_item(AppState& app);
void on_deadline_timer(AppState& app, std::uint64_t id);
void refresh_mailbox(AppState& app);
void reread_delivery_log(AppState& app);
void reconcile_batch_items(AppState& app);
void process_pending_deadlines(AppState& app);
void check_batch_completion(AppState& app);
void stop_batch_now(AppState& app);
void update_action_buttons(AppState& app);
void show_batch_status(AppState& app);
bool persist_loaded_batch(AppState& app);
// Only the first call acts.
void shutdown_batch_runner(AppState& app);

// The window's view of the mailbox (also used by the window's own commands).
void fill_message_list(AppState& app);
void show_selected_message_details(AppState& app);
void copy_selected_message_body(AppState& app);
void set_status_text(AppState& app, const std::string& text);

}  // namespace tamrel
