/*
 * Picks the discovery for the scope word, runs it, merges its report into the registry and prints
 * the merged result. A single provider, the A2A discovery and the `all` scope share
 * merge_and_print_discovery_report; the remote scope goes around it, since its report is printed
 * without a merge. Exit code 1 stands for a missing or unknown scope, 2 for the remote scope and 0
 * for a finished discovery, whatever issues its report lists.
 */
#include "cli/discover_command.h"

#include <iostream>

#include "cli/arguments.h"
#include "cli/dispatch.h"
#include "discovery/discovery_entries.h"
#include "discovery/discovery_merge.h"
#include "discovery/discovery_output.h"
#include "foundation/evidence_log.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/registry_transaction.h"

namespace tamrel {

DiscoveryReport make_remote_excluded_report(const std::string& node, const std::string& issue) {
  DiscoveryReport report("remote", node);
  // A blank issue adds no entry, so the list stays empty instead of holding blank text.
  if (!trim_ascii(issue).empty()) report.issues.push_back(issue);
  return report;
}

void print_discovery_report(const DiscoveryReport& report, bool json) {
  std::cout << (json ? format_discovered_agents_json(report)
                     : format_discovery_report_text(report));
}

void merge_and_print_discovery_report(const Registry& registry, const EvidenceLog& log, bool json,
                                      const DiscoveryReport& report) {
  // What gets printed is the report returned by the merge, not the one passed in.
  print_discovery_report(merge_discovered_agents_into_registry(report, registry, &log), json);
}

int run_discover_command(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    print_command_usage(std::cout, "discover");
    return 1;
  }
  ensure_state_directories();
  const std::string scope = find_provider_descriptor_by_value(args[1]);
  std::string target = option_value(args, "--target");
  // `--name` counts only when `--target` is missing or empty.
  if (target.empty()) target = option_value(args, "--name");
  const std::string url = option_value(args, "--url");
  const bool json = has_flag(args, "--json");
  const Registry registry(agents_registry_path());
  const EvidenceLog log(events_log_path());

  if (scope == "remote") {
    print_discovery_report(
        make_remote_excluded_report(
            "excluded",
            "Remote discovery is out of scope for this local-provider remediation build."),
        json);
    return 2;
  }
  if (scope == "all") {
    for (const DiscoveryEntry& entry : local_discovery_entries()) {
      // Each entry is merged and printed before the next one runs, so an exception in a later one
      // leaves the earlier results stored.
      merge_and_print_discovery_report(registry, log, json, entry.run(target));
    }
    // Here the remote exclusion is a closing note and the code stays 0, unlike the 2 of the
    // `remote` scope.
    print_discovery_report(
        make_remote_excluded_report("excluded",
                                    "Remote discovery excluded from local all-provider discovery."),
        json);
    return 0;
  }
  if (scope == "a2a") {
    DiscoveryReport report = trim_ascii(url).empty() ? a2a_discovery_entry(target)
                                                     : a2a_url_discovery_entry(url, target);
    merge_and_print_discovery_report(registry, log, json, report);
    return 0;
  }
  if (const DiscoveryEntry* entry = find_discovery_entry(scope)) {
    merge_and_print_discovery_report(registry, log, json, entry->run(target));
    return 0;
  }
  std::cout << "Discovery failed: unknown provider scope: " << scope << "\n";
  return 1;
}

}  // namespace tamrel
