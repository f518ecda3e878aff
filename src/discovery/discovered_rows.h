// Finding one chat among the rows of discovery reports: by its provider session id, or as the
// one chat that a later report shows and an earlier one did not. Ids compare trimmed, byte for
// byte.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/discovery_report.h"

namespace tamrel {

// Every row's trimmed provider session id that is not empty.
std::set<std::string> collect_discovered_session_ids(const DiscoveryReport& report);
// The first row with that id; none for an empty id.
std::optional<DiscoveredAgent> find_discovered_row_by_session_id(
    const std::vector<DiscoveredAgent>& rows, const std::string& provider_session_id);
// The one current row whose id the baseline lacks (an empty id counts as new); none when there
// is no such row or more than one.
std::optional<DiscoveredAgent> find_single_new_discovered_row(const DiscoveryReport& baseline,
                                                              const DiscoveryReport& current);

}  // namespace tamrel
