// Process starts: `tamrel --version` and `tamrel mcp-server` to its first tools/list answer, each
// against the empty C++ program, taken in turns and printed as the ratio of their medians.
// Run: build-bench/bench/startup_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_process.h"
#include "foundation/text.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace tamrel;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Milliseconds from the program's start to its first line of output.
double first_line_ms(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& input = {}) {
  const bench::Run result = bench::run(program, args, env, input, true);
  if (result.out.empty()) throw std::runtime_error(program + " failed: no output");
  return result.ms;
}

struct Row {
  std::string figure;
  double measured;
  double reference;
  double target;
};

// The two figures taken in turns, so that a change in the machine's load meets both.
Row pair(const std::string& figure, int rounds, const std::function<double()>& measured,
         const std::function<double()>& reference, double target) {
  std::vector<double> a;
  std::vector<double> b;
  measured();
  reference();
  for (int i = 0; i < rounds; ++i) {
    a.push_back(measured());
    b.push_back(reference());
  }
  return {figure, median(a), median(b), target};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  // A state root of its own: the MCP server prepares its folders and registry there.
  const fs::path state = fs::temp_directory_path() / ("tamrel-startup-bench-" + random_hex_id());
  fs::create_directories(state);
  std::vector<std::string> env;
  for (const std::string& entry : platform::environment_entries()) {
    if (!entry.starts_with("LOCALAPPDATA=")) env.push_back(entry);
  }
  env.push_back("LOCALAPPDATA=" + state.string());
  const std::string tools_list = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n";
  const auto empty = [&] { return first_line_ms(TAMREL_EMPTY_PROGRAM, {}, env); };

  std::vector<Row> rows;
  rows.push_back(pair(
      "tamrel --version vs empty C++ program", rounds,
      [&] { return first_line_ms(TAMREL_PROGRAM, {"--version"}, env); }, empty, 3));
  rows.push_back(pair(
      "mcp-server spawn to first tools/list vs empty C++ program", rounds,
      [&] { return first_line_ms(TAMREL_PROGRAM, {"mcp-server"}, env, tools_list); }, empty, 4));
  std::error_code ignored;
  fs::remove_all(state, ignored);

  std::printf("| figure | measured | reference | ratio | target | met |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    const double ratio = r.measured / r.reference;
    std::printf("| %s | %.2f ms | %.2f ms | %.2fx | at most %.2fx | %s |\n", r.figure.c_str(),
                r.measured, r.reference, ratio, r.target, ratio <= r.target ? "yes" : "no");
  }
  return 0;
}
