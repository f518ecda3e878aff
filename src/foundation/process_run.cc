/*
 * Turns a program name, arguments and optional folder, environment and input into
 * BoundedProcessOptions and hands them to run_bounded_process_timed. Most wrappers go through
 * resolve_and_run_process, which resolves the executable, then the working directory, and starts
 * nothing if either step fails. The stop-token run repeats those steps itself because it switches
 * the overall time limit off, and the shell run needs no lookup because its path is fixed. A
 * resolution failure comes back as a result carrying the error text, so callers handle it like a
 * failed run.
 */
#include "foundation/process_run.h"

#include "platform/env_paths.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// Gives a resolution failure the shape of a finished run: the tests see exit code -1 and the same
// text in both error and output.
BoundedProcessResult failed(const std::string& text) {
  BoundedProcessResult result;
  fail_bounded_process_result(result, text);
  return result;
}

}  // namespace

BoundedProcessOptions make_bounded_process_options(const fs::path& executable,
                                                   const std::vector<std::string>& arguments,
                                                   int64_t timeout_ms) {
  BoundedProcessOptions options;
  options.executable = executable;
  options.expected_executable = executable;
  options.arguments = arguments;
  options.timeout_ms = timeout_ms;
  options.depth_limit = 16;
  options.launch_budget = 64;
  options.active_process_limit = 16;
  options.allow_current_executable = true;
  options.allow_fault_reporting = false;
  return options;
}

// On success the error text is left untouched, not cleared, so callers must test the returned path
// and not the text.
fs::path resolve_process_executable(const std::string& name, std::string& error) {
  if (name.empty()) {
    error = "process executable is empty";
    return {};
  }
  try {
    fs::path path(name);
    // Existence is not checked here: /no/such/tool resolves to itself, and the run then reports
    // that it is not a regular file.
    if (path.is_absolute()) return path;
    // A name such as sub/tool or ./tool is joined to the current folder and does not fall back to
    // PATH, even when no such file exists.
    if (path.has_parent_path()) {
      std::error_code ec;
      fs::path absolute = fs::absolute(path, ec);
      if (ec) {
        error = "could not resolve process executable: " + ec.message();
        return {};
      }
      return absolute;
    }
    std::optional<fs::path> found = platform::search_path(name);
    if (!found) {
      error = "process executable was not found on PATH: " + name;
      return {};
    }
    return *found;
  } catch (const std::exception& e) {
    // Building or converting a path can throw; the exception is turned into the same empty path
    // and error text as the other failures, so callers have one case to check.
    error = std::string("could not resolve process executable: ") + e.what();
    return {};
  }
}

// An empty result has two meanings: no folder was asked for, or a relative one could not be
// resolved. Callers tell them apart by looking at the path they passed in.
fs::path resolve_process_working_directory(const fs::path& path, std::string& error) {
  if (path.empty() || path.is_absolute()) return path;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) {
    error = "could not resolve process working directory: " + ec.message();
    return {};
  }
  return absolute;
}

BoundedProcessResult resolve_and_run_process(const std::string& executable,
                                             const std::vector<std::string>& arguments,
                                             const EnvironmentOverrides& overrides,
                                             const fs::path& working_directory, int64_t timeout_ms,
                                             bool input_pipe, const std::string& initial_input,
                                             const std::string& deferred_input,
                                             const ReadinessPredicate& readiness_predicate,
                                             int64_t readiness_timeout_ms, ChildDepth child_depth) {
  std::string error;
  fs::path resolved = resolve_process_executable(executable, error);
  if (resolved.empty()) return failed(error);
  fs::path folder = resolve_process_working_directory(working_directory, error);
  // An empty request with an empty result is fine and goes on to the run; only a folder that was
  // asked for and came back empty stops here.
  if (!working_directory.empty() && folder.empty()) return failed(error);
  BoundedProcessOptions options = make_bounded_process_options(resolved, arguments, timeout_ms);
  options.environment_overrides = overrides;
  options.working_directory = folder;
  options.input_pipe = input_pipe;
  options.initial_input = initial_input;
  options.deferred_input = deferred_input;
  options.readiness_predicate = readiness_predicate;
  options.readiness_timeout_ms = readiness_timeout_ms;
  options.pass_depth = child_depth == ChildDepth::passed;
  return run_bounded_process_timed(options);
}

