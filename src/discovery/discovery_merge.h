// The only way discovered rows reach the agent registry: one transaction per report that
// enrols, refreshes, downgrades or protects rows, then one evidence event per decision.
#pragma once

#include <string>

#include "discovery/discovery_report.h"
#include "foundation/evidence_log.h"
#include "registry/registry_transaction.h"

namespace tamrel {

struct DiscoveryEnrollmentDecision {
  DiscoveredAgent agent;
  std::string action;
  std::string reason;
  std::string matched_fields;
};

// Returns a copy of the report whose counts and issues include the merge's. Throws
// std::runtime_error "discovery registry transaction failed: <outcome>[: <error>]" when the
// transaction ends neither committed nor unchanged; then no event is written. `log` may be null.
DiscoveryReport merge_discovered_agents_into_registry(const DiscoveryReport& report,
                                                      const Registry& registry,
                                                      const EvidenceLog* log);

// Appends the "discovery_enrollment_decision" event; does nothing without a log.
void write_enrollment_decision_event(const EvidenceLog* log,
                                     const DiscoveryEnrollmentDecision& decision);

}  // namespace tamrel
