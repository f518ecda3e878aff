// Registry rows for the benchmarks: sendable agents in the state root of the running process.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/state_paths.h"
#include "registry/registry_transaction.h"

namespace tamrel {

inline void register_bench_agents(int count) {
  ensure_state_directories();
  RegistryMutationOptions options;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto result = mutate_agents(
      Registry(agents_registry_path()),
      [count](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
        for (int i = 0; i < count; ++i) {
          AgentRecord agent;
          agent.agent_id = "bench-agent-" + std::to_string(i);
          agent.display_name = "Bench Agent " + std::to_string(i);
          agent.provider = "codex";
          agent.provider_session_id = "bench-thread-" + std::to_string(i);
          agent.node_id = "local";
          agent.sendable = true;
          agent.source = "manual";
          rows.push_back(agent);
        }
        return true;
      },
      options);
  if (result.outcome != RegistryMutationOutcome::committed) {
    throw std::runtime_error("could not register bench agents: " + result.error);
  }
}

}  // namespace tamrel
