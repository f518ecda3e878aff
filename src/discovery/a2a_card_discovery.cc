/*
 * Finds external A2A agents by collecting candidate URLs, fetching an Agent Card from each and
 * turning cards that match the target into report rows. Collection goes from the environment
 * through the candidate file and the registry to loopback probes, and a shared set of seen URLs
 * lets the first source win. That order matters: the winning entry's local_probe flag decides
 * whether a failed fetch is reported and whether the row needs a further check before it counts as
 * enrollable.
 */
#include "discovery/a2a_card_discovery.h"

#include <array>
#include <fstream>
#include <system_error>

#include "discovery/discovery_targets.h"
#include "foundation/file_text.h"
#include "foundation/request_cancellation.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "platform/socket_owner.h"
#include "registry/agent_index.h"
#include "remote/a2a_aliases.h"
#include "remote/agent_card_fetch.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// The system's own A2A and API ports, probed first; the others are common development ports
// where an unrelated service may answer.
constexpr std::array<int, 2> kOwnProbePorts = {37661, 38962};
// A probe of these ports alone does not make a card enrollable; the same URL in a configured
// source does, because it is then no probe.
constexpr std::array<int, 4> kOtherProbePorts = {8000, 8001, 8080, 8083};

// A test puts ports it holds in place of the own ports, which anything on the machine may hold.
const std::vector<int>* own_probe_ports_for_testing = nullptr;
// A test lengthens the card fetch's waits past anything it could wait out, so that only a
// cancel ends them.
const HttpTimeouts* card_fetch_timeouts_for_testing = nullptr;

// Collection and the enrollment check both take their ports from here, so a test override changes
// them together and a probed own port is still recognised.
std::vector<int> own_probe_ports() {
  if (own_probe_ports_for_testing) return *own_probe_ports_for_testing;
  return {kOwnProbePorts.begin(), kOwnProbePorts.end()};
}

std::string loopback_url(int port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// A card met only by probing a common port proves nothing about who serves it; on the system's
// own ports it counts only when this user's process listens there, since any local user can
// bind them while this user's server is down.
bool probe_grants_enrollment(const A2aDiscoveryCandidate& candidate, std::string& refusal) {
  if (!candidate.local_probe) return true;
  std::string url = trim_ascii(candidate.url);
  for (int port : own_probe_ports()) {
    if (url != loopback_url(port)) continue;
    if (platform::loopback_listener_is_own(static_cast<std::uint16_t>(port))) return true;
    // Only this case explains itself. A card on a port outside the own ones is turned down by the
    // last return with refusal left empty.
    refusal = "A2A Agent Card at " + url +
              " is served by a process of another user; reported, not enrolled";
    return false;
  }
  return false;
}

}  // namespace

// Stores the pointer, not a copy: the vector must outlive its use, and null brings back the
// built-in ports.
void set_own_probe_ports_for_testing(const std::vector<int>* ports) {
  own_probe_ports_for_testing = ports;
}

// The same lifetime rule holds here, and null falls back to default timeouts. The pointer is not
// synchronised, so set it before discovery runs on another thread.
void set_a2a_card_fetch_timeouts_for_testing(const HttpTimeouts* timeouts) {
  card_fetch_timeouts_for_testing = timeouts;
}

DiscoveryReport new_a2a_discovery_report(const std::string& target) {
  DiscoveryReport report("a2a", "external");
  report.target = trim_ascii(target);
  return report;
}

fs::path a2a_discovery_urls_path() {
  return resolve_state_root() / "a2a" / "discovery-urls.txt";
}

bool environment_flag_enabled(const std::string& name) {
  const std::optional<std::string> value = platform::getenv_windows(name);
  if (!value) return false;
  std::string flag = to_lower_ascii(trim_ascii(*value));
  return flag == "1" || flag == "true" || flag == "yes" || flag == "on";
}

void add_a2a_discovery_candidate(std::vector<A2aDiscoveryCandidate>& candidates,
                                 std::set<std::string>& seen, const std::string& url,
                                 const std::string& source, bool local_probe) {
  std::string trimmed = trim_ascii(url);
  if (trimmed.empty()) return;
  if (!seen.insert(to_lower_ascii(trimmed)).second) return;
  candidates.push_back({trimmed, trim_ascii(source), local_probe});
}

