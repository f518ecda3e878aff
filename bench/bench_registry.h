// Registry rows for the benchmarks: sendable agents in the state root of the running process.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "a2a/tasks/agent_cards.h"
#include "a2a/tasks/exposure_rules.h"
#include "foundation/state_paths.h"
#include "registry/loaded_agents.h"
#include "registry/registry_transaction.h"

namespace tamrel {

inline constexpr const char* kBenchAgentIdPrefix = "bench-agent-";

// A sendable bench agent, its id and session id ending in `suffix`.
inline AgentRecord bench_agent(const std::string& suffix, const std::string& name) {
  AgentRecord agent;
  agent.agent_id = kBenchAgentIdPrefix + suffix;
  agent.display_name = name;
  agent.provider = "codex";
  agent.provider_session_id = "bench-thread-" + suffix;
  agent.node_id = "local";
  agent.sendable = true;
  agent.source = "manual";
  return agent;
}

// Adds `count` bench agents; with `replace`, the bench agents already there go first.
inline void register_bench_agents(int count, bool replace = false) {
  ensure_state_directories();
  RegistryMutationOptions options;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto result = mutate_agents(
      Registry(agents_registry_path()),
      [count, replace](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
        if (replace) {
          std::erase_if(rows, [](const AgentRecord& row) {
            return row.agent_id.starts_with(kBenchAgentIdPrefix);
          });
        }
        for (int i = 0; i < count; ++i) {
          rows.push_back(bench_agent(std::to_string(i), "Bench Agent " + std::to_string(i)));
        }
        return true;
      },
      options);
  // Replacing rows by the same rows leaves the file as it was.
  if (result.outcome != RegistryMutationOutcome::committed &&
      (!replace || result.outcome != RegistryMutationOutcome::unchanged)) {
    throw std::runtime_error("could not register bench agents: " + result.error);
  }
}

// Exactly `count` bench agents beside the other rows, and a registry old enough for a server to
// trust its snapshot (and the snapshot's keys) by the file's identity from its next read on: a
// file changed within the settled age is compared again, or watched, before its rows are used.
inline void set_bench_agent_count(int count) {
  register_bench_agents(count, true);
  std::this_thread::sleep_for(kRegistrySettledAge + std::chrono::milliseconds(500));
}

// Commits one change beside the bench agents, as `registry add-agent` or an enrolment does: a
// row added when it is missing, else taken away. Gives when the commit began, no later than the
// file's new modification time.
inline std::chrono::steady_clock::time_point commit_bench_registry_change() {
  const auto began = std::chrono::steady_clock::now();
  RegistryMutationOptions options;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto result = mutate_agents(
      Registry(agents_registry_path()),
      [](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
        const AgentRecord changed = bench_agent("changed", "Bench Agent Changed");
        if (std::erase_if(rows, [&](const AgentRecord& row) {
              return row.agent_id == changed.agent_id;
            }) == 0) {
          rows.push_back(changed);
        }
        return true;
      },
      options);
  if (result.outcome != RegistryMutationOutcome::committed)
    throw std::runtime_error("could not commit a registry change: " + result.error);
  return began;
}

// The exposed id of the first bench agent that A2A clients may message, the target of the
// by-id rows.
inline std::string bench_target_exposed_id() {
  for (const AgentRecord& row : load_agents(Registry(agents_registry_path()))) {
    if (row.agent_id.starts_with(kBenchAgentIdPrefix) && is_sendable_a2a_agent(row))
      return exposed_a2a_agent_id(row);
  }
  throw std::runtime_error("the registry has no bench agent that A2A may message");
}

}  // namespace tamrel
