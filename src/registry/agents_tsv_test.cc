/*
 * Checks the text form of agent rows in both directions: records are serialized and parsed back,
 * and hand-built rows of various widths go through the parser. The shared helper builds a plain
 * row of a chosen width, which the tests then split, alter and join again to reach single columns
 * by index. Column positions are written out as numbers, so a reordered column shows up as a
 * failure here.
 */
#include "registry/agents_tsv.h"

#include <gtest/gtest.h>

#include "foundation/text.h"

namespace tamrel {
namespace {

// Builds a row of `count` tab-separated cells. The count must be at least 7, because index 6 is
// written without a check; the cells not set here stay empty.
std::string cells(int count, const std::string& first = "id") {
  std::vector<std::string> parts(count, "");
  parts[0] = first;
  parts[1] = "Name";
  parts[3] = "codex";
  parts[4] = "s1";
  parts[5] = "local";
  parts[6] = "true";
  return join_strings(parts, "\t");
}

TEST(AgentsTsv, HeaderHasTwentyThreeColumns) {
  const std::string header = agents_tsv_header();
  EXPECT_EQ(header.size(), 376u);
  EXPECT_EQ(split_string(header, '\t').size(), 23u);
  EXPECT_TRUE(header.starts_with("agent_id\tdisplay_name\taliases\t"));
  EXPECT_TRUE(header.ends_with("\tnormalization_conflict_state"));
}

TEST(AgentsTsv, RowRoundTripsThroughTheFile) {
  AgentRecord r;
  r.agent_id = "a1";
  r.display_name = "tab\there\nnl\rcr";
  r.aliases = {"a", "b"};
  r.provider = "codex";
  r.provider_session_id = "thread-1";
  r.node_id = "local";
  r.sendable = true;
  r.normalization_confidence = 42;
  const std::string text = serialize_agents_tsv({r});
  // One newline ends the header and one ends the row, so the line break inside the display name
  // must have become a space.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const std::string row = text.substr(text.find('\n') + 1);
  const auto c = split_string(row.substr(0, row.size() - 1), '\t');
  ASSERT_EQ(c.size(), 23u);
  EXPECT_EQ(c[2], "a|b");
  EXPECT_EQ(c[21], "42");

  const auto rows = parse_agents_tsv(text);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].display_name, "tab here nl cr");
  EXPECT_EQ(rows[0].aliases, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rows[0].normalization_confidence, 42);
  // A normalized row serializes to the same text again.
  EXPECT_EQ(serialize_agents_tsv(rows), text);
}

TEST(AgentsTsv, PipeInsideAnAliasSplitsOnRead) {
  AgentRecord r;
  r.agent_id = "a";
  r.aliases = {"x|y"};
  const auto back = parse_agent_tsv_row(format_agent_tsv_row(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->aliases, (std::vector<std::string>{"x", "y"}));
}

TEST(AgentsTsv, ShorterAndLongerRowShapes) {
  // Twelve cells are one too few and the row is refused; thirteen is the smallest accepted width.
  EXPECT_FALSE(parse_agent_tsv_row(cells(12)));
  const auto thirteen = parse_agent_tsv_row(cells(13));
  ASSERT_TRUE(thirteen);
  // Columns past 12 were defaults, then normalization filled them.
  EXPECT_EQ(thirteen->normalization_schema, "tamrel.normalized-agent.v1");
  EXPECT_EQ(thirteen->normalization_conflict_state, "none");

  std::vector<std::string> eighteen = split_string(cells(18), '\t');
  eighteen[13] = "custom.schema";
  eighteen[17] = "true";
  const auto e = parse_agent_tsv_row(join_strings(eighteen, "\t"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->normalization_schema, "custom.schema");

  // Indexes 21 and 22 are the last two of the 23 columns, so the cell at index 29 is past the end
  // and is ignored.
  std::vector<std::string> thirty = split_string(cells(30), '\t');
  thirty[21] = "42";
  thirty[22] = "pending";
  thirty[29] = "ignored";
  const auto t = parse_agent_tsv_row(join_strings(thirty, "\t"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->normalization_confidence, 42);
  EXPECT_EQ(t->normalization_conflict_state, "pending");
}

TEST(AgentsTsv, ReadingRules) {
  const std::string header = agents_tsv_header();
  // The blank line and the two-cell line give no row. The header is skipped on the first line
  // alone, so here, on the third, it reads as an agent whose id is "agent_id". The carriage return
  // is not stripped: it becomes the whole of the empty thirteenth cell, last_error.
  const std::string text = cells(13, "first") + "\n" + "   \n" + header + "\n" + cells(13, "crlf") +
                           "\r\n" + "too\tfew\n";
  const auto rows = parse_agents_tsv(text);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].agent_id, "first");
  EXPECT_EQ(rows[1].agent_id, "agent_id");
  EXPECT_EQ(rows[2].agent_id, "crlf");
  EXPECT_EQ(rows[2].last_error, "\r");
}

TEST(AgentsTsv, FlagAndIntegerCells) {
  for (const char* yes : {" TRUE ", "Yes", "1", "enabled"}) EXPECT_TRUE(parse_registry_bool(yes));
  for (const char* no : {"on", "0", "false", ""}) EXPECT_FALSE(parse_registry_bool(no));
  // Reading stops at the first character that is no digit, so "12abc" gives 12. A value outside
  // the int range gives 0 instead of being clamped: 2147483648 is one past the maximum.
  const std::pair<const char*, int> ints[] = {
      {"42", 42},       {" -7 ", -7}, {"12abc", 12},      {"+5", 5},
      {"abc", 0},       {"", 0},      {"12345678901", 0}, {"-2147483648", -2147483648},
      {"2147483648", 0}};
  for (const auto& [text, value] : ints) EXPECT_EQ(parse_registry_int(text), value) << text;
}

}  // namespace
}  // namespace tamrel
