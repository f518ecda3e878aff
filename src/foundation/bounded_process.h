// Bounded child processes: a child program and everything it starts run in one session with a
// time limit, an output limit, process-count limits, optional input behind a readiness gate and
// cancellation; the whole tree is killed when any bound is hit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace tamrel {

constexpr uint64_t kBoundedProcessByteCap = 1048576;
// How deep in Tamrel's own nesting of bounded and detached children a process runs.
constexpr const char* kChildDepthVariable = "TAMREL_PROCESS_DEPTH";

struct BoundedProcessOptions {
  std::filesystem::path executable;           // absolute
  std::filesystem::path expected_executable;  // absolute; must be the same file
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment_overrides;
  std::filesystem::path working_directory;  // empty = the caller's
  bool input_pipe = false;
  // Standard output goes to an unnamed private regular file instead of a pipe, read once the
  // run has ended: a program that makes its output non-blocking and exits with the rest unwritten
  // when a pipe is full loses nothing. The file counts toward the output limit while the child
  // runs; in `output` its text follows the standard error text.
  bool standard_output_to_file = false;
  std::string initial_input;
  std::string deferred_input;  // written once the readiness predicate returned true
  std::function<bool(const std::string&)> readiness_predicate;
  int64_t readiness_timeout_ms = 30000;
  int64_t timeout_ms = 30000;
  bool has_timeout = true;
  uint64_t output_limit = kBoundedProcessByteCap;  // larger values count as the cap
  uint64_t input_limit = kBoundedProcessByteCap;   // initial plus deferred
  // False for provider programs: the child gets no depth variable, so an MCP server that a
  // provider starts, and a delivery it starts, begin a nesting of their own.
  bool pass_depth = true;
  uint32_t minimum_depth = 0;
  uint32_t depth_limit = 1;
  uint32_t launch_budget = 1;         // processes ever, the first child included
  uint32_t active_process_limit = 1;  // processes at the same time
  bool allow_current_executable = false;
  bool allow_fault_reporting = true;  // false = no core dumps
  std::stop_token stop_token;
};

struct BoundedProcessResult {
  // Exit codes above 255 (the stop codes 1223, 1460, 1816 ...) live only in this record: a real
  // exit status carries the low 8 bits, and a killed child's own status is 128 + 9.
  int32_t exit_code = -1;
  std::string output;  // both streams in arrival order, at most the output limit
  std::string error;
  bool timed_out = false;
  int64_t elapsed_ms = 0;
  bool output_truncated = false;
  bool output_limit_exceeded = false;
  bool tree_terminated = false;
  bool tree_termination_confirmed = true;
  bool launch_budget_exceeded = false;
  bool active_process_limit_exceeded = false;
  bool input_limit_exceeded = false;
  bool cancelled = false;
  bool ready = false;
  bool deferred_input_written = false;
  bool readiness_timed_out = false;
  int64_t readiness_elapsed_ms = 0;
  uint32_t processes_launched = 0;
  // Each stream's share of the kept bytes, for callers that parse standard output alone.
  std::string standard_output;
  std::string standard_error;
};

// Checks made before anything is created. Fills the canonical paths (working directory empty
// when none is set) and the current depth; on false `error` holds the refusal.
bool validate_bounded_process_options(const BoundedProcessOptions& options,
                                      std::filesystem::path& executable,
                                      std::filesystem::path& expected_executable,
                                      std::filesystem::path& working_directory, uint32_t& depth,
                                      std::string& error);

// Nesting depth of the running process: 0 without the variable.
bool read_child_depth(uint32_t& depth, std::string& error);

// The child's environment as "NAME=value" entries: the parent's, minus the depth variable and
// overridden names, plus the depth (unless `pass_depth` is false) and the overrides. Names are
// case-sensitive, except that the depth variable is refused in any case. Throws
// std::invalid_argument on a bad override.
std::vector<std::string> build_child_environment_block(
    uint32_t child_depth, const std::vector<std::pair<std::string, std::string>>& overrides,
    bool pass_depth = true);

bool bounded_process_succeeded(const BoundedProcessResult& result);

// Sets `error` and the same text as `output` (and standard output), for callers that show only
// the output.
void fail_bounded_process_result(BoundedProcessResult& result, std::string message);

// Runs the child and supervises its tree to the end; never throws for an ordinary failure.
BoundedProcessResult run_bounded_process(const BoundedProcessOptions& options);
// The same, with `elapsed_ms` measured over checks, launch and supervision.
BoundedProcessResult run_bounded_process_timed(const BoundedProcessOptions& options);

}  // namespace tamrel
