// The search of Cursor's recently written transcripts for a warm-up marker: which composer
// holds it, whether its turn ended, and the composer's header. One pass is bounded in entries,
// files and bytes, and keeps nothing between passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tamrel {

inline constexpr std::size_t kCursorScanEntryLimit = 25000;
inline constexpr std::size_t kCursorScanCandidateLimit = 512;
inline constexpr uintmax_t kCursorTranscriptSizeLimit = 67108864;
inline constexpr uintmax_t kCursorTranscriptWholeReadLimit = 131072;
inline constexpr std::size_t kCursorTranscriptPartBytes = 65536;
// Files written this long before the create began still count.
inline constexpr std::chrono::seconds kCursorScanLeadTime{5};

using FileTime = std::filesystem::file_time_type;

struct CursorScanContext {
  std::size_t entries_visited = 0;
  FileTime threshold;
  std::set<std::filesystem::path> taken_paths;
  std::vector<std::pair<FileTime, std::filesystem::path>> taken;
};

struct CursorWarmupInventory {
  bool marker_found = false;
  bool warmup_turn_completed = false;
  bool ambiguous = false;
  bool inventory_found = false;
  bool persisted_identity_ready = false;
  std::string composer_id;
  std::string title;
  std::string detail;
};

// home/.cursor/projects, then Cursor's workspaceStorage, globalStorage and logs.
std::vector<std::filesystem::path> cursor_transcript_roots();
bool is_cursor_scan_file(const std::filesystem::path& path);
void collect_recent_files(const std::filesystem::path& root, CursorScanContext& context);
// Files written since `threshold`, newest first, at most kCursorScanCandidateLimit.
std::vector<std::filesystem::path> scan_recent_transcript_files(FileTime threshold,
                                                                const std::string& live_composer_id,
                                                                std::string& detail);
// The whole file up to 128 KiB; else its first and last 64 KiB joined by a line feed; empty
// for an unreadable file or one above 64 MiB.
std::string read_transcript_text(const std::filesystem::path& path);
// The lower-case composer UUID named by the folder after "agent-transcripts" or the file stem.
std::string composer_id_from_transcript_path(const std::filesystem::path& path);
std::set<std::string> composer_ids_in_text(const std::string& text);
// The first turn after the marker line ended with status "success" before a new user turn.
bool transcript_turn_completed(const std::string& text, const std::string& marker);
bool is_warmup_identity_ready(bool marker_found, bool warmup_turn_completed, bool ambiguous,
                              const std::string& matched_composer_id,
                              const std::string& live_composer_id);
// One pass: transcripts written since five seconds before `start` that hold `marker`.
CursorWarmupInventory inventory_warmup_marker(const std::string& marker, FileTime start,
                                              const std::string& live_composer_id);

}  // namespace tamrel
