/*
 * Looks up a message's target in the registry and falls back to one targeted discovery when the
 * row is missing or needs repair. Several rows sharing the name end the search at once, without
 * discovery. After a discovery the registry is read again, and that second answer is final. The
 * report parameter carries the explanation back: cleared on a direct hit, filled with the
 * ambiguity, or taken from the discovery, so a caller that gets no row can still say why.
 */
#include "pipeline/send_target_resolution.h"

#include <algorithm>

#include "discovery/miss_resolution.h"
#include "foundation/text.h"
#include "registry/agent_lookup.h"
#include "registry/builtin_mailbox.h"

namespace tamrel {

bool send_target_requires_repair(const AgentRecord& row) {
  // The mailbox row has no provider surface or binding by design; it is delivered unchecked.
  if (is_builtin_mailbox_row(row)) return false;
  return agent_requires_discovery_repair(row);
}

// Ignores case and surrounding blanks on both sides, so "target name is ambiguous." matches the
// issue text set further down.
bool report_has_issue(const DiscoveryReport& report, const std::string& issue) {
  const std::string wanted = to_lower_ascii(trim_ascii(issue));
  for (const std::string& candidate : report.issues) {
    if (to_lower_ascii(trim_ascii(candidate)) == wanted) return true;
  }
  return false;
}

std::optional<AgentRecord> resolve_send_target(MessagePipelineContext& context,
                                               const MessageSendRequest& request,
                                               const std::string& message_id,
                                               DiscoveryReport& report) {
  Registry registry(context.registry_path);
  std::optional<AgentRecord> row = find_agent(registry, request.target);
  std::string reason;
  if (row) {
    if (!send_target_requires_repair(*row)) {
      // Drops whatever the caller's report held before, so old issues are not read as belonging to
      // this row.
      report = DiscoveryReport{};
      return row;
    }
    reason = "target_requires_discovery_repair";
  } else {
    // Reached only when the first lookup found nothing: two or more name matches are ambiguous,
    // while none or one goes on to discovery as not_found.
    const std::vector<AgentRecord> candidates = find_agents_by_name(registry, request.target);
    if (candidates.size() > 1) {
      std::vector<std::string> ids;
      for (const AgentRecord& candidate : candidates) {
        // Rows sharing a session id list it once, in first-seen order, so candidate_count, which
        // counts rows, can exceed the number of ids shown.
        if (std::find(ids.begin(), ids.end(), candidate.provider_session_id) == ids.end()) {
          ids.push_back(candidate.provider_session_id);
        }
      }
      const std::string joined = join_strings(ids, ", ");
      report.provider = "registry";
      report.node_id = "local";
      report.target = request.target;
      report.issues = {"Target name is ambiguous.", "Use one exact provider session id: " + joined};
      context.events_log.append_evidence_event(
          "registry_target_ambiguous", {{"message_id", message_id},
                                        {"target", request.target},
                                        {"candidate_count", std::to_string(candidates.size())},
                                        {"candidate_session_ids", joined},
                                        {"action", "fail_without_discovery"}});
      return std::nullopt;
    }
    reason = "not_found";
  }

  // row still holds the first lookup here and picks the event name: present but in need of repair,
  // or absent.
  context.events_log.append_evidence_event(
      row ? "registry_target_requires_repair" : "registry_target_miss",
      {{"message_id", message_id},
       {"target", request.target},
       {"action", "targeted_discovery_once"},
       {"reason", reason}});
  report = resolve_target_miss_by_discovery(request.target, registry, &context.events_log);

  // Looked up afresh, because the earlier row reflects the registry before any change the
  // discovery made.
  row = find_agent(registry, request.target);
  if (!row) return std::nullopt;
  if (send_target_requires_repair(*row)) {
    context.events_log.append_evidence_event("registry_target_still_requires_repair",
                                             {{"message_id", message_id},
                                              {"target", row->display_name},
                                              {"provider", row->provider},
                                              {"node_id", row->node_id},
                                              {"provider_session_id", row->provider_session_id}});
    // A row the discovery found and left unsendable is known: the pipeline says why it cannot
    // take messages instead of calling it missing.
    if (!row->sendable) return row;
    // Still in need of repair yet marked sendable: no row is returned, and the discovery's report
    // is what the caller has to explain it.
    return std::nullopt;
  }
  context.events_log.append_evidence_event("registry_target_found_after_targeted_discovery",
                                           {{"message_id", message_id},
                                            {"target", row->display_name},
                                            {"provider", row->provider},
                                            {"node_id", row->node_id}});
  return row;
}

}  // namespace tamrel
