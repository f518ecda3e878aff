// The Codex desktop state: the thread database joined with the session index and the persisted
// desktop state, as one compact JSON line per thread that qualifies for enrollment.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tamrel {

// One compact JSON line per qualifying thread. Throws the SQLite reader's failures.
std::string read_codex_desktop_state(const std::filesystem::path& database_path,
                                     const std::filesystem::path& session_index_path,
                                     const std::filesystem::path& global_state_path,
                                     const std::string& exact_target);
std::map<std::string, std::string> read_codex_session_index(const std::filesystem::path& path);

std::string normalize_workspace_root(const std::string& path_text);
bool is_in_workspace_roots(const std::vector<std::string>& roots, const std::string& cwd);

}  // namespace tamrel
