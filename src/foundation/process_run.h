// Runs a program named the way a user names it (bare name, relative or absolute path) with the
// standard wrapper limits, and the readiness-gated form that feeds real input only once the
// child's output shows it is ready.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "foundation/bounded_process.h"

namespace tamrel {

using EnvironmentOverrides = std::vector<std::pair<std::string, std::string>>;
using ReadinessPredicate = std::function<bool(const std::string&)>;

constexpr int64_t kProcessRunTimeoutMs = 600000;

// Whether the child gets Tamrel's nesting depth: provider programs do not (see
// BoundedProcessOptions::pass_depth).
enum class ChildDepth { passed, withheld };

// The defaults of BoundedProcessOptions with the wrapper limits: depth 16, budget 64, active 16,
// the running program allowed, no core dumps.
BoundedProcessOptions make_bounded_process_options(const std::filesystem::path& executable,
                                                   const std::vector<std::string>& arguments,
                                                   int64_t timeout_ms);

// A bare name is searched on PATH (never in the current folder); a name with a folder part is
// made absolute against the current folder. Empty with `error` set on failure.
std::filesystem::path resolve_process_executable(const std::string& name, std::string& error);
// Empty stays empty; a relative folder is made absolute.
std::filesystem::path resolve_process_working_directory(const std::filesystem::path& path,
                                                        std::string& error);

BoundedProcessResult resolve_and_run_process(
    const std::string& executable, const std::vector<std::string>& arguments,
    const EnvironmentOverrides& overrides, const std::filesystem::path& working_directory,
    int64_t timeout_ms, bool input_pipe, const std::string& initial_input,
    const std::string& deferred_input, const ReadinessPredicate& readiness_predicate,
    int64_t readiness_timeout_ms, ChildDepth child_depth = ChildDepth::passed);

BoundedProcessResult run_process(const std::string& executable,
                                 const std::vector<std::string>& arguments);
BoundedProcessResult run_process_with_environment(const std::string& executable,
                                                  const std::vector<std::string>& arguments,
                                                  const EnvironmentOverrides& overrides);
BoundedProcessResult run_process_in_directory(const std::string& executable,
                                              const std::vector<std::string>& arguments,
                                              const EnvironmentOverrides& overrides,
                                              const std::filesystem::path& working_directory,
                                              ChildDepth child_depth = ChildDepth::passed);
// The child's standard input is a pipe even when `input` is empty.
BoundedProcessResult run_process_with_input(const std::string& executable,
                                            const std::vector<std::string>& arguments,
                                            const EnvironmentOverrides& overrides,
                                            const std::filesystem::path& working_directory,
                                            const std::string& input, int64_t timeout_ms,
                                            ChildDepth child_depth = ChildDepth::passed);
// No overall time limit: runs until the tree ends, the token stops it or another bound does.
BoundedProcessResult run_process_with_stop_token(const std::string& executable,
                                                 const std::vector<std::string>& arguments,
                                                 const EnvironmentOverrides& overrides,
                                                 const std::filesystem::path& working_directory,
                                                 std::stop_token stop_token);

// The shell that runs command texts.
std::filesystem::path system_cmd_path(std::string& error);
// Runs "/bin/sh -c text". Only for fixed command texts: anything that carries outside input
// (names, hosts, paths) goes through the argument-list wrappers instead.
BoundedProcessResult run_shell_command(const std::string& command_text);

struct GatedProcessResult : BoundedProcessResult {
  bool gate_opened = false;
  bool gate_input_written = false;
  bool gate_timed_out = false;
  int64_t gate_open_ms = 0;
  std::string gate_detail;
};

// `initial_input` goes at once, `deferred_input` once `readiness_predicate` returns true for the
// output captured so far.
GatedProcessResult run_process_with_readiness(
    const std::string& executable, const std::vector<std::string>& arguments,
    const EnvironmentOverrides& overrides, const std::filesystem::path& working_directory,
    const std::string& initial_input, const std::string& deferred_input,
    const ReadinessPredicate& readiness_predicate, int64_t readiness_timeout_ms, int64_t timeout_ms,
    ChildDepth child_depth = ChildDepth::passed);

}  // namespace tamrel
