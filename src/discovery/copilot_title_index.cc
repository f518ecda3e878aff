/*
 * Finds titles for a set of session ids, going through the newest files first and reading as few
 * as it can. lookup_copilot_titles drives it: it lists the candidate files, sorts them, loads the
 * cache and carries over results whose file kept its size and write time. Then it walks the files,
 * answers ids from those results, and reads a file only if an id still without a title has no
 * result for it. An id leaves the search with its first title. The rebuilt index is saved once, at
 * the end.
 */
#include "discovery/copilot_title_index.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "foundation/text_scanners.h"
#include "platform/files.h"
#include "providers/provider_folders.h"

namespace tamrel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Counts entries of every kind over all roots together, directories and unsuitable files included,
// which bounds the time spent on large storage folders.
constexpr std::size_t kMaxVisitedEntries = 8000;
// Holds for the whole index, not for one file; loading and rebuilding each count against it.
constexpr std::size_t kMaxResults = 30000;
constexpr std::size_t kMaxCacheEntries = 8000;
constexpr std::uintmax_t kMaxCacheBytes = 67108864;
constexpr std::size_t kMaxIdOrTitleBytes = 1024;
// Twice kHeadTailBytes, so the head and tail of a larger file never overlap. It must not drop
// below kHeadTailBytes, or the tail's offset, size - kHeadTailBytes, could wrap around.
constexpr std::uintmax_t kWholeReadLimit = 131072;
constexpr std::size_t kHeadTailBytes = 65536;
constexpr std::uintmax_t kUnreadableSize = 67108864;
constexpr std::size_t kWindowBytes = 65536;
// Moves a count of 100 ns ticks from the 1970 epoch to one from 1601. Saved times are compared for
// equality, so another value here would make the existing cache entries stale.
constexpr std::int64_t kEpochTicksFrom1601 = 116444736000000000LL;

// A file as the scan saw it. The size and mtime_ticks are matched against the cache and later show
// whether the file changed before its results are stored. An empty path_key means that its results
// cannot be cached.
struct TitleCandidate {
  std::int64_t sort_ticks = 0;
  fs::path path;
  std::string path_key;
  std::uint64_t size = 0;
  std::int64_t mtime_ticks = 0;
};

// What a read yielded. The opened flag only feeds the counters, while complete decides whether the
// results may be cached.
struct CandidateText {
  std::string text;
  std::size_t bytes_read = 0;
  bool opened = false;
  bool complete = false;
};

using TitleIndex = std::map<std::string, TitleIndexEntry>;

// Divides nanoseconds by 100 and shifts the epoch: one second after the start of 1970 becomes
// 116444736010000000. On failure ticks is left untouched.
bool file_ticks(const fs::path& path, std::int64_t& ticks) {
  std::error_code error;
  fs::file_time_type time = fs::last_write_time(path, error);
  if (error) return false;
  auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
  ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100 +
          kEpochTicksFrom1601;
  return true;
}

// The empty entry admits files without an extension, and also names such as ".log", whose leading
// dot does not start an extension for std::filesystem.
bool is_title_candidate_file(const fs::path& path) {
  static constexpr std::array<const char*, 10> kExtensions = {
      "", ".json", ".jsonl", ".yaml", ".yml", ".log", ".txt", ".vscdb", ".sqlite", ".sqlite3"};
  std::string extension = to_lower_ascii(path.extension().string());
  return std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end();
}

