#include "providers/antigravity/antigravity_cli_locations.h"

#include "foundation/state_paths.h"
#include "platform/env_paths.h"
#include "providers/antigravity/journal/operation_journal_queries.h"
#include "providers/program_candidates.h"

namespace tamrel {

namespace fs = std::filesystem;

std::vector<fs::path> executable_path_candidates(const std::string& base_name) {
  return program_candidates_on_path(base_name, {".exe", ".cmd", ".bat", ""});
}

fs::path antigravity_cli_data_directory() {
  return resolve_home_directory() / ".gemini" / "antigravity-cli";
}

fs::path find_antigravity_cli_executable() {
  // home\AppData\Local\agy\bin\agy.exe; its agy.cmd sibling has no counterpart here.
  std::vector<fs::path> candidates = {platform::local_app_data(resolve_home_directory()) / "agy" /
                                      "bin" / "agy"};
  for (const fs::path& candidate : executable_path_candidates("agy"))
    candidates.push_back(candidate);
  return first_runnable_program(candidates);
}

std::string unescape_backslash_sequences(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      result.push_back(text[i]);
      continue;
    }
    char next = text[++i];
    result.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next);
  }
  return result;
}

}  // namespace tamrel
