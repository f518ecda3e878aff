/*
 * Decides which registered bridge should handle a native session. The resolver locates the session
 * file, loads the candidates from the registry, scores them against the storage kind and key, lets
 * the decision step pick by score tier, and builds the report last. These steps share one
 * BridgeOwnership and each reads what earlier ones wrote, so their order matters: scoring needs
 * source_kind and the storage key, and deciding needs the scores. Failures end as a status and a
 * reason in that structure, which the two predicates at the end interpret for callers.
 */
#include "providers/vscode/native_bridge_ownership.h"

#include <fstream>
#include <map>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "providers/vscode/vscode_bridge_registry.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoCandidateReason =
    "no VS Code native bridge candidate can own the target session";

// Zero stands for a missing file, a failed size query and an empty file alike; the separate exists
// flag tells a missing file from an empty one.
std::uint64_t regular_file_size(const fs::path& path) {
  if (!is_regular_file_nothrow(path)) return 0;
  std::error_code error;
  std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

std::string member_trimmed(const std::map<std::string, std::string>& members, const char* name) {
  auto it = members.find(name);
  return it == members.end() ? "" : trim_ascii(it->second);
}

std::string folded(const std::string& text) {
  return to_lower_ascii(trim_ascii(text));
}

// The search resumes behind the inserted text, so a replacement is not scanned again. The from
// text must not be empty: it would match at each position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Lower-casing comes first so that "%5C" and "%2F" are caught by the lower-case patterns too.
// "WorkspaceStorage%5CABC123" becomes "workspacestorage/abc123"; other percent escapes stay as
// they are.
std::string normalize_storage_uri(const std::string& uri) {
  std::string text = to_lower_ascii(uri);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  text = replace_all(text, "%5c", "/");
  return replace_all(text, "%2f", "/");
}

// An explicit window kind is enough by itself. The window name counts only when the bridge gives
// no workspace URI.
bool is_empty_window_bridge(const VsCodeNativeBridgeCandidate& candidate) {
  if (folded(candidate.window_kind) == "empty_window") return true;
  return trim_ascii(candidate.workspace_uri).empty() &&
         folded(candidate.workspace_name) == "vs code empty window";
}

bool is_eligible(const VsCodeNativeBridgeCandidate& candidate) {
  return candidate.can_send_to_native_existing_session && !trim_ascii(candidate.bridge_id).empty();
}

// Points are added to the existing score, so this must run once on freshly loaded candidates. An
// eligible bridge gets 20; a matching storage key or an empty window lifts it to 100, a matching
// storage URI to 90. Rejected bridges stay at 0 but remain in the list for the report.
void score_vscode_native_bridge_candidates(BridgeOwnership& ownership) {
  std::string target_key = folded(ownership.workspace_storage_key);
  for (VsCodeNativeBridgeCandidate& candidate : ownership.candidates) {
    if (trim_ascii(candidate.bridge_id).empty()) {
      candidate.rejected.push_back("missing_bridge_id");
      continue;
    }
    if (!candidate.can_send_to_native_existing_session) {
      candidate.rejected.push_back("missing_native_existing_session_capability");
      continue;
    }
    candidate.score += 20;
    candidate.evidence.push_back("native_bridge_metadata");
    if (ownership.source_kind == "workspace_storage" && !target_key.empty()) {
      std::string key = folded(candidate.workspace_storage_key);
      // A key given by the bridge settles the question: if it differs, the storage URI is not
      // consulted, even if it would match. The URI is used only for bridges without a key.
      if (!key.empty()) {
        if (key == target_key) {
          candidate.score += 80;
          candidate.evidence.push_back("workspace_storage_key_exact_match");
        }
      } else if (storage_uri_matches_workspace_key(candidate.storage_uri, target_key)) {
        candidate.score += 70;
        candidate.evidence.push_back("workspace_storage_uri_segment_match");
      }
    }
    if (ownership.source_kind == "empty_window_storage" && is_empty_window_bridge(candidate)) {
      candidate.score += 80;
      candidate.evidence.push_back(folded(candidate.window_kind) == "empty_window"
                                       ? "explicit_empty_window_bridge"
                                       : "inferred_empty_window_bridge");
    }
  }
}

// Index of the newest member by registered_at; -1 when the newest is shared.
int newest_of(const std::vector<VsCodeNativeBridgeCandidate*>& group) {
  // The group must not be empty. Times are compared as plain text, so the order is right only for
  // formats that sort by date, such as "2024-01-01" before "2024-02-01". An empty time sorts as
  // oldest.
  std::size_t best = 0;
  bool tie = false;
  for (std::size_t i = 1; i < group.size(); ++i) {
    int order = group[i]->registered_at.compare(group[best]->registered_at);
    if (order > 0) {
      best = i;
      // A strictly newer entry clears a tie among older ones: times 1, 1, 2 give index 2, while 1,
      // 2, 2 give -1.
      tie = false;
    } else if (order == 0) {
      tie = true;
    }
  }
  return tie ? -1 : static_cast<int>(best);
}

// Sets all four outcome fields together so that none keeps a value from an earlier state. The
// report is not refreshed here.
void set_decision(BridgeOwnership& ownership, const char* status, const char* confidence,
                  const std::string& selected, const std::string& reason) {
  ownership.ownership_status = status;
  ownership.ownership_confidence = confidence;
  ownership.selected_bridge_id = selected;
  ownership.failure_reason = reason;
}

// Works down the tiers: 100 or more, then 90 or more, then the lone-bridge fallback. Within a tier
// one candidate wins outright, several are split by registration time, and a shared newest time is
// ambiguous. An exact candidate is also in the adaptive list, so the exact tier has to be settled
// first.
void decide_vscode_native_bridge_owner(BridgeOwnership& ownership, bool allow_fallback) {
  // These lists point into ownership.candidates, so that vector must not grow or shrink while they
  // are in use.
  std::vector<VsCodeNativeBridgeCandidate*> eligible, exact, adaptive;
  for (VsCodeNativeBridgeCandidate& candidate : ownership.candidates) {
    if (!is_eligible(candidate)) continue;
    eligible.push_back(&candidate);
    if (candidate.score >= 100) exact.push_back(&candidate);
    if (candidate.score >= 90) adaptive.push_back(&candidate);
  }
  if (exact.size() == 1) {
    // A bridge recognised as an empty window only by its name also reaches 100, but this weaker
    // evidence lowers the confidence to medium.
    bool inferred = false;
    for (const std::string& word : exact[0]->evidence) {
      if (word == "inferred_empty_window_bridge") inferred = true;
    }
    set_decision(ownership, "resolved_exact", inferred ? "medium" : "high", exact[0]->bridge_id,
                 "");
    return;
  }
  if (exact.size() >= 2) {
    int newest = newest_of(exact);
    if (newest >= 0) {
      set_decision(ownership, "resolved_adaptive", "medium", exact[newest]->bridge_id, "");
    } else {
      set_decision(ownership, "ambiguous", "low", "",
                   "multiple exact VS Code native bridge candidates matched the target session");
    }
    return;
  }
  // No candidate reached 100 at this point, so this tier holds storage URI matches at 20 + 70 =
  // 90.
  if (adaptive.size() == 1) {
    set_decision(ownership, "resolved_adaptive", "medium", adaptive[0]->bridge_id, "");
    return;
  }
  if (adaptive.size() >= 2) {
    int newest = newest_of(adaptive);
    if (newest >= 0) {
      set_decision(ownership, "resolved_adaptive", "medium", adaptive[newest]->bridge_id, "");
    } else {
      set_decision(ownership, "ambiguous", "low", "",
                   "multiple legacy VS Code native bridge candidates matched the target session");
    }
    return;
  }
  // The remaining eligible bridge has only its 20 base points. It is accepted only if the session
  // file was found, and the added evidence word makes the guess visible in the report.
  if (allow_fallback && eligible.size() == 1 && !ownership.storage_path.empty()) {
    eligible[0]->evidence.push_back("single_native_bridge_fallback");
    set_decision(ownership, "resolved_adaptive", "medium", eligible[0]->bridge_id, "");
    return;
  }
  // A single eligible bridge with the fallback turned off ends here too, with the same reason as
  // an empty registry.
  if (eligible.size() <= 1) {
    set_decision(ownership, "unresolved", "low", "", kNoCandidateReason);
  } else {
    set_decision(ownership, "ambiguous", "low", "",
                 "multiple VS Code native bridges are plausible and none owns the target exactly");
  }
}

std::string or_missing(const std::string& text) {
  return text.empty() ? "[missing]" : text;
}

}  // namespace

