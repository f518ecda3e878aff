// Discovery of external A2A agents through their Agent Cards: configured URLs (environment,
// candidate file, registry rows) and a few loopback probes, or one explicit URL.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "discovery/discovery_report.h"
#include "remote/agent_card.h"

namespace tamrel {

struct A2aDiscoveryCandidate {
  std::string url;
  std::string source;
  bool local_probe = false;  // a failed probe is not reported
};

DiscoveryReport discover_a2a_agent_cards(const std::string& target);
DiscoveryReport discover_a2a_agent_card_at_url(const std::string& url, const std::string& target);
DiscoveryReport new_a2a_discovery_report(const std::string& target);
std::vector<A2aDiscoveryCandidate> collect_a2a_discovery_candidates();
std::filesystem::path a2a_discovery_urls_path();
void add_a2a_discovery_candidate(std::vector<A2aDiscoveryCandidate>& candidates,
                                 std::set<std::string>& seen, const std::string& url,
                                 const std::string& source, bool local_probe);
// Items are separated by tab, line feed, carriage return, comma or semicolon (not blanks).
void add_a2a_discovery_candidates_from_text(std::vector<A2aDiscoveryCandidate>& candidates,
                                            std::set<std::string>& seen, const std::string& text,
                                            const std::string& source, bool local_probe);
void probe_a2a_discovery_candidate(DiscoveryReport& report, const A2aDiscoveryCandidate& candidate,
                                   const std::string& target);
bool environment_flag_enabled(const std::string& name);
DiscoveredAgent make_a2a_discovered_agent(const A2aExternalAgentCard& card,
                                          const std::string& candidate_source);

}  // namespace tamrel
