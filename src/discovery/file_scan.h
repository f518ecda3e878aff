// Bounded reads of provider folders for discovery: a capped recursive scan, capped file heads,
// file times and path tests. None of them throws for a missing or unreadable file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

constexpr std::size_t kBoundedScanFileLimit = 2500;
constexpr std::size_t kFileHeadLimit = 524288;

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
// A provider's own time of a chat's last activity as "%Y-%m-%dT%H:%M:%SZ": seconds or
// milliseconds since 1970 in decimal digits (a listing's or database's time), or a UTC text of
// that form with or without fractions. Empty for anything else, so that no guess stands in for
// it.
std::string activity_time_utc(std::string_view listed);
// The file's stem, else the name of the folder that holds it.
std::string file_stem_or_folder_name(const std::filesystem::path& path);
// The file's bytes, at most kFileHeadLimit of them; empty when unreadable.
std::string read_file_head(const std::filesystem::path& path);
// Case-insensitive: the path equals the root or continues below it after a separator.
bool path_is_at_or_under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tamrel
