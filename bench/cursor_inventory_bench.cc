// One inventory pass of the Cursor create's transcript search over a generated tree of 25,000
// entries holding 512 recently written transcripts, one of which carries the marker.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/text.h"
#include "providers/codex_cursor/cursor_transcript_inventory.h"

namespace {

using namespace tamrel;
namespace fs = std::filesystem;

// Entry budget of the tree: each transcript costs two entries, its file and its own folder, so 512
// of them use 1,024 and the old files with their folders fill the other 23,976.
constexpr int kTotalEntries = 25000;
constexpr int kRecentTranscripts = 512;
constexpr int kFilesPerFolder = 50;

std::string uuid_for(int n) {
  // The text form has 36 characters, so 40 leaves room for the terminator. 256 gives
  // 00000100-0000-4000-8000-000000000100; distinct numbers give distinct ids.
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
  return text;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// HOME holds the transcripts; APPDATA's Cursor folders hold the rest of the entries, old.
const fs::path& bench_tree() {
  // Built on the first call only; later calls return the same root. The environment is set here
  // too, so a benchmark must call this before it searches.
  static const fs::path dir = [] {
    const fs::path root = fs::temp_directory_path() / ("tamrel-cursor-bench-" + random_hex_id());
    setenv("HOME", (root / "home").c_str(), 1);
    unsetenv("USERPROFILE");
    setenv("APPDATA", (root / "roaming").c_str(), 1);
    const std::string line =
        "{\"role\":\"assistant\",\"text\":\"" + std::string(200, 'x') + "\"}\n";
    int entries = 0;
    for (int i = 0; i < kRecentTranscripts; ++i) {
      const std::string id = uuid_for(i);
      std::string text;
      for (int l = 0; l < 20; ++l) text += line;
      // Transcript 256 of project folder p0 gets the marker, after its 20 filler lines, so it
      // stands at the end of the file.
      if (i == kRecentTranscripts / 2) {
        text +=
            "{\"role\":\"user\",\"text\":\"warm-up "
            "654321\"}\n{\"type\":\"turn_ended\",\"status\":\"success\"}\n";
      }
      write(root / "home/.cursor/projects" / ("p" + std::to_string(i % 8)) / "agent-transcripts" /
                id / (id + ".jsonl"),
            text);
      entries += 2;  // the file and its composer folder
    }
    // A day old, far behind the ten-minute cut-off the benchmark passes, while the transcripts
    // keep the time they were written.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (int folder = 0; entries < kTotalEntries; ++folder) {
      const fs::path dir =
          root / "roaming/Cursor/User/workspaceStorage" / ("w" + std::to_string(folder));
      ++entries;
      // A folder counts as one entry and each file as another, so a full folder takes 51. 470 full
      // folders reach 24,994; folder w470 then gets five files and the total is exactly 25,000.
      for (int f = 0; f < kFilesPerFolder && entries < kTotalEntries; ++f, ++entries) {
        const fs::path file = dir / ("state" + std::to_string(f) + ".json");
        write(file, "{}");
        fs::last_write_time(file, old);
      }
    }
    return root;
  }();
  return dir;
}

void BM_CursorInventoryPass(benchmark::State& state) {
  bench_tree();
  // Taken anew at each call of this function, while the tree is built once: the transcripts count
  // as recent as long as they were written less than ten minutes before.
  const auto start = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  for (auto _ : state) {
    CursorWarmupInventory inventory = inventory_warmup_marker("654321", start, "");
    if (!inventory.marker_found) state.SkipWithError("marker not found");
    benchmark::DoNotOptimize(inventory);
  }
}
BENCHMARK(BM_CursorInventoryPass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
