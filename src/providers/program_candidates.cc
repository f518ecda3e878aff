/*
 * Turns a program's base name and a list of extensions into full paths, then picks the first path
 * that the platform's program search accepts. Folders form the outer loop, so an earlier folder
 * wins over an earlier extension.
 */
#include "providers/program_candidates.h"

#include "platform/env_paths.h"

namespace tamrel {

namespace fs = std::filesystem;

std::vector<fs::path> program_candidates_on_path(const std::string& base_name,
                                                 const std::vector<std::string>& extensions) {
  std::vector<fs::path> candidates;
  for (const fs::path& folder : platform::path_search_folders()) {
    std::string previous;
    for (const std::string& extension : extensions) {
      std::string name = platform::linux_program_name(base_name + extension);
      // Only the last kept name is remembered, so extensions that map to one name collapse only
      // when they are adjacent.
      if (name.empty() || name == previous) continue;
      previous = name;
      candidates.push_back(folder / name);
    }
  }
  return candidates;
}

bool is_runnable_program(const fs::path& path) {
  if (!path.is_absolute() || !path.has_filename() || path.parent_path().empty()) return false;
  // Searching the parent folder alone applies the program search's own rules to this one file.
  return platform::search_path(path.filename().string(), path.parent_path().string()).has_value();
}

fs::path first_runnable_program(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    if (is_runnable_program(candidate)) return candidate;
  }
  return {};
}

}  // namespace tamrel
