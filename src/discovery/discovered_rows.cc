/*
 * Compares report rows by trimmed session id. One function gathers a report's ids into a set, and
 * the search for a single new row uses that set as its record of what was known before. Results
 * are copies of rows, so they outlive the report.
 */
#include "discovery/discovered_rows.h"

#include "foundation/text.h"

namespace tamrel {

std::set<std::string> collect_discovered_session_ids(const DiscoveryReport& report) {
  std::set<std::string> ids;
  for (const DiscoveredAgent& row : report.rows) {
    std::string id = trim_ascii(row.provider_session_id);
    if (!id.empty()) ids.insert(std::move(id));
  }
  return ids;
}

std::optional<DiscoveredAgent> find_discovered_row_by_session_id(
    const std::vector<DiscoveredAgent>& rows, const std::string& provider_session_id) {
  const std::string_view wanted = trimmed_view(provider_session_id);
  if (wanted.empty()) return std::nullopt;
  for (const DiscoveredAgent& row : rows) {
    if (trimmed_view(row.provider_session_id) == wanted) return row;
  }
  return std::nullopt;
}

std::optional<DiscoveredAgent> find_single_new_discovered_row(const DiscoveryReport& baseline,
                                                              const DiscoveryReport& current) {
  const std::set<std::string> known = collect_discovered_session_ids(baseline);
  std::optional<DiscoveredAgent> found;
  for (const DiscoveredAgent& row : current.rows) {
    // The set holds no empty id, so a row without one always gets past this check.
    if (known.contains(trim_ascii(row.provider_session_id))) continue;
    // A second new row makes the answer ambiguous, so none is returned instead of the first.
    if (found) return std::nullopt;
    found = row;
  }
  return found;
}

}  // namespace tamrel
