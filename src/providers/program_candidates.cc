#include "providers/program_candidates.h"

#include <cstdlib>

#include "platform/env_paths.h"

namespace tamrel {

namespace fs = std::filesystem;

std::vector<fs::path> program_candidates_on_path(const std::string& base_name,
                                                 const std::vector<std::string>& extensions) {
  std::vector<fs::path> candidates;
  const char* value = std::getenv("PATH");
  if (value == nullptr) return candidates;
  std::string path_value = value;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t colon = path_value.find(':', start);
    std::string entry =
        path_value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!entry.empty() && entry.front() == '/') {
      std::string previous;
      for (const std::string& extension : extensions) {
        std::string name = platform::linux_program_name(base_name + extension);
        if (name.empty() || name == previous) continue;
        previous = name;
        candidates.push_back(fs::path(entry) / name);
      }
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return candidates;
}

bool is_runnable_program(const fs::path& path) {
  if (!path.is_absolute() || !path.has_filename() || path.parent_path().empty()) return false;
  return platform::search_path(path.filename().string(), path.parent_path().string()).has_value();
}

fs::path first_runnable_program(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    if (is_runnable_program(candidate)) return candidate;
  }
  return {};
}

}  // namespace tamrel
