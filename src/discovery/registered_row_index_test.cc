/*
 * Holds the index to the answers of a plain pass over the rows. Two predicates restate the
 * matching rules for one pair of rows, a helper finds the first row a predicate accepts, and a
 * checker compares that position with the index's own for each probe. The larger test does so once
 * after building and once after rows were changed and appended, with an index update after each
 * change. Fixed positions are asserted too, so the result does not rest on the predicates alone.
 */
#include "discovery/registered_row_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "discovery/enrollment_rules.h"
#include "foundation/text.h"

namespace tamrel {
namespace {

// Trims before lowering, so " CODEX " and "codex" compare equal. Session ids are only trimmed, as
// their case tells chats apart.
std::string folded(const std::string& text) {
  return to_lower_ascii(trim_ascii(text));
}

// The two matches row by row, as the rules state them; the index must answer as these do.
bool row_matches_identity(const AgentRecord& registered, const DiscoveredAgent& row) {
  return folded(registered.provider) == folded(row.provider) &&
         trim_ascii(registered.provider_session_id) == trim_ascii(row.provider_session_id) &&
         folded(registered.node_id) == folded(row.node_id);
}

// Both sides must be named alike, but only the registered one by its own session id. A found
// "Helper" with session "remote-session" repairs a registered Helper/Helper; a found Helper/Helper
// repairs nothing, as its own name is no better.
bool is_remote_stale_name_row(const AgentRecord& registered, const DiscoveredAgent& row) {
  return folded(registered.provider) == "remote" && folded(row.provider) == "remote" &&
         folded(registered.node_id) == folded(row.node_id) &&
         !is_manual_source(registered.source) &&
         display_name_key(row.display_name) == display_name_key(registered.display_name) &&
         display_name_key(registered.display_name) ==
             display_name_key(registered.provider_session_id) &&
         display_name_key(row.display_name) != display_name_key(row.provider_session_id);
}

// The default source is one that does not count as manual, so a remote row can be a stale name row
// unless the test passes "manual".
AgentRecord registered(const std::string& provider, const std::string& node,
                       const std::string& session, const std::string& name = "Known",
                       const std::string& source = "a2a_card") {
  AgentRecord row;
  row.display_name = name;
  row.provider = provider;
  row.provider_session_id = session;
  row.node_id = node;
  row.source = source;
  return row;
}

DiscoveredAgent found(const std::string& provider, const std::string& node,
                      const std::string& session, const std::string& name = "Found") {
  DiscoveredAgent row;
  row.display_name = name;
  row.provider = provider;
  row.provider_session_id = session;
  row.node_id = node;
  return row;
}

// The merge's row-by-row answers: the first row for which the rule holds.
std::optional<std::size_t> first_row(const std::vector<AgentRecord>& rows,
                                     bool (*rule)(const AgentRecord&, const DiscoveredAgent&),
                                     const DiscoveredAgent& row) {
  // The search stops at the lowest position, which gives the list order that the index promises
  // for duplicates.
  const auto at =
      std::find_if(rows.begin(), rows.end(), [&](const AgentRecord& r) { return rule(r, row); });
  if (at == rows.end()) return std::nullopt;
  return static_cast<std::size_t>(at - rows.begin());
}

void expect_scan_answers(const std::vector<AgentRecord>& rows, const RegisteredRowIndex& index,
                         const std::vector<DiscoveredAgent>& probes, const std::string& when) {
  for (const DiscoveredAgent& probe : probes) {
    // Names the probe in a failure, since the checks run in a loop and the line number alone would
    // not tell which one failed.
    const std::string label = when + ": " + probe.provider + "/" + probe.node_id + "/" +
                              probe.provider_session_id + "/" + probe.display_name;
    EXPECT_EQ(index.identity_match(probe), first_row(rows, row_matches_identity, probe)) << label;
    EXPECT_EQ(index.remote_stale_name_match(probe),
              first_row(rows, is_remote_stale_name_row, probe))
        << label;
  }
}

// Duplicates and near misses of identity and of the stale remote name, before and after the
// merge changes and appends rows.
TEST(RegisteredRowIndex, AnswersAsTheRowByRowMatch) {
  // Positions matter here, as the checks below name them: 0 and 1 share an identity, 5 and 6 share
  // a stale name. Append new rows at the end, or renumber the expectations.
  std::vector<AgentRecord> rows = {
      registered("codex", "local", "s-1"),
      registered(" CODEX ", "Local", " s-1 "),  // the same identity, folded
      registered("codex", "local", "S-1"),      // session ids differ in case: another chat
      registered("codex", "box", "s-1"),
      registered("codex", "local", "s-1 x"),
      registered("remote", "box", "Helper", "Helper"),
      registered("Remote", " BOX ", "helper", "HELPER agent"),  // the same stale name, folded
      registered("remote", "box", "Pinned", "Pinned", "manual"),
      registered("remote", "other", "Helper", "Helper"),
      registered("remote", "box", "real-session", "Helper"),  // named apart from its session
      registered("cursor", "box", "Helper", "Helper"),
  };
  // Also used by position below. "s-" is a mere prefix of a listed session id and must not match;
  // "s-2" matches nothing until its row is appended.
  const std::vector<DiscoveredAgent> probes = {
      found("codex", "local", "s-1"),
      found("Codex", "LOCAL ", "  s-1"),
      found("codex", "local", "S-1"),
      found("codex", "local", "s-"),
      found("codex", "box", "s-1"),
      found("codex", "local", "s-2"),
      found("codex", "", "s-1"),
      found("remote", "box", "remote-session", "Helper"),
      found("remote", "BOX", "remote-session", "helper Agent"),
      found("remote", "box", "Helper", "Helper"),  // named by its session: no stale match
      found("remote", "box", "remote-session", "Pinned"),
      found("remote", "other", "x", "Helper"),
      found("remote", "box", "real-session", "Helper"),
      found("cursor", "box", "x", "Helper"),
  };
  // The index refers to the vector itself, so the appends below may move its elements without
  // breaking that reference.
  RegisteredRowIndex index(rows);
  expect_scan_answers(rows, index, probes, "built");
  EXPECT_EQ(index.identity_match(probes[1]), 0u);
  EXPECT_EQ(index.remote_stale_name_match(probes[8]), 5u);

  // The first duplicate leaves its identity, the first stale row is repaired and a new row of
  // an identity already listed is appended: later matches follow.
  rows[0].provider_session_id = "s-9";
  // The update comes after the change because the index reads the row again. Row 1 folds to the
  // same identity and now becomes the first match for "s-1".
  index.update(0);
  rows[5].provider_session_id = "remote-session";
  // Row 5 is no longer named by its session id: it leaves the stale names, where row 6 takes over,
  // and gains the identity that probe 7 carries.
  index.update(5);
  rows.push_back(registered("codex", "box", "s-1"));
  // The list held 11 rows, so the new one sits at position 11, the former size that an update
  // after an append expects.
  index.update(rows.size() - 1);
  rows.push_back(registered("codex", "local", "s-2"));
  index.update(rows.size() - 1);
  rows[3].node_id = "elsewhere";
  // Row 3 leaves codex/box/s-1, so the appended duplicate at 11 becomes the first row of that
  // identity.
  index.update(3);
  expect_scan_answers(rows, index, probes, "changed");
  EXPECT_EQ(index.identity_match(probes[0]), 1u);
  EXPECT_EQ(index.identity_match(probes[4]), 11u);
  EXPECT_EQ(index.identity_match(probes[7]), 5u);
  EXPECT_EQ(index.remote_stale_name_match(probes[7]), 6u);
}

TEST(RegisteredRowIndex, ProviderAndNodeFoldButSessionKeepsCase) {
  std::vector<AgentRecord> rows = {registered(" VSCODE_NATIVE ", "Local", " thread-1 ")};
  const RegisteredRowIndex index(rows);
  // An empty optional does not equal 0, so this tells a match at the first position from no match.
  EXPECT_EQ(index.identity_match(found("vscode_native", "local", "thread-1")), 0u);
  EXPECT_FALSE(index.identity_match(found("vscode_native", "local", "THREAD-1")));
}

}  // namespace
}  // namespace tamrel