void add_a2a_discovery_candidates_from_text(std::vector<A2aDiscoveryCandidate>& candidates,
                                            std::set<std::string>& seen, const std::string& text,
                                            const std::string& source, bool local_probe) {
  // Turning the separators into line feeds lets one split serve both the environment value and the
  // file. Two in a row, as in a CRLF line end, give an empty item that is skipped below.
  std::string unified = text;
  for (char& c : unified) {
    if (c == '\t' || c == '\r' || c == ',' || c == ';') c = '\n';
  }
  for (const std::string& line : split_string(unified, '\n')) {
    std::string item = trim_ascii(line);
    if (item.empty() || item.front() == '#') continue;
    add_a2a_discovery_candidate(candidates, seen, item, source, local_probe);
  }
}

std::vector<A2aDiscoveryCandidate> collect_a2a_discovery_candidates() {
  std::vector<A2aDiscoveryCandidate> candidates;
  std::set<std::string> seen;
  if (const auto value = platform::getenv_windows("TAMREL_A2A_DISCOVERY_URLS")) {
    add_a2a_discovery_candidates_from_text(candidates, seen, *value,
                                           "env:TAMREL_A2A_DISCOVERY_URLS", false);
  }
  fs::path file = a2a_discovery_urls_path();
  if (is_regular_file_nothrow(file)) {
    add_a2a_discovery_candidates_from_text(candidates, seen, read_file_text(file),
                                           "file:" + file.string(), false);
  }
  // A registry of many agents holds few A2A ones: only their lines are parsed.
  for_each_agent_of_provider(Registry(agents_registry_path()), "a2a", [&](const AgentRecord& row) {
    // make_a2a_discovered_agent puts the card's service URL into provider_session_id, which is why
    // that field is tried as an address.
    add_a2a_discovery_candidate(candidates, seen, row.provider_session_id,
                                "registry:" + row.agent_id, false);
    // Each alias is tried as both settings; where it does not fit, the empty text is ignored by
    // the add function.
    for (const std::string& alias : row.aliases) {
      add_a2a_discovery_candidate(candidates, seen, alias_setting_value(alias, "base-url"),
                                  "registry-alias:" + row.agent_id, false);
      add_a2a_discovery_candidate(candidates, seen, alias_setting_value(alias, "agent-card-url"),
                                  "registry-alias:" + row.agent_id, false);
    }
  });
  if (!environment_flag_enabled("TAMREL_A2A_DISCOVERY_DISABLE_LOCAL_SCAN")) {
    for (int port : own_probe_ports())
      add_a2a_discovery_candidate(candidates, seen, loopback_url(port), "local-probe", true);
    for (int port : kOtherProbePorts)
      add_a2a_discovery_candidate(candidates, seen, loopback_url(port), "local-probe", true);
  }
  return candidates;
}

// Builds the row as enrollable; the caller takes that back for probes that do not qualify. The
// service URL becomes the session id, and the addresses that led to it stay as evidence.
DiscoveredAgent make_a2a_discovered_agent(const A2aExternalAgentCard& card,
                                          const std::string& candidate_source) {
  DiscoveredAgent row;
  row.display_name = card.name;
  row.provider = "a2a";
  row.provider_session_id = card.service_url;
  row.node_id = "external";
  row.status = "active";
  row.sendable = true;
  row.has_enrollment_proof = true;
  row.source = "a2a_agent_card_discovery";
  row.evidence = {
      "candidate-source=" + candidate_source,      "base-url=" + card.base_url,
      "agent-card-url=" + card.agent_card_url,     "card-sha256=" + card.card_sha256,
      "protocol-version=" + card.protocol_version, "protocol-binding=" + card.protocol_binding};
  // Blank values are left out, so a missing key means the card gave nothing. Set values are stored
  // untrimmed.
  auto add_when_set = [&row](const std::string& key, const std::string& value) {
    if (!trim_ascii(value).empty()) row.evidence.push_back(key + value);
  };
  add_when_set("tenant=", card.tenant);
  if (card.signature_count > 0)
    row.evidence.push_back("agent-card-signature-status=present-unverified");
  add_when_set("auth-scheme=", card.auth_scheme);
  add_when_set("oauth-token-url=", card.oauth_token_url);
  add_when_set("oauth-authorization-url=", card.oauth_authorization_url);
  add_when_set("oauth-metadata-url=", card.oauth_metadata_url);
  add_when_set("oidc-discovery-url=", card.oidc_discovery_url);
  if (!card.oauth_scopes.empty())
    row.evidence.push_back("oauth-scopes=" + join_strings(card.oauth_scopes, " "));
  row.last_seen_at = utc_timestamp();
  return row;
}

