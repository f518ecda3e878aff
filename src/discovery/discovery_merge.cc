/*
 * Decides for each row of a discovery report whether to enrol, update, protect, downgrade or skip
 * it, and applies that to the registry. One pass drops stale VS Code rows, indexes what remains
 * and then takes the report rows in order, so a later row sees what an earlier one did. A report
 * without a proven row is first tried on a copy read without the lock, and the transaction runs
 * only if that pass changes a row or fails. Events are written last, from the decisions of the
 * final pass.
 */
#include "discovery/discovery_merge.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "discovery/enrollment_rules.h"
#include "discovery/registered_row_index.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

// Counted from just before the transaction, so the trial pass without the lock does not use any of
// it up.
constexpr std::chrono::seconds kMergeDeadline{30};

// Serves comparisons only; stored values keep their spelling. Session ids are not folded here,
// because ids that differ only in case are different chats.
std::string folded(const std::string& text) {
  return to_lower_ascii(trim_ascii(text));
}

// A field of blanks counts as missing, so a row named " " is skipped even when it carries proof.
bool lacks_identity(const DiscoveredAgent& row) {
  return trim_ascii(row.display_name).empty() || trim_ascii(row.provider).empty() ||
         trim_ascii(row.provider_session_id).empty() || trim_ascii(row.node_id).empty();
}

// All conditions must hold before a row may be removed: same provider and node, not manual,
// enrolled by VS Code discovery, and no proof in this report. The session id is trimmed here just
// as it was when put into `proven`; otherwise stray blanks would make a live chat look stale.
bool is_stale_auto_discovered_row(const AgentRecord& registered, const DiscoveryReport& report,
                                  const std::set<std::string>& proven) {
  return folded(registered.provider) == folded(report.provider) &&
         folded(registered.node_id) == folded(report.node_id) &&
         !is_manual_source(registered.source) &&
         is_vscode_discovery_source(registered.provider, registered.source) &&
         proven.count(trim_ascii(registered.provider_session_id)) == 0;
}

// Gives whether it removed rows.
bool remove_stale_vscode_rows(std::vector<AgentRecord>& rows, const DiscoveryReport& report,
                              DiscoveryReport& result) {
  // A targeted or incomplete scan cannot tell a vanished chat from one it did not look at.
  if (!trim_ascii(report.target).empty() || report.rows.empty() ||
      !is_vscode_provider(report.provider) || report.scan_incomplete) {
    return false;
  }
  // Only proven rows shield a registered one. Once some other row is proven, a chat listed without
  // proof is as stale as one not listed.
  std::set<std::string> proven;
  for (const DiscoveredAgent& row : report.rows) {
    if (row_proves_sendability(row)) proven.insert(trim_ascii(row.provider_session_id));
  }
  // With an empty set, every auto-discovered row of this provider and node would count as stale.
  if (proven.empty()) return false;
  auto stale = [&](const AgentRecord& r) {
    return is_stale_auto_discovered_row(r, report, proven);
  };
  std::size_t before = rows.size();
  // The surviving rows keep their relative order, which matters because an identity held twice
  // resolves to the first row.
  rows.erase(std::remove_if(rows.begin(), rows.end(), stale), rows.end());
  std::size_t removed = before - rows.size();
  if (removed == 0) return false;
  result.issues.push_back("removed stale auto-discovered " + report.provider +
                          " registry rows: " + std::to_string(removed));
  return true;
}

// Name and source stay as registered. The row loses `sendable` only if its own registered basis is
// weak; one enrolled on a stronger basis just gets newer times.
void refresh_evidence_only_row(AgentRecord& registered, const DiscoveredAgent& row,
                               const std::string& now) {
  if (is_local_codex(registered.provider, registered.node_id) &&
      is_weak_codex_basis(registered.source)) {
    registered.sendable = false;
    registered.last_error = "local Codex row is evidence-only and not a valid delivery target";
  }
  // A report without a time must not wipe the one already known.
  if (!trim_ascii(row.last_seen_at).empty()) registered.last_seen_at = row.last_seen_at;
  registered.last_verified_at = now;
}