// Returns fewer bytes than asked for when the file ends early, which callers use to detect a short
// read. The clear is needed because a read that hit the end leaves the stream failed, and the next
// seek would then do nothing.
std::string read_at(std::ifstream& in, std::uint64_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Reads a small file whole and only both ends of a larger one: at 200000 bytes, the first 65536
// and those from offset 134464 on. For such a file complete means that both ends arrived in full,
// not that the middle was seen.
CandidateText read_title_candidate_text(const fs::path& path, std::uint64_t size) {
  // A file over the size limit counts as complete though it was never opened. Its "no title"
  // result can therefore be cached, and the file is not considered again until it changes.
  if (size > kUnreadableSize) return {"", 0, false, true};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", 0, false, false};
  CandidateText read;
  read.opened = true;
  if (size <= kWholeReadLimit) {
    read.text = read_at(in, 0, static_cast<std::size_t>(size));
    read.bytes_read = read.text.size();
    read.complete = read.bytes_read == size;
    return read;
  }
  std::string head = read_at(in, 0, kHeadTailBytes);
  std::string tail = read_at(in, size - kHeadTailBytes, kHeadTailBytes);
  read.bytes_read = head.size() + tail.size();
  read.complete = head.size() == kHeadTailBytes && tail.size() == kHeadTailBytes;
  // The line break keeps the end of the head and the start of the tail from joining into one
  // token.
  read.text = head + "\n" + tail;
  return read;
}

bool title_candidate_unchanged(const TitleCandidate& candidate) {
  std::error_code error;
  std::uintmax_t size = fs::file_size(candidate.path, error);
  std::int64_t ticks = 0;
  return !error && file_ticks(candidate.path, ticks) && size == candidate.size &&
         ticks == candidate.mtime_ticks;
}

bool is_valid_id(const std::string& id) {
  return !id.empty() && id.size() <= kMaxIdOrTitleBytes && utf8_is_valid(id);
}

// Stores a title, or an empty one as the finding that this file has none for the id. Replacing a
// result is free, while a new one counts against kMaxResults. The UTF-8 checks matter for saving,
// since the JSON library throws when it dumps invalid text.
bool record_title_result(TitleIndexEntry& entry, const std::string& id, const std::string& title,
                         std::size_t& kept) {
  if (!is_valid_id(id)) return false;
  if (title.size() > kMaxIdOrTitleBytes || (!title.empty() && !utf8_is_valid(title))) return false;
  auto it = entry.results.find(id);
  if (it != entry.results.end()) {
    it->second = {!title.empty(), title};
    return true;
  }
  if (kept >= kMaxResults) return false;
  entry.results[id] = {!title.empty(), title};
  ++kept;
  return true;
}

// The flag says whether a well-formed cache was read. A fault in the file as a whole yields an
// empty index, while a bad element or result is left out alone, so that the rest stays of use.
std::pair<TitleIndex, bool> load_copilot_title_index() {
  TitleIndex index;
  fs::path path = copilot_title_index_path();
  std::error_code error;
  std::uintmax_t size = fs::file_size(path, error);
  if (error || size > kMaxCacheBytes) return {index, false};
  std::string read_error;
  const std::string text = read_file_text(path, &read_error);
  if (!read_error.empty()) return {index, false};
  std::optional<json> parsed = parse_untrusted_json(text);
  if (!parsed || !parsed->is_object()) return {index, false};
  const json& doc = *parsed;
  auto schema = doc.find("schema");
  auto files = doc.find("files");
  if (schema == doc.end() || !schema->is_number_integer() || schema->get<long long>() != 1 ||
      files == doc.end() || !files->is_array()) {
    return {index, false};
  }
  std::size_t loaded = 0;
  for (const json& element : *files) {
    if (index.size() >= kMaxCacheEntries) break;
    if (!element.is_object()) continue;
    auto p = element.find("path");
    auto s = element.find("size");
    auto m = element.find("mtime_ticks");
    auto r = element.find("results");
    if (p == element.end() || !p->is_string() || s == element.end() || !s->is_number_unsigned() ||
        m == element.end() || !m->is_number_integer() || r == element.end() || !r->is_object()) {
      continue;
    }
    std::string key = p->get<std::string>();
    if (key.empty() || !utf8_is_valid(key)) continue;
    TitleIndexEntry entry{s->get<std::uint64_t>(), m->get<std::int64_t>(), {}};
    for (const auto& item : r->items()) {
      if (loaded >= kMaxResults) break;
      if (!is_valid_id(item.key())) continue;
      const json& value = item.value();
      // Null is the saved form of "searched, no title", which differs from an absent id: the first
      // spares a read, the second causes one.
      if (value.is_null()) {
        entry.results[item.key()] = {false, ""};
      } else if (value.is_string() && value.get<std::string>().size() <= kMaxIdOrTitleBytes &&
                 utf8_is_valid(value.get<std::string>()) &&
                 is_usable_copilot_title(value.get<std::string>())) {
        entry.results[item.key()] = {true, value.get<std::string>()};
      } else {
        continue;
      }
      ++loaded;
    }
    if (!entry.results.empty()) index.emplace(key, std::move(entry));
  }
  return {index, true};
}

// Writes the entries that hold results; an entry without them would spare no read.
bool save_copilot_title_index(const TitleIndex& index) {
  json files = json::array();
  for (const auto& [key, entry] : index) {
    if (entry.results.empty()) continue;
    json results = json::object();
    for (const auto& [id, result] : entry.results) {
      results[id] = result.has_title ? json(result.title) : json(nullptr);
    }
    files.push_back(json{{"mtime_ticks", entry.mtime_ticks},
                         {"path", key},
                         {"results", std::move(results)},
                         {"size", entry.size}});
  }
  std::string text = json{{"files", std::move(files)}, {"schema", 1}}.dump();
  // The same limit as in loading, so no file is written that the next load would refuse for its
  // size.
  if (text.size() > kMaxCacheBytes) return false;
  fs::path path = copilot_title_index_path();
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return false;
  // Replaced whole, so readers never see half a file. A cache: its loss in a crash costs little,
  // and a failed save only shows as cache_saved=false.
  return platform::publish_file(path, text, {.temp_name = {}, .mode = 0600, .durable = false}).ok();
}

// Lists suitable files root by root, with one entry count running across them all. Reaching the
// limit adds an issue and keeps what was found so far.
std::vector<TitleCandidate> collect_candidates(std::vector<std::string>& issues) {
  std::vector<TitleCandidate> candidates;
  std::size_t visited = 0;
  for (const fs::path& root : copilot_title_search_roots()) {
    if (visited >= kMaxVisitedEntries) break;
    std::error_code error;
    if (!fs::exists(root, error) || error) continue;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    // An iteration error ends the walk of this root only; the next root starts with a fresh error
    // code.
    for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
      if (visited >= kMaxVisitedEntries) break;
      if (is_regular_file_nothrow(it->path()) && is_title_candidate_file(it->path())) {
        std::error_code entry_error;
        std::int64_t ticks = 0;
        std::uintmax_t size = fs::file_size(it->path(), entry_error);
        if (!entry_error && file_ticks(it->path(), ticks)) {
          candidates.push_back({ticks, it->path(), title_index_path_key(it->path()), size, ticks});
        }
      }
      ++visited;
    }
    if (visited >= kMaxVisitedEntries) {
      issues.push_back("VS Code Copilot title fallback stopped at file limit");
      break;
    }
  }
  return candidates;
}

