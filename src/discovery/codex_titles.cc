/*
 * Decides which strings may stand as a thread's title and picks one: is_usable_codex_title holds
 * the rule, and the other functions apply it to a name, a list of candidates or a folder name.
 */
#include "discovery/codex_titles.h"

#include <algorithm>

#include "foundation/text.h"

namespace tamrel {

namespace {

constexpr std::size_t kCodexTitleMaxBytes = 180;

}  // namespace

bool is_usable_codex_title(const std::string& title, const std::string& thread_id) {
  std::string trimmed = trim_ascii(title);
  if (trimmed.empty() || trimmed == trim_ascii(thread_id)) return false;
  // The limit counts bytes, so a title in a multi-byte script reaches it with fewer characters.
  if (trimmed.size() > kCodexTitleMaxBytes) return false;
  if (trimmed.find_first_of("\r\n") != std::string::npos) return false;
  std::string lowered = to_lower_ascii(trimmed);
  for (const char* placeholder : {"new chat", "untitled", "unknown", "null", "none"}) {
    if (lowered == placeholder) return false;
  }
  return true;
}

// Looser than the title rule in one point: the thread's own id passes, while an empty name still
// fails.
bool is_usable_codex_name_or_id(const std::string& name, const std::string& thread_id) {
  if (is_usable_codex_title(name, thread_id)) return true;
  std::string trimmed = trim_ascii(name);
  return !trimmed.empty() && trimmed == trim_ascii(thread_id);
}

std::string choose_codex_thread_title(const std::string& thread_id,
                                      const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    std::string trimmed = trim_ascii(candidate);
    if (is_usable_codex_title(trimmed, thread_id)) return trimmed;
  }
  return "";
}

// Makes a title of the last folder: "/home/me/my-app_v2/" gives "my app v2". A path made only of
// separators leaves nothing, which the title rule turns into "".
std::string codex_cwd_title(const std::string& cwd, const std::string& thread_id) {
  std::string text = trim_ascii(cwd);
  if (text.empty()) return "";
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  std::size_t cut = text.find_last_of("/\\");
  std::string last = cut == std::string::npos ? text : text.substr(cut + 1);
  std::replace(last.begin(), last.end(), '-', ' ');
  std::replace(last.begin(), last.end(), '_', ' ');
  last = trim_ascii(last);
  return is_usable_codex_title(last, thread_id) ? last : "";
}

}  // namespace tamrel
