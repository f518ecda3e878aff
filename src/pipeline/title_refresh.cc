/*
 * Polls for the title of a session that was just created. Each round runs the provider's discovery
 * for that one session, merges the report into the agent registry, then reads the registry back to
 * see whether the row now has a real title. The check therefore has to follow the merge. A round
 * ends the loop when the merge changed something and the title is ready; otherwise the thread
 * sleeps and tries again, up to the attempt limit. Skips and rounds are written to the create
 * event log.
 */
#include "pipeline/title_refresh.h"

#include <thread>

#include "discovery/discovery_entries.h"
#include "discovery/discovery_merge.h"
#include "foundation/evidence_log.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/agent_identity.h"
#include "registry/agent_lookup.h"
#include "registry/registry_transaction.h"

namespace tamrel {

std::optional<DiscoveryReport> discover_created_session(const std::string& provider,
                                                        const std::string& target) {
  if (target.empty()) return std::nullopt;
  // Provider spellings are normalized before comparing, so an alias finds the same entry as the
  // canonical name.
  const std::string key = find_provider_descriptor(provider);
  // A2A has a discovery too, but no chat title to refresh.
  if (key == "a2a") return std::nullopt;
  for (const DiscoveryEntry& entry : local_discovery_entries()) {
    if (key == entry.provider) return entry.run(target);
  }
  return std::nullopt;
}

// The first row matching both provider and trimmed session id decides the answer; later rows are
// not looked at. Without a matching row the title counts as not ready.
bool registry_title_ready(const std::string& provider, const std::string& session_id) {
  const std::string p = find_provider_descriptor(provider);
  const std::string s = trim_ascii(session_id);
  const std::string s_key = display_name_key(s);
  const std::size_t colon = s.rfind(':');
  // Some names merely repeat the id's last part: for "cursor:session:def" the tail is "def", so a
  // row named "DEF" is not ready. An id without a colon is its own tail.
  const std::string tail_key =
      display_name_key(colon == std::string::npos ? s : s.substr(colon + 1));
  for (const AgentRecord& row : load_agents(Registry(agents_registry_path()))) {
    if (find_provider_descriptor(row.provider) != p || trim_ascii(row.provider_session_id) != s) {
      continue;
    }
    const std::string k = display_name_key(row.display_name);
    return !k.empty() && k != s_key && k != tail_key && k.find(" pending ") == std::string::npos;
  }
  return false;
}

// Blocks the calling thread: with the defaults, a run that never succeeds sleeps 6 x 2000 ms = 12
// s in total.
TitleRefreshResult refresh_created_agent_title(const CreateRequest& request,
                                               const CreateResult& result,
                                               const TitleRefreshOptions& options) {
  TitleRefreshResult refresh;
  const std::string sid = created_session_id(result);
  if (sid.empty()) {
    refresh.reason = "missing_provider_session_id";
    append_create_result_event("create_post_send_title_refresh_skipped", request, result,
                               {{"reason", refresh.reason}});
    return refresh;
  }

  const EvidenceLog events(events_log_path());
  const Registry registry(agents_registry_path());
  const bool owned = provider_owned_title_ready(request.provider);
  for (int attempt = 1; attempt <= kTitleRefreshAttempts; ++attempt) {
    // Set before discovery runs, so an unsupported provider still reports one attempt, unlike a
    // missing session id.
    refresh.attempted = true;
    refresh.attempts = attempt;
    const std::optional<DiscoveryReport> report = discover_created_session(request.provider, sid);
    if (!report) {
      refresh.reason = "provider_not_supported_for_title_refresh";
      append_create_result_event("create_post_send_title_refresh_skipped", request, result,
                                 {{"reason", refresh.reason}, {"provider_session_id", sid}});
      return refresh;
    }
    const DiscoveryReport merged =
        merge_discovered_agents_into_registry(*report, registry, &events);
    // For a provider that owns its titles the registry is not consulted.
    const bool ready = owned || registry_title_ready(request.provider, sid);
    refresh.title_ready = ready;
    append_create_result_event("create_post_send_title_refresh", request, result,
                               {{"attempt", std::to_string(attempt)},
                                {"provider_session_id", sid},
                                {"rows_found", std::to_string(report->rows.size())},
                                {"updated", std::to_string(merged.updated)},
                                {"enrolled", std::to_string(merged.enrolled)},
                                {"skipped", std::to_string(merged.skipped)},
                                {"provider_owned_title_ready", ready ? "true" : "false"},
                                {"issues", join_strings(merged.issues, " | ")}});
    // Readiness alone is not enough: a merge that only skipped rows leads to another round.
    if ((merged.updated >= 1 || merged.enrolled >= 1) && ready) {
      refresh.agent = find_agent(registry, sid);
      return refresh;
    }
    // The chat may still be answering its first message; its title comes after that.
    std::this_thread::sleep_for(options.retry_delay);
  }
  // Attempts ran out: reason stays empty and agent unset, while title_ready holds the last round's
  // value.
  return refresh;
}

}  // namespace tamrel
