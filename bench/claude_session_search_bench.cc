// One search of the Claude transcript tree (10,000 transcripts in 100 project folders) for a
// session id, as the create's readiness gate makes it at most every 100 ms until it finds one.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/text.h"
#include "providers/cli_agents/claude_code/claude_code_cli_files.h"

namespace {

using namespace tamrel;
namespace fs = std::filesystem;

constexpr int kTranscripts = 10000;
constexpr int kProjects = 100;

std::string uuid_for(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
  return text;
}

const fs::path& bench_tree() {
  static const fs::path dir = [] {
    const fs::path root = fs::temp_directory_path() / ("tamrel-claude-bench-" + random_hex_id());
    setenv("HOME", (root / "home").c_str(), 1);
    unsetenv("USERPROFILE");
    for (int i = 0; i < kTranscripts; ++i) {
      const fs::path file = root / "home/.claude/projects" /
                            ("-work-p" + std::to_string(i % kProjects)) / (uuid_for(i) + ".jsonl");
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << "{\"type\":\"user\"}\n";
    }
    return root;
  }();
  return dir;
}

// The worst case: the wanted transcript does not exist yet, so the whole tree is walked.
void BM_ClaudeSessionSearchMiss(benchmark::State& state) {
  bench_tree();
  for (auto _ : state) {
    fs::path found = find_claude_session_file(uuid_for(kTranscripts + 1));
    if (!found.empty()) state.SkipWithError("unexpected match");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ClaudeSessionSearchMiss)->Unit(benchmark::kMillisecond);

void BM_ClaudeSessionSearchHit(benchmark::State& state) {
  bench_tree();
  for (auto _ : state) {
    fs::path found = find_claude_session_file(uuid_for(kTranscripts / 2));
    if (found.empty()) state.SkipWithError("transcript not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ClaudeSessionSearchHit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