// The row stays registered with its name and `enabled` flag. It takes over the report's source, so
// later passes judge it by that source and no longer by the one that enrolled it.
void downgrade_row(AgentRecord& registered, const DiscoveredAgent& row, const std::string& now) {
  registered.sendable = false;
  registered.source = row.source;
  registered.last_verified_at = now;
  if (!trim_ascii(row.last_seen_at).empty()) registered.last_seen_at = row.last_seen_at;
  registered.last_error = !trim_ascii(row.last_error).empty()
                              ? row.last_error
                              : "latest discovery did not prove this target is sendable";
}

// `index` describes `rows` and is kept so: the row changed or appended is indexed again.
// `changed` is set when the decision changed or appended a row.
DiscoveryEnrollmentDecision decide_row(std::vector<AgentRecord>& rows, RegisteredRowIndex& index,
                                       const DiscoveredAgent& row, const std::string& now,
                                       DiscoveryReport& result, bool& changed) {
  DiscoveryEnrollmentDecision decision{row, "skip", "", "none"};
  if (lacks_identity(row)) {
    result.skipped += 1;
    decision.reason = "missing required identity fields";
    return decision;
  }
  bool proof = row_proves_sendability(row);
  // Identity comes first. Only a proven row may fall back to the name match, so a weak row cannot
  // take over a remote row by name.
  std::optional<std::size_t> found = index.identity_match(row);
  if (found) {
    decision.matched_fields = "provider+node+provider_session_id";
  } else if (proof) {
    found = index.remote_stale_name_match(row);
    if (found) decision.matched_fields = "remote_stale_name_row";
  }

  if (!found) {
    if (proof) {
      rows.push_back(agent_record_from_discovered_row(row, now));
      // Without this, a second report row for the same chat would miss the new entry and enrol it
      // again; with it, the second becomes an update.
      index.update(rows.size() - 1);
      changed = true;
      result.enrolled += 1;
      decision.action = "enroll";
      decision.reason = "new sendable target";
    } else if (is_local_codex_evidence_only(row)) {
      // Counted twice on purpose of the totals: as evidence-only and as skipped. A matched
      // evidence-only row further down counts as updated instead.
      result.evidence_only_matches += 1;
      result.skipped += 1;
      decision.reason = "local Codex evidence-only source";
    } else {
      result.skipped += 1;
      decision.reason = "discovery row did not prove sendability";
    }
    return decision;
  }

  // The reference holds because nothing is appended from here on; the branch that appends has
  // already returned.
  AgentRecord& registered = rows[*found];
  const AgentRecord before = registered;
  // Counts matches, including those that leave the row as it was.
  result.updated += 1;
  // The order of these branches is the protection. Manual comes before proof, so not even a proven
  // row overwrites it; created comes after proof, so fresh proof still refreshes such a row while
  // missing proof cannot demote it.
  if (is_manual_source(registered.source)) {
    enrich_manual_row(registered, row, now);
    decision.action = "enrich_manual";
    decision.reason = "manual row protected from discovery downgrade";
  } else if (proof) {
    apply_discovered_row(registered, row, now);
    decision.action = "update";
    decision.reason = decision.matched_fields == "remote_stale_name_row"
                          ? "repaired stale remote name row"
                          : "matched existing target identity";
  } else if (is_created_source(registered.source)) {
    // A chat Tamrel created and delivered its first message to needs no further proof.
    enrich_manual_row(registered, row, now);
    decision.action = "keep_created";
    decision.reason = "created row protected from discovery downgrade";
  } else if (is_local_codex_evidence_only(row)) {
    refresh_evidence_only_row(registered, row, now);
    result.evidence_only_matches += 1;
    decision.action = "update_evidence";
    decision.reason = "matched existing local Codex evidence-only row";
  } else {
    downgrade_row(registered, row, now);
    decision.action = "downgrade";
    decision.reason = "latest discovery did not prove sendability";
  }
  // Compares the whole record, so a new last_verified_at alone is a change. The row is indexed
  // again because a repair by name can give it another session id.
  if (registered != before) {
    changed = true;
    index.update(*found);
  }
  return decision;
}

