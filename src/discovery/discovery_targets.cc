/*
 * Compares a target with a chat in steps: first the display name, then the whole session id, then
 * the id behind a known marker. Names are compared by their normalized key, ids exactly and with
 * their case.
 */
#include "discovery/discovery_targets.h"

#include <array>

#include "foundation/text.h"

namespace tamrel {

bool discovery_target_matches(const std::string& target, const std::string& display_name,
                              const std::string& provider_session_id) {
  std::string wanted = trim_ascii(target);
  if (wanted.empty()) return true;
  if (display_name_matches_target(wanted, display_name)) return true;
  if (trim_ascii(provider_session_id) == wanted) return true;
  std::string raw = raw_provider_session_id(provider_session_id);
  return !raw.empty() && raw == wanted;
}

bool display_name_matches_target(const std::string& target, const std::string& display_name) {
  if (trim_ascii(target).empty()) return true;
  return display_name_key(target) == display_name_key(display_name);
}

// The marker is searched in a lowered copy but the result is cut from the original, so
// "VSCODE_NATIVE:SESSION:AbC" gives "AbC". The first marker in list order wins, not the leftmost
// in the text.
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

}  // namespace tamrel
