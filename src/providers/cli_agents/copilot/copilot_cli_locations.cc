/*
 * Builds an ordered list of candidate paths, then reduces it to runnable programs. Direct guesses
 * come first, in the npm folder and the search path folders; programs found by a bounded walk of
 * npm package folders follow. The final pass checks and resolves each candidate and keeps the
 * first of any duplicates, so the order of insertion decides priority.
 */
#include "providers/cli_agents/copilot/copilot_cli_locations.h"

#include <set>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "providers/program_candidates.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPackageScanEntryLimit = 512;
constexpr int kPackageScanMaxDepth = 4;

// The Linux program is "copilot"; the Windows name keeps ".exe".
bool is_copilot_program_name(const fs::path& path) {
  std::string name = to_lower_ascii(path.filename().string());
  return name == "copilot" || name == "copilot.exe";
}

// The program search's own test: a regular executable file, never a relative path.
bool is_copilot_program(const fs::path& path) {
  return is_copilot_program_name(path) && is_runnable_program(path);
}

// Appends matches to the caller's list. A missing folder adds nothing, and an error midway ends
// the walk but keeps what was already found.
void find_copilot_exe_under(std::vector<fs::path>& candidates, const fs::path& package_folder) {
  if (!is_directory_nothrow(package_folder)) return;
  std::error_code error;
  fs::recursive_directory_iterator it(package_folder, fs::directory_options::skip_permission_denied,
                                      error);
  std::size_t visited = 0;
  for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    // Entries of every kind count, so the 513th ends the walk unexamined.
    if (++visited > kPackageScanEntryLimit) break;
    // Kept apart from the loop's error, so one unreadable entry doesn't stop the walk.
    std::error_code entry_error;
    // Direct children have depth 0, so a/b/c/d/copilot (depth 4) is still tested, but a directory
    // at that depth is not entered.
    if (it->is_directory(entry_error) && it.depth() >= kPackageScanMaxDepth) {
      it.disable_recursion_pending();
    }
    if (is_copilot_program(it->path())) candidates.push_back(it->path());
  }
}

fs::path package_folder_of(const fs::path& base) {
  return base / "node_modules" / "@github" / "copilot";
}

}  // namespace

std::vector<fs::path> copilot_cli_executable_candidates() {
  fs::path app_data = fs::path(platform::getenv_windows("APPDATA").value_or(std::string()));
  // An APPDATA that is set but empty counts as unset.
  fs::path npm = app_data.empty() ? platform::roaming_app_data(resolve_home_directory()) / "npm"
                                  : app_data / "npm";
  std::vector<fs::path> packages = {package_folder_of(npm)};
  for (const char* name : {"NVM_SYMLINK", "NVM_HOME"}) {
    if (fs::path folder = fs::path(platform::getenv_windows(name).value_or(std::string()));
        !folder.empty()) {
      packages.push_back(package_folder_of(folder));
    }
  }
  std::vector<fs::path> candidates = {npm / "copilot"};
  const std::vector<fs::path> path_folders = platform::path_search_folders();
  for (const fs::path& entry : path_folders) candidates.push_back(entry / "copilot");
  for (const fs::path& entry : path_folders) {
    packages.push_back(package_folder_of(entry));
    // For a search path entry /x/bin this also covers /x/node_modules.
    packages.push_back(package_folder_of(entry.parent_path()));
  }
  for (const fs::path& package : packages) find_copilot_exe_under(candidates, package);

  std::vector<fs::path> kept;
  std::set<std::string> seen;
  for (const fs::path& candidate : candidates) {
    if (!is_copilot_program(candidate)) continue;
    std::error_code error;
    fs::path canonical = fs::canonical(candidate, error);
    if (error) canonical = candidate.lexically_normal();
    // Resolving links and lowercasing makes a link and its target, or two spellings differing only
    // in ASCII case, count once.
    std::string key = to_lower_ascii(canonical.string());
    if (trim_ascii(key).empty() || !seen.insert(key).second) continue;
    kept.push_back(canonical);
  }
  return kept;
}

}  // namespace tamrel
