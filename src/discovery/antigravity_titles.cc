/*
 * Finds a readable chat title in loosely structured text by trying sources in a fixed order:
 * objective markers, conversation headings, title fields, then the user request marker. Escaped
 * line breaks are decoded once up front, because the marker and heading readers cut a title at a
 * real line end. Those two readers clean a candidate before judging it, while the field reader
 * judges the value as found. The plausibility check is a separate, stricter gate that
 * extract_cascade_title does not apply itself.
 */
#include "discovery/antigravity_titles.h"

#include <array>

#include "foundation/text.h"
#include "foundation/text_scanners.h"
#include "providers/chat_titles.h"

namespace tamrel {
namespace {

// Each later marker is contained in the ones before it. Trying the longest first lets a full
// heading win over a bare mention that stands earlier in the text.
constexpr std::array<const char*, 3> kObjectiveMarkers = {
    "### USER Objective:", "# USER Objective:", "USER Objective:"};
constexpr const char* kConversationHeading = "## Conversation ";
constexpr const char* kRequestMarker = "<USER_REQUEST>";
constexpr std::array<const char*, 5> kTitleKeys = {"title", "name", "displayName", "chatName",
                                                   "conversationName"};
// Compared as substrings of a lower-cased title, so an entry with a capital letter would never
// match. Short entries also reach into longer words: "table" turns down "Portable build".
constexpr std::array<const char*, 17> kRejectedTexts = {"file://",
                                                        "http://",
                                                        "https://",
                                                        "mcp",
                                                        "user_request",
                                                        "additional_metadata",
                                                        "current local time",
                                                        "conversation history",
                                                        "summary of work",
                                                        "create table",
                                                        "primary key",
                                                        "executor_metadata",
                                                        "trajectory_metadata",
                                                        "gen_metadata",
                                                        "sqlite",
                                                        "table",
                                                        "`"};

// ASCII only: a byte above 0x7F is neither letter nor digit here, so clean_title_candidate strips
// such bytes at both ends but keeps them inside a title.
bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::optional<std::string> usable_cleaned(const std::string& value) {
  std::string cleaned = clean_title_candidate(value);
  if (is_usable_chat_title(cleaned)) return cleaned;
  return std::nullopt;
}

std::string decode_line_breaks(const std::string& text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a backslash followed by n or r is decoded; other escapes and a backslash at the very
    // end are copied unchanged.
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r')) {
      decoded.push_back(text[i + 1] == 'n' ? '\n' : '\r');
      ++i;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

}  // namespace

std::string clean_title_candidate(const std::string& text) {
  std::string value = trim_ascii(text);
  std::size_t begin = 0;
  while (begin < value.size() && !is_alnum(value[begin])) ++begin;
  std::size_t end = value.size();
  while (end > begin && !is_alnum(value[end - 1])) --end;
  value = value.substr(begin, end - begin);
  // "Fix loginH" becomes "Fix login", while "BATH" stays because a capital precedes the H. The
  // size check leaves a two-letter text such as "pH" whole.
  if (value.size() > 2 && value.back() == 'H') {
    char before = value[value.size() - 2];
    if (before >= 'a' && before <= 'z') {
      value.pop_back();
      value = trim_ascii(value);
    }
  }
  return value;
}

bool is_plausible_cascade_title(const std::string& text) {
  std::string cleaned = clean_title_candidate(text);
  if (!is_usable_chat_title(cleaned)) return false;
  // The unsigned type matters: with a signed char, the bytes of UTF-8 letters would be negative
  // and fail the test as control characters.
  for (unsigned char c : cleaned) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  std::string lower = to_lower_ascii(cleaned);
  for (const char* rejected : kRejectedTexts) {
    if (lower.find(rejected) != std::string::npos) return false;
  }
  return true;
}

std::optional<std::string> title_after_marker(const std::string& text, const std::string& marker) {
  std::size_t at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = at + marker.size();
  // Skipping line breaks as well as spaces allows the title to stand on the line below its marker.
  while (start < text.size() && (text[start] == '\n' || text[start] == '\r' || text[start] == ' '))
    ++start;
  // The "<" ends a title at a closing tag: "<USER_REQUEST>\nFix login</USER_REQUEST>" gives "Fix
  // login".
  std::size_t end = text.find_first_of("\n\r<", start);
  if (end == std::string::npos) end = text.size();
  return usable_cleaned(text.substr(start, end - start));
}

std::optional<std::string> title_from_conversation_heading(const std::string& text) {
  std::size_t from = 0;
  while (true) {
    std::size_t heading = text.find(kConversationHeading, from);
    if (heading == std::string::npos) return std::nullopt;
    std::size_t colon = text.find(':', heading);
    if (colon == std::string::npos) return std::nullopt;
    std::size_t end = text.find_first_of("\r\n", colon + 1);
    if (end == std::string::npos) end = text.size();
    // "## Conversation 12: Fix login" yields "Fix login". An unusable title does not end the
    // search; the next heading gets its turn.
    if (std::optional<std::string> title = usable_cleaned(text.substr(colon + 1, end - colon - 1)))
      return title;
    // Moving past the colon guarantees progress, so the loop ends once no heading or colon is
    // left.
    from = colon + 1;
  }
}

std::string read_title_fields(const std::string& text) {
  // This is the form with an unquoted key. A JSON member "title":"x" does not match it, since a
  // quote stands between the key and the colon; the key loop below handles that form.
  const std::string needle = "title:\"";
  if (text.size() >= needle.size()) {
    std::size_t at = text.find(needle);
    if (at != std::string::npos) {
      std::size_t start = at + needle.size();
      std::size_t close = start < text.size() ? text.find('"', start) : std::string::npos;
      if (close != std::string::npos) {
        std::string value = trim_ascii(text.substr(start, close - start));
        if (is_usable_chat_title(value)) return value;
      }
    }
  }
  for (const char* key : kTitleKeys) {
    std::string value = find_quoted_key_string_value(text, key);
    if (is_usable_chat_title(value)) return value;
  }
  return {};
}

std::optional<std::string> extract_cascade_title(const std::string& text) {
  std::string decoded = decode_line_breaks(text);
  for (const char* marker : kObjectiveMarkers) {
    if (std::optional<std::string> title = title_after_marker(decoded, marker)) return title;
  }
  if (std::optional<std::string> title = title_from_conversation_heading(decoded)) return title;
  std::string fields = read_title_fields(decoded);
  // An empty string means no title here. Returning it as a filled optional would pass for a title
  // and keep the request marker from being tried.
  if (!fields.empty()) return fields;
  return title_after_marker(decoded, kRequestMarker);
}

}  // namespace tamrel
