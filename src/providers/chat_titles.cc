/*
 * Decides whether a stored title is usable by ruling out text that is empty, malformed, too long,
 * multi-line, prompt-like or a placeholder. The checks run on a trimmed copy, and the word tables
 * are compared with its ASCII-lowercased form, so table entries must be lowercase to match.
 */
#include "providers/chat_titles.h"

#include <array>

#include "foundation/text.h"

namespace tamrel {

namespace {

constexpr std::size_t kChatTitleMaxBytes = 120;

// The trailing space limits a match to the whole word: "fix the bug" is rejected while "fixture
// cleanup" passes.
constexpr std::array<const char*, 13> kPromptOpenings = {
    "what is ", "please ", "send ",  "ask ",    "tell ",      "use ",     "run ",
    "debug ",   "fix ",    "write ", "create ", "implement ", "continue "};
constexpr std::array<const char*, 9> kPromptPhrases = {
    "send a message", "respond with",    "reply with",    "web search", "use internet",
    "weather today",  "today's weather", "message from ", "tamrel send"};
constexpr std::array<const char*, 5> kPlaceholderTitles = {"new chat", "untitled", "unknown",
                                                           "null", "none"};

}  // namespace

bool is_usable_chat_title(const std::string& title) {
  std::string trimmed = trim_ascii(title);
  // The limit counts bytes, so non-ASCII titles reach it with fewer characters.
  if (trimmed.empty() || !utf8_is_valid(trimmed) || trimmed.size() > kChatTitleMaxBytes) {
    return false;
  }
  if (trimmed.find_first_of("\r\n") != std::string::npos) return false;
  std::string lowered = to_lower_ascii(trimmed);
  for (const char* opening : kPromptOpenings) {
    if (lowered.starts_with(opening)) return false;
  }
  for (const char* phrase : kPromptPhrases) {
    if (lowered.find(phrase) != std::string::npos) return false;
  }
  for (const char* placeholder : kPlaceholderTitles) {
    if (lowered == placeholder) return false;
  }
  return true;
}

}  // namespace tamrel
