/*
 * Looks through recently written files under Cursor's folders for a marker text and works out
 * which composer it belongs to. inventory_warmup_marker drives one pass: the scan picks files by
 * age and type, each is read whole or as its two ends, and those holding the marker give composer
 * ids from their path and text. The scan's context is shared by the roots, so the entry limit and
 * the duplicate check hold for the pass as a whole. The composer headers then supply the title,
 * and is_warmup_identity_ready joins the findings into one verdict.
 */
#include "providers/codex_cursor/cursor_transcript_inventory.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "foundation/json_text.h"
#include "foundation/text.h"
#include "providers/codex_cursor/cursor_composer_headers.h"
#include "providers/provider_folders.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

const char* bool_word(bool value) {
  return value ? "true" : "false";
}

// Returns what could be read, cut to the real count, so a file that shrank meanwhile gives a
// shorter string and not trailing zero bytes. A short read leaves the stream failed, and a later
// call on the same stream then returns an empty string.
std::string read_part(std::ifstream& in, std::streamoff offset, std::size_t bytes) {
  std::string part(bytes, '\0');
  in.seekg(offset);
  in.read(part.data(), static_cast<std::streamsize>(bytes));
  part.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return part;
}

}  // namespace

std::vector<fs::path> cursor_transcript_roots() {
  std::vector<fs::path> roots;
  const fs::path cursor = cursor_home_directory();
  // An empty base is skipped, as appending to it would give a relative path and scan the working
  // directory.
  if (!cursor.empty()) roots.push_back(cursor / "projects");
  // APPDATA, else its Linux counterpart (~/.config).
  const fs::path app_data = roaming_app_data_directory();
  if (!app_data.empty()) {
    roots.push_back(app_data / "Cursor" / "User" / "workspaceStorage");
    roots.push_back(app_data / "Cursor" / "User" / "globalStorage");
    roots.push_back(app_data / "Cursor" / "logs");
  }
  return roots;
}

// Judges by the text from the last dot, ignoring case: "a.LOG" passes, "state.vscdb-wal" does not.
// Names with no dot, or whose only dot comes first, pass as having no extension.
bool is_cursor_scan_file(const fs::path& path) {
  static const char* const kExtensions[] = {".json", ".jsonl", ".log",   ".txt",    ".md",
                                            ".yaml", ".yml",   ".vscdb", ".sqlite", ".sqlite3"};
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return true;
  const std::string extension = to_lower_ascii(name.substr(dot));
  for (const char* accepted : kExtensions) {
    if (extension == accepted) return true;
  }
  return false;
}

// Adds to the context the accepted files under root that were written at or after its threshold.
// An error on one entry skips that entry; an error of the walk itself ends this root and keeps
// what was already taken.
void collect_recent_files(const fs::path& root, CursorScanContext& context) {
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  if (error) return;
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) return;
    // The count runs on across roots and includes folders, so once one root uses up the limit, the
    // later roots add nothing.
    if (context.entries_visited >= kCursorScanEntryLimit) return;
    ++context.entries_visited;
    std::error_code entry_error;
    if (!it->is_regular_file(entry_error) || !is_cursor_scan_file(it->path())) continue;
    FileTime written = it->last_write_time(entry_error);
    if (entry_error || written < context.threshold) continue;
    // A path reached a second time is dropped here, so it cannot fill two candidate places.
    if (!context.taken_paths.insert(it->path()).second) continue;
    context.taken.emplace_back(written, it->path());
  }
}

