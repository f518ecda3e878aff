/*
 * Fills gaps in the registry by running discovery entries one at a time for a name and merging
 * each report before asking the registry again whether the name now resolves. One templated loop
 * serves senders and targets; they differ in the check, the stop-reason words and the closing
 * issue handed to it. The loop grows an aggregate report, which is both the return value and the
 * source of the counts in a single log event. That event is written after the loop, so an
 * exception from a merge leaves no event behind.
 */
#include "discovery/miss_resolution.h"

#include <algorithm>

#include "discovery/discovery_merge.h"
#include "discovery/enrollment_rules.h"
#include "foundation/evidence_log.h"
#include "foundation/text.h"
#include "providers/sender_resolution.h"
#include "registry/agent_lookup.h"
#include "registry/normalization_contract.h"

namespace tamrel {

namespace {

// The three possible endings of a search: `found` is given as soon as the check holds, the other
// two are chosen once the entries are used up.
struct MissWords {
  const char* found;
  const char* evidence_only;
  const char* nothing;
};

constexpr MissWords kSenderWords = {
    "resolved_sender_found", "evidence_found_but_no_resolved_sender", "no_resolved_sender_found"};
constexpr MissWords kTargetWords = {
    "sendable_target_found", "evidence_found_but_no_sendable_target", "no_sendable_target_found"};

bool sender_miss_step(const Registry& registry, const std::string& sender,
                      const std::string& sender_node) {
  // The answer comes from the registry and not from the report, so a chat that was found but not
  // enrolled does not count as resolved.
  return resolve_explicit_sender(registry, sender, sender_node).resolved;
}

bool target_miss_step(const Registry& registry, const std::string& target) {
  std::optional<AgentRecord> row = find_agent(registry, target);
  // Presence alone is not enough: a row that is disabled, not sendable or in need of repair keeps
  // the search going. The optional is tested first because the later terms dereference it.
  return row && row->enabled && row->sendable && !agent_requires_discovery_repair(*row);
}

// Runs the entries in order until `resolved` holds; gives the stop reason.
template <typename Check>
std::string run_miss_resolution(const std::vector<DiscoveryEntry>& entries, const std::string& name,
                                const Registry& registry, const EvidenceLog* log,
                                DiscoveryReport& aggregate, const MissWords& words,
                                const char* out_of_scope_issue, Check resolved) {
  // With three entries of which the second resolves the name, two run and the third is never
  // called.
  for (const DiscoveryEntry& entry : entries) {
    DiscoveryReport report = entry.run(name);
    // The aggregate takes the report that the merge hands back, not the one the entry produced, so
    // the enrolled and updated counts reflect the merge.
    accumulate_discovery_report(aggregate,
                                merge_discovered_agents_into_registry(report, registry, log));
    // The check must follow the merge, since it reads what the merge has stored. Leaving here also
    // skips the out-of-scope issue, which therefore appears only in searches that ended
    // unresolved.
    if (resolved()) return words.found;
  }
  // Reached when no entry resolved the name, and at once when the list is empty.
  aggregate.issues.push_back(out_of_scope_issue);
  return found_evidence_of_name(aggregate) ? words.evidence_only : words.nothing;
}

// Counts are turned into text to fit the event's fields. A chat reported by two entries counts
// twice in rows_found, because rows are appended without removing duplicates.
EvidenceFields count_fields(const DiscoveryReport& aggregate) {
  return {{"rows_found", std::to_string(aggregate.rows.size())},
          {"evidence_only_matches", std::to_string(aggregate.evidence_only_matches)},
          {"enrolled", std::to_string(aggregate.enrolled)},
          {"updated", std::to_string(aggregate.updated)},
          {"skipped", std::to_string(aggregate.skipped)}};
}

}  // namespace

// Provider, node and target of the aggregate stay as its creator set them; only lists and counts
// grow, in the order the entries ran.
void accumulate_discovery_report(DiscoveryReport& aggregate, const DiscoveryReport& report) {
  aggregate.searched_locations.insert(aggregate.searched_locations.end(),
                                      report.searched_locations.begin(),
                                      report.searched_locations.end());
  aggregate.rows.insert(aggregate.rows.end(), report.rows.begin(), report.rows.end());
  aggregate.issues.insert(aggregate.issues.end(), report.issues.begin(), report.issues.end());
  aggregate.evidence_only_matches += report.evidence_only_matches;
  aggregate.enrolled += report.enrolled;
  aggregate.updated += report.updated;
  aggregate.skipped += report.skipped;
}

bool found_evidence_of_name(const DiscoveryReport& aggregate) {
  // Both conditions are needed: 15 counted matches with no rows give false, while a count of 2
  // with a weak Codex row among the rows gives true.
  return aggregate.evidence_only_matches > 0 &&
         std::any_of(aggregate.rows.begin(), aggregate.rows.end(), is_local_codex_evidence_only);
}

DiscoveryReport resolve_sender_miss_with_entries(const std::vector<DiscoveryEntry>& entries,
                                                 const std::string& sender,
                                                 const std::string& sender_node,
                                                 const Registry& registry, const EvidenceLog* log) {
  // The trimmed node only labels the report: " node-7 " becomes "node-7" and a blank one becomes
  // "local". The check and the event receive the node as it was passed.
  std::string node = trim_ascii(sender_node);
  DiscoveryReport aggregate("sender_miss_resolution", node.empty() ? "local" : node);
  aggregate.target = trim_ascii(sender);
  std::string stop_reason =
      run_miss_resolution(entries, sender, registry, log, aggregate, kSenderWords,
                          "Remote discovery is out of scope for local sender miss resolution.",
                          [&] { return sender_miss_step(registry, sender, sender_node); });
  if (log != nullptr) {
    // An empty node is logged as empty here, although the report says "local".
    EvidenceFields fields = {{"sender", sender}, {"node_id", sender_node}};
    for (auto& field : count_fields(aggregate)) fields.push_back(field);
    fields.push_back({"stop_reason", stop_reason});
    // Issues are joined into one string because an event field holds a single value.
    fields.push_back({"issues", join_strings(aggregate.issues, " | ")});
    log->append_evidence_event("sender_discovery_after_registry_miss", fields);
  }
  return aggregate;
}

DiscoveryReport resolve_target_miss_with_entries(const std::vector<DiscoveryEntry>& entries,
                                                 const std::string& target,
                                                 const Registry& registry, const EvidenceLog* log) {
  // No node is passed for a target, so the report carries a fixed label and the event has no node
  // field.
  DiscoveryReport aggregate("targeted_miss_resolution", "mixed");
  aggregate.target = trim_ascii(target);
  std::string stop_reason =
      run_miss_resolution(entries, target, registry, log, aggregate, kTargetWords,
                          "Remote discovery is out of scope for local targeted miss resolution.",
                          [&] { return target_miss_step(registry, target); });
  if (log != nullptr) {
    EvidenceFields fields = {{"target", target}};
    for (auto& field : count_fields(aggregate)) fields.push_back(field);
    fields.push_back({"stop_reason", stop_reason});
    fields.push_back({"issues", join_strings(aggregate.issues, " | ")});
    log->append_evidence_event("targeted_discovery_after_registry_miss", fields);
  }
  return aggregate;
}

DiscoveryReport resolve_sender_miss_by_discovery(const std::string& sender,
                                                 const std::string& sender_node,
                                                 const Registry& registry, const EvidenceLog* log) {
  return resolve_sender_miss_with_entries(local_discovery_entries(), sender, sender_node, registry,
                                          log);
}

DiscoveryReport resolve_target_miss_by_discovery(const std::string& target,
                                                 const Registry& registry, const EvidenceLog* log) {
  return resolve_target_miss_with_entries(local_discovery_entries(), target, registry, log);
}

// Three separate grounds, any of which is enough: a failed contract check, a remote row without a
// name of its own, or a local Codex row resting on a weak source.
bool agent_requires_discovery_repair(const AgentRecord& row) {
  NormalizationCheck check = check_normalization_contract(row);
  if (!check.schema_valid || !check.identity_complete || !check.surface_known ||
      !check.binding_valid || !check.binding_verified || !check.conflict_free) {
    return true;
  }
  // A remote row whose name is just its session id has not been given a real name yet. Manually
  // entered rows are exempt, since there the name was chosen on purpose.
  if (to_lower_ascii(trim_ascii(row.provider)) == "remote" && !is_manual_source(row.source) &&
      display_name_key(row.display_name) == display_name_key(row.provider_session_id)) {
    return true;
  }
  // The source decides here even if every contract check passed: a local Codex row from a weak
  // basis still asks for repair.
  return is_local_codex(row.provider, row.node_id) && is_weak_codex_basis(row.source);
}

}  // namespace tamrel
