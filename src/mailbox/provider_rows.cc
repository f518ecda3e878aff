/*
 * Builds one grid row per provider from the create presets, attaches the provider's registry
 * agents and keeps the row's controls in step with that data. build_provider_rows fills app.rows,
 * and the functions that take AppState work on those rows, matching outside data to them by
 * provider key. Targets are refreshed in two steps: build_provider_target_rows computes plain
 * values without AppState, then apply_target_rows copies them into the rows. Changed agents,
 * statuses and batch states reach the window through refresh_provider_row, which set_rows_enabled
 * runs for the whole grid after asking runner_is_idle.
 */
#include "mailbox/provider_rows.h"

#include "mailbox/app_state.h"
#include "mailbox/mailbox_view.h"
#include "testsuite/test_runs/installed_cli.h"

namespace tamrel {

namespace {

// The result points into the list behind test_presets(), so rows depend on that list outliving
// them. Among several matches the first in list order wins; null means the provider has no test of
// this type.
const TestPreset* first_preset(const std::string& key, TestType type) {
  for (const TestPreset& preset : test_presets()) {
    if (preset.test_type == type && preset.provider == key) return &preset;
  }
  return nullptr;
}

// An agent is judged by its verification time if it has one, otherwise by its last sighting. The
// values are compared as text, so they must share one format that sorts by time, such as
// 2026-01-05.
const std::string& recency_key(const AgentRecord& agent) {
  return agent.last_verified_at.empty() ? agent.last_seen_at : agent.last_verified_at;
}

// Agents alone are enough, even when the probe finds no program. The flag only mutes the label and
// enables no control.
bool row_detected(const ProviderRow& row) {
  return row.installed || !row.agents.empty();
}

// Reads rename_preset, so the presets must be set before the call. Only a rename preset that
// exists but is disabled gives "unsupported"; a missing one still reads "ready".
void reset_statuses(ProviderRow& row) {
  row.create_status = "ready";
  row.send_status = "ready";
  row.rename_status =
      row.rename_preset != nullptr && !row.rename_preset->enabled ? "unsupported" : "ready";
}

// A value outside the three enumerators ends in null, which collect_selected_tests skips.
const TestPreset* preset_of(const ProviderRow& row, TestType type) {
  switch (type) {
    case TestType::create:
      return row.create_preset;
    case TestType::send:
      return row.send_preset;
    case TestType::rename:
      return row.rename_preset;
  }
  return nullptr;
}

// The fallback 0 lies below kFirstRowControlId and so belongs to no row.
int box_of(const ProviderRow& row, TestType type) {
  switch (type) {
    case TestType::create:
      return row.controls.create;
    case TestType::send:
      return row.controls.send;
    case TestType::rename:
      return row.controls.rename;
  }
  return 0;
}

// Calling an empty std::function throws, so an unset probe counts as "not installed".
bool installed_or_probe(const std::function<bool(const std::string&)>& installed,
                        const std::string& key) {
  return installed ? installed(key) : false;
}

}  // namespace

// Rows are 8 ids apart and use the first six: row 0 has 2000 to 2005, and row 2 starts at 2016,
// with its target button at 2019.
RowControls row_controls(std::size_t row) {
  const int base = kFirstRowControlId + 8 * static_cast<int>(row);
  return RowControls{base, base + 1, base + 2, base + 3, base + 4, base + 5};
}

// Starts from nothing, so earlier target choices and statuses are lost and references into the old
// rows become invalid. Rows follow the order of the create presets. The window is not touched
// here.
void build_provider_rows(AppState& app) {
  app.rows.clear();
  for (const TestPreset& preset : test_presets()) {
    // The create preset is what gives a provider its row; send and rename presets alone give none.
    if (preset.test_type != TestType::create || preset.provider.empty()) continue;
    ProviderRow row;
    row.provider_key = preset.provider;
    // The prefix "Create " is 7 characters long, so "Create X" becomes "X".
    row.label = preset.label.starts_with("Create ") ? preset.label.substr(7) : preset.label;
    row.create_preset = &preset;
    row.send_preset = first_preset(preset.provider, TestType::send);
    row.rename_preset = first_preset(preset.provider, TestType::rename);
    row.agents = registry_agents_for_provider(app.store, row.provider_key);
    row.selected_agent = default_agent_index(row.agents);
    row.installed = installed_or_probe(app.options.provider_installed, row.provider_key);
    row.detected = row_detected(row);
    reset_statuses(row);
    // The size before push_back is the index this row will get, which ties its control ids to its
    // position.
    row.controls = row_controls(app.rows.size());
    app.rows.push_back(std::move(row));
  }
}

// The strict comparison keeps the earlier of two equal agents. An empty list also gives 0, so
// callers must check the index against the size before using it.
std::size_t default_agent_index(const std::vector<AgentRecord>& agents) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < agents.size(); ++i) {
    if (recency_key(agents[i]) > recency_key(agents[best])) best = i;
  }
  return best;
}

