/*
 * Validates a rename request, hands it to the provider dispatch, and edits the registry row in one
 * transaction once the provider has accepted. The provider goes first, so a refusal leaves the
 * registry untouched, while a registry failure after acceptance is reported without undoing the
 * provider's rename. Whether the title counts as verified is decided once and drives both the row
 * edit and the final event. Once a request has passed validation, its steps are also logged as
 * lifecycle events.
 */
#include "pipeline/rename_workflow.h"

#include <chrono>
#include <optional>
#include <vector>

#include "foundation/evidence_log.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/provider_dispatch.h"
#include "registry/agent_lookup.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace {

constexpr std::chrono::seconds kRenameRegistryDeadline{30};
constexpr const char* kUnverifiedTitleError = "rename accepted but provider title was not verified";

struct RenamedRow {
  AgentRecord row;
  std::string old_name;
};

// The row is found again inside the transaction: no lock is held while the provider renames.
std::optional<RenamedRow> rename_row(std::vector<AgentRecord>& rows, const RenameRequest& request,
                                     const RenameResult& provider_result, bool verified) {
  // Session identity is tried over all rows before any name is compared, so a name match earlier
  // in the list cannot win over the session's own row.
  AgentRecord* row = nullptr;
  for (AgentRecord& candidate : rows) {
    if (same_provider_session(candidate, request.target)) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) {
    for (AgentRecord& candidate : rows) {
      if (agent_matches_name(candidate, request.target.display_name)) {
        row = &candidate;
        break;
      }
    }
  }
  if (row == nullptr) return std::nullopt;

  const std::string old = trim_ascii(row->display_name);
  const std::string new_name = trim_ascii(request.new_name);
  const std::string title = trim_ascii(provider_result.verified_provider_title);
  // Without verification the final name is the current one, so the keys below are equal and no
  // old-name alias is added. With "Old Name" and a verified "Shiny Title" they differ and "Old
  // Name" is kept as an alias.
  const std::string final_name = verified ? title : row->display_name;
  // The old name stays reachable exactly when a verified title with another key replaces it.
  if (!old.empty() && display_name_key(old) != display_name_key(final_name) &&
      !aliases_contain_name(row->aliases, old)) {
    row->aliases.push_back(old);
  }
  add_alias(*row, new_name);

  const std::string now = utc_timestamp();
  if (verified) {
    row->display_name = title;
    const std::string source = trim_ascii(provider_result.agent.source);
    // The trimmed copy only tests for blank: the provider's source is stored as given, and a blank
    // one is replaced by the method used.
    row->source = source.empty() ? provider_result.method_used : provider_result.agent.source;
    // A remote agent is named on its node by its name, so its row follows the new one.
    const std::string session = trim_ascii(provider_result.agent.provider_session_id);
    // A provider that returns no session id must not wipe the one the row is found by.
    if (!session.empty()) row->provider_session_id = session;
    row->last_error.clear();
    row->last_verified_at = now;
  } else {
    row->last_error =
        trim_ascii(provider_result.error).empty() ? kUnverifiedTitleError : provider_result.error;
  }
  row->last_seen_at = now;
  row->enabled = true;
  row->sendable = true;
  // Runs last, once the session id and display name have their final values.
  add_session_aliases(*row);
  return RenamedRow{*row, old};
}

}  // namespace

RenameAgentWorkflowResult rename_agent_workflow(const RenameRequest& request) {
  RenameAgentWorkflowResult result;
  result.target = request.target;
  result.requested_name = request.new_name;
  result.rollback_on_registry_failure = request.rollback_on_registry_failure;

  // These checks come before the state folders and the first event, so an incomplete request logs
  // nothing and does not reach the provider.
  if (trim_ascii(request.target.provider).empty() ||
      trim_ascii(request.target.provider_session_id).empty()) {
    result.error = "rename target is missing provider identity";
    return result;
  }
  if (trim_ascii(request.new_name).empty()) {
    result.error = "rename requires a non-empty name";
    return result;
  }

  ensure_state_directories();
  append_rename_result_event("rename_requested", request, RenameResult{});
  // The request is const, so the session lister is filled in on a copy; a lister supplied by the
  // caller is kept.
  RenameRequest handed = request;
  if (!handed.list_sessions)
    handed.list_sessions = discovered_sessions_lister(request.target.provider);
  result.provider_result = dispatch_provider_rename(handed);
  const RenameResult& provider_result = result.provider_result;
  if (!provider_result.accepted) {
    result.error = provider_result.error;
    append_rename_result_event("rename_failed", request, provider_result);
    return result;
  }

  const std::string new_name = trim_ascii(request.new_name);
  const std::string title = trim_ascii(provider_result.verified_provider_title);
  // Both halves are needed: state "verified" with a title of two spaces trims to empty and is
  // treated as unverified, since it would otherwise blank the display name.
  const bool verified = provider_result.verification_state == "verified" && !title.empty();

  std::optional<RenamedRow> renamed;
  RegistryMutationOptions options;
  // The 30 seconds start after the provider has answered, so a slow rename does not use them up.
  options.deadline = std::chrono::steady_clock::now() + kRenameRegistryDeadline;
  const RegistryMutationResult outcome = mutate_agents(
      Registry(agents_registry_path()),
      [&](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
        renamed = rename_row(rows, request, provider_result, verified);
        return renamed.has_value();
      },
      options);
  // A callback that finds no row returns false and gets past this check; the test of renamed below
  // reports that case with its own error.
  if (outcome.outcome != RegistryMutationOutcome::committed &&
      outcome.outcome != RegistryMutationOutcome::unchanged) {
    result.error = "provider accepted rename but the registry update failed: " +
                   registry_outcome_name(outcome.outcome);
    if (!outcome.error.empty()) result.error += ": " + outcome.error;
    append_rename_result_event("rename_registry_update_failed", request, provider_result,
                               {{"reason", result.error}});
    return result;
  }
  if (!renamed) {
    result.error = "provider accepted rename but the registry row was not found";
    append_rename_result_event("rename_registry_update_failed", request, provider_result,
                               {{"reason", result.error}});
    return result;
  }

  result.updated_agent = renamed->row;
  const AgentRecord& written = renamed->row;
  EvidenceLog(events_log_path())
      .append_evidence_event("rename_registry_updated",
                             {{"provider", written.provider},
                              {"provider_session_id", written.provider_session_id},
                              {"node_id", written.node_id},
                              {"old_registry_name", renamed->old_name},
                              {"requested_new_name", new_name},
                              {"verified_provider_title", title},
                              {"verification_state", provider_result.verification_state},
                              {"registry_display_name", written.display_name},
                              {"evidence", provider_result.evidence},
                              {"error", provider_result.error}});
  append_rename_result_event(verified ? "rename_verified" : "rename_unverified", request,
                             provider_result, {{"registry_display_name", written.display_name}});
  // Set after both log writes: if one throws, the exception leaves the function although the
  // registry change is already made.
  result.registry_updated = true;
  return result;
}

}  // namespace tamrel
