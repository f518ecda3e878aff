// Texts made of discovery reports: the discover command's JSON lines and human report,
// and the one-line summary a send records after a targeted discovery.
#pragma once

#include <string>

#include "discovery/discovery_report.h"

namespace tamrel {

// One "discovered_agent" line per row, then one "discovery_summary" line; each ends in "\n".
std::string format_discovered_agents_json(const DiscoveryReport& report);

// The human report of the discover command, every line ended by "\n".
std::string format_discovery_report_text(const DiscoveryReport& report);

// One line without a line feed, for send evidence and failure texts.
std::string format_targeted_discovery_summary(const DiscoveryReport& report);
// The summary's start: its counts, without the issues and rows, which name local paths and
// other agents' addresses.
std::string format_targeted_discovery_counts(const DiscoveryReport& report);

// True when a discovered display name can stand as a chat title (no length limit).
bool is_usable_title(const std::string& text);

}  // namespace tamrel