// Looks for the session rather than a position, so a choice survives when the registry list is
// reordered. If the session is gone or empty, the most recent agent is taken.
std::size_t pick_agent_index(const std::vector<AgentRecord>& agents,
                             const std::string& session_id) {
  if (agents.empty()) return 0;
  if (!session_id.empty()) {
    for (std::size_t i = 0; i < agents.size(); ++i) {
      if (agents[i].provider_session_id == session_id) return i;
    }
  }
  return default_agent_index(agents);
}

std::vector<std::string> provider_row_keys(const AppState& app) {
  std::vector<std::string> keys;
  for (const ProviderRow& row : app.rows) keys.push_back(row.provider_key);
  return keys;
}

// The outer loop over the types puts all creates before sends and renames. Whether a box is
// enabled is not asked: a checked box of a disabled preset is still collected, with
// operation_supported false.
std::vector<SelectedTest> collect_selected_tests(const AppState& app) {
  std::vector<SelectedTest> tests;
  for (const TestType type : {TestType::create, TestType::send, TestType::rename}) {
    for (const ProviderRow& row : app.rows) {
      const TestPreset* preset = preset_of(row, type);
      if (preset == nullptr || !app.window.is_checked(box_of(row, type))) continue;
      SelectedTest test;
      test.preset_id = preset->id;
      test.test_type = type;
      test.provider_key = row.provider_key;
      test.operation_supported = preset->enabled;
      // Create tests carry no target. With an empty agent list, 0 < 0 is false and the target
      // texts stay empty.
      if (type != TestType::create && row.selected_agent < row.agents.size()) {
        test.target_session_id = row.agents[row.selected_agent].provider_session_id;
        test.target_display_name = row.agents[row.selected_agent].display_name;
      }
      tests.push_back(std::move(test));
    }
  }
  return tests;
}

// Works on copies of the keys and selections instead of app.rows, so it can run while the window
// uses the rows. The result follows the order of the keys.
std::vector<ProviderTargetRow> build_provider_target_rows(
    const TestRunStore& store, const std::vector<std::string>& keys,
    const std::vector<SelectedTest>& preferred,
    const std::function<bool(const std::string&)>& installed) {
  std::vector<ProviderTargetRow> rows;
  for (const std::string& key : keys) {
    ProviderTargetRow row;
    row.provider_key = key;
    row.installed = installed_or_probe(installed, key);
    row.agents = registry_agents_for_provider(store, key);
    std::string preferred_session;
    // The first test of this provider that names a session decides; create tests have no session
    // and are passed over.
    for (const SelectedTest& test : preferred) {
      if (test.provider_key == key && !test.target_session_id.empty()) {
        preferred_session = test.target_session_id;
        break;
      }
    }
    row.selected_agent = pick_agent_index(row.agents, preferred_session);
    rows.push_back(std::move(row));
  }
  return rows;
}

// A target whose key matches no row is dropped, and rows without a target keep their agents.
void apply_target_rows(AppState& app, const std::vector<ProviderTargetRow>& target_rows) {
  for (const ProviderTargetRow& target : target_rows) {
    for (ProviderRow& row : app.rows) {
      if (row.provider_key != target.provider_key) continue;
      row.agents = target.agents;
      // The empty list needs its own case because size() - 1 would wrap around to a huge unsigned
      // value. Otherwise the index is cut to the last agent: 5 with one agent becomes 0.
      row.selected_agent =
          row.agents.empty() ? 0 : std::min(target.selected_agent, row.agents.size() - 1);
      row.installed = target.installed;
      row.detected = row_detected(row);
      app.window.set_muted(row.controls.label, !row.detected);
      break;
    }
  }
  set_rows_enabled(app);
}