std::string title_field_in_window(const std::string& window, const char* member) {
  std::string value = find_quoted_key_string_value(window, member);
  return is_usable_copilot_title(value) ? value : "";
}

}  // namespace

// The order matters, because the entry limit is shared: the session state directory comes first,
// and the last edition's folders are the first to be cut.
std::vector<fs::path> copilot_title_search_roots() {
  std::vector<fs::path> roots = {copilot_session_state_directory()};
  fs::path roaming = roaming_app_data_directory();
  for (const char* edition : {"Code", "Code - Insiders", "VSCodium"}) {
    roots.push_back(roaming / edition / "User" / "workspaceStorage");
    roots.push_back(roaming / edition / "User" / "globalStorage" / "github.copilot-chat");
    roots.push_back(roaming / edition / "logs");
  }
  return roots;
}

fs::path copilot_title_index_path() {
  return resolve_state_root() / "cache" / "vscode-copilot-title-index.json";
}

// Gives one spelling per file for the cache: on Windows, "C:\Data\.\Log.TXT" becomes
// "c:/data/log.txt". A path that is not valid UTF-8 gives "", as it could not be saved as JSON.
std::string title_index_path_key(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  std::string text = absolute.lexically_normal().string();
  std::replace(text.begin(), text.end(), '\\', '/');
  text = to_lower_ascii(text);
  return utf8_is_valid(text) ? text : "";
}

