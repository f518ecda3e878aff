/*
 * Decides whether a bounded run may start and prepares what its child inherits. Validation works
 * through the options in a fixed order, stops at the first refusal, and hands back canonical paths
 * together with the nesting depth read from this process's environment. The environment builder
 * then takes the child's depth and merges the inherited entries with the caller's overrides into
 * one sorted list. The last two functions work on the result record: one tells a fully successful
 * run from the rest, the other fills in a failure text.
 */
#include "foundation/bounded_process.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/command_line.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "platform/process.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// Folds only A to Z, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive first, then by byte, so names differing only in case keep a fixed order.
bool environment_entry_less(const std::string& a, const std::string& b) {
  int folded = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()) && folded == 0; ++i) {
    // Compared as unsigned, so bytes above 0x7F sort after ASCII even where plain char is signed.
    unsigned char x = static_cast<unsigned char>(ascii_lower(a[i]));
    unsigned char y = static_cast<unsigned char>(ascii_lower(b[i]));
    folded = x < y ? -1 : (x > y ? 1 : 0);
  }
  // When one entry is a prefix of the other, the shorter comes first: "A=1" before "a=10".
  if (folded == 0 && a.size() != b.size()) folded = a.size() < b.size() ? -1 : 1;
  if (folded != 0) return folded < 0;
  // Reached only when the two differ in ASCII case or not at all: "PATH=x" comes before "path=x",
  // and equal entries give false, as std::sort requires.
  return a < b;
}

std::string entry_name(const std::string& entry) {
  // An '=' at position 0 belongs to the name.
  auto equals = entry.find('=', 1);
  // For example "=C:=x" gives the name "=C:", and an entry without a later '=' is a name as a
  // whole.
  return equals == std::string::npos ? entry : entry.substr(0, equals);
}

bool canonical_regular_file(const fs::path& path, fs::path& canonical) {
  std::error_code ec;
  canonical = fs::canonical(path, ec);
  return !ec && fs::is_regular_file(canonical, ec) && !ec;
}

}  // namespace

// An unset variable is depth 0 and succeeds, while one set to empty text is refused. On any
// refusal depth stays 0.
bool read_child_depth(uint32_t& depth, std::string& error) {
  const std::optional<std::string> value = platform::getenv_windows(kChildDepthVariable);
  depth = 0;
  if (!value) return true;
  const std::string& text = *value;
  if (text.empty()) {
    error = "TAMREL_PROCESS_DEPTH must be a non-empty unsigned integer";
    return false;
  }
  if (text.size() >= 32) {
    error = "TAMREL_PROCESS_DEPTH is too long";
    return false;
  }
  uint64_t accumulated = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      error = "TAMREL_PROCESS_DEPTH must be an unsigned integer";
      return false;
    }
    accumulated = accumulated * 10 + static_cast<uint64_t>(c - '0');
    // Tested after every digit, so the 64-bit sum cannot wrap however many digits follow:
    // "4294967296" is refused at its last digit, "007" gives 7.
    if (accumulated > UINT32_MAX) {
      error = "TAMREL_PROCESS_DEPTH exceeds the supported range";
      return false;
    }
  }
  depth = static_cast<uint32_t>(accumulated);
  return true;
}

