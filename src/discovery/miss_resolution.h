// Sender and target miss resolution: when the registry does not know a sender or target of
// a send, the provider discoveries run one after another with that exact name, each report
// is merged into the registry, and the search stops at the first provider that resolves it.
#pragma once

#include <string>
#include <vector>

#include "discovery/discovery_entries.h"
#include "discovery/discovery_report.h"

namespace tamrel {

struct AgentRecord;
class Registry;
class EvidenceLog;

// Returns the aggregate report (provider "sender_miss_resolution"); the caller resolves the
// sender from the registry again afterwards. A failed merge transaction or a failed event
// append propagates as an exception. `log` may be null.
DiscoveryReport resolve_sender_miss_by_discovery(const std::string& sender,
                                                 const std::string& sender_node,
                                                 const Registry& registry, const EvidenceLog* log);

// Returns the aggregate report (provider "targeted_miss_resolution", node "mixed"); the caller
// looks the target up again afterwards. Failures propagate as above. `log` may be null.
DiscoveryReport resolve_target_miss_by_discovery(const std::string& target,
                                                 const Registry& registry, const EvidenceLog* log);

// The same resolutions over an explicit list of entries (tests use short lists).
DiscoveryReport resolve_sender_miss_with_entries(const std::vector<DiscoveryEntry>& entries,
                                                 const std::string& sender,
                                                 const std::string& sender_node,
                                                 const Registry& registry, const EvidenceLog* log);
DiscoveryReport resolve_target_miss_with_entries(const std::vector<DiscoveryEntry>& entries,
                                                 const std::string& target,
                                                 const Registry& registry, const EvidenceLog* log);

// True when the row must not be used for delivery before a targeted discovery refreshed it.
bool agent_requires_discovery_repair(const AgentRecord& row);

// Appends the report's locations, rows and issues to the aggregate and adds its counts.
void accumulate_discovery_report(DiscoveryReport& aggregate, const DiscoveryReport& report);

// True when a chat found under the name searched for is evidence only. The evidence-only count
// alone does not say so: it also counts every Agent Card fetched that names another agent.
bool found_evidence_of_name(const DiscoveryReport& aggregate);

}  // namespace tamrel
