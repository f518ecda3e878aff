/*
 * Walks provider folders and reads small facts about files: a capped list of matches, the newest
 * of several candidates, times as UTC text, leading bytes, and whether one path lies below
 * another. The standard file system queries use their error_code forms, so a file that disappears
 * midway leads to a skipped entry or a fallback value. Nothing is kept between calls; the scan
 * alone reports on the side, through the caller's `issues` and `cut_short`.
 */
#include "discovery/file_scan.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/text.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Only the file's extension is lower-cased, so the listed ones must already be lower case and
// include the dot: "a.JSONL" matches ".jsonl" but would not match ".JSONL".
bool has_listed_extension(const fs::path& file, const std::vector<std::string>& extensions) {
  if (extensions.empty()) return true;
  std::string extension = to_lower_ascii(file.extension().string());
  // std::filesystem treats a name such as ".jsonl" as all stem, so such a file has no extension
  // and matches no list.
  if (extension.empty()) return false;
  for (const std::string& wanted : extensions) {
    if (extension == wanted) return true;
  }
  return false;
}

}  // namespace

// Roots are walked in the order given and share one limit, so an early root can use up the room of
// later ones. A file below two overlapping roots is listed twice.
std::vector<fs::path> bounded_file_scan(const std::vector<fs::path>& roots,
                                        const std::vector<std::string>& extensions,
                                        std::vector<std::string>& issues, bool* cut_short) {
  std::vector<fs::path> found;
  bool incomplete = false;
  for (const fs::path& root : roots) {
    std::error_code error;
    fs::file_status root_status = fs::status(root, error);
    // A missing root or a plain file is passed over without an issue and doesn't make the result
    // incomplete.
    if (error || !fs::is_directory(root_status)) continue;
    // Links to folders are not followed by default, so a link cycle can't trap the walk.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    if (error) {
      incomplete = true;
      continue;
    }
    for (fs::recursive_directory_iterator end; it != end;) {
      if (found.size() >= kBoundedScanFileLimit) break;
      if (is_regular_file_nothrow(it->path()) && has_listed_extension(it->path(), extensions)) {
        found.push_back(it->path());
      }
      // The loop header has no step because `++it` would throw on a failed read; this form reports
      // through `error`, and the files found so far are kept.
      it.increment(error);
      if (error) break;
    }
    if (error) incomplete = true;
    // Reaching the limit exactly also ends the scan: with 2500 files in the first root, the second
    // is never opened.
    if (found.size() >= kBoundedScanFileLimit) {
      issues.push_back("bounded scan stopped at file limit under " + root.string());
      if (cut_short != nullptr) *cut_short = true;
      return found;
    }
  }
  if (cut_short != nullptr) *cut_short = incomplete;
  return found;
}

fs::path newest_existing_file(const std::vector<fs::path>& candidates) {
  fs::path kept;
  fs::file_time_type kept_time;
  for (const fs::path& candidate : candidates) {
    if (!is_regular_file_nothrow(candidate)) continue;
    std::error_code error;
    fs::file_time_type time = fs::last_write_time(candidate, error);
    if (error) continue;
    // The emptiness test must come first: `kept_time` starts at the file clock's epoch, which
    // depends on the library and may lie after real file times.
    if (kept.empty() || time > kept_time) {
      kept = candidate;
      kept_time = time;
    }
  }
  return kept;
}

std::string file_time_utc(const fs::path& path) {
  std::error_code error;
  fs::file_time_type time = fs::last_write_time(path, error);
  if (error) return utc_timestamp();
  // The file clock's epoch isn't that of 1970, so the time needs converting before it can be
  // formatted.
  auto system_time = std::chrono::file_clock::to_sys(time);
  return format_utc_timestamp(std::chrono::floor<std::chrono::seconds>(system_time));
}

std::string activity_time_utc(std::string_view listed) {
  const std::string text = trim_ascii(std::string(listed));
  if (text.empty()) return {};
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Past 10^11 a count of seconds would lie beyond the year 5000: it counts milliseconds.
    if (text.size() > 15) return {};
    long long value = std::stoll(text);
    // For example, 1767225600999 becomes 1767225600; the milliseconds are cut off, not rounded.
    if (value >= 100000000000LL) value /= 1000;
    return format_utc_timestamp(std::chrono::sys_seconds(std::chrono::seconds(value)));
  }
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  // This length check keeps the indexing below within the text.
  if (text.size() < kShape.size()) return {};
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return {};
  }
  std::string_view rest = std::string_view(text).substr(kShape.size());
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    // For ".123456Z" the count is 6 and "Z" remains; a dot without digits gives 0 and is refused.
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0) return {};
    rest.remove_prefix(digits == std::string_view::npos ? rest.size() : digits);
  }
  // A text without a zone is taken as UTC, while an offset such as "+02:00" is refused and not
  // converted.
  if (!rest.empty() && rest != "Z") return {};
  return text.substr(0, kShape.size()) + "Z";
}

std::string file_stem_or_folder_name(const fs::path& path) {
  std::string stem = path.stem().string();
  if (!trim_ascii(stem).empty()) return stem;
  // A path that ends in a separator has an empty stem: "a/b/" gives "b".
  return path.parent_path().filename().string();
}

std::string read_file_head(const fs::path& path) {
  std::error_code error;
  std::uintmax_t size = fs::file_size(path, error);
  if (error) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  // The sizes are compared before the cast, so a huge file can't wrap to a small count where
  // size_t is narrow.
  std::size_t wanted = size < kFileHeadLimit ? static_cast<std::size_t>(size) : kFileHeadLimit;
  std::string bytes(wanted, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(wanted));
  // The file may shrink after its size was taken; without this the result would end in zero bytes.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

bool path_is_at_or_under(const fs::path& path, const fs::path& root) {
  std::string path_text = to_lower_ascii(path.string());
  std::string root_text = to_lower_ascii(root.string());
  // An empty root contains nothing; otherwise it would be a prefix of every path.
  if (root_text.empty() || root_text.size() > path_text.size()) return false;
  if (!path_text.starts_with(root_text)) return false;
  if (path_text.size() == root_text.size()) return true;
  // Without the separator test "/data/app2" would count as below "/data/app". The comparison is on
  // text alone, so both paths should be in the same form.
  char next = path_text[root_text.size()];
  return next == '\\' || next == '/';
}

}  // namespace tamrel
