/*
 * Wraps the platform calls that start a detached program or open a target, and reports each
 * outcome as a result value: code 0 with "started", or another code with an error text. The fuller
 * start checks nesting depth and argument text before it launches anything; the ansi variant goes
 * straight to the platform with the current environment entries.
 */
#include "foundation/detached_start.h"

#include <cstdint>

#include "foundation/command_line.h"
#include "platform/env_paths.h"
#include "platform/errors.h"

namespace tamrel {
namespace {

BoundedProcessResult started() {
  BoundedProcessResult result;
  result.exit_code = 0;
  result.output = "started";
  return result;
}

BoundedProcessResult not_started(int code, std::string text) {
  BoundedProcessResult result;
  result.exit_code = code;
  result.output = std::move(text);
  return result;
}

}  // namespace

BoundedProcessResult start_detached_process(const std::string& executable,
                                            const std::vector<std::string>& arguments,
                                            const std::vector<std::string>& clear_names) {
  std::vector<std::pair<std::string, std::string>> overrides;
  for (const auto& name : clear_names) {
    if (!name.empty()) overrides.emplace_back(name, "");
  }
  uint32_t depth = 0;
  std::string error;
  if (!read_child_depth(depth, error)) return not_started(-1, error);
  // The child gets depth + 1, which would wrap to 0 at this value and restart the count.
  if (depth == UINT32_MAX) return not_started(-1, "detached process recursion depth overflow");
  std::vector<std::string> environment;
  try {
    // The returned line is discarded; the call is made for its exceptions, so invalid UTF-8 in an
    // argument is reported before the launch.
    build_process_command_line(executable, arguments);
    environment = build_child_environment_block(depth + 1, overrides);
    utf8_to_wide_argument(executable);
  } catch (const std::exception& e) {
    return not_started(-1, e.what());
  }
  if (int e = platform::start_detached(executable, arguments, environment)) {
    return not_started(-1, platform::format_system_error("starting " + executable, e));
  }
  return started();
}

BoundedProcessResult start_detached_process_ansi(const std::string& executable,
                                                 const std::vector<std::string>& arguments) {
  if (int e = platform::start_detached(executable, arguments, platform::environment_entries())) {
    return not_started(-1, platform::format_system_error("starting " + executable, e));
  }
  return started();
}

BoundedProcessResult shell_open(const std::string& target, int wait_ms) {
  // When xdg-open is not found, an empty path is passed on, and the code that comes back decides
  // the result.
  int code = platform::shell_open(platform::search_path("xdg-open").value_or(""), target, wait_ms);
  if (code == 0) return started();
  return not_started(code, "opening with xdg-open failed: " + std::to_string(code));
}

}  // namespace tamrel
