/*
 * Shared building blocks for the provider discoveries: deciding whether a chat fits a target or
 * has a title worth showing, finding and dating files, and pulling single values out of JSON or
 * YAML text without a full parser. The file helpers mostly use error codes instead of exceptions,
 * so an unreadable file gives an empty or fallback result and the scan goes on. Text is usually
 * trimmed and lowered before it is compared, while returned values keep their original case.
 */
#include "discovery/discovery_helpers.h"

#include <array>
#include <chrono>
#include <ctime>
#include <fstream>
#include <system_error>

#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Counted in bytes after trimming, not in characters: 61 two-byte letters make 122 bytes and are
// refused.
constexpr std::size_t kChatTitleMaxBytes = 120;

// These are compared with the lowered title, so they must be lower case. The trailing space keeps
// them to whole words: "fix the parser" is refused, "fixture notes" is not.
constexpr std::array<const char*, 13> kPromptOpenings = {
    "what is ", "please ", "send ",  "ask ",    "tell ",      "use ",     "run ",
    "debug ",   "fix ",    "write ", "create ", "implement ", "continue "};
// Refused wherever they occur in the title, not just at its start.
constexpr std::array<const char*, 9> kPromptPhrases = {
    "send a message", "respond with",    "reply with",    "web search", "use internet",
    "weather today",  "today's weather", "message from ", "tamrel send"};
// Refused only as the whole title: "untitled" fails, "untitled draft" passes.
constexpr std::array<const char*, 5> kPlaceholderTitles = {"new chat", "untitled", "unknown",
                                                           "null", "none"};

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Only the file's own extension is lowered, so the wanted ones must be given in lower case with
// their dot: ".json" also finds A.JSON. An empty list accepts every file.
bool has_listed_extension(const fs::path& file, const std::vector<std::string>& extensions) {
  if (extensions.empty()) return true;
  std::string extension = to_lower_ascii(file.extension().string());
  if (extension.empty()) return false;
  for (const std::string& wanted : extensions) {
    if (extension == wanted) return true;
  }
  return false;
}

