/*
 * Builds a registry row from a provider's create answer and commits it so that the provider
 * session ends up with one row. enroll_created_agent prepares the row before the transaction, and
 * enroll_into_rows merges it with the rows the transaction hands over, using merge_created_row for
 * the first match and again for further duplicates. The two success events are written after the
 * commit, so a failed transaction leaves neither. An error while logging therefore comes too late
 * to undo the row.
 */
#include "pipeline/created_agent_enrollment.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "foundation/evidence_log.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/agent_lookup.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace {

// Counted from the moment enroll_created_agent sets up the transaction, not from the start of the
// create.
constexpr std::chrono::seconds kEnrollmentDeadline{30};

// How an incoming row meets a registry row of the same provider session.
enum class MergeSource {
  // The enrollment's own row: its title (when known) and time stamps win.
  kCreated,
  // A further duplicate folded into the kept row: it contributes names, but never displaces
  // the title or the time stamps the enrollment has just set.
  kDuplicate,
};

// Folds incoming into existing and leaves the agent_id of existing alone. The name changes if the
// title is known, if the old name is blank, or if the old name is a placeholder and the incoming
// one is not blank. So "codex_cli pending old" gives way to "codex_cli pending s-1", while "Kept
// Name" stays.
void merge_created_row(AgentRecord& existing, const AgentRecord& incoming, bool title_known,
                       MergeSource from) {
  // Copied before the name is overwritten, because the old name may have to become an alias below.
  const std::string old = trim_ascii(existing.display_name);
  const bool take_name =
      title_known || old.empty() ||
      (display_name_key(existing.display_name).find(" pending ") != std::string::npos &&
       !trim_ascii(incoming.display_name).empty());
  if (take_name) {
    existing.display_name = incoming.display_name;
    if (!trim_ascii(existing.display_name).empty() && !old.empty()) add_alias(existing, old);
  } else if (from == MergeSource::kDuplicate) {
    // The duplicate row goes away; its name must stay reachable.
    add_alias(existing, trim_ascii(incoming.display_name));
  }
  for (const std::string& alias : incoming.aliases) add_alias(existing, alias);
  existing.enabled = true;
  existing.sendable = true;
  if (trim_ascii(existing.first_seen_at).empty()) existing.first_seen_at = incoming.first_seen_at;
  // A duplicate stops here, so its provider, session, node and last_error cannot replace the
  // values the create has just written.
  if (from == MergeSource::kDuplicate) return;
  existing.provider = incoming.provider;
  existing.provider_session_id = incoming.provider_session_id;
  existing.node_id = incoming.node_id;
  // The rfind call with position 0 tests for a prefix. A source "discovery" survives an incoming
  // "adapter" but yields to "created_x"; a blank source takes whatever comes.
  if (trim_ascii(existing.source).empty() || incoming.source.rfind("created_", 0) == 0) {
    existing.source = incoming.source;
  }
  existing.last_seen_at = incoming.last_seen_at;
  existing.last_verified_at = incoming.last_verified_at;
  existing.last_error = incoming.last_error;
}

// Returns the index of the first match or -1, hence the signed type.
std::ptrdiff_t first_same_session(const std::vector<AgentRecord>& rows, const AgentRecord& row) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (same_provider_session(rows[i], row)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// Leaves one row of the new row's provider session, merged from every row that named it.
AgentRecord enroll_into_rows(std::vector<AgentRecord>& rows, const AgentRecord& created,
                             bool title_known) {
  std::ptrdiff_t kept = first_same_session(rows, created);
  if (kept < 0) {
    rows.push_back(created);
    kept = static_cast<std::ptrdiff_t>(rows.size()) - 1;
  } else {
    merge_created_row(rows[kept], created, title_known, MergeSource::kCreated);
  }
  // Runs from the back so that erasing a row does not shift the ones still to be visited.
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(rows.size()) - 1; i >= 0; --i) {
    if (i == kept || i >= static_cast<std::ptrdiff_t>(rows.size())) continue;
    if (!same_provider_session(rows[i], rows[kept])) continue;
    const AgentRecord further = rows[i];
    // Passing false for title_known keeps a real name in place. A kept placeholder may still take
    // the duplicate's name and then becomes an alias itself.
    merge_created_row(rows[kept], further, false, MergeSource::kDuplicate);
    rows.erase(rows.begin() + i);
    // Erasing can move rows, so the index of the kept row is looked up again before its next use.
    kept = first_same_session(rows, created);
  }
  return rows[kept];
}

}  // namespace

