// `tamrel discover`: runs one provider's discovery, the A2A discovery or all local ones,
// merges each report into the registry and prints it as text or JSON lines.
#pragma once

#include <string>
#include <vector>

#include "discovery/discovery_report.h"

namespace tamrel {

class EvidenceLog;
class Registry;

// The whole argument list ("discover", scope, options); the result is the exit code.
int run_discover_command(const std::vector<std::string>& args);

void merge_and_print_discovery_report(const Registry& registry, const EvidenceLog& log, bool json,
                                      const DiscoveryReport& report);
void print_discovery_report(const DiscoveryReport& report, bool json);
DiscoveryReport make_remote_excluded_report(const std::string& node, const std::string& issue);

}  // namespace tamrel