std::string format_utc(std::time_t seconds) {
  std::tm parts{};
  // The _r form writes into the local struct, where plain gmtime would use a buffer shared between
  // threads.
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

bool display_name_matches_target(const std::string& target, const std::string& display_name) {
  if (trim_ascii(target).empty()) return true;
  return display_name_key(target) == display_name_key(display_name);
}

// Cuts off what precedes the raw id. The marker is looked for in the lowered text but the cut is
// made in the original, so the id keeps its case: "Cursor:Composer:AbC" gives "AbC". In
// "cursor_cli:session:abc123" the first marker is found at 10 and is 9 long, so the id starts at
// 19. Markers are tried in list order, and an id without one gives an empty string.
std::string raw_provider_session_id(const std::string& provider_session_id) {
  static constexpr std::array<const char*, 5> kMarkers = {
      ":session:", "antigravity:cascade:", "antigravity:conversation:", "cursor:composer:",
      "cursor:session:"};
  std::string trimmed = trim_ascii(provider_session_id);
  std::string lowered = to_lower_ascii(trimmed);
  for (const char* marker : kMarkers) {
    std::size_t at = lowered.find(marker);
    if (at != std::string::npos) {
      return trim_ascii(trimmed.substr(at + std::char_traits<char>::length(marker)));
    }
  }
  return "";
}

// Tries the title first, then the full session id, then the raw id behind its marker. Both id
// comparisons are exact in case. A blank target accepts every chat.
bool discovery_target_matches(const std::string& target, const std::string& display_name,
                              const std::string& provider_session_id) {
  std::string wanted = trim_ascii(target);
  if (wanted.empty()) return true;
  if (display_name_matches_target(wanted, display_name)) return true;
  if (trim_ascii(provider_session_id) == wanted) return true;
  std::string raw = raw_provider_session_id(provider_session_id);
  return !raw.empty() && raw == wanted;
}

bool is_usable_chat_title(const std::string& title) {
  std::string trimmed = trim_ascii(title);
  if (trimmed.empty() || !utf8_is_valid(trimmed) || trimmed.size() > kChatTitleMaxBytes) {
    return false;
  }
  // Line breaks at the ends were trimmed away above, so this refuses only titles that span several
  // lines.
  if (trimmed.find_first_of("\r\n") != std::string::npos) return false;
  std::string lowered = to_lower_ascii(trimmed);
  for (const char* opening : kPromptOpenings) {
    if (starts_with(lowered, opening)) return false;
  }
  for (const char* phrase : kPromptPhrases) {
    if (lowered.find(phrase) != std::string::npos) return false;
  }
  for (const char* placeholder : kPlaceholderTitles) {
    if (lowered == placeholder) return false;
  }
  return true;
}

std::vector<fs::path> bounded_file_scan(const std::vector<fs::path>& roots,
                                        const std::vector<std::string>& extensions,
                                        std::vector<std::string>& issues, bool* cut_short) {
  std::vector<fs::path> found;
  bool incomplete = false;
  for (const fs::path& root : roots) {
    std::error_code error;
    fs::file_status root_status = fs::status(root, error);
    // A root that is missing or is no folder is passed over without marking the scan as
    // incomplete.
    if (error || !fs::is_directory(root_status)) continue;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    if (error) {
      // A folder that exists but cannot be opened does mark it, and the remaining roots are still
      // scanned.
      incomplete = true;
      continue;
    }
    for (fs::recursive_directory_iterator end; it != end;) {
      // The list is shared by the roots, so the limit applies to the whole scan and not to each
      // root.
      if (found.size() >= kBoundedScanFileLimit) break;
      std::error_code entry_error;
      if (fs::is_regular_file(it->path(), entry_error) && !entry_error &&
          has_listed_extension(it->path(), extensions)) {
        found.push_back(it->path());
      }
      // The form with an error code does not throw. A failure ends the walk of this root, but the
      // files found so far are kept.
      it.increment(error);
      if (error) break;
    }
    if (error) incomplete = true;
    // Reaching the limit exactly also counts as cut short, even if no further file would have
    // followed. Later roots are then not visited.
    if (found.size() >= kBoundedScanFileLimit) {
      issues.push_back("bounded scan stopped at file limit under " + root.string());
      if (cut_short != nullptr) *cut_short = true;
      return found;
    }
  }
  // Written on success too, so a flag left over from an earlier call is reset.
  if (cut_short != nullptr) *cut_short = incomplete;
  return found;
}

fs::path newest_existing_file(const std::vector<fs::path>& candidates) {
  fs::path kept;
  fs::file_time_type kept_time;
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    if (!fs::is_regular_file(candidate, error) || error) continue;
    fs::file_time_type time = fs::last_write_time(candidate, error);
    if (error) continue;
    // The empty check lets the first readable file in whatever its time, since the file clock's
    // epoch may lie later than real file times. On equal times the earlier candidate stays.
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
  // A file whose time cannot be read is dated with the current time, so the result is never empty
  // for that reason.
  if (error) return utc_timestamp();
  // The file clock may count from another epoch than the system clock, so its value must be
  // converted before it can be formatted. Fractions of a second are then rounded down.
  auto system_time = std::chrono::file_clock::to_sys(time);
  auto seconds = std::chrono::floor<std::chrono::seconds>(system_time);
  return format_utc(std::chrono::system_clock::to_time_t(seconds));
}

std::string file_stem_or_folder_name(const fs::path& path) {
  std::string stem = path.stem().string();
  if (!trim_ascii(stem).empty()) return stem;
  // Reached for a path that ends in a separator: "a/b/" has no stem, its parent is "a/b", and the
  // result is "b".
  return path.parent_path().filename().string();
}

std::string read_file_head(const fs::path& path) {
  std::error_code error;
  std::uintmax_t size = fs::file_size(path, error);
  if (error) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  // Comparing before the cast keeps a huge file size from being cut down to a small number.
  std::size_t wanted = size < kFileHeadLimit ? static_cast<std::size_t>(size) : kFileHeadLimit;
  std::string bytes(wanted, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(wanted));
  // The file may have shrunk since its size was taken, so only the bytes really read are kept.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

bool path_is_at_or_under(const fs::path& path, const fs::path& root) {
  std::string path_text = to_lower_ascii(path.string());
  std::string root_text = to_lower_ascii(root.string());
  if (root_text.empty() || root_text.size() > path_text.size()) return false;
  if (!starts_with(path_text, root_text)) return false;
  if (path_text.size() == root_text.size()) return true;
  // The character after the shared prefix must be a separator; otherwise "/a/bc" would count as
  // lying under "/a/b".
  char next = path_text[root_text.size()];
  return next == '\\' || next == '/';
}

// Scans the raw text without regard to nesting, so the first occurrence with a string value wins:
// {"a":{"id":"x"},"id":"y"} gives "x" for id. The result is empty when there is no such value or
// the text ends inside it.
std::string find_quoted_key_string_value(const std::string& text, const std::string& key) {
  const std::string needle = "\"" + key + "\"";
  std::size_t position = 0;
  while (true) {
    std::size_t at = text.find(needle, position);
    if (at == std::string::npos) return "";
    std::size_t colon = text.find(':', at + needle.size());
    if (colon == std::string::npos) return "";
    std::size_t cursor = colon + 1;
    while (cursor < text.size() && is_json_space(text[cursor])) ++cursor;
    if (cursor >= text.size()) return "";
    if (text[cursor] != '"') {
      // The value is no string, so the search goes on from there: {"id":5,"id":"x"} gives "x".
      position = cursor;
      continue;
    }
    std::string body;
    for (std::size_t i = cursor + 1; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\\') {
        if (i + 1 >= text.size()) return "";
        // The backslash and the character after it are copied as a pair, so an escaped quote does
        // not end the value. Decoding happens once the closing quote is found.
        body += c;
        body += text[++i];
        continue;
      }
      if (c == '"') return trim_ascii(json_unescape_string(body));
      body += c;
    }
    return "";
  }
}

std::string unquote_yaml_scalar(const std::string& text) {
  std::string trimmed = trim_ascii(text);
  // The size check keeps a lone quote, which is both front and back, from being treated as a pair.
  // Only the double-quoted form has its escapes decoded.
  if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') {
    return trim_ascii(json_unescape_string(trimmed.substr(1, trimmed.size() - 2)));
  }
  if (trimmed.size() >= 2 && trimmed.front() == '\'' && trimmed.back() == '\'') {
    return trim_ascii(trimmed.substr(1, trimmed.size() - 2));
  }
  return trimmed;
}

