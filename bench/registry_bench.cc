// Agent lookups by id, session and name, and one registry transaction, at 10, 1,000 and
// 10,000 agents. Run: build-bench/bench/registry_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "registry/agent_lookup.h"
#include "registry/agents_tsv.h"
#include "registry/registry_transaction.h"

namespace {

namespace fs = std::filesystem;
using namespace tamrel;

// Depends on i alone, so lookup can rebuild the row it expects without reading the file.
AgentRecord agent(int i) {
  const std::string n = std::to_string(i);
  AgentRecord r;
  r.agent_id = "agent-" + n;
  r.display_name = "Agent Number " + n;
  r.aliases = {"helper-" + n};
  r.provider = i % 2 ? "codex" : "claude_code_cli";
  // Pads the number to the 12 digits of a UUID's last group: 500 becomes 000000000500. An int has
  // too few digits to make the subtraction go below zero.
  r.provider_session_id = "0190a1b2-c3d4-7e5f-8a9b-" + std::string(12 - n.size(), '0') + n;
  r.node_id = "local";
  r.sendable = true;
  r.source = "discovery";
  r.first_seen_at = "2026-01-01T00:00:00Z";
  r.last_seen_at = "2026-01-02T00:00:00Z";
  return r;
}

// One registry file per size, written once and removed at exit.
class Fixture {
 public:
  explicit Fixture(int count) {
    folder_ = fs::temp_directory_path() /
              ("tamrel-bench-" + std::to_string(getpid()) + "-" + std::to_string(count));
    fs::create_directories(folder_);
    std::vector<AgentRecord> rows;
    for (int i = 0; i < count; ++i) rows.push_back(agent(i));
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // registry reads it.
    std::ofstream(folder_ / "agents.tsv", std::ios::binary) << serialize_agents_tsv(rows);
  }
  ~Fixture() { fs::remove_all(folder_); }
  Registry registry() const { return Registry(folder_ / "agents.tsv"); }

 private:
  fs::path folder_;
};

const Fixture& fixture(int count) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  // The first call for a count finds an empty slot and writes the file; later ones share it,
  // lookups and transactions alike. The static map is destroyed at normal exit, which removes the
  // folders.
  auto& slot = fixtures[count];
  if (!slot) slot = std::make_unique<Fixture>(count);
  return *slot;
}

template <typename Query>
void lookup(benchmark::State& state, Query query) {
  const int count = static_cast<int>(state.range(0));
  const Registry registry = fixture(count).registry();
  // The middle row, 5000 of 10,000, so that it is neither first nor last.
  const AgentRecord target = agent(count / 2);
  for (auto _ : state) {
    auto found = find_agent(registry, query(target));
    // A wrong or missing answer ends the benchmark as an error, so a fast miss cannot pass as a
    // good time.
    if (!found || found->agent_id != target.agent_id) state.SkipWithError("lookup missed");
    benchmark::DoNotOptimize(found);
  }
}

void BM_LookupById(benchmark::State& state) {
  lookup(state, [](const AgentRecord& r) { return r.agent_id; });
}
void BM_LookupBySession(benchmark::State& state) {
  lookup(state, [](const AgentRecord& r) { return r.provider_session_id; });
}
void BM_LookupByName(benchmark::State& state) {
  lookup(state, [](const AgentRecord& r) { return r.display_name; });
}

// Each iteration changes one row's last_seen_at, so every transaction commits a new text.
void BM_Transaction(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const Registry registry = fixture(count).registry();
  int tick = 0;
  for (auto _ : state) {
    // Seconds run from 10 to 59, always two digits, then start again at 10, so within a run each
    // stamp differs from the one before.
    const std::string stamp = "2026-03-01T00:00:" + std::to_string(10 + tick++ % 50) + "Z";
    RegistryMutationOptions options;
    // The deadline is a point in time, not a length, so it is set afresh for each transaction.
    options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto result = mutate_agents(
        registry,
        [&](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
          rows[count / 2].last_seen_at = stamp;
          return true;
        },
        options);
    if (result.outcome == RegistryMutationOutcome::io_error)
      state.SkipWithError("transaction failed");
  }
  // Gives the row count as N for the linear fit that Complexity asks for below.
  state.SetComplexityN(count);
}

BENCHMARK(BM_LookupById)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupBySession)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupByName)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transaction)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
