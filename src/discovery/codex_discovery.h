// Codex desktop and Codex CLI threads, read from the Codex home folder's thread database,
// session index and persisted desktop state, and reported with their enrollment basis.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "discovery/codex_ipc_probe.h"
#include "discovery/discovery_report.h"

namespace tamrel {

struct CodexDiscoveryOptions {
  CodexIpcProbeOptions probe;
};

// CODEX_HOME when set, else ~/.codex.
std::filesystem::path codex_home_directory();
std::vector<std::filesystem::path> codex_state_database_candidates();

DiscoveryReport discover_codex_threads(const std::string& target,
                                       const CodexDiscoveryOptions& options = {});
DiscoveryReport discover_codex_cli_threads(const std::string& target);

// One compact JSON line per qualifying thread. Throws the SQLite reader's failures.
std::string read_codex_desktop_state(const std::filesystem::path& database_path,
                                     const std::filesystem::path& session_index_path,
                                     const std::filesystem::path& global_state_path,
                                     const std::string& exact_target);
std::map<std::string, std::string> read_codex_session_index(const std::filesystem::path& path);
std::string read_file_or_empty(const std::filesystem::path& path);

bool is_usable_codex_title(const std::string& title, const std::string& thread_id);
bool is_usable_codex_name_or_id(const std::string& name, const std::string& thread_id);
std::string choose_codex_thread_title(const std::string& thread_id,
                                      const std::vector<std::string>& candidates);
std::string codex_cwd_title(const std::string& cwd, const std::string& thread_id);
std::string normalize_workspace_root(const std::string& path_text);
bool is_in_workspace_roots(const std::vector<std::string>& roots, const std::string& cwd);

// Raw-text scanners over the desktop state (keys at any depth; no parsing).
std::string find_json_object_text(const std::string& text, const std::string& key);
std::vector<std::string> find_json_string_array(const std::string& text, const std::string& key);
std::string find_first_string_in_array(const std::string& text, const std::string& key);
std::vector<std::string> scan_json_object_keys(const std::string& object_text);

}  // namespace tamrel
