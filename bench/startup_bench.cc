// Process starts, each against a reference that does the same with nothing else: `tamrel
// --version` against the empty C++ program, and `tamrel mcp-server` from its spawn to its first
// tools/list answer against a C server with fixed answers. The benchmark pins itself, and so
// both programs it starts, to the same processors, takes the two in turns (the first of each
// pair swapping every round) and prints the ratio of their medians, with the quartiles of the
// per-round ratio to show how noisy the machine was. A third row takes the MCP server's start as
// a host meets it, through the official SDK client (tests/mcp_sdk/start_bench.mjs: from the
// spawn through initialize to the first tools/list answer), against the same C server; it is
// left out when the SDK is not installed.
// Run: build-bench/bench/startup_bench [rounds] [cpus, e.g. 2,3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_process.h"
#include "foundation/text.h"
#include "platform/cpu_affinity.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace tamrel;

double quantile(std::vector<double> values, double at) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(at * static_cast<double>(values.size() - 1) + 0.5)];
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
  double ratio_p25;
  double ratio_p75;
  double target;
};

// The two figures taken in turns, so that a change in the machine's load meets both; which one
// goes first swaps every round, so that neither always runs on caches the other warmed.
Row pair(const std::string& figure, int rounds, const std::function<double()>& measured,
         const std::function<double()>& reference, double target) {
  std::vector<double> a;
  std::vector<double> b;
  std::vector<double> ratios;
  measured();
  reference();
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      a.push_back(measured());
      b.push_back(reference());
    } else {
      b.push_back(reference());
      a.push_back(measured());
    }
    ratios.push_back(a.back() / b.back());
  }
  return {
      figure, quantile(a, 0.5), quantile(b, 0.5), quantile(ratios, 0.25), quantile(ratios, 0.75),
      target};
}

std::vector<int> parse_cpus(const std::string& text) {
  std::vector<int> cpus;
  for (const std::string& word : split_string(text, ',')) cpus.push_back(std::atoi(word.c_str()));
  return cpus;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::string cpus = argc > 2 ? argv[2] : "2,3";
  if (!platform::pin_to_cpus(parse_cpus(cpus))) {
    std::fprintf(stderr, "cannot pin to processors %s\n", cpus.c_str());
    return 2;
  }
  // A state root of its own: the MCP server prepares its folders and registry there.
  const fs::path state = fs::temp_directory_path() / ("tamrel-startup-bench-" + random_hex_id());
  fs::create_directories(state);
  std::vector<std::string> env;
  for (const std::string& entry : platform::environment_entries()) {
    if (!entry.starts_with("LOCALAPPDATA=")) env.push_back(entry);
  }
  env.push_back("LOCALAPPDATA=" + state.string());
  const std::string tools_list = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n";

  std::vector<Row> rows;
  rows.push_back(pair(
      "tamrel --version vs empty C++ program", rounds,
      [&] { return first_line_ms(TAMREL_PROGRAM, {"--version"}, env); },
      [&] { return first_line_ms(TAMREL_EMPTY_PROGRAM, {}, env); }, 1.5));
  rows.push_back(pair(
      "mcp-server spawn to first tools/list vs C server with fixed answers", rounds,
      [&] { return first_line_ms(TAMREL_PROGRAM, {"mcp-server"}, env, tools_list); },
      [&] { return first_line_ms(TAMREL_MCP_FIXED_SERVER, {}, env, tools_list); }, 1.3));
  const fs::path sdk_script = fs::path(TAMREL_SOURCE_DIR) / "tests" / "mcp_sdk" / "start_bench.mjs";
  if (fs::exists(sdk_script.parent_path() / "node_modules" / "@modelcontextprotocol" / "sdk")) {
    // The script takes the two in turns itself; this process's processors are its own.
    const bench::Run sdk = bench::run("/usr/bin/node",
                                      {sdk_script.string(), std::to_string(rounds), TAMREL_PROGRAM,
                                       "mcp-server", "--", TAMREL_MCP_FIXED_SERVER},
                                      env);
    const nlohmann::json figures = nlohmann::json::parse(sdk.out, nullptr, false);
    if (figures.is_object()) {
      rows.push_back(
          {"mcp-server spawn to first tools/list through the official SDK client "
           "(initialize first) vs C server with fixed answers",
           figures.value("first_ms", 0.0), figures.value("second_ms", 0.0),
           figures.value("ratio_p25", 0.0), figures.value("ratio_p75", 0.0), 1.3});
    } else {
      std::fprintf(stderr, "the SDK client's row failed: %s\n", sdk.out.c_str());
    }
  } else {
    std::fprintf(stderr, "the MCP SDK is not installed (scripts/setup.sh); its row is left out\n");
  }
  std::error_code ignored;
  fs::remove_all(state, ignored);

  std::printf("%d rounds on processors %s\n\n", rounds, cpus.c_str());
  std::printf(
      "| figure | measured | reference | ratio | per-round ratio p25-p75 | target | met |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    const double ratio = r.measured / r.reference;
    std::printf("| %s | %.3f ms | %.3f ms | %.2fx | %.2fx-%.2fx | at most %.2fx | %s |\n",
                r.figure.c_str(), r.measured, r.reference, ratio, r.ratio_p25, r.ratio_p75,
                r.target, ratio <= r.target ? "yes" : "no");
  }
  return 0;
}
