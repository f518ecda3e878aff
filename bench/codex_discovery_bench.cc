// One Codex discovery pass (what `tamrel discover codex` runs) over a state database of 10 or
// 500 threads beside a desktop global state of about 5 MB. The global state is read once per
// pass, so the 500-thread pass should cost little more than the 10-thread one. Beside it, the
// registry merge of such a pass's rows into a registry of 10,000 other rows, and the command
// itself (`tamrel discover codex --json`, from its start to its end) in a state root of its own
// per thread count, whose registry holds the threads an earlier run enrolled.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench_process.h"
#include "bench_registry.h"
#include "discovery/codex_discovery.h"
#include "discovery/discovery_merge.h"
#include "foundation/evidence_log.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/process.h"
#include "support/discovery_fixtures.h"

namespace {

using namespace tamrel;
namespace fs = std::filesystem;

constexpr std::size_t kGlobalStateBytes = 5 * 1024 * 1024;
constexpr int kMergeRegistryRows = 10000;

// Every state root of the run lies below this folder, removed at the end.
fs::path& bench_root() {
  static fs::path root;
  return root;
}

// A state root of its own for `name`, made the process's.
void use_state_root(const std::string& name) {
  const fs::path root = bench_root() / name;
  setenv("LOCALAPPDATA", root.c_str(), 1);
  ensure_state_directories();
}

std::string thread_id(int n) {
  return "019a" + std::to_string(1000000 + n) + "-0000-7000-8000-000000000000";
}

// A Codex home of `threads` threads, each pinned and with a prompt history, the history padded
// with other threads' prompts to the global state's size.
std::map<int, fs::path>& homes() {
  static std::map<int, fs::path> all;
  return all;
}

fs::path codex_home(int threads) {
  fs::path& home = homes()[threads];
  if (!home.empty()) return home;
  home = fs::temp_directory_path() /
         ("tamrel-codex-discovery-bench-" + std::to_string(threads) + "-" + random_hex_id());
  std::string sql =
      "create table threads(id text, title text, cwd text, archived integer, updated_at integer, "
      "updated_at_ms integer, source text, thread_source text);";
  std::string pinned, history, clients;
  for (int n = 0; n < threads; ++n) {
    const std::string id = thread_id(n);
    sql += "insert into threads values('" + id + "','','/work/p" + std::to_string(n) + "',0,1," +
           std::to_string(1700000 + n) + ",'vscode','user');";
    pinned += (n ? ",\"" : "\"") + id + "\"";
    history += "\"" + id + "\":[\"Prompt of thread " + std::to_string(n) + "\"],";
    clients += "\"thread-client-id-v1:local:" + id + "\":\"c-" + id + "\",";
  }
  const std::string prompt(200, 'p');
  for (int n = threads; history.size() + clients.size() < kGlobalStateBytes; ++n) {
    history += "\"" + thread_id(n) + "\":[\"" + prompt + "\"],";
  }
  history.pop_back();
  const std::string state =
      "{" + clients + "\"electron-persisted-atom-state\":{\"pinned-thread-ids\":[" + pinned +
      "],\"prompt-history\":{" + history + "}},\"active-workspace-roots\":[\"/work\"]}";
  testing::discovery_sqlite_exec(home / "state_5.sqlite", sql);
  std::ofstream(home / ".codex-global-state.json", std::ios::binary) << state;
  std::ofstream(home / "session_index.jsonl", std::ios::binary) << "";
  return home;
}

// The Codex home of `threads` threads, made the process's; its global state's size in KB.
std::string use_codex_home(int threads) {
  const fs::path home = codex_home(threads);
  setenv("CODEX_HOME", home.c_str(), 1);
  return std::to_string(fs::file_size(home / ".codex-global-state.json") / 1024) + " KB";
}

void BM_CodexDiscovery(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::string global_state = use_codex_home(threads);
  for (auto _ : state) {
    DiscoveryReport report = discover_codex_threads("");
    if (report.rows.size() != static_cast<std::size_t>(threads)) {
      state.SkipWithError(("found " + std::to_string(report.rows.size()) + " threads").c_str());
    }
    benchmark::DoNotOptimize(report);
  }
  state.SetLabel(std::to_string(threads) + " threads, " + global_state + " global state");
}
BENCHMARK(BM_CodexDiscovery)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);

// The merge of one pass's rows into a registry of kMergeRegistryRows other rows, the threads
// already enrolled by an earlier merge (as at every discovery after the first), with the
// decisions' events.
void BM_CodexRegistryMerge(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  use_codex_home(threads);
  use_state_root("merge-" + std::to_string(threads));
  const Registry registry(agents_registry_path());
  if (load_agents(registry).size() < static_cast<std::size_t>(kMergeRegistryRows))
    register_bench_agents(kMergeRegistryRows, true);
  const DiscoveryReport report = discover_codex_threads("");
  const EvidenceLog log(events_log_path());
  merge_discovered_agents_into_registry(report, registry, &log);
  DiscoveryReport merged;
  for (auto _ : state) merged = merge_discovered_agents_into_registry(report, registry, &log);
  state.counters["updated"] = merged.updated;
  state.counters["skipped"] = merged.skipped;
  state.SetLabel(std::to_string(threads) + " threads into " +
                 std::to_string(load_agents(registry).size()) + " registry rows");
}
BENCHMARK(BM_CodexRegistryMerge)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);

// `tamrel discover codex --json` from its start to its end, its registry holding the threads a
// first run enrolled.
void BM_DiscoverCodexCommand(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::string global_state = use_codex_home(threads);
  use_state_root("command-" + std::to_string(threads));
  const std::vector<std::string> arguments = {"discover", "codex", "--json"};
  bench::run(TAMREL_PROGRAM, arguments, platform::environment_entries());
  for (auto _ : state) {
    const bench::Run run = bench::run(TAMREL_PROGRAM, arguments, platform::environment_entries());
    state.SetIterationTime(run.ms / 1000);
  }
  state.SetLabel(std::to_string(threads) + " threads, " + global_state + " global state");
}
BENCHMARK(BM_DiscoverCodexCommand)
    ->Arg(10)
    ->Arg(500)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_root() = fs::temp_directory_path() / ("tamrel-codex-discovery-bench-" + random_hex_id());
  // The discovery pass reads the registry too: never the user's own.
  use_state_root("discovery");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [threads, home] : homes()) fs::remove_all(home);
  fs::remove_all(bench_root());
  return 0;
}