std::vector<fs::path> scan_recent_transcript_files(FileTime threshold,
                                                   const std::string& live_composer_id,
                                                   std::string& detail) {
  const std::string live = to_lower_ascii(trim_ascii(live_composer_id));
  CursorScanContext context;
  context.threshold = threshold;
  std::size_t seen = 0;
  std::size_t missing = 0;
  for (const fs::path& root : cursor_transcript_roots()) {
    std::error_code error;
    fs::file_status status = fs::status(root, error);
    if (error || !fs::exists(status)) {
      ++missing;
      continue;
    }
    ++seen;
    // With a live composer id, the projects root is narrowed to that composer's own transcript
    // folder in each project. The other roots are still walked in full.
    if (!live.empty() && to_lower_ascii(root.filename().string()) == "projects") {
      bool walked = false;
      std::error_code list_error;
      for (fs::directory_iterator project(root, fs::directory_options::skip_permission_denied,
                                          list_error);
           !list_error && project != fs::directory_iterator(); project.increment(list_error)) {
        const fs::path candidate = project->path() / "agent-transcripts" / live;
        std::error_code candidate_error;
        // symlink_status does not follow links, so a link standing in for the composer's folder is
        // not taken as a directory.
        if (fs::is_directory(fs::symlink_status(candidate, candidate_error))) {
          collect_recent_files(candidate, context);
          walked = true;
        }
      }
      // When no project has the live composer's folder, the whole projects root is walked as if no
      // id had been given.
      if (walked) continue;
    }
    collect_recent_files(root, context);
  }
  // Newest first must come before the cut below, so that the files dropped beyond the limit are
  // the oldest ones.
  std::sort(context.taken.begin(), context.taken.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  if (context.taken.size() > kCursorScanCandidateLimit) {
    context.taken.resize(kCursorScanCandidateLimit);
  }
  std::vector<fs::path> candidates;
  candidates.reserve(context.taken.size());
  for (auto& taken : context.taken) candidates.push_back(std::move(taken.second));
  // The counts tell apart a pass that found no folders from one that found no recent files.
  // files_seen is the number of entries walked, folders included.
  detail = "roots_seen=" + std::to_string(seen) + " missing_roots=" + std::to_string(missing) +
           " files_seen=" + std::to_string(context.entries_visited) +
           " recent_candidates=" + std::to_string(candidates.size());
  return candidates;
}

std::string read_transcript_text(const fs::path& path) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  if (error || size > kCursorTranscriptSizeLimit) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  if (size <= kCursorTranscriptWholeReadLimit) {
    return read_part(in, 0, static_cast<std::size_t>(size));
  }
  std::string head = read_part(in, 0, kCursorTranscriptPartBytes);
  // This branch starts above twice the part size, so the two parts cannot overlap. At 131073 bytes
  // the tail starts at 65537 and only byte 65536 is left out.
  std::string tail = read_part(in, static_cast<std::streamoff>(size - kCursorTranscriptPartBytes),
                               kCursorTranscriptPartBytes);
  // The line feed keeps the cut line ending the head from running into the cut line starting the
  // tail.
  return head + "\n" + tail;
}

// Walks the path from its root and takes the first UUID directly below an "agent-transcripts"
// folder; a UUID file stem counts only when there is none. An empty result means the path names no
// composer.
std::string composer_id_from_transcript_path(const fs::path& path) {
  std::string previous;
  bool first = true;
  for (const fs::path& element : path) {
    const std::string name = element.string();
    if (!first && to_lower_ascii(previous) == "agent-transcripts" && is_uuid_text(name)) {
      return to_lower_ascii(name);
    }
    previous = name;
    first = false;
  }
  const std::string stem = path.stem().string();
  if (is_uuid_text(stem)) return to_lower_ascii(stem);
  return {};
}

// Gathers ids from every "cursor:composer:" prefix and from three JSON fields, in lower case so
// that one id in two spellings counts once. Text that is not a UUID is passed over.
std::set<std::string> composer_ids_in_text(const std::string& text) {
  static const std::string kPrefix = "cursor:composer:";
  std::set<std::string> ids;
  const std::string lower = to_lower_ascii(text);
  for (std::size_t at = lower.find(kPrefix); at != std::string::npos;
       at = lower.find(kPrefix, at + kPrefix.size())) {
    const std::size_t start = at + kPrefix.size();
    // 36 is the length of a UUID with its hyphens. A hit lies wholly inside the text, so the
    // subtraction cannot wrap below zero.
    if (lower.size() - start < 36) continue;
    std::string candidate = lower.substr(start, 36);
    if (is_uuid_text(candidate)) ids.insert(candidate);
  }
  for (const char* key : {"composerId", "conversationId", "sessionId"}) {
    std::string value = to_lower_ascii(trim_ascii(json_string_field(text, key)));
    if (is_uuid_text(value)) ids.insert(value);
  }
  return ids;
}

bool transcript_turn_completed(const std::string& text, const std::string& marker) {
  const std::string trimmed = trim_ascii(marker);
  if (trimmed.empty()) return false;
  const std::size_t found = text.find(trimmed);
  if (found == std::string::npos) return false;
  std::size_t line_start = text.find('\n', found);
  if (line_start == std::string::npos) return false;
  // Reading starts on the line after the marker. The marker's own line may be the user's message,
  // and its role would otherwise be taken for the start of a new turn.
  ++line_start;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) line_end = text.size();
    const std::string line = text.substr(line_start, line_end - line_start);
    const std::string type = to_lower_ascii(trim_ascii(json_string_field(line, "type")));
    // The first "turn_ended" line settles the answer, whatever follows it. A user line met earlier
    // means the marker's turn was left without an end, and running out of lines means it has not
    // ended yet; both give false.
    if (type == "turn_ended") {
      return to_lower_ascii(trim_ascii(json_string_field(line, "status"))) == "success";
    }
    if (to_lower_ascii(trim_ascii(json_string_field(line, "role"))) == "user") return false;
    line_start = line_end + 1;
  }
  return false;
}

