/*
 * Turns the places where OpenCode can be installed into one chosen program.
 * locate_opencode_executables gathers paths from fixed places, the npm shim text, PATH and the
 * package trees, then resolves links and drops duplicates. resolve_opencode_executable runs the
 * remaining paths one after another with --version against a shared deadline and keeps those that
 * succeed. The highest version wins, and path order settles ties, so the choice does not depend on
 * which candidate was found first. Only the program name is cached: every call searches and probes
 * again.
 */
#include "providers/cli_agents/opencode_executable.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <system_error>

#include "foundation/bounded_process.h"
#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "providers/antigravity/journal/operation_journal_queries.h"
#include "providers/program_candidates.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// The program that the Windows name "opencode.exe" stands for.
const std::string& opencode_program_name() {
  static const std::string name = platform::linux_program_name("opencode.exe");
  return name;
}

// Comparison key, not a path to open: the lower-casing makes paths that differ only in ASCII case
// count as the same one, both for duplicates and for tie-breaks.
std::string path_key(const fs::path& path) {
  return to_lower_ascii(path_to_utf8(path.lexically_normal()));
}

// Resolves symbolic links, so a link and its target end up as one candidate. If the lookup fails,
// the path as given is kept, only lexically tidied, rather than lost.
fs::path normal_form(const fs::path& candidate) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(candidate, error);
  return (error ? candidate : canonical).lexically_normal();
}

struct Folders {
  fs::path npm;
  fs::path local;
};

// An environment variable that is set but empty is treated like an unset one; both fall back to
// the folder derived from the home directory.
Folders opencode_folders() {
  fs::path home = resolve_home_directory();
  std::string roaming = platform::getenv_windows("APPDATA").value_or(std::string());
  std::string local = platform::getenv_windows("LOCALAPPDATA").value_or(std::string());
  Folders folders;
  folders.npm = (roaming.empty() ? platform::roaming_app_data(home) : fs::path(roaming)) / "npm";
  folders.local = local.empty() ? platform::local_app_data(home) : fs::path(local);
  return folders;
}

}  // namespace

std::string path_to_utf8(const fs::path& path) {
  return path.string();
}

fs::path path_from_utf8(const std::string& text) {
  return fs::path(text);
}

bool is_existing_exe_file(const fs::path& path) {
  return is_runnable_program(path);
}

// Compares resolved forms, so a link inside base that leads elsewhere does not count as within.
// With base /a/b, the path /a/b/c gives "c" and passes, /a/x gives "../x" and fails, and base
// itself gives "." and passes. A path that cannot be resolved counts as outside.
bool is_path_within(const fs::path& path, const fs::path& base) {
  std::error_code path_error;
  std::error_code base_error;
  fs::path path_form = fs::weakly_canonical(path, path_error);
  fs::path base_form = fs::weakly_canonical(base, base_error);
  if (path_error || base_error) return false;
  fs::path relative = path_form.lexically_relative(base_form);
  if (relative.empty()) return false;
  return !relative.string().starts_with("..");
}

// Takes each double-quoted piece of the shim as a possible program path and adds those that exist
// under base. An unreadable shim adds nothing.
void read_npm_cmd_shim_targets(std::vector<fs::path>& list, const fs::path& shim,
                               const fs::path& base) {
  std::string error;
  const std::string content = read_file_text(shim, &error);
  if (!error.empty()) return;
  std::string shim_folder = path_to_utf8(shim.parent_path());
  std::size_t position = 0;
  while (true) {
    std::size_t open = content.find('"', position);
    if (open == std::string::npos || open + 1 >= content.size()) return;
    std::size_t close = content.find('"', open + 1);
    if (close == std::string::npos) return;
    std::string token = content.substr(open + 1, close - open - 1);
    // Continues after the closing quote, so quotes are consumed in pairs and the text between two
    // tokens is never taken for a token.
    position = close + 1;
    std::size_t marker = token.find("%~dp0");
    // "%~dp0" is batch syntax for the folder of the script. With the shim in /u/npm, the token
    // "%~dp0\node_modules\x.exe" becomes "/u/npm//node_modules/x.exe" once the separators are
    // turned; the doubled slash is harmless.
    if (marker != std::string::npos) token.replace(marker, 5, shim_folder + "\\");
    // Shim text names Windows paths; here both separators split and ".exe" names the program.
    std::replace(token.begin(), token.end(), '\\', '/');
    fs::path candidate = path_from_utf8(token);
    std::string program = platform::linux_program_name(candidate.filename().string());
    if (program.empty()) continue;
    candidate.replace_filename(program);
    if (is_existing_exe_file(candidate) && is_path_within(candidate, base))
      list.push_back(candidate);
  }
}

