// One Codex discovery pass (what `tamrel discover codex` runs) over a state database of 10 or
// 500 threads beside a desktop global state of about 5 MB. The global state is read once per
// pass, so the 500-thread pass should cost little more than the 10-thread one.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "discovery/codex_discovery.h"
#include "foundation/text.h"
#include "support/discovery_fixtures.h"

namespace {

using namespace tamrel;
namespace fs = std::filesystem;

constexpr std::size_t kGlobalStateBytes = 5 * 1024 * 1024;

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

void BM_CodexDiscovery(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const fs::path home = codex_home(threads);
  setenv("CODEX_HOME", home.c_str(), 1);
  for (auto _ : state) {
    DiscoveryReport report = discover_codex_threads("");
    if (report.rows.size() != static_cast<std::size_t>(threads)) {
      state.SkipWithError(("found " + std::to_string(report.rows.size()) + " threads").c_str());
    }
    benchmark::DoNotOptimize(report);
  }
  state.SetLabel(std::to_string(threads) + " threads, " +
                 std::to_string(fs::file_size(home / ".codex-global-state.json") / 1024) +
                 " KB global state");
}
BENCHMARK(BM_CodexDiscovery)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [threads, home] : homes()) fs::remove_all(home);
  return 0;
}