// The refused words count only as the whole title, the seed phrases anywhere in it: "Untitled"
// fails and "Untitled poem" passes, but "Please stand by" fails. Trimming serves the test alone,
// so the caller's text keeps its blanks.
bool is_usable_copilot_title(const std::string& text) {
  static constexpr std::array<const char*, 6> kRefused = {"new chat", "untitled", "unknown",
                                                          "null",     "none",     "session_start"};
  static constexpr std::array<const char*, 4> kSeedPhrases = {
      "tamrel_create_seed", "thank you for helping", "actual question next", "stand by"};
  std::string trimmed = trim_ascii(text);
  if (trimmed.empty() || trimmed.size() > 180) return false;
  if (trimmed.find_first_of("\r\n") != std::string::npos) return false;
  std::string lowered = to_lower_ascii(trimmed);
  for (const char* word : kRefused) {
    if (lowered == word) return false;
  }
  for (const char* phrase : kSeedPhrases) {
    if (lowered.find(phrase) != std::string::npos) return false;
  }
  return true;
}

// Expects lowered to be text in lower case with the same byte offsets, since positions found in
// one are used to cut the other. Occurrences are tried from the front, and within each window the
// members in the order listed, so nearness to the id does not rank the titles.
std::string find_title_near_session_id(const std::string& text, const std::string& lowered,
                                       const std::string& lowered_id) {
  static constexpr std::array<const char*, 4> kMembers = {"customTitle", "sessionTitle",
                                                          "conversationTitle", "chatTitle"};
  if (lowered_id.empty()) return "";
  for (std::size_t at = lowered.find(lowered_id); at != std::string::npos;
       at = lowered.find(lowered_id, at + lowered_id.size())) {
    // Both ends are clamped to the text. With a 36-byte id at 100000 the window runs from 34464 to
    // 165572, or to the end of a shorter text.
    std::size_t begin = at > kWindowBytes ? at - kWindowBytes : 0;
    std::size_t end = std::min(at + lowered_id.size() + kWindowBytes, text.size());
    std::string window = text.substr(begin, end - begin);
    for (const char* member : kMembers) {
      std::string title = title_field_in_window(window, member);
      if (!title.empty()) return title;
    }
  }
  return "";
}