// An empty live id sets no condition, while one that is given must equal the matched id. Both are
// trimmed and lower-cased first, so spelling alone cannot make them differ.
bool is_warmup_identity_ready(bool marker_found, bool warmup_turn_completed, bool ambiguous,
                              const std::string& matched_composer_id,
                              const std::string& live_composer_id) {
  const std::string matched = to_lower_ascii(trim_ascii(matched_composer_id));
  const std::string live = to_lower_ascii(trim_ascii(live_composer_id));
  return marker_found && warmup_turn_completed && !ambiguous && is_uuid_text(matched) &&
         (live.empty() || live == matched);
}

CursorWarmupInventory inventory_warmup_marker(const std::string& marker, FileTime start,
                                              const std::string& live_composer_id) {
  CursorWarmupInventory inventory;
  const std::string wanted = trim_ascii(marker);
  const std::string live = to_lower_ascii(trim_ascii(live_composer_id));
  std::string scan_detail;
  const std::vector<fs::path> candidates =
      scan_recent_transcript_files(start - kCursorScanLeadTime, live, scan_detail);
  std::set<std::string> matched;
  std::size_t ignored = 0;
  std::string first_marker_path;
  for (const fs::path& candidate : candidates) {
    const std::string text = read_transcript_text(candidate);
    // A blank marker would be found in any text, so it is made to match nothing.
    if (wanted.empty() || text.find(wanted) == std::string::npos) continue;
    const std::string composer = composer_id_from_transcript_path(candidate);
    // A log or database can hold the marker too, but its path names no composer. Such files are
    // only counted and do not set marker_found.
    if (composer.empty()) {
      ++ignored;
      continue;
    }
    inventory.marker_found = true;
    // Set by any one matching file and not reset by a later one that lacks the end of the turn.
    if (transcript_turn_completed(text, wanted)) inventory.warmup_turn_completed = true;
    if (first_marker_path.empty()) first_marker_path = candidate.string();
    matched.insert(composer);
    // Ids in the text count as much as the one in the path. If the path names A and the text also
    // names B, matched holds two ids and the pass ends ambiguous.
    for (const std::string& id : composer_ids_in_text(text)) matched.insert(id);
  }

  std::string header_detail;
  const std::vector<CursorComposerHeader> headers = read_cursor_composer_headers(header_detail);
  // The live composer's header is noted even if no transcript held the marker, so inventory_found
  // and title can be set while marker_found is false. A single matched composer with a header
  // overrides the title below.
  if (!live.empty()) {
    if (auto header = find_composer_header(headers, live)) {
      inventory.inventory_found = true;
      inventory.title = header->title;
    }
  }
  // With two or more ids composer_id stays empty, so no caller is handed an arbitrary pick.
  if (matched.size() >= 2) {
    inventory.ambiguous = true;
  } else if (matched.size() == 1) {
    inventory.composer_id = *matched.begin();
    if (auto header = find_composer_header(headers, inventory.composer_id)) {
      inventory.inventory_found = true;
      inventory.title = header->title;
    }
  }
  inventory.persisted_identity_ready =
      is_warmup_identity_ready(inventory.marker_found, inventory.warmup_turn_completed,
                               inventory.ambiguous, inventory.composer_id, live);
  inventory.detail = scan_detail + " marker_found=" + bool_word(inventory.marker_found) +
                     " warmup_turn_completed=" + bool_word(inventory.warmup_turn_completed) +
                     " matched_session_count=" + std::to_string(matched.size()) +
                     " inventory_found=" + bool_word(inventory.inventory_found) +
                     " provider_title_found=" + bool_word(!trim_ascii(inventory.title).empty()) +
                     " ignored_non_transcript_marker_matches=" + std::to_string(ignored) +
                     " persisted_identity_ready=" + bool_word(inventory.persisted_identity_ready);
  if (!first_marker_path.empty()) inventory.detail += " first_marker_path=" + first_marker_path;
  if (!header_detail.empty()) inventory.detail += " inventory_detail=" + header_detail;
  return inventory;
}

}  // namespace tamrel