std::string pending_display_name(const std::string& provider, const std::string& session_id) {
  const std::string s = trim_ascii(session_id);
  // For the 16 characters "0123456789abcdef" this yields "456789abcdef"; an id of 12 or fewer is
  // used whole.
  std::string suffix = s.size() > 12 ? s.substr(s.size() - 12) : s;
  // Without an id, random characters keep two placeholders of one provider from sharing a name.
  if (suffix.empty()) suffix = random_hex_id().substr(0, 12);
  return trim_ascii(provider) + " pending " + suffix;
}

std::optional<AgentRecord> enroll_created_agent(const CreateRequest& request,
                                                const CreateResult& result) {
  const std::string sid = created_session_id(result);
  const std::string provider =
      trim_ascii(result.provider).empty() ? request.provider : result.provider;
  const bool owned = provider_owned_title_ready(provider);
  // Without a session id there is nothing to match rows by, so the event is logged and the
  // registry is not touched.
  if (sid.empty()) {
    append_create_result_event(
        "create_pending_no_session", request, result,
        {{"reason", "provider accepted create but did not return a stable provider session id"}});
    return std::nullopt;
  }
  const std::string title = trim_ascii(result.provider_title);
  const bool title_known = !title.empty();

  // Starts from the adapter's row. Its node, source, agent id and first sighting survive if set,
  // but its display name is always replaced below.
  AgentRecord row = result.agent;
  if (trim_ascii(row.provider).empty()) row.provider = result.provider;
  row.provider_session_id = sid;
  if (trim_ascii(row.node_id).empty()) row.node_id = "local";
  row.enabled = true;
  row.sendable = true;
  if (trim_ascii(row.source).empty()) row.source = result.method_used;
  row.display_name = title_known ? title : pending_display_name(row.provider, sid);
  if (trim_ascii(row.agent_id).empty()) row.agent_id = random_hex_id();
  const std::string now = utc_timestamp();
  if (trim_ascii(row.first_seen_at).empty()) row.first_seen_at = now;
  row.last_seen_at = now;
  row.last_verified_at = now;
  row.last_error = result.error;
  // For other providers the requested name is not the chat's name, so it must not become an alias
  // that finds this row.
  if (owned) {
    add_alias(row, request.requested_name);
    add_alias(row, result.requested_name);
  }
  if (title_known) add_alias(row, title);
  add_session_aliases(row);

  std::optional<AgentRecord> committed;
  RegistryMutationOptions options;
  options.deadline = std::chrono::steady_clock::now() + kEnrollmentDeadline;
  const RegistryMutationResult outcome = mutate_agents(
      Registry(agents_registry_path()),
      [&](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
        // Merging inside the callback uses the rows of this transaction, not an earlier read that
        // may be out of date.
        committed = enroll_into_rows(rows, row, title_known);
        return true;
      },
      options);
  // An unchanged registry counts as success, since it already holds the merged row.
  const bool written = outcome.outcome == RegistryMutationOutcome::committed ||
                       outcome.outcome == RegistryMutationOutcome::unchanged;
  if (!written || !committed) {
    std::string text = "created provider session could not be enrolled atomically: " +
                       registry_outcome_name(outcome.outcome);
    if (!outcome.error.empty()) text += ": " + outcome.error;
    throw std::runtime_error(text);
  }

  EvidenceLog(events_log_path())
      .append_evidence_event(
          "create_registry_enrolled",
          {{"request_id", request.request_id},
           {"provider", committed->provider},
           {"provider_session_id", committed->provider_session_id},
           {"node_id", committed->node_id},
           {"requested_name", owned ? request.requested_name : "[ignored_for_provider]"},
           {"provider_title", title},
           {"registry_display_name", committed->display_name},
           {"correlation_state", result.correlation_state},
           {"rename_recommended", result.rename_recommended ? "true" : "false"},
           {"evidence", result.evidence}});
  append_create_result_event("registry_enrolled", request, result,
                             {{"registry_display_name", committed->display_name},
                              {"provider_title_known", title_known ? "true" : "false"}});
  return committed;
}

}  // namespace tamrel