BoundedProcessResult run_process(const std::string& executable,
                                 const std::vector<std::string>& arguments) {
  return run_process_in_directory(executable, arguments, {}, {});
}

BoundedProcessResult run_process_with_environment(const std::string& executable,
                                                  const std::vector<std::string>& arguments,
                                                  const EnvironmentOverrides& overrides) {
  return run_process_in_directory(executable, arguments, overrides, {});
}

// Runs with no input pipe, no readiness predicate and the limit of 600000 ms, ten minutes. The
// readiness timeout is read from default-constructed options, so passing it through leaves that
// field at its default.
BoundedProcessResult run_process_in_directory(const std::string& executable,
                                              const std::vector<std::string>& arguments,
                                              const EnvironmentOverrides& overrides,
                                              const fs::path& working_directory,
                                              ChildDepth child_depth) {
  return resolve_and_run_process(executable, arguments, overrides, working_directory,
                                 kProcessRunTimeoutMs, false, {}, {}, {},
                                 BoundedProcessOptions{}.readiness_timeout_ms, child_depth);
}

// The whole input goes in as the initial input; nothing is deferred and no predicate is set.
BoundedProcessResult run_process_with_input(const std::string& executable,
                                            const std::vector<std::string>& arguments,
                                            const EnvironmentOverrides& overrides,
                                            const fs::path& working_directory,
                                            const std::string& input, int64_t timeout_ms,
                                            ChildDepth child_depth) {
  return resolve_and_run_process(executable, arguments, overrides, working_directory, timeout_ms,
                                 true, input, {}, {}, BoundedProcessOptions{}.readiness_timeout_ms,
                                 child_depth);
}

BoundedProcessResult run_process_with_stop_token(const std::string& executable,
                                                 const std::vector<std::string>& arguments,
                                                 const EnvironmentOverrides& overrides,
                                                 const fs::path& working_directory,
                                                 std::stop_token stop_token) {
  std::string error;
  fs::path resolved = resolve_process_executable(executable, error);
  if (resolved.empty()) return failed(error);
  fs::path folder = resolve_process_working_directory(working_directory, error);
  if (!working_directory.empty() && folder.empty()) return failed(error);
  // The 1 only fills the timeout parameter. It has no meaning as a limit because has_timeout is
  // cleared on the next line; without that line the run would be given one millisecond.
  BoundedProcessOptions options = make_bounded_process_options(resolved, arguments, 1);
  options.has_timeout = false;
  options.environment_overrides = overrides;
  options.working_directory = folder;
  options.stop_token = std::move(stop_token);
  return run_bounded_process_timed(options);
}

// The path is absolute and constant, so PATH plays no part and the error parameter stays
// untouched.
fs::path system_cmd_path(std::string&) {
  return "/bin/sh";
}

// The text is a single argument after -c, so the shell itself does the splitting, quoting and
// expansion.
BoundedProcessResult run_shell_command(const std::string& command_text) {
  std::string error;
  fs::path shell = system_cmd_path(error);
  if (shell.empty()) return failed(error);
  return run_bounded_process_timed(
      make_bounded_process_options(shell, {"-c", command_text}, kProcessRunTimeoutMs));
}

GatedProcessResult run_process_with_readiness(
    const std::string& executable, const std::vector<std::string>& arguments,
    const EnvironmentOverrides& overrides, const fs::path& working_directory,
    const std::string& initial_input, const std::string& deferred_input,
    const ReadinessPredicate& readiness_predicate, int64_t readiness_timeout_ms, int64_t timeout_ms,
    ChildDepth child_depth) {
  GatedProcessResult gated;
  // Assigns only the base part of the result; the gate fields keep their defaults until they are
  // copied from it below.
  static_cast<BoundedProcessResult&>(gated) = resolve_and_run_process(
      executable, arguments, overrides, working_directory, timeout_ms, true, initial_input,
      deferred_input, readiness_predicate, readiness_timeout_ms, child_depth);
  gated.gate_opened = gated.ready;
  gated.gate_input_written = gated.deferred_input_written;
  gated.gate_timed_out = gated.readiness_timed_out;
  gated.gate_open_ms = gated.readiness_elapsed_ms;
  // The error belongs to the whole run, so this text is also set when the gate was not the cause,
  // for example when the program name is empty.
  gated.gate_detail = gated.error;
  return gated;
}

}  // namespace tamrel