// Bounded walk of one package tree. Matches found before a limit or an error stay in the list, so
// a partial walk still contributes.
void find_opencode_exe_in_package(std::vector<fs::path>& list, const fs::path& package) {
  if (!is_directory_nothrow(package)) return;
  std::error_code error;
  fs::recursive_directory_iterator it(package, fs::directory_options::skip_permission_denied,
                                      error);
  if (error) return;
  std::size_t examined = 0;
  for (fs::recursive_directory_iterator end; it != end;) {
    // Counts every entry, not only matches: the 512th is still looked at, the 513th ends the walk.
    if (++examined > kOpenCodePackageEntryLimit) return;
    // Direct children of the package have depth 0, so entries at depth 5 are examined but not
    // entered. This has to come before increment, which is the step that would descend.
    if (it.depth() >= kOpenCodePackageDepthLimit) it.disable_recursion_pending();
    const fs::path& path = it->path();
    if (to_lower_ascii(path.filename().string()) == opencode_program_name() &&
        is_existing_exe_file(path))
      list.push_back(path);
    // The error_code form keeps a failing directory read from throwing. It also invalidates the
    // path reference above, so path must not be used after this line.
    it.increment(error);
    if (error) return;
  }
}

std::vector<fs::path> opencode_path_candidates() {
  std::vector<fs::path> candidates;
  for (const fs::path& candidate : program_candidates_on_path("opencode", {".exe"})) {
    candidates.push_back(candidate);
  }
  return candidates;
}

// The order of gathering matters once the limit is reached: fixed places come first, then shim
// targets, PATH and the package walks, and later finds are the ones cut off.
std::vector<fs::path> locate_opencode_executables() {
  Folders folders = opencode_folders();
  const std::string& program = opencode_program_name();
  fs::path modules = folders.npm / "node_modules";
  std::vector<fs::path> gathered;
  for (const fs::path& place :
       {folders.npm / program, modules / "opencode-ai" / "bin" / program,
        modules / "opencode" / "bin" / program, modules / "@opencode-ai" / "cli" / "bin" / program,
        folders.local / "opencode" / program, folders.local / "Programs" / "opencode" / program}) {
    if (is_existing_exe_file(place)) gathered.push_back(place);
  }
  read_npm_cmd_shim_targets(gathered, folders.npm / "opencode.cmd", folders.npm);
  for (const fs::path& candidate : opencode_path_candidates()) {
    if (is_existing_exe_file(candidate)) gathered.push_back(candidate);
  }
  find_opencode_exe_in_package(gathered, modules / "opencode-ai");
  find_opencode_exe_in_package(gathered, modules / "opencode");
  find_opencode_exe_in_package(gathered, modules / "@opencode-ai" / "cli");

  std::vector<fs::path> result;
  std::set<std::string> keys;
  for (const fs::path& candidate : gathered) {
    if (result.size() >= kOpenCodeCandidateLimit) break;
    fs::path normal = normal_form(candidate);
    std::string key = path_key(normal);
    // insert reports false for a key already present, so the first find of a program is kept and
    // it is probed just once.
    if (key.empty() || !keys.insert(key).second) continue;
    result.push_back(normal);
  }
  return result;
}

