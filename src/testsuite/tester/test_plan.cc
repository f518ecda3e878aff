/*
 * Turns the presets and each provider's known chats into an ordered list of tests, and checks that
 * the list covers the whole matrix. build_test_plan gets the target of a send or rename from
 * most_recent_agent. A test that cannot run stays in the plan with a skip reason, so
 * validate_full_test_matrix can demand the same full count whatever is installed.
 */
#include "testsuite/tester/test_plan.h"

#include <map>
#include <set>

#include "discovery/file_scan.h"

namespace tamrel {

namespace {

// Discovery stamps every row it merges with one verification time; the chat's own last
// activity, as the provider's files or listing give it, is its last-seen time.
std::string recency(const AgentRecord& agent) {
  std::string seen = activity_time_utc(agent.last_seen_at);
  return seen.empty() ? activity_time_utc(agent.last_verified_at) : seen;
}

// The pointer refers into the caller's vector and holds only while that is unchanged; null means
// the provider has no entry.
const ProviderTargets* targets_of(const std::vector<ProviderTargets>& targets,
                                  const std::string& provider) {
  for (const ProviderTargets& entry : targets) {
    if (entry.provider == provider) return &entry;
  }
  return nullptr;
}

}  // namespace

std::optional<AgentRecord> most_recent_agent(const std::vector<AgentRecord>& agents) {
  std::optional<AgentRecord> chosen;
  std::string chosen_recency;
  for (const AgentRecord& agent : agents) {
    const std::string candidate = recency(agent);
    // Times are compared as text, so they must share one sortable form. On equal times the greater
    // session id wins, "b2" over "a1", which makes the choice independent of the order of the
    // list.
    if (!chosen || candidate > chosen_recency ||
        (candidate == chosen_recency && agent.provider_session_id > chosen->provider_session_id)) {
      chosen = agent;
      chosen_recency = candidate;
    }
  }
  return chosen;
}

std::vector<TestPlanItem> build_test_plan(const std::vector<TestPreset>& presets,
                                          const std::vector<ProviderTargets>& targets) {
  std::vector<TestPlanItem> plan;
  // The type is the outer loop, so all creates come before all sends, and those before all
  // renames; within a type the presets keep their order.
  for (const TestType type : {TestType::create, TestType::send, TestType::rename}) {
    for (const TestPreset& preset : presets) {
      if (preset.provider.empty() || preset.test_type != type) continue;
      TestPlanItem item;
      item.preset_id = preset.id;
      item.label = preset.label;
      item.test_type = preset.test_type;
      item.provider = preset.provider;
      const ProviderTargets* entry = targets_of(targets, preset.provider);
      // The first matching case gives the reason: a disabled preset reports its own even if the
      // provider is also absent. A provider without an entry is not treated as absent, so its
      // create is still dispatched, while send and rename are skipped for want of a target.
      if (!preset.enabled) {
        item.skip_reason = preset.unavailable_reason.empty()
                               ? "provider operation is not implemented"
                               : preset.unavailable_reason;
      } else if (entry != nullptr && !entry->installed) {
        // Rows of an absent program (another provider's chats seen through its files) are no
        // target: a send or rename would only fail at the missing program.
        item.skip_reason = "provider is not installed";
      } else if (type == TestType::create) {
        item.dispatch = true;
      } else {
        const std::optional<AgentRecord> agent =
            entry == nullptr ? std::nullopt : most_recent_agent(entry->agents);
        if (agent) {
          item.dispatch = true;
          item.target = agent->provider_session_id;
          item.target_display_name = agent->display_name;
        } else {
          item.skip_reason = "no discovered existing target for this provider";
        }
      }
      plan.push_back(std::move(item));
    }
  }
  return plan;
}

// Returns an empty string for a complete plan, otherwise the first problem found.
std::string validate_full_test_matrix(const std::vector<TestPlanItem>& plan) {
  if (plan.size() != kFullMatrixItems) {
    return "full test matrix is incomplete: expected 33 provider-operation tests, found " +
           std::to_string(plan.size());
  }
  std::set<std::string> preset_ids;
  std::map<std::string, int> per_provider;
  std::map<TestType, int> per_type;
  for (const TestPlanItem& item : plan) {
    if (item.provider.empty()) return "full test matrix contains a test without a provider";
    // insert reports false in second when the id is already in the set, so one test both records
    // the id and finds a duplicate.
    if (item.preset_id.empty() || !preset_ids.insert(item.preset_id).second) {
      return "full test matrix contains an empty or duplicate preset id";
    }
    ++per_provider[item.provider];
    ++per_type[item.test_type];
  }
  const auto eleven = [](int count) { return count == static_cast<int>(kFullMatrixProviders); };
  // Indexing per_type adds a missing type with count 0, which then fails the comparison.
  if (per_provider.size() != kFullMatrixProviders || !eleven(per_type[TestType::create]) ||
      !eleven(per_type[TestType::send]) || !eleven(per_type[TestType::rename])) {
    return "full test matrix must contain create, send, and rename for all 11 providers";
  }
  // The totals alone do not settle this: one provider with 4 tests and another with 2 still add up
  // to 33 over 11 providers.
  for (const auto& [provider, count] : per_provider) {
    if (count != 3) {
      return "full test matrix does not contain exactly three operation types for provider=" +
             provider;
    }
  }
  return "";
}

}  // namespace tamrel