// Takes the first line that starts with the key, ignoring case and indentation, so a nested key
// can match too. The colon belongs to the prefix, so "name" does not match a line with "names:".
// "Name: 'x'" gives "x".
std::string find_yaml_key_value(const std::string& text, const std::string& key) {
  const std::string prefix = to_lower_ascii(key) + ":";
  for (const std::string& line : split_string(text, '\n')) {
    std::string trimmed = trim_ascii(line);
    if (starts_with(to_lower_ascii(trimmed), prefix)) {
      return unquote_yaml_scalar(trimmed.substr(prefix.size()));
    }
  }
  return "";
}

fs::path user_home_directory() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    std::optional<std::string> value = platform::getenv_windows(name);
    // A blank value counts as unset, so the next name is tried; a usable one is returned
    // untrimmed.
    if (value && !trim_ascii(*value).empty()) return fs::path(*value);
  }
  return fs::current_path();
}

fs::path roaming_app_data_directory() {
  std::optional<std::string> app_data = platform::getenv_windows("APPDATA");
  if (app_data && !trim_ascii(*app_data).empty()) return fs::path(*app_data);
  // Linux stand-in for home\AppData\Roaming.
  return platform::roaming_app_data(user_home_directory());
}

std::string trimmed_copy(const std::string& text) {
  return trim_ascii(text);
}

// The source must belong to that provider: "copilot_workspace_yaml" is accepted for
// vscode_copilot_backed but not for vscode_native.
bool is_vscode_discovery_source(const std::string& provider, const std::string& source) {
  std::string p = to_lower_ascii(trim_ascii(provider));
  std::string s = to_lower_ascii(trim_ascii(source));
  if (p == "vscode_native") {
    return s == "vscode_native_chat_session_storage" ||
           s == "vscode_native_workspace_chat_session_storage";
  }
  return p == "vscode_copilot_backed" && s == "copilot_workspace_yaml";
}

bool is_vscode_provider(const std::string& provider) {
  std::string p = to_lower_ascii(trim_ascii(provider));
  return p == "vscode_native" || p == "vscode_copilot_backed";
}

}  // namespace tamrel
