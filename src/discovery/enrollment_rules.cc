/*
 * Decides how far a discovered chat is believed, and builds a registry record from it or merges it
 * into an existing one. Local Codex rows are judged by their source as well as their proof flag,
 * other rows by the flag without ranking the source. The resulting confidence controls whether a
 * title may replace the registered name, while the source decides whether the row may take over
 * the record's provider fields. New records, merges and manual rows share alias helpers that only
 * append.
 */
#include "discovery/enrollment_rules.h"

#include <array>
#include <utility>

#include "discovery/discovery_output.h"
#include "foundation/text.h"
#include "registry/agent_identity.h"

namespace tamrel {

namespace {

// Ranks the sources of local Codex rows that compete for one record. The entries scoring 10 and 5
// are also the ones is_weak_codex_basis names, so a renamed source must change in both places.
// Words stay lowercase because the lookup folds the source first.
constexpr std::array<std::pair<const char*, int>, 8> kCodexBasisScores = {{
    {"manual", 100},
    {"mcp_host_metadata", 90},
    {"codex_desktop_thread_state", 40},
    {"codex_targeted_desktop_ipc_owner", 35},
    {"codex_targeted_active_workspace_vscode_thread", 30},
    {"codex_cli_exec_thread", 25},
    {"codex_active_workspace_vscode_thread", 10},
    {"codex_active_codex_sqlite_thread_without_desktop_state", 5},
}};

// An evidence item starting with one of these also becomes an alias, prefix included. Entries must
// be lowercase, as the item is lowered before the comparison.
constexpr std::array<const char*, 12> kEvidenceAliasPrefixes = {
    "base-url=",           "agent-card-url=",     "card-sha256=",
    "protocol-version=",   "protocol-binding=",   "agent-card-signature-status=",
    "auth-scheme=",        "oauth-token-url=",    "oauth-authorization-url=",
    "oauth-metadata-url=", "oidc-discovery-url=", "oauth-scopes="};

std::string folded(const std::string& text) {
  return to_lower_ascii(trim_ascii(text));
}

// The remainder after the first ":session:" (any case); the registry's own tail helper knows
// more markers, which would give a Codex thread id a tail it must not have here.
std::string discovery_session_tail(const std::string& text) {
  std::string trimmed = trim_ascii(text);
  std::size_t at = to_lower_ascii(trimmed).find(":session:");
  if (at == std::string::npos) return "";
  // 9 is the length of ":session:", so "x:session:abc" gives "abc". Cutting from the unlowered
  // text keeps the id's case.
  return trim_ascii(trimmed.substr(at + 9));
}

std::string enrollment_proof_text(const DiscoveredAgent& row) {
  return "discovery_enrollment_proof:" + trim_ascii(row.source);
}

}  // namespace

// Codex on any other node fails this test and falls under the general rules for rows.
bool is_local_codex(const std::string& provider, const std::string& node) {
  return folded(provider) == "codex" && folded(node) == "local";
}

// For a local Codex row these sources never prove sendability, even with has_enrollment_proof set.
bool is_weak_codex_basis(const std::string& source) {
  std::string basis = folded(source);
  return basis == "codex_active_workspace_vscode_thread" ||
         basis == "codex_active_codex_sqlite_thread_without_desktop_state";
}

bool has_strong_codex_proof(const DiscoveredAgent& row) {
  return is_local_codex(row.provider, row.node_id) && row.has_enrollment_proof &&
         !is_weak_codex_basis(row.source);
}

bool is_local_codex_evidence_only(const DiscoveredAgent& row) {
  return is_local_codex(row.provider, row.node_id) && is_weak_codex_basis(row.source);
}

// A row that is not sendable, is archived or carries an error is refused before its proof is
// looked at. Only then do the rules part: local Codex also needs a source that is not weak, the
// rest just the proof flag.
bool row_proves_sendability(const DiscoveredAgent& row) {
  if (!row.sendable) return false;
  if (folded(row.status) == "archived") return false;
  if (!trim_ascii(row.last_error).empty()) return false;
  if (is_local_codex(row.provider, row.node_id)) return has_strong_codex_proof(row);
  return row.has_enrollment_proof;
}

int codex_basis_score(const std::string& source) {
  std::string basis = folded(source);
  for (const auto& [word, score] : kCodexBasisScores) {
    if (basis == word) return score;
  }
  // An unlisted or empty source ranks below every listed one.
  return 0;
}

// Empty means that no score applies, which stays distinct from "0", a local Codex row with an
// unlisted source.
std::string codex_trust_level_text(const DiscoveredAgent& row) {
  if (!is_local_codex(row.provider, row.node_id)) return "";
  return std::to_string(codex_basis_score(row.source));
}

bool is_manual_source(const std::string& source) {
  return folded(source) == "manual";
}

bool is_created_source(const std::string& source) {
  return folded(source).starts_with("created_");
}

// A manual record is never taken over. Between local Codex sources the higher score wins and a tie
// is allowed, so the same source can refresh its own record: codex_desktop_thread_state (40)
// replaces codex_cli_exec_thread (25), but not the other way round.
bool discovery_may_replace_source(const AgentRecord& registered, const DiscoveredAgent& row) {
  if (is_local_codex(registered.provider, registered.node_id) &&
      is_local_codex(row.provider, row.node_id)) {
    if (is_manual_source(registered.source)) return false;
    return codex_basis_score(row.source) >= codex_basis_score(registered.source);
  }
  return !is_manual_source(registered.source);
}

bool display_names_match(const std::string& a, const std::string& b) {
  return display_name_key(a) == display_name_key(b);
}

// A name that merely repeats the session id, or its part after ":session:", is no title, so such a
// row cannot rename a record.
bool has_distinct_title(const DiscoveredAgent& row) {
  if (!is_usable_title(row.display_name)) return false;
  std::string key = display_name_key(row.display_name);
  return key != display_name_key(row.provider_session_id) &&
         key != display_name_key(discovery_session_tail(row.provider_session_id));
}

// Proven rows get 90, sendable ones without proof 60, the rest 20. The merge compares this with
// the record's stored confidence before it changes the name.
int discovery_confidence(const DiscoveredAgent& row) {
  if (row_proves_sendability(row)) return 90;
  return row.sendable ? 60 : 20;
}

// Duplicates are found by name key rather than exact text, so the spelling added first stays.
// Empty text is ignored, which lets callers pass helper results unchecked.
void add_unique_alias(std::vector<std::string>& aliases, const std::string& text) {
  std::string alias = trim_ascii(text);
  if (alias.empty()) return;
  std::string key = display_name_key(alias);
  for (const std::string& existing : aliases) {
    if (display_name_key(existing) == key) return;
  }
  aliases.push_back(alias);
}

std::string agent_suffix_alias(const std::string& text) {
  std::string name = trim_ascii(text);
  if (name.empty()) return "";
  // " agent" has six characters, and the size check keeps the start position from wrapping below
  // zero. "Build Bot" gives "Build Bot agent", while "build agent" gives an empty text that
  // add_unique_alias drops.
  if (name.size() >= 6 && to_lower_ascii(name.substr(name.size() - 6)) == " agent") return "";
  return name + " agent";
}

std::vector<std::string> codex_thread_aliases(const DiscoveredAgent& row) {
  std::string id = trim_ascii(row.provider_session_id);
  if (!is_local_codex(row.provider, row.node_id) || id.empty()) return {};
  return {"codex-thread:" + id};
}

// Adds the whole session id, its tail and a prefixed form. A local Codex thread "abc" gets
// "codex-thread:abc"; a vscode_native chat gets "vscode_native-session:" before its id.
void add_discovery_aliases(std::vector<std::string>& aliases, const DiscoveredAgent& row) {
  add_unique_alias(aliases, row.provider_session_id);
  add_unique_alias(aliases, discovery_session_tail(row.provider_session_id));
  std::vector<std::string> thread_aliases = codex_thread_aliases(row);
  if (!thread_aliases.empty()) {
    for (const std::string& alias : thread_aliases) add_unique_alias(aliases, alias);
  } else if (std::string provider = folded(row.provider); !provider.empty()) {
    add_unique_alias(aliases, provider + "-session:" + trim_ascii(row.provider_session_id));
  }
  for (const std::string& item : row.evidence) {
    std::string lowered = folded(item);
    for (const char* prefix : kEvidenceAliasPrefixes) {
      if (lowered.rfind(prefix, 0) == 0) {
        add_unique_alias(aliases, item);
        break;
      }
    }
  }
}

std::string discovered_agent_id(const DiscoveredAgent& row) {
  return row.provider + ":" + row.node_id + ":" + row.provider_session_id;
}

std::string discovery_provenance_text(const DiscoveredAgent& row) {
  std::string text = "source=" + trim_ascii(row.source);
  if (!row.evidence.empty()) text += ";evidence=" + join_strings(row.evidence, "|");
  return text;
}

AgentRecord agent_record_from_discovered_row(const DiscoveredAgent& row, const std::string& now) {
  AgentRecord record;
  record.agent_id = discovered_agent_id(row);
  record.display_name = row.display_name;
  add_unique_alias(record.aliases, row.display_name);
  add_unique_alias(record.aliases, agent_suffix_alias(row.display_name));
  add_discovery_aliases(record.aliases, row);
  record.provider = row.provider;
  record.provider_session_id = row.provider_session_id;
  // Stays empty without proof, even though the row's sendable flag is still copied below.
  record.delivery_verification_source =
      row_proves_sendability(row) ? enrollment_proof_text(row) : "";
  record.normalization_provenance = discovery_provenance_text(row);
  record.normalization_confidence = discovery_confidence(row);
  record.normalization_conflict_state = "none";
  record.node_id = row.node_id;
  record.enabled = true;
  record.sendable = row.sendable;
  record.source = row.source;
  record.first_seen_at = now;
  record.last_seen_at = row.last_seen_at.empty() ? now : row.last_seen_at;
  record.last_verified_at = now;
  record.last_error = row.last_error;
  // Runs last so that it sees every field filled in.
  normalize_agent_record(record);
  return record;
}

void apply_discovered_row(AgentRecord& registered, const DiscoveredAgent& row,
                          const std::string& now) {
  normalize_agent_record(registered);
  int confidence = discovery_confidence(row);
  // Must come before the source block below, which overwrites the stored confidence. A row at 60
  // leaves the name of a record at 90 alone; an equal value may rename it.
  if (has_distinct_title(row) && confidence >= registered.normalization_confidence) {
    if (!display_names_match(registered.display_name, row.display_name)) {
      // The old name goes into the aliases before it is overwritten, otherwise the record would
      // lose it.
      std::string old_name = registered.display_name;
      add_unique_alias(registered.aliases, old_name);
      add_unique_alias(registered.aliases, agent_suffix_alias(old_name));
    }
    registered.display_name = row.display_name;
    add_unique_alias(registered.aliases, row.display_name);
    add_unique_alias(registered.aliases, agent_suffix_alias(row.display_name));
  }
  add_discovery_aliases(registered.aliases, row);
  // Source, provenance and confidence change together, so they describe the same row. If the
  // takeover is refused they keep their values, while the aliases above and the times below are
  // updated anyway.
  if (discovery_may_replace_source(registered, row)) {
    registered.provider = row.provider;
    registered.provider_session_id = row.provider_session_id;
    registered.node_id = row.node_id;
    registered.enabled = true;
    registered.sendable = true;
    registered.source = row.source;
    registered.delivery_verification_source = enrollment_proof_text(row);
    registered.normalization_provenance = discovery_provenance_text(row);
    registered.normalization_confidence = confidence;
    registered.normalization_conflict_state = "none";
    registered.last_error.clear();
  }
  // A row without a time leaves the known one in place, whereas a new record falls back to now.
  if (!trim_ascii(row.last_seen_at).empty()) registered.last_seen_at = row.last_seen_at;
  registered.last_verified_at = now;
  normalize_agent_record(registered);
}

// Leaves the display name, source and confidence as they were entered: a differing title only
// becomes an alias. Apart from aliases, just the two times change.
void enrich_manual_row(AgentRecord& registered, const DiscoveredAgent& row,
                       const std::string& now) {
  if (has_distinct_title(row) && !display_names_match(registered.display_name, row.display_name)) {
    add_unique_alias(registered.aliases, row.display_name);
    add_unique_alias(registered.aliases, agent_suffix_alias(row.display_name));
  }
  add_discovery_aliases(registered.aliases, row);
  if (!trim_ascii(row.last_seen_at).empty()) registered.last_seen_at = row.last_seen_at;
  registered.last_verified_at = now;
}

// Each source counts only with its own provider, so "vscode_native" paired with
// "copilot_workspace_yaml" is false.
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