bool validate_bounded_process_options(const BoundedProcessOptions& options, fs::path& executable,
                                      fs::path& expected_executable, fs::path& working_directory,
                                      uint32_t& depth, std::string& error) {
  auto refuse = [&](const char* text) {
    error = text;
    return false;
  };
  if (options.executable.empty() || !options.executable.is_absolute()) {
    return refuse("bounded process executable must be an absolute path");
  }
  if (options.expected_executable.empty() || !options.expected_executable.is_absolute()) {
    return refuse("bounded process expected executable must be an absolute path");
  }
  uint32_t read_depth = 0;
  if (!read_child_depth(read_depth, error)) return false;
  // The caller can raise the depth but not lower it. With the default limit of 1, a process at
  // depth 0 may launch, and one that inherited depth 1 is refused.
  depth = std::max(read_depth, options.minimum_depth);
  if (depth >= options.depth_limit) return refuse("bounded process recursion depth limit reached");
  if (options.launch_budget == 0) return refuse("bounded process launch budget is exhausted");
  if (options.active_process_limit == 0) {
    return refuse("bounded process active process limit must be positive");
  }
  if (options.has_timeout && options.timeout_ms < 1) {
    return refuse("bounded process timeout must be positive");
  }
  // Without a predicate the input writer never gets to the deferred text, so it would be dropped
  // silently.
  if (!options.deferred_input.empty() && !options.readiness_predicate) {
    return refuse("bounded process deferred input requires a readiness predicate");
  }
  if ((!options.deferred_input.empty() || options.readiness_predicate) &&
      options.readiness_timeout_ms < 1) {
    return refuse("bounded process readiness timeout must be positive");
  }
  // The second test subtracts rather than adds, so huge sizes cannot overflow; the first test
  // keeps that difference from going below zero. With a cap of 100 and 60 initial bytes, 41
  // deferred bytes are refused.
  const uint64_t cap = std::min(options.input_limit, kBoundedProcessByteCap);
  if (options.initial_input.size() > cap ||
      options.deferred_input.size() > cap - options.initial_input.size()) {
    return refuse("bounded process input limit exceeded");
  }
  if (!canonical_regular_file(options.executable, executable)) {
    return refuse("bounded process executable must name an existing regular file");
  }
  if (!canonical_regular_file(options.expected_executable, expected_executable)) {
    return refuse("bounded process expected executable must name an existing regular file");
  }
  working_directory.clear();
  if (options.working_directory.empty()) return true;
  if (!options.working_directory.is_absolute()) {
    return refuse("bounded process working directory must be an absolute path");
  }
  std::error_code ec;
  working_directory = fs::canonical(options.working_directory, ec);
  if (ec || !fs::is_directory(working_directory, ec) || ec) {
    working_directory.clear();
    return refuse("bounded process working directory must name an existing directory");
  }
  return true;
}

std::vector<std::string> build_child_environment_block(
    uint32_t child_depth, const std::vector<std::pair<std::string, std::string>>& overrides,
    bool pass_depth) {
  std::vector<std::pair<std::string, std::string>> collected;
  for (const auto& [name, value] : overrides) {
    // An '=' in the name would move the split between name and value, and a NUL would cut the
    // entry short as a C string.
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      throw std::invalid_argument("bounded process environment override is invalid");
    }
    utf8_to_wide_argument(name);
    utf8_to_wide_argument(value);
    if (equals_ignoring_ascii_case(name, kChildDepthVariable)) {
      throw std::invalid_argument(
          "TAMREL_PROCESS_DEPTH is reserved by bounded process supervision");
    }
    // A repeated name keeps one entry with the last value: A=1 then A=2 leaves A=2.
    auto same = std::find_if(collected.begin(), collected.end(),
                             [&](const auto& entry) { return entry.first == name; });
    if (same != collected.end()) {
      same->second = value;
    } else {
      collected.emplace_back(name, value);
    }
  }
  std::vector<std::string> entries;
  for (auto& entry : platform::environment_entries()) {
    std::string name = entry_name(entry);
    // Dropped even when pass_depth is false; otherwise the child would inherit this process's own
    // depth.
    if (equals_ignoring_ascii_case(name, kChildDepthVariable)) continue;
    bool overridden = std::any_of(collected.begin(), collected.end(),
                                  [&](const auto& pair) { return pair.first == name; });
    if (!overridden) entries.push_back(std::move(entry));
  }
  if (pass_depth) {
    entries.push_back(std::string(kChildDepthVariable) + "=" + std::to_string(child_depth));
  }
  for (const auto& [name, value] : collected) entries.push_back(name + "=" + value);
  std::sort(entries.begin(), entries.end(), environment_entry_less);
  return entries;
}

bool bounded_process_succeeded(const BoundedProcessResult& result) {
  return result.exit_code == 0 && result.error.empty() && !result.timed_out && !result.cancelled &&
         !result.output_limit_exceeded && !result.launch_budget_exceeded &&
         !result.active_process_limit_exceeded && !result.input_limit_exceeded &&
         !result.readiness_timed_out && result.tree_termination_confirmed;
}

// The text is moved into error first, and the other fields copy it from there. The flags and
// standard_error stay as they are.
void fail_bounded_process_result(BoundedProcessResult& result, std::string message) {
  result.error = std::move(message);
  result.output = result.error;
  result.standard_output = result.error;
}

}  // namespace tamrel
