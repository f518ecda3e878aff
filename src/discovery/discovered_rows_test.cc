/*
 * Checks the row lookups on small reports built in memory. The first test covers trimming, case
 * and repeated ids; the second covers when a new row counts as the single one.
 */
#include "discovery/discovered_rows.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

// Fills in only the id and the title, which is what the lookups and these checks read.
DiscoveryReport report_of(const std::vector<std::pair<std::string, std::string>>& rows) {
  DiscoveryReport report("antigravity", "local");
  for (const auto& [id, title] : rows) {
    DiscoveredAgent row;
    row.provider_session_id = id;
    row.display_name = title;
    report.rows.push_back(row);
  }
  return report;
}

TEST(DiscoveredRows, LookupByTrimmedSessionId) {
  const DiscoveryReport report = report_of({{"", "Untitled"},
                                            {" antigravity:cascade:a ", "First"},
                                            {"antigravity:cascade:a", "Second"}});
  // The blank id is dropped, and the other two are equal once trimmed, so one remains.
  EXPECT_EQ(collect_discovered_session_ids(report),
            (std::set<std::string>{"antigravity:cascade:a"}));
  // Both sides are trimmed before comparing, and the earlier of the two equal rows is returned.
  EXPECT_EQ(find_discovered_row_by_session_id(report.rows, "antigravity:cascade:a ")->display_name,
            "First");
  EXPECT_FALSE(find_discovered_row_by_session_id(report.rows, "antigravity:cascade:A"));
  EXPECT_FALSE(find_discovered_row_by_session_id(report.rows, "  "));
}

TEST(DiscoveredRows, SingleNewRowOnly) {
  const DiscoveryReport baseline = report_of({{"s1", "One"}});
  // The new id carries a leading space and still counts as one new row, while s1 is already known.
  EXPECT_EQ(find_single_new_discovered_row(baseline, report_of({{"s1", "One"}, {" s2", "Two"}}))
                ->display_name,
            "Two");
  EXPECT_FALSE(find_single_new_discovered_row(baseline, report_of({{"s1", "One"}})));
  EXPECT_FALSE(
      find_single_new_discovered_row(baseline, report_of({{"s2", "Two"}, {"s3", "Three"}})));
  // A row without an id is new as well, so it spoils the one real new row.
  EXPECT_FALSE(find_single_new_discovered_row(baseline, report_of({{"", "Blank"}, {"s2", "Two"}})));
}

}  // namespace
}  // namespace tamrel