// Candidates keep the registry's order and start with score 0 and no evidence. A registry that
// does not exist yields an empty list rather than an error.
std::vector<VsCodeNativeBridgeCandidate> load_vscode_native_bridge_candidates(
    const fs::path& registry_path) {
  std::vector<VsCodeNativeBridgeCandidate> candidates;
  std::string text = read_file_text(registry_path);
  for (const std::string& object : scan_bridges_array_objects(text, "\"bridges\"")) {
    std::map<std::string, std::string> members = json_object_to_string_map(object);
    VsCodeNativeBridgeCandidate candidate;
    candidate.bridge_id = member_trimmed(members, "bridge_id");
    candidate.registered_at = member_trimmed(members, "last_registered_at");
    // The latest registration time takes precedence; the older member is read only when that one
    // is absent or blank.
    if (candidate.registered_at.empty()) {
      candidate.registered_at = member_trimmed(members, "registered_at");
    }
    candidate.workspace_name = member_trimmed(members, "workspace_name");
    candidate.workspace_uri = member_trimmed(members, "workspace_uri");
    candidate.storage_uri = member_trimmed(members, "storage_uri");
    candidate.workspace_storage_key = member_trimmed(members, "workspace_storage_key");
    candidate.window_kind = member_trimmed(members, "window_kind");
    // The capability name is searched for in the object's raw text, not read as a member, which
    // also finds it inside a capabilities array.
    candidate.can_send_to_native_existing_session =
        contains_ignoring_ascii_case(object, "can_send_to_native_existing_session");
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

// Expects the raw URI and key and normalises both itself. A blank key matches nothing; otherwise
// the needle would be just "workspacestorage/" and fit many URIs.
bool storage_uri_matches_workspace_key(const std::string& storage_uri, const std::string& key) {
  std::string wanted = folded(key);
  if (wanted.empty()) return false;
  std::string uri = normalize_storage_uri(storage_uri);
  std::string needle = "workspacestorage/" + wanted;
  std::size_t at = uri.find(needle);
  if (at == std::string::npos) return false;
  std::size_t end = at + needle.size();
  // The key must end at a segment boundary, so "abc123" does not match ".../abc1234" but does
  // match ".../abc123?x=1".
  return end == uri.size() || uri[end] == '/' || uri[end] == '?' || uri[end] == '#';
}

std::string bridge_candidate_summary(const VsCodeNativeBridgeCandidate& candidate) {
  return "{bridge_id=" + or_missing(candidate.bridge_id) + " native_capability=" +
         (candidate.can_send_to_native_existing_session ? "true" : "false") +
         " score=" + std::to_string(candidate.score) +
         " window_kind=" + or_missing(candidate.window_kind) +
         " workspace_storage_key=" + or_missing(candidate.workspace_storage_key) +
         " workspace_name=" + or_missing(candidate.workspace_name) +
         " evidence=" + join_strings(candidate.evidence, "|") +
         " rejected=" + join_strings(candidate.rejected, "|") + "}";
}

std::string bridge_ownership_report(const BridgeOwnership& o) {
  std::vector<std::string> summaries;
  for (const VsCodeNativeBridgeCandidate& candidate : o.candidates) {
    summaries.push_back(bridge_candidate_summary(candidate));
  }
  // Empty values are spelled out so that each name is followed by something readable. An empty
  // failure reason prints as "[none]", since its absence is the normal outcome of a resolved
  // session.
  return "ownership_status=" + or_missing(o.ownership_status) +
         " ownership_confidence=" + or_missing(o.ownership_confidence) +
         " native_session_id=" + or_missing(o.native_session_id) +
         " source_kind=" + or_missing(o.source_kind) +
         " workspace_storage_key=" + or_missing(o.workspace_storage_key) +
         " storage_path=" + or_missing(o.storage_path.string()) +
         " bridge_registry_path=" + or_missing(o.bridge_registry_path.string()) +
         " bridge_registry_exists=" + (o.bridge_registry_exists ? "true" : "false") +
         " bridge_registry_size=" + std::to_string(o.bridge_registry_size) +
         " legacy_bridge_registry_path=" + or_missing(o.legacy_bridge_registry_path.string()) +
         " legacy_bridge_registry_exists=" + (o.legacy_bridge_registry_exists ? "true" : "false") +
         " legacy_bridge_registry_size=" + std::to_string(o.legacy_bridge_registry_size) +
         " selected_bridge_id=" + or_missing(o.selected_bridge_id) +
         " failure_reason=" + (o.failure_reason.empty() ? "[none]" : o.failure_reason) +
         " bridge_candidates=" + std::to_string(o.candidates.size()) +
         " candidate_details=" + join_strings(summaries, ";");
}

// Both a non-blank bridge id and a resolved status are required; a registered bridge or a high
// score alone is not enough.
bool bridge_ownership_resolved(const BridgeOwnership& ownership) {
  return !trim_ascii(ownership.selected_bridge_id).empty() &&
         (ownership.ownership_status == "resolved_exact" ||
          ownership.ownership_status == "resolved_adaptive");
}

bool wake_unowned_native_bridge_allowed(const BridgeOwnership& ownership) {
  // The reason is compared by its text, which works because the decision step uses the same
  // constant. That reason is also set when bridges exist but are all ineligible, so the candidate
  // list must be checked for emptiness as well.
  return !bridge_ownership_resolved(ownership) && ownership.ownership_status == "unresolved" &&
         ownership.failure_reason == kNoCandidateReason &&
         !trim_ascii(ownership.native_session_id).empty() && !ownership.storage_path.empty() &&
         (ownership.source_kind == "workspace_storage" ||
          ownership.source_kind == "empty_window_storage") &&
         ownership.candidates.empty();
}

BridgeOwnership resolve_vscode_native_session_owner(const std::string& provider_session_id,
                                                    VsCodeNativeStorageLocations locations) {
  // With both paths empty the whole structure is replaced, so the caller's fallback flag is
  // overwritten by the default true. If only one path is missing, that path alone is filled in and
  // the flag is kept.
  if (locations.user_dir.empty() && locations.bridge_registry_path.empty()) {
    locations = default_vscode_native_storage_locations();
  } else if (locations.user_dir.empty()) {
    locations.user_dir = vscode_native_user_dir();
  } else if (locations.bridge_registry_path.empty()) {
    locations.bridge_registry_path = default_vscode_native_storage_locations().bridge_registry_path;
  }
  BridgeOwnership ownership;
  ownership.provider_session_id = trim_ascii(provider_session_id);
  ownership.native_session_id = vscode_native_session_id(provider_session_id);
  ownership.bridge_registry_path = locations.bridge_registry_path;
  ownership.bridge_registry_exists = is_regular_file_nothrow(ownership.bridge_registry_path);
  ownership.bridge_registry_size = regular_file_size(ownership.bridge_registry_path);
  ownership.legacy_bridge_registry_path = vscode_legacy_bridge_registry_path();
  ownership.legacy_bridge_registry_exists =
      is_regular_file_nothrow(ownership.legacy_bridge_registry_path);
  ownership.legacy_bridge_registry_size = regular_file_size(ownership.legacy_bridge_registry_path);

  // A foreign id stops here, before any storage search or registry parsing. The registry paths and
  // sizes are already filled in, so the report still shows them.
  if (ownership.native_session_id.empty()) {
    set_decision(ownership, "unresolved", "low", "",
                 "provider_session_id is not a VS Code native session id");
    ownership.report = bridge_ownership_report(ownership);
    return ownership;
  }
  // Workspace storage has priority; the empty window's folder is tried only when no workspace
  // holds the session.
  if (auto match = find_workspace_chat_session(locations.user_dir, ownership.native_session_id)) {
    ownership.source_kind = "workspace_storage";
    ownership.storage_path = match->session_file;
    ownership.workspace_storage_key = match->workspace_storage_key;
  } else if (auto file =
                 find_empty_window_chat_session(locations.user_dir, ownership.native_session_id)) {
    ownership.source_kind = "empty_window_storage";
    ownership.storage_path = *file;
  }
  // Bridges are loaded and scored even if the session file was not found, so the report can list
  // them. With source_kind still empty they get at most the 20 base points.
  ownership.candidates = load_vscode_native_bridge_candidates(ownership.bridge_registry_path);
  score_vscode_native_bridge_candidates(ownership);
  if (ownership.source_kind.empty()) {
    ownership.source_kind = "missing_session_storage";
    set_decision(ownership, "unresolved", "low", "",
                 "target native session was not found in VS Code workspace or empty-window "
                 "session storage");
  } else {
    decide_vscode_native_bridge_owner(ownership, locations.allow_single_bridge_fallback);
  }
  ownership.report = bridge_ownership_report(ownership);
  return ownership;
}

}  // namespace tamrel
