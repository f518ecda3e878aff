/*
 * Cleans the texts of one agent record and decides whether a name or session id belongs to it.
 * Names are compared through key(), so different spellings of one name count as equal, while
 * session id shapes are recognized on trimmed, lower-cased text. Text normalization cleans the
 * aliases first, because a replacement display name may be picked from them. New aliases go
 * through add_alias, which keeps the list free of names the record already answers to. Nothing is
 * shared between calls except the constant tables.
 */
#include "registry/agent_record.h"

#include <array>

#include "foundation/text.h"
#include "registry/text_view.h"

namespace tamrel {
namespace {

std::string trim(std::string_view text) {
  return trim_ascii(std::string(text));
}
std::string lower(std::string_view text) {
  return to_lower_ascii(std::string(text));
}
// Two names are the same when their keys are equal; "Foo" and " foo agent" share one.
std::string key(std::string_view text) {
  return display_name_key(std::string(text));
}

// Compared with the start of lower-cased text, so entries must be in lower case.
constexpr std::array<std::string_view, 6> kSessionPrefixes = {"antigravity_cli:conversation:",
                                                              "antigravity-cli:conversation:",
                                                              "antigravity:cascade:",
                                                              "antigravity:conversation:",
                                                              "cursor:composer:",
                                                              "cursor:session:"};

// Searched for anywhere in lower-cased text, in table order: the first entry that occurs wins, not
// the leftmost one in the text. For example, "antigravity:cascade:x:session:y" gives the tail "y".
constexpr std::array<std::string_view, 7> kTailMarkers = {":session:",
                                                          "antigravity_cli:conversation:",
                                                          "antigravity-cli:conversation:",
                                                          "antigravity:cascade:",
                                                          "antigravity:conversation:",
                                                          "cursor:composer:",
                                                          "cursor:session:"};

}  // namespace

void normalize_agent_aliases(std::vector<std::string>& aliases) {
  // Compacts in place: entries before `kept` are the aliases kept so far.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    const std::string& alias = aliases[i];
    if (!utf8_is_valid(alias) || is_blank(alias)) continue;
    bool duplicate = false;
    if (kept > 0) {
      // Compared only with the entries already kept, so the first spelling of a name survives.
      const std::string k = key(alias);
      for (std::size_t j = 0; j < kept && !duplicate; ++j) duplicate = key(aliases[j]) == k;
    }
    if (duplicate) continue;
    // The check avoids moving a string onto itself, which would leave its content unspecified.
    if (kept != i) aliases[kept] = std::move(aliases[i]);
    ++kept;
  }
  aliases.resize(kept);
}

void normalize_agent_text_fields(AgentRecord& record) {
  const bool display_name_valid = utf8_is_valid(record.display_name);
  normalize_agent_aliases(record.aliases);
  for (std::string* field : {&record.agent_id, &record.provider, &record.provider_session_id,
                             &record.node_id, &record.source, &record.first_seen_at,
                             &record.last_seen_at, &record.last_verified_at, &record.last_error}) {
    // The session id is repaired here, before it may become the display name below.
    if (!utf8_is_valid(*field)) *field = utf8_repair(*field);
  }
  if (display_name_valid) return;
  // The first usable alias wins. Aliases that repeat the session id or look like one are passed
  // over, since they would not read as a name.
  for (const auto& alias : record.aliases) {
    if (is_usable_display_alias(alias, record.provider_session_id)) {
      record.display_name = alias;
      return;
    }
  }
  // Trimming only decides whether the id is blank; the name takes it with its spaces, so " sess-2
  // " stays as it is.
  if (!trim(record.provider_session_id).empty()) {
    record.display_name = record.provider_session_id;
    return;
  }
  record.display_name = utf8_repair(record.display_name);
}

bool is_usable_display_alias(std::string_view alias, std::string_view session_id) {
  const std::string t = trim(alias);
  return !t.empty() && utf8_is_valid(t) && t != trim(session_id) && !looks_like_session_id(t);
}

bool aliases_contain_name(const std::vector<std::string>& names, std::string_view name) {
  const std::string k = key(name);
  if (k.empty()) return true;
  for (const auto& entry : names) {
    if (key(entry) == k) return true;
  }
  return false;
}

void add_alias(AgentRecord& record, std::string_view name) {
  // The display name needs no alias because agent_matches_name compares it too.
  if (key(name) == key(record.display_name) || aliases_contain_name(record.aliases, name)) return;
  record.aliases.emplace_back(name);
}

void add_session_aliases(AgentRecord& record) {
  add_alias(record, record.provider_session_id);
  const std::string t = trim(record.provider_session_id);
  constexpr std::string_view marker = ":session:";
  // Lowering ASCII letters keeps the length, so an offset found in the lowered copy also fits the
  // original. In "codex:Session: xyz" the marker is at 5 and has 9 characters, so the tail starts
  // at 14 and trims to "xyz".
  const auto at = lower(t).find(marker);
  if (at != std::string::npos)
    add_alias(record, trim(std::string_view(t).substr(at + marker.size())));
}

bool agent_matches_name(const AgentRecord& record, std::string_view name) {
  const std::string k = key(name);
  if (k == key(record.display_name) || k == key(record.provider_session_id)) return true;
  for (const auto& alias : record.aliases) {
    if (k == key(alias)) return true;
  }
  return false;
}

bool looks_like_session_id(std::string_view text) {
  const std::string t = lower(trim(text));
  if (is_uuid_text(t)) return true;
  if (t.find(":session:") != std::string::npos) return true;
  for (auto prefix : kSessionPrefixes) {
    if (t.starts_with(prefix)) return true;
  }
  // The prefix has exactly 13 characters, so "codex-thread:" alone already counts, but
  // "codex-thread" does not.
  return t.size() >= 13 && t.starts_with("codex-thread:");
}

// Searches a lowered copy but cuts from the trimmed original, so the tail keeps its case:
// "p:SESSION: Tail" gives "Tail".
std::string session_id_tail(std::string_view text) {
  const std::string t = trim(text);
  const std::string l = lower(t);
  for (auto marker : kTailMarkers) {
    const auto at = l.find(marker);
    if (at != std::string::npos) return trim(std::string_view(t).substr(at + marker.size()));
  }
  return {};
}

}  // namespace tamrel
