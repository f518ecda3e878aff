#include "discovery/discovery_output.h"

namespace tamrel {

std::string format_targeted_discovery_summary(const DiscoveryReport& report) {
  std::string text = "targeted discovery searched providers for exact target";
  text += "; rows_found=" + std::to_string(report.rows.size());
  text += "; enrolled=" + std::to_string(report.enrolled);
  text += "; updated=" + std::to_string(report.updated);
  text += "; skipped=" + std::to_string(report.skipped);
  text += "; evidence_only_matches=" + std::to_string(report.evidence_only_matches);
  if (!report.issues.empty()) {
    text += "; issues=";
    for (std::size_t i = 0; i < report.issues.size(); ++i) {
      if (i > 0) text += " | ";
      text += report.issues[i];
    }
  }
  if (!report.rows.empty()) {
    text += "; discovered=";
    for (std::size_t i = 0; i < report.rows.size(); ++i) {
      const DiscoveredAgent& row = report.rows[i];
      if (i > 0) text += " | ";
      text += row.provider + "/" + row.node_id + "/" + row.display_name + "/" +
              row.provider_session_id + "/sendable=" + (row.sendable ? "true" : "false");
    }
  }
  return text;
}

}  // namespace tamrel