// Describes the row as reported, not as registered. A Codex trust level, when there is one, takes
// the place of the plain "sendable" or "evidence".
EvidenceEvent enrollment_decision_event(const DiscoveryEnrollmentDecision& decision) {
  const DiscoveredAgent& row = decision.agent;
  std::string trust = codex_trust_level_text(row);
  if (trust.empty()) trust = row_proves_sendability(row) ? "sendable" : "evidence";
  return {"discovery_enrollment_decision",
          {{"provider", row.provider},
           {"node_id", row.node_id},
           {"provider_session_id", row.provider_session_id},
           {"display_name", row.display_name},
           {"source", row.source},
           {"evidence", join_strings(row.evidence, "|")},
           {"matched_fields", decision.matched_fields},
           {"trust_level", trust},
           {"action", decision.action},
           {"reason", decision.reason}}};
}

}  // namespace

void write_enrollment_decision_event(const EvidenceLog* log,
                                     const DiscoveryEnrollmentDecision& decision) {
  if (log == nullptr) return;
  const EvidenceEvent event = enrollment_decision_event(decision);
  log->append_evidence_event(event.event_type, event.fields);
}

DiscoveryReport merge_discovered_agents_into_registry(const DiscoveryReport& report,
                                                      const Registry& registry,
                                                      const EvidenceLog* log) {
  // Nothing to merge: no row to decide on, and stale rows go only beside a proven one.
  if (report.rows.empty()) return report;
  // Taken once, so all rows and any repeated pass carry the same time.
  const std::string now = utc_timestamp();
  DiscoveryReport result = report;
  std::vector<DiscoveryEnrollmentDecision> decisions;
  // Every pass starts afresh: the transaction may call back again after a retry.
  auto decide = [&](std::vector<AgentRecord>& rows) {
    // Without this reset, a downgrade tried on the published rows and repeated in the transaction
    // would report two updates instead of one.
    result = report;
    decisions.clear();
    bool changed = remove_stale_vscode_rows(rows, report, result);
    // Built after the removal, since erasing rows shifts the positions the index holds.
    RegisteredRowIndex index(rows);
    for (const DiscoveredAgent& row : report.rows) {
      decisions.push_back(decide_row(rows, index, row, now, result, changed));
    }
    return changed;
  };
  // A row that proves sendability enrols or refreshes one (or makes others stale), so only a
  // report without such a row may leave the registry as it is: that is decided on the rows as
  // published, without the lock, and then nothing is written.
  const bool may_change_nothing =
      std::none_of(report.rows.begin(), report.rows.end(), row_proves_sendability);
  // Stays true when the trial read throws, which sends the report on to the transaction.
  bool changes = true;
  if (may_change_nothing) {
    try {
      // This copy is thrown away. If it shows a change, the transaction decides again on the rows
      // it is given.
      std::vector<AgentRecord> published = load_agents(registry);
      changes = decide(published);
    } catch (const std::exception&) {
      // The transaction reads again and reports what failed.
    }
  }
  if (changes) {
    auto callback = [&](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
      return decide(rows);
    };
    RegistryMutationOptions options;
    options.deadline = std::chrono::steady_clock::now() + kMergeDeadline;
    RegistryMutationResult outcome = mutate_agents(registry, callback, options);
    // Unchanged is a success too: the rows may have moved on since the trial pass and need nothing
    // more.
    if (outcome.outcome != RegistryMutationOutcome::committed &&
        outcome.outcome != RegistryMutationOutcome::unchanged) {
      std::string message =
          "discovery registry transaction failed: " + registry_outcome_name(outcome.outcome);
      if (!outcome.error.empty()) message += ": " + outcome.error;
      throw std::runtime_error(message);
    }
  }
  // Reached only when the transaction succeeded or was not needed, so no event tells of a change
  // that failed.
  if (log != nullptr && !decisions.empty()) {
    // One append for the run: a line of its own each, written together.
    std::vector<EvidenceEvent> events;
    events.reserve(decisions.size());
    for (const DiscoveryEnrollmentDecision& decision : decisions) {
      events.push_back(enrollment_decision_event(decision));
    }
    log->append_evidence_events(events);
  }
  return result;
}

}  // namespace tamrel