// Items are applied in batch order, so the last item of a provider and type sets the status.
// Statuses without an item in the batch keep their text.
void update_row_statuses(AppState& app) {
  if (!app.loaded_batch) return;
  for (const TestBatchItem& item : app.loaded_batch->items) {
    for (ProviderRow& row : app.rows) {
      if (row.provider_key != item.provider) continue;
      const std::string state = item_state_name(item.state);
      switch (item.test_type) {
        case TestType::create:
          row.create_status = state;
          break;
        case TestType::send:
          row.send_status = state;
          break;
        case TestType::rename:
          row.rename_status = state;
          break;
      }
      break;
    }
  }
  set_rows_enabled(app);
}

// The loaded batch stays in place, so the rows remain disabled as long as its state is unfinished.
void reset_row_statuses(AppState& app) {
  for (ProviderRow& row : app.rows) reset_statuses(row);
  set_rows_enabled(app);
}

// Both conditions are needed: a loaded batch can be unfinished while the busy flag is down, and
// the flag can be up with no batch loaded.
bool runner_is_idle(const AppState& app) {
  if (app.busy.load()) return false;
  return !(app.loaded_batch && is_unfinished_batch_state(app.loaded_batch->state));
}

std::string status_chip(const std::string& status) {
  if (status == "awaiting_response") return "waiting";
  if (status == "waiting_between_tests") return "spacing";
  if (status == "completed_with_failures") return "failed";
  return status;
}

// Here `enabled` is only the upper limit: each control also needs its own preset or agents. Rename
// additionally needs an enabled preset, while create and send need only an existing one.
void refresh_provider_row(AppState& app, ProviderRow& row, bool enabled) {
  WindowPort& window = app.window;
  window.set_text(row.controls.target,
                  row.selected_agent < row.agents.size()
                      ? utf8_to_wide(row.agents[row.selected_agent].display_name)
                      : kNoTargetText);
  window.enable(row.controls.create, enabled && row.create_preset != nullptr);
  window.enable(row.controls.send, enabled && row.send_preset != nullptr);
  window.enable(row.controls.rename,
                enabled && row.rename_preset != nullptr && row.rename_preset->enabled);
  window.enable(row.controls.target, enabled && !row.agents.empty());
  window.set_text(row.controls.status, utf8_to_wide("C: " + status_chip(row.create_status) +
                                                    " | S: " + status_chip(row.send_status) +
                                                    " | R: " + status_chip(row.rename_status)));
  row.detected = row_detected(row);
  window.set_muted(row.controls.label, !row.detected);
}

void set_rows_enabled(AppState& app) {
  const bool enabled = runner_is_idle(app);
  for (ProviderRow& row : app.rows) refresh_provider_row(app, row, enabled);
}

// Disabled boxes are skipped in both directions, so clearing leaves a checked but disabled box
// checked.
void select_all_tests(AppState& app, bool checked) {
  if (!runner_is_idle(app)) return;
  for (const ProviderRow& row : app.rows) {
    for (const int box : {row.controls.create, row.controls.send, row.controls.rename}) {
      if (app.window.is_enabled(box)) app.window.set_checked(box, checked);
    }
  }
}

void choose_target(AppState& app, std::size_t row_index) {
  if (row_index >= app.rows.size() || !runner_is_idle(app)) return;
  ProviderRow& row = app.rows[row_index];
  if (row.agents.empty()) return;
  std::vector<std::string> items;
  for (const AgentRecord& agent : row.agents) {
    items.push_back(utf8_to_wide(agent.display_name + " | " + agent.provider_session_id));
  }
  // Menu answers count from 1, and 0 means closed without a choice: 2 selects index 1. Anything
  // outside the list leaves the target as it was.
  const int chosen = app.window.popup_menu(row.controls.target, items, row.selected_agent);
  if (chosen < 1 || static_cast<std::size_t>(chosen) > row.agents.size()) return;
  row.selected_agent = static_cast<std::size_t>(chosen - 1);
  refresh_provider_row(app, row, true);
}

}  // namespace tamrel
