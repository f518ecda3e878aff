// The headless test plan: one item per provider preset, dispatched or skipped with a reason,
// each send and rename aimed at the provider's most recently active chat.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "registry/agent_record.h"
#include "testsuite/test_runs/test_presets.h"

namespace tamrel {

inline constexpr std::size_t kFullMatrixItems = 33;
inline constexpr std::size_t kFullMatrixProviders = 11;

struct ProviderTargets {
  std::string provider;
  std::vector<AgentRecord> agents;
  // A provider whose program is not on this machine has its create, send and rename skipped,
  // whatever rows the registry holds for it.
  bool installed = true;
};

struct TestPlanItem {
  std::string preset_id;
  std::string label;
  TestType test_type = TestType::create;
  std::string provider;
  bool dispatch = false;
  std::string target;  // the chosen agent's provider session id
  std::string target_display_name;
  std::string skip_reason;
};

// Creates, then sends, then renames, each in preset order; presets without a provider are left
// out.
std::vector<TestPlanItem> build_test_plan(const std::vector<TestPreset>& presets,
                                          const std::vector<ProviderTargets>& targets);
// Empty when the plan holds create, send and rename for each of the eleven providers once.
std::string validate_full_test_matrix(const std::vector<TestPlanItem>& plan);
// The agent whose chat was last active latest (its last-seen time, which discovery takes from
// the provider's files or listing; else its last verification); ties go to the greater session
// id, then to the earlier agent.
std::optional<AgentRecord> most_recent_agent(const std::vector<AgentRecord>& agents);

}  // namespace tamrel
