// The provider grid of the mailbox window: one row per provider of the test matrix, its target
// chat among the provider's registry agents, the tests its checked boxes select, and how a row
// shows and enables itself.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "registry/agent_record.h"
#include "testsuite/test_runs/test_presets.h"
#include "testsuite/test_runs/test_run_store.h"

namespace tamrel {

struct AppState;

inline constexpr int kFirstRowControlId = 2000;
inline constexpr const char* kNoTargetText = "No discovered target";

// The controls of row r: the Create, Send and Rename boxes and the target button keep their
// command ids; the label and the status text have no command and take the two free slots.
struct RowControls {
  int create = 0;
  int send = 0;
  int rename = 0;
  int target = 0;
  int label = 0;
  int status = 0;
};
RowControls row_controls(std::size_t row);

struct ProviderRow {
  std::string provider_key;
  std::string label;
  const TestPreset* create_preset = nullptr;
  const TestPreset* send_preset = nullptr;
  const TestPreset* rename_preset = nullptr;
  std::vector<AgentRecord> agents;
  std::size_t selected_agent = 0;
  std::string create_status = "ready";
  std::string send_status = "ready";
  std::string rename_status = "ready";
  bool detected = false;
  bool installed = false;
  RowControls controls;
};

struct SelectedTest {
  std::string preset_id;
  TestType test_type = TestType::create;
  std::string provider_key;
  std::string target_session_id;
  std::string target_display_name;
  bool operation_supported = true;
};

struct ProviderTargetRow {
  std::string provider_key;
  std::vector<AgentRecord> agents;
  std::size_t selected_agent = 0;
  bool installed = false;
};

void build_provider_rows(AppState& app);
std::size_t default_agent_index(const std::vector<AgentRecord>& agents);
std::size_t pick_agent_index(const std::vector<AgentRecord>& agents, const std::string& session_id);
std::vector<std::string> provider_row_keys(const AppState& app);
// Create tests, then Send, then Rename; rows in row order within each.
std::vector<SelectedTest> collect_selected_tests(const AppState& app);
// On a worker holding the test mutex; `installed` answers whether a provider's program exists.
std::vector<ProviderTargetRow> build_provider_target_rows(
    const TestRunStore& store, const std::vector<std::string>& keys,
    const std::vector<SelectedTest>& preferred,
    const std::function<bool(const std::string&)>& installed);
void apply_target_rows(AppState& app, const std::vector<ProviderTargetRow>& target_rows);
void update_row_statuses(AppState& app);
void reset_row_statuses(AppState& app);
bool runner_is_idle(const AppState& app);
void refresh_provider_row(AppState& app, ProviderRow& row, bool enabled);
void set_rows_enabled(AppState& app);
void select_all_tests(AppState& app, bool checked);
void choose_target(AppState& app, std::size_t row_index);

// The short form of a status in a row's status text.
std::string status_chip(const std::string& status);

}  // namespace tamrel
