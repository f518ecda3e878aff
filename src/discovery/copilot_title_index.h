// Titles for Copilot agent sessions found near their ids in VS Code and Copilot files, with a
// cache of per-file results that stays valid while a file's size and write time are unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tamrel {

struct TitleResult {
  bool has_title = false;
  std::string title;
};

struct TitleIndexEntry {
  std::uint64_t size = 0;
  std::int64_t mtime_ticks = 0;
  std::map<std::string, TitleResult> results;  // keyed by lower-cased session id
};

struct CopilotTitleLookup {
  std::map<std::string, std::string> titles;  // keyed by the id as requested, trimmed
  std::string evidence;
};

// Never throws; absorbed failures show as cache_loaded / cache_saved false in the evidence.
CopilotTitleLookup lookup_copilot_titles(const std::set<std::string>& session_ids,
                                         std::vector<std::string>& issues);

std::vector<std::filesystem::path> copilot_title_search_roots();
std::filesystem::path copilot_title_index_path();
std::string title_index_path_key(const std::filesystem::path& path);
std::string find_title_near_session_id(const std::string& text, const std::string& lowered,
                                       const std::string& lowered_id);
bool is_usable_copilot_title(const std::string& text);

}  // namespace tamrel
