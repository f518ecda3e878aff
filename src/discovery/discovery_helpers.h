// Small helpers every discovery shares: the exact-target and chat-title tests, a bounded
// recursive file scan, capped reads, file times, light text scanners and provider folders.
// None of them touches the registry or throws for a missing or unreadable file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tamrel {

constexpr std::size_t kBoundedScanFileLimit = 2500;
constexpr std::size_t kFileHeadLimit = 524288;

// True for an empty target, a display-name match, the whole session id or its raw id.
bool discovery_target_matches(const std::string& target, const std::string& display_name,
                              const std::string& provider_session_id);
bool display_name_matches_target(const std::string& target, const std::string& display_name);
// The provider's own id after the first known marker (":session:", "cursor:composer:" ...).
std::string raw_provider_session_id(const std::string& provider_session_id);
bool is_usable_chat_title(const std::string& title);

// Regular files under the roots whose lower-cased extension is listed (any file when the list
// is empty), at most kBoundedScanFileLimit per call; stopping at the limit appends an issue.
// `cut_short`, when given, is set when the limit or a failed walk left files unseen.
std::vector<std::filesystem::path> bounded_file_scan(
    const std::vector<std::filesystem::path>& roots, const std::vector<std::string>& extensions,
    std::vector<std::string>& issues, bool* cut_short = nullptr);
// The regular file with the latest write time (the earlier candidate wins a tie), or empty.
std::filesystem::path newest_existing_file(const std::vector<std::filesystem::path>& candidates);
// The file's last write time as "%Y-%m-%dT%H:%M:%SZ"; the current time when unreadable.
std::string file_time_utc(const std::filesystem::path& path);
// The file's stem, else the name of the folder that holds it.
std::string file_stem_or_folder_name(const std::filesystem::path& path);
// The file's bytes, at most kFileHeadLimit of them; empty when unreadable.
std::string read_file_head(const std::filesystem::path& path);
// Case-insensitive: the path equals the root or continues below it after a separator.
bool path_is_at_or_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The first "key": "string" value in JSON-like text, unescaped and trimmed; no parsing.
std::string find_quoted_key_string_value(const std::string& text, const std::string& key);
// The value of the first line that starts with "key:" (any case), unquoted.
std::string find_yaml_key_value(const std::string& text, const std::string& key);
// Trims and removes one pair of surrounding quotes (double quotes decode JSON escapes).
std::string unquote_yaml_scalar(const std::string& text);

// USERPROFILE, else HOME (each when not blank, used as it stands), else the current folder.
std::filesystem::path user_home_directory();
// APPDATA when not blank, else the roaming data folder of the home folder.
std::filesystem::path roaming_app_data_directory();

std::string trimmed_copy(const std::string& text);
// True for the sources under which VS Code discovery itself enrols rows.
bool is_vscode_discovery_source(const std::string& provider, const std::string& source);
bool is_vscode_provider(const std::string& provider);

}  // namespace tamrel
