/*
 * Computes where the mailbox window's controls go, describes and creates them, and routes user
 * commands, timers and posted messages to the code that acts on them. The state lives in AppState,
 * which the functions here receive by reference, and the widgets are reached through app.window.
 * Creation comes first, since it builds the provider rows that the layout and the control list
 * read; on_window_created then loads earlier results and fills the window. After that the handlers
 * run one event at a time, mostly as thin dispatchers, with the clear command as the one longer
 * flow.
 */
#include "mailbox/mailbox_window.h"

#include <algorithm>

#include "foundation/state_paths.h"
#include "mailbox/app_state.h"
#include "mailbox/batch_runner.h"

namespace tamrel {

namespace {

constexpr const char* kRowLabelTooltip =
    "Muted text means the provider was not detected. Tests remain available because detection "
    "can be incomplete.";

}  // namespace

// 92 pixels of the height are set aside. The grid gets 46 percent of the rest, held between 310
// and 370, and the mailbox part takes what remains, so it absorbs the extra height of a tall
// window. 1280 by 852 gives content 760, grid 349, mailbox 411 and list width 730. The content
// floor of 300 is below the grid floor of 310, so a very low window yields a mailbox height of
// -10.
LayoutSplit layout_split(int width, int height) {
  LayoutSplit split;
  split.list_width = (width - 20) * 58 / 100;
  split.content = std::max(height - 92, 300);
  split.grid = std::clamp(split.content * 46 / 100, 310, 370);
  split.mailbox = split.content - split.grid;
  return split;
}

std::vector<ControlPlace> layout_places(int width, int height, std::size_t rows) {
  const LayoutSplit split = layout_split(width, height);
  const int b = split.list_width;
  const int c = split.mailbox;
  // The list ends at b + 6 and the details start at b + 14, which leaves 8 pixels between them and
  // 10 at the right edge.
  std::vector<ControlPlace> places = {
      {kRefreshButton, 10, 10, 104, 28},    {kCopyButton, 120, 10, 92, 28},
      {kOpenLogsButton, 218, 10, 120, 28},  {kClearButton, 344, 10, 104, 28},
      {kMessageList, 10, 48, b - 4, c - 8}, {kDetailsPane, b + 14, 48, width - b - 24, c - 8},
  };
  const int y = c + 48;
  places.push_back({kSelectAllButton, 18, y, 92, 28});
  places.push_back({kClearTestsButton, 116, y, 72, 28});
  places.push_back({kRefreshTargetsButton, 194, y, 124, 28});
  places.push_back({kRunSelectedButton, 324, y, 118, 28});
  places.push_back({kStopAfterCurrentButton, 448, y, 146, 28});
  places.push_back({kSpacingText, 608, c + 53, std::max(width - 620, 180), 22});
  // The columns follow the window width within limits, and w3 is what the others leave. The status
  // column starts at g + w2 + 208, so subtracting 226 keeps 18 pixels free at the right, matching
  // the left inset, until the floor of 180 takes over. At width 1000 this gives g 166, w2 303 and
  // w3 305.
  const int g = std::clamp((width - 20) * 17 / 100, 145, 205);
  const int w2 = std::clamp((width - 20) * 31 / 100, 250, 390);
  const int w3 = std::max(width - w2 - g - 226, 180);
  const int header = c + 82;
  places.push_back({kProviderHeader, 18, header, g, 22});
  places.push_back({kCreateHeader, g + 18, header, 58, 22});
  places.push_back({kSendHeader, g + 76, header, 58, 22});
  places.push_back({kRenameHeader, g + 134, header, 58, 22});
  places.push_back({kTargetHeader, g + 200, header, w2, 22});
  places.push_back({kStatusHeader, g + w2 + 208, header, w3, 22});
  for (std::size_t r = 0; r < rows; ++r) {
    const RowControls ids = row_controls(r);
    // Rows are 23 apart, so the 22-high boxes keep one pixel between them. The 20-high texts start
    // 2 lower than the boxes, which makes both end at the same height.
    const int step = 23 * static_cast<int>(r);
    places.push_back({ids.label, 18, c + 107 + step, g - 4, 20});
    places.push_back({ids.create, g + 37, c + 105 + step, 22, 22});
    places.push_back({ids.send, g + 95, c + 105 + step, 22, 22});
    places.push_back({ids.rename, g + 153, c + 105 + step, 22, 22});
    places.push_back({ids.target, g + 200, c + 104 + step, w2, 22});
    places.push_back({ids.status, g + w2 + 208, c + 107 + step, w3, 20});
  }
  places.push_back({kStatusBar, 0, height - 24, width, 24});
  return places;
}

void layout_controls(AppState& app, int width, int height) {
  for (const ControlPlace& place : layout_places(width, height, app.rows.size())) {
    app.window.place(place.id, place.x, place.y, place.width, place.height);
  }
}

std::vector<ControlSpec> control_specs(const AppState& app) {
  std::vector<ControlSpec> specs = {
      {kRefreshButton, ControlKind::symbol_button, "\u21BB  Refresh", "Refresh mailbox messages"},
      {kCopyButton, ControlKind::symbol_button, "\u2398  Copy", "Copy the selected message body"},
      {kOpenLogsButton, ControlKind::symbol_button, "\u25A3  Open Logs", "Open Tamrel logs"},
      {kClearButton, ControlKind::symbol_button, "\u2715  Clear", "Clear durable mailbox messages"},
      {kMessageList, ControlKind::message_list, "", ""},
      {kDetailsPane, ControlKind::details, "", ""},
      {kSelectAllButton, ControlKind::button, "Select All", ""},
      {kClearTestsButton, ControlKind::button, "Clear", ""},
      {kRefreshTargetsButton, ControlKind::button, "Refresh Targets",
       "Run one-shot Tamrel discovery and refresh exact provider targets"},
      {kRunSelectedButton, ControlKind::default_button, "Run Selected",
       "Run checked tests in Create, Send, Rename order with 30-second spacing"},
      {kStopAfterCurrentButton, ControlKind::button, "Stop After Current",
       "Finish the running command and cancel tests that have not started"},
      {kSpacingText, ControlKind::label, "30 seconds between completed commands", ""},
      {kProviderHeader, ControlKind::label, "Provider", ""},
      {kCreateHeader, ControlKind::centred_label, "Create", ""},
      {kSendHeader, ControlKind::centred_label, "Send", ""},
      {kRenameHeader, ControlKind::centred_label, "Rename", ""},
      {kTargetHeader, ControlKind::label, "Existing target for Send / Rename", ""},
      {kStatusHeader, ControlKind::label, "Status", ""},
  };
  for (const ProviderRow& row : app.rows) {
    // A row may have no rename preset at all, hence the null test. Here the flag only picks the
    // tooltip; the box is created either way.
    const bool rename_enabled = row.rename_preset != nullptr && row.rename_preset->enabled;
    specs.push_back(
        {row.controls.label, ControlKind::label, utf8_to_wide(row.label), kRowLabelTooltip});
    specs.push_back({row.controls.create, ControlKind::check_box, "",
                     "Create a new provider chat and require a mailbox response"});
    specs.push_back({row.controls.send, ControlKind::check_box, "",
                     "Send to the exact displayed provider target and require a mailbox response"});
    specs.push_back({row.controls.rename, ControlKind::check_box, "",
                     rename_enabled ? "Rename the exact displayed provider target and require "
                                      "verified provider title evidence"
                                    : "Rename is not implemented for this provider"});
    specs.push_back({row.controls.target, ControlKind::button, kNoTargetText,
                     "Choose the exact existing chat used by Send and Rename tests"});
    specs.push_back(
        {row.controls.status, ControlKind::label, "C: ready | S: ready | R: ready", ""});
  }
  specs.push_back({kStatusBar, ControlKind::status_bar, "Ready", ""});
  return specs;
}

// The order matters: the control list reads app.rows, and the button states apply to controls that
// must exist by then.
void create_controls(AppState& app) {
  build_provider_rows(app);
  for (const ControlSpec& spec : control_specs(app)) app.window.create_control(spec);
  update_action_buttons(app);
}

void on_window_created(AppState& app) {
  std::string warning;
  try {
    // Recovery runs before the load, so the batch is read in the state recovery left it in. A
    // throw from the first call also skips the second.
    recover_interrupted_batches(app.batches_dir, warning);
    app.loaded_batch = load_latest_batch(app.batches_dir);
  } catch (const std::exception& error) {
    // An unreadable batches folder must not keep the window from opening.
    warning = error.what();
  }
  if (app.loaded_batch) {
    app.batch_loaded_since_open = true;
    update_row_statuses(app);
    update_action_buttons(app);
  }
  try {
    // Watching starts before the first reads below, so that a change made during them can still be
    // reported. A failure does not keep the window from opening, and its text gives way to an
    // earlier warning.
    start_folder_watchers(app.watchers, app.window, app.closing, app.mailbox.messages_dir,
                          delivery_log_path().parent_path());
  } catch (const std::exception& error) {
    if (warning.empty()) warning = error.what();
  }
  reread_delivery_log(app);
  refresh_mailbox(app);
  // This comes last because refresh_mailbox writes its own status text, which would replace the
  // warning.
  if (!warning.empty()) {
    set_status_text(app, "Batch recovery warning: " + warning);
  } else if (app.loaded_batch) {
    show_batch_status(app);
  }
}

void open_logs_folder(AppState& app) {
  app.options.open_folder(events_log_path().parent_path());
}

void clear_mailbox_flow(AppState& app) {
  if (!app.window.ask_yes_no("Clear all mailbox messages?", kMailboxWindowTitle)) return;
  // This call already reloads the records; refresh_mailbox then brings the widgets up to date. The
  // outcome is written after it, since the refresh sets the status text too.
  const MailboxClearResult result = clear_mailbox_messages(app.mailbox);
  refresh_mailbox(app);
  set_status_text(app, result.ok
                           ? std::to_string(result.removed_count) + " mailbox messages cleared"
                           : "Mailbox clear was incomplete");
}

void on_command(AppState& app, int id) {
  switch (id) {
    case kRefreshButton:
      refresh_mailbox(app);
      return;
    case kCopyButton:
      copy_selected_message_body(app);
      return;
    case kOpenLogsButton:
      open_logs_folder(app);
      return;
    case kClearButton:
      clear_mailbox_flow(app);
      return;
    case kSelectAllButton:
      select_all_tests(app, true);
      return;
    case kClearTestsButton:
      select_all_tests(app, false);
      return;
    case kRefreshTargetsButton:
      refresh_targets(app);
      return;
    case kRunSelectedButton:
      start_batch(app);
      return;
    case kStopAfterCurrentButton:
      request_stop_after_current(app);
      return;
    default:
      break;
  }
  // Row ids come in blocks of 8, and remainder 3 is the target button: an id 59 above the first is
  // row 59 / 8 = 7 with remainder 3. Check boxes have other remainders and need no action here.
  // The lower bound is tested first, so the offset is never negative when it becomes a row index.
  if (id >= kFirstRowControlId && (id - kFirstRowControlId) % 8 == 3) {
    choose_target(app, static_cast<std::size_t>((id - kFirstRowControlId) / 8));
  }
}

void on_timer(AppState& app, std::uint64_t id) {
  if (id == kSpacingTimerId) {
    // The timer is stopped before the next item starts, so that a spacing timer set by that start
    // would not be killed here.
    app.window.kill_timer(id);
    start_next_item(app);
    return;
  }
  on_deadline_timer(app, id);
}

// The payload is owned by this call. Three cases move it on to their handler; on the other paths
// it is simply released.
void on_app_message(AppState& app, int message, std::unique_ptr<PostedPayload> payload) {
  switch (message) {
    case kMailboxChanged:
      refresh_mailbox(app);
      break;
    case kBatchPrepared:
      on_batch_prepared(app, std::move(payload));
      break;
    case kLogsChanged:
      reread_delivery_log(app);
      break;
    case kItemFinished:
      finish_batch_item(app, std::move(payload));
      break;
    case kTargetsDiscovered:
      on_targets_discovered(app, std::move(payload));
      break;
    default:
      break;
  }
}

void on_list_selection(AppState& app, std::size_t row) {
  // A row beyond the current records is refused, and the details are then not redrawn.
  if (select_mailbox_message(app.mailbox, row)) show_selected_message_details(app);
}

}  // namespace tamrel
