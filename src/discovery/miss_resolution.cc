#include "discovery/miss_resolution.h"

#include "discovery/discovery_entries.h"

namespace tamrel {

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

// Interim: no provider discovery is wired yet, so every miss ends as "nothing found".
DiscoveryReport resolve_sender_miss_by_discovery(const std::string& sender,
                                                 const std::string& sender_node, Registry&,
                                                 EvidenceLog*) {
  DiscoveryReport aggregate("sender_miss_resolution", sender_node.empty() ? "local" : sender_node);
  aggregate.target = sender;
  aggregate.issues.push_back("Remote discovery is out of scope for local sender miss resolution.");
  return aggregate;
}

DiscoveryReport resolve_target_miss_by_discovery(const std::string& target, Registry&,
                                                 EvidenceLog*) {
  DiscoveryReport aggregate("targeted_miss_resolution", "mixed");
  aggregate.target = target;
  aggregate.issues.push_back(
      "Remote discovery is out of scope for local targeted miss resolution.");
  return aggregate;
}

bool agent_requires_discovery_repair(const AgentRecord&) {
  return false;
}

}  // namespace tamrel
