// The installer's process inspection: one /proc process table, and one scope's classification,
// with 200 and 2,000 extra sleeping processes of the benchmark's own; and the close of 50 live
// processes of one scope that all end when asked, which the graceful wait's polling bounds
// rather than their count.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/text.h"
#include "installer/core/helper_log.h"
#include "installer/providers/blocking_process_close.h"
#include "installer/providers/process_inspection.h"
#include "platform/process.h"
#include "platform/testing/platform_overrides.h"

namespace {

using namespace tamrel;
namespace fs = std::filesystem;

// `count` copies of `program` that sleep, ended and collected at the end.
class Sleepers {
 public:
  Sleepers(const fs::path& program, int count) {
    for (int i = 0; i < count; ++i) {
      platform::SpawnRequest request;
      request.executable = program;
      request.arguments = {"600"};
      const platform::SpawnOutcome started = platform::spawn(request);
      if (started.error == 0) pids_.push_back(started.pid);
    }
  }
  ~Sleepers() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

void BM_ProcessTable(benchmark::State& state) {
  Sleepers extra("/bin/sleep", static_cast<int>(state.range(0)));
  std::vector<platform::ProcessTableEntry> entries;
  for (auto _ : state) {
    if (platform::process_table(entries)) state.SkipWithError("/proc cannot be listed");
    benchmark::DoNotOptimize(entries.data());
  }
  state.counters["processes"] = static_cast<double>(entries.size());
}
BENCHMARK(BM_ProcessTable)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_InspectScope(benchmark::State& state) {
  Sleepers extra("/bin/sleep", static_cast<int>(state.range(0)));
  std::size_t listed = 0;
  for (auto _ : state) listed = inspect_provider_processes(ProviderProcessScope::vscode).size();
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_InspectScope)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_CloseScope(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("tamrel-detect-bench-" + random_hex_id());
  const fs::path program = dir / "Microsoft VS Code" / "code";
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/sleep", program);
  platform::testing::ScopedProcessTable own_children;
  // The helper log echoes every line to standard output; the benchmark's report stays there.
  const int saved_stdout = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    state.PauseTiming();
    auto sleepers = std::make_unique<Sleepers>(program, static_cast<int>(state.range(0)));
    fflush(stdout);
    dup2(null, 1);
    InstallerHelperLog log = open_helper_log(dir / "logs", {}, "bench");
    state.ResumeTiming();
    close_scope_processes(ProviderProcessScope::vscode, log, "selected-provider-vscode");
    state.PauseTiming();
    close_helper_log(log);
    fflush(stdout);
    dup2(saved_stdout, 1);
    sleepers.reset();
    state.ResumeTiming();
  }
  close(null);
  close(saved_stdout);
  fs::remove_all(dir);
}
BENCHMARK(BM_CloseScope)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