void probe_a2a_discovery_candidate(DiscoveryReport& report, const A2aDiscoveryCandidate& candidate,
                                   const std::string& target) {
  // Recorded before the fetch, so failed and silent probes still show among the searched places.
  report.searched_locations.push_back(candidate.source + ":" + candidate.url);
  std::string error;
  std::optional<A2aExternalAgentCard> card = fetch_a2a_agent_card(
      candidate.url, error,
      card_fetch_timeouts_for_testing ? *card_fetch_timeouts_for_testing : HttpTimeouts{});
  // A non-empty error text counts as failure even when a card came back.
  if (!card || !trim_ascii(error).empty()) {
    if (candidate.local_probe) return;
    std::string reason = trim_ascii(error);
    report.issues.push_back("A2A Agent Card not found at " + candidate.url + " (" +
                            (reason.empty() ? "unknown error" : reason) + ")");
    return;
  }
  std::string wanted = trim_ascii(target);
  // Besides name and service URL, the card and base URLs can name the target, but they are
  // compared exactly, letter case included.
  bool names_target = discovery_target_matches(target, card->name, card->service_url) ||
                      wanted == trim_ascii(card->agent_card_url) ||
                      wanted == trim_ascii(card->base_url);
  if (!names_target) {
    report.evidence_only_matches += 1;
    return;
  }
  DiscoveredAgent row = make_a2a_discovered_agent(*card, candidate.source);
  std::string refusal;
  // The row is still reported so the agent can be seen. The three fields change together, or it
  // would look sendable without proof.
  if (!probe_grants_enrollment(candidate, refusal)) {
    row.status = "evidence_only";
    row.sendable = false;
    row.has_enrollment_proof = false;
    if (!refusal.empty()) report.issues.push_back(refusal);
  }
  report.rows.push_back(std::move(row));
}

DiscoveryReport discover_a2a_agent_cards(const std::string& target) {
  DiscoveryReport report = new_a2a_discovery_report(target);
  std::vector<A2aDiscoveryCandidate> candidates = collect_a2a_discovery_candidates();
  if (candidates.empty()) {
    report.issues.push_back(
        "No A2A discovery candidates configured. Use `tamrel discover a2a --url <url>`, set "
        "TAMREL_A2A_DISCOVERY_URLS, or add URLs to " +
        a2a_discovery_urls_path().string());
    return report;
  }
  for (const A2aDiscoveryCandidate& candidate : candidates) {
    // A cancelled request probes no further candidate; its report is incomplete.
    if (current_request_stop_token().stop_requested()) {
      report.scan_incomplete = true;
      report.issues.push_back("A2A discovery was cancelled.");
      break;
    }
    probe_a2a_discovery_candidate(report, candidate, target);
  }
  // A failed configured candidate already explains an empty result. Mismatches are counted without
  // an issue, so a scan where only other agents answered gets this text.
  if (report.rows.empty() && report.issues.empty()) {
    report.issues.push_back(
        "No A2A Agent Cards found from configured candidates or bounded localhost probes.");
  }
  return report;
}

DiscoveryReport discover_a2a_agent_card_at_url(const std::string& url, const std::string& target) {
  DiscoveryReport report = new_a2a_discovery_report(target);
  std::string trimmed = trim_ascii(url);
  if (trimmed.empty()) {
    report.issues.push_back("A2A discovery URL was empty.");
    return report;
  }
  // With local_probe false, a failed fetch is reported and a matching card is enrollable whatever
  // its port. A card for another target leaves just the evidence_only_matches count, as no closing
  // issue is added here.
  probe_a2a_discovery_candidate(report, {trimmed, "explicit-url", false}, target);
  return report;
}

}  // namespace tamrel
