/*
 * Pins the exact wording of the discovery texts for an empty report and for one with a single row,
 * then checks which titles are usable. Mostly whole strings are compared, so a renamed member, a
 * new order or another separator fails here even where the JSON would mean the same. The reports
 * are filled by hand and no provider is scanned.
 */
#include "discovery/discovery_output.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

TEST(DiscoveryOutput, EmptyReportJsonAndText) {
  testing::TempDir dir;
  // The human report prints the registry path, expected below LOCALAPPDATA. Pointing that at the
  // temporary directory makes the path predictable, and it must be set before the text is
  // formatted.
  testing::ScopedEnv root("LOCALAPPDATA", dir.path().string());
  DiscoveryReport report("codex", "local");
  EXPECT_EQ(format_discovered_agents_json(report),
            "{\"type\":\"discovery_summary\",\"provider\":\"codex\",\"node_id\":\"local\","
            "\"rows_found\":0,\"evidence_only_matches\":0,\"enrolled\":0,\"updated\":0,"
            "\"skipped\":0,\"issues\":\"\"}\n");
  // Without issues the listing drops its Issues line, whereas the JSON above keeps an empty
  // member.
  EXPECT_EQ(format_discovery_report_text(report),
            "Discovery complete.\nProvider: codex\nNode: local\nRows found: 0\n"
            "Rows enrolled: 0\nRows updated: 0\nRows skipped: 0\nRegistry: " +
                (dir.path() / "Tamrel" / "registry" / "agents.tsv").string() + "\n");
  EXPECT_EQ(format_targeted_discovery_summary(report),
            "targeted discovery searched providers for exact target; rows_found=0; enrolled=0; "
            "updated=0; skipped=0; evidence_only_matches=0");
}

TEST(DiscoveryOutput, RowsEscapingIssuesAndSummary) {
  DiscoveryReport report("vscode_native", "local");
  DiscoveredAgent row;
  // The quotes show how the formats differ: the JSON escapes them, the summary line prints them as
  // they are.
  row.display_name = "Say \"hi\"";
  row.provider = "vscode_native";
  row.provider_session_id = "vscode_native:session:abc";
  row.node_id = "local";
  row.status = "active";
  row.sendable = true;
  row.source = "s";
  row.evidence = {"a=1", "b=2"};
  report.rows.push_back(row);
  report.issues = {"one", "two"};
  // Counters are independent of the rows: rows_found follows the vector's size, but this one stays
  // 0 unless set.
  report.enrolled = 1;
  EXPECT_EQ(format_discovered_agents_json(report),
            "{\"type\":\"discovered_agent\",\"display_name\":\"Say \\\"hi\\\"\",\"provider\":"
            "\"vscode_native\",\"provider_session_id\":\"vscode_native:session:abc\",\"node_id\":"
            "\"local\",\"status\":\"active\",\"sendable\":true,\"has_enrollment_proof\":false,"
            "\"source\":\"s\",\"evidence\":\"a=1|b=2\",\"last_seen_at\":\"\",\"last_error\":\"\"}\n"
            "{\"type\":\"discovery_summary\",\"provider\":\"vscode_native\",\"node_id\":\"local\","
            "\"rows_found\":1,\"evidence_only_matches\":0,\"enrolled\":1,\"updated\":0,"
            "\"skipped\":0,\"issues\":\"one | two\"}\n");
  EXPECT_NE(format_discovery_report_text(report).find("\nIssues: one | two\n"), std::string::npos);
  // A title of the provider's own follows the display name; a row without one has no member.
  report.rows[0].provider_title = "Own";
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // the output begins with this text.
  EXPECT_EQ(format_discovered_agents_json(report).rfind(
                "{\"type\":\"discovered_agent\",\"display_name\":\"Say \\\"hi\\\"\","
                "\"provider_title\":\"Own\",\"provider\":",
                0),
            0u);
  report.rows[0].provider_title.clear();
  EXPECT_EQ(format_targeted_discovery_summary(report),
            "targeted discovery searched providers for exact target; rows_found=1; enrolled=1; "
            "updated=0; skipped=0; evidence_only_matches=0; issues=one | two; "
            "discovered=vscode_native/local/Say \"hi\"/vscode_native:session:abc/sendable=true");
}

TEST(IsUsableTitle, PlaceholdersBreaksAndUtf8) {
  EXPECT_FALSE(is_usable_title("  New Chat "));
  EXPECT_TRUE(is_usable_title("new chat 2"));
  EXPECT_FALSE(is_usable_title("a\nb"));
  // The byte C3 opens a two-byte UTF-8 sequence, and nothing follows it.
  EXPECT_FALSE(is_usable_title("bad \xc3"));
  EXPECT_TRUE(is_usable_title(std::string(500, 'x')));
}

}  // namespace
}  // namespace tamrel