CopilotTitleLookup lookup_copilot_titles(const std::set<std::string>& session_ids,
                                         std::vector<std::string>& issues) {
  // Declared outside the try block, so titles found before an exception are still returned.
  CopilotTitleLookup lookup;
  try {
    auto start = std::chrono::steady_clock::now();
    std::map<std::string, std::string> pending;  // trimmed id -> lower-cased id
    std::set<std::string> wanted;
    for (const std::string& id : session_ids) {
      std::string trimmed = trim_ascii(id);
      if (trimmed.empty()) continue;
      pending[trimmed] = to_lower_ascii(trimmed);
      wanted.insert(to_lower_ascii(trimmed));
    }
    // With no ids left to look up, neither the files nor the cache are touched, and the evidence
    // stays empty.
    if (pending.empty()) return lookup;

    std::vector<TitleCandidate> candidates = collect_candidates(issues);
    // Newest files first, so the title in the latest written file wins. Equal times keep the order
    // of the scan.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const TitleCandidate& a, const TitleCandidate& b) {
                       return a.sort_ticks > b.sort_ticks;
                     });
    auto [cache, loaded] = load_copilot_title_index();

    // Built afresh from the files found now, which drops entries of vanished files. It is filled
    // before any file is searched, so results carried over for files that the search never reaches
    // are saved too.
    TitleIndex index;
    std::size_t kept = 0, reused = 0;
    for (const TitleCandidate& candidate : candidates) {
      if (candidate.path_key.empty() || index.count(candidate.path_key)) continue;
      TitleIndexEntry entry{candidate.size, candidate.mtime_ticks, {}};
      auto cached = cache.find(candidate.path_key);
      // Both size and time must match; otherwise the entry starts empty and the file counts as
      // unsearched.
      if (cached != cache.end() && cached->second.size == candidate.size &&
          cached->second.mtime_ticks == candidate.mtime_ticks) {
        ++reused;
        for (const auto& [id, result] : cached->second.results) {
          if (kept >= kMaxResults) break;
          // Only ids asked for in this call are carried over, so the saved index holds results for
          // these alone.
          if (!wanted.count(id)) continue;
          entry.results[id] = result;
          ++kept;
        }
      }
      index.emplace(candidate.path_key, std::move(entry));
    }

    std::size_t hits = 0, misses = 0, read_attempts = 0, content_reads = 0, content_bytes = 0;
    for (const TitleCandidate& candidate : candidates) {
      if (pending.empty()) break;
      TitleIndexEntry scratch;
      // A file without a key gets a throwaway entry: it can still supply titles, but has to be
      // read on each lookup that reaches it.
      TitleIndexEntry& entry = candidate.path_key.empty() ? scratch : index[candidate.path_key];
      // Cached results are used up before any read. A "no title" result counts as a hit too, but
      // leaves the id pending for older files.
      for (auto it = pending.begin(); it != pending.end();) {
        auto result = entry.results.find(it->second);
        if (result != entry.results.end()) {
          ++hits;
          if (result->second.has_title) {
            lookup.titles[it->first] = result->second.title;
            it = pending.erase(it);
            continue;
          }
        }
        ++it;
      }
      if (pending.empty()) break;
      std::size_t unknown = 0;
      for (const auto& [id, lowered_id] : pending) {
        if (!entry.results.count(lowered_id)) ++unknown;
      }
      misses += unknown;
      // Each pending id is already known to have no title in this file, so reading it would bring
      // nothing new.
      if (unknown == 0) continue;
      ++read_attempts;
      CandidateText read = read_title_candidate_text(candidate.path, candidate.size);
      if (read.opened) {
        ++content_reads;
        content_bytes += read.bytes_read;
      }
      // Checked after the read: if the file changed since the scan, its results would be stored
      // under a size and time that do not describe the bytes searched. Titles found are still used
      // for this lookup.
      bool cacheable =
          read.complete && title_candidate_unchanged(candidate) && !candidate.path_key.empty();
      std::string lowered = to_lower_ascii(read.text);
      for (auto it = pending.begin(); it != pending.end();) {
        const std::string& lowered_id = it->second;
        if (entry.results.count(lowered_id)) {
          ++it;
          continue;
        }
        std::string title;
        if (!read.text.empty() && lowered.find(lowered_id) != std::string::npos) {
          title = find_title_near_session_id(read.text, lowered, lowered_id);
        }
        // An empty title is recorded as well, which is what spares the next lookup this read.
        if (cacheable) record_title_result(entry, lowered_id, title, kept);
        if (!title.empty()) {
          lookup.titles[it->first] = title;
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    bool saved = save_copilot_title_index(index);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    lookup.evidence =
        "vscode_copilot_title_index schema=1 candidates=" + std::to_string(candidates.size()) +
        " metadata_reused=" + std::to_string(reused) + " result_hits=" + std::to_string(hits) +
        " result_misses=" + std::to_string(misses) +
        " read_attempts=" + std::to_string(read_attempts) +
        " content_reads=" + std::to_string(content_reads) +
        " content_bytes=" + std::to_string(content_bytes) +
        " elapsed_ms=" + std::to_string(elapsed) + " cache_loaded=" + (loaded ? "true" : "false") +
        " cache_saved=" + (saved ? "true" : "false");
  } catch (const std::exception&) {
    // The lookup only adds titles; a failure leaves the discovery with the YAML names.
  }
  return lookup;
}

}  // namespace tamrel