// Reads up to four dot-separated numbers from the first digit on and stops at any other character:
// "v1.10.0-beta.2" gives 1, 10, 0. Text without a digit gives an empty list.
std::vector<std::uint64_t> parse_version_numbers(const std::string& text) {
  std::vector<std::uint64_t> numbers;
  std::size_t i = 0;
  while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  while (i < text.size() && numbers.size() < 4) {
    char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      std::uint64_t value = 0;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Saturates instead of wrapping: the test asks whether value * 10 + digit would pass the
        // maximum before computing it. Once at the maximum, further digits leave it there, so an
        // overlong number still compares as very large.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
        ++i;
      }
      numbers.push_back(value);
    } else if (c == '.') {
      ++i;
    } else {
      break;
    }
  }
  return numbers;
}

// Compares number by number, not as text, so "1.10.0" is above "1.9.9". Missing numbers count as
// 0, which makes "1.2" equal to "1.2.0".
int compare_version_texts(const std::string& a, const std::string& b) {
  std::vector<std::uint64_t> left = parse_version_numbers(a);
  std::vector<std::uint64_t> right = parse_version_numbers(b);
  std::size_t count = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t x = i < left.size() ? left[i] : 0;
    std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

// A strict order: higher version, then smaller path key, then smaller source key. Equal records
// return false both ways.
bool is_better_opencode_executable(const OpenCodeExecutable& candidate,
                                   const OpenCodeExecutable& best) {
  int order = compare_version_texts(candidate.version_text, best.version_text);
  if (order != 0) return order > 0;
  std::string candidate_key = path_key(candidate.executable_path);
  std::string best_key = path_key(best.executable_path);
  if (candidate_key == best_key)
    return path_key(candidate.source_path) < path_key(best.source_path);
  return candidate_key < best_key;
}

// The limit is absolute, so the current depth is added: at depth 2 with one level allowed, the
// result is 3.
std::uint32_t opencode_depth_limit(std::uint32_t levels) {
  std::uint32_t depth = 0;
  std::string error;
  // An unreadable depth is refused by the run itself, with its reason.
  if (!read_child_depth(depth, error)) return levels;
  return depth + levels;
}

std::optional<OpenCodeExecutable> resolve_opencode_executable() {
  // The deadline is set before the search, so time spent locating candidates also comes out of the
  // 20 s budget.
  auto deadline = std::chrono::steady_clock::now() + kOpenCodeProbeBudget;
  std::vector<OpenCodeExecutable> records;
  for (const fs::path& candidate : locate_opencode_executables()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    BoundedProcessOptions options;
    options.executable = candidate;
    options.expected_executable = candidate;
    options.arguments = {"--version"};
    // A probe gets 5 s or what is left of the budget, whichever is less; with 3200 ms left it gets
    // 3200. Four probes that use their full time exhaust the budget, and later candidates are not
    // tried.
    options.timeout_ms = std::min(kOpenCodeProbeTimeoutMs, left);
    options.output_limit = 65536;
    options.depth_limit = opencode_depth_limit(1);
    options.pass_depth = false;
    options.launch_budget = 1;
    options.active_process_limit = 1;
    BoundedProcessResult result = run_bounded_process_timed(options);
    // A file that exists but does not answer --version successfully is dropped here, so it cannot
    // win on path order.
    if (!bounded_process_succeeded(result)) continue;
    OpenCodeExecutable record;
    record.executable_path = candidate;
    record.source_path = candidate;
    record.version_text = trim_ascii(result.standard_output);
    if (record.version_text.size() > 240) record.version_text.resize(240);
    std::error_code size_error;
    std::uintmax_t size = fs::file_size(candidate, size_error);
    // An unreadable size becomes 0 and does not disqualify the program; the size plays no part in
    // the choice.
    record.file_size = size_error ? 0 : size;
    records.push_back(std::move(record));
  }
  std::optional<OpenCodeExecutable> best;
  for (const OpenCodeExecutable& record : records) {
    if (record.executable_path.empty()) continue;
    if (!best || is_better_opencode_executable(record, *best)) best = record;
  }
  return best;
}

}  // namespace tamrel
