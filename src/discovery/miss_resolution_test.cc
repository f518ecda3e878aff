/*
 * Drives the resolution loop with small fake entries over a registry in a temporary directory,
 * then checks both the returned aggregate and the event lines written to a log file. The fakes
 * count their calls in one global, which the fixture resets, so a test can prove where the search
 * stopped. The last test needs no fixture: it builds agent records by hand and checks the repair
 * rule alone.
 */
#include "discovery/miss_resolution.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "foundation/evidence_log.h"
#include "foundation/state_paths.h"
#include "registry/agent_identity.h"
#include "registry/registry_transaction.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Shared by the fake entries. The entry that must not run does not add to it but fails the test
// directly.
int g_calls = 0;

// Status, sendable flag and proof are equal for every row built here, so rows differ only in
// provider, id, name and source.
DiscoveredAgent chat_row(const std::string& provider, const std::string& id,
                         const std::string& name, const std::string& source) {
  DiscoveredAgent row;
  row.display_name = name;
  row.provider = provider;
  row.provider_session_id = id;
  row.node_id = "local";
  row.status = "active";
  row.sendable = true;
  row.has_enrollment_proof = true;
  row.source = source;
  return row;
}

DiscoveryReport finds_nothing(const std::string&) {
  ++g_calls;
  DiscoveryReport report("codex", "local");
  // A location and an issue without any row show that a fruitless provider still leaves its traces
  // in the aggregate.
  report.searched_locations = {"/codex"};
  report.issues = {"no known Codex state_5.sqlite path exists"};
  return report;
}

DiscoveryReport finds_helper(const std::string& target) {
  ++g_calls;
  DiscoveryReport report("copilot_cli", "local");
  report.searched_locations = {"/copilot"};
  // The name must match exactly; for any other target the report has a location but no rows.
  if (target == "Helper Chat") {
    report.rows = {chat_row("copilot_cli", "copilot_cli:session:h1", "Helper Chat",
                            "copilot_cli_workspace_yaml")};
  }
  return report;
}

DiscoveryReport finds_weak_codex(const std::string& target) {
  ++g_calls;
  DiscoveryReport report("codex", "local");
  // The row takes whatever name was searched and claims to be sendable, yet its source makes it
  // evidence only, so the target stays unresolved.
  report.rows = {chat_row("codex", "t-9", target, "codex_active_workspace_vscode_thread")};
  return report;
}

// Agent Cards fetched that name other agents: counted as evidence, found under no name.
DiscoveryReport finds_other_cards(const std::string&) {
  ++g_calls;
  DiscoveryReport report("a2a", "external");
  report.evidence_only_matches = 15;
  return report;
}

DiscoveryReport must_not_run(const std::string&) {
  // ADD_FAILURE marks the test as failed without leaving the function, so a report must still be
  // returned.
  ADD_FAILURE() << "a later provider ran after the miss was resolved";
  return DiscoveryReport("never", "local");
}

// Members are initialized in the order they are declared, so dir_ has to stay ahead of root_ and
// log_, which both use its path.
class MissResolutionTest : public ::testing::Test {
 protected:
  // Restarting the counter here makes each test count only its own calls.
  MissResolutionTest() : root_("LOCALAPPDATA", dir_.path().string()) { g_calls = 0; }
  Registry registry() const { return Registry(agents_registry_path()); }
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> lines;
    // The file is read afresh on every call, so after several resolutions in one test the last
    // line belongs to the latest one.
    std::istringstream in(testing::read_file(dir_ / "events.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto event = nlohmann::json::parse(line);
      // The merge is given the same log. Its enrollment decisions are left out so that tests can
      // count resolution events alone.
      if (event["event_type"] != "discovery_enrollment_decision") lines.push_back(event);
    }
    return lines;
  }
  TempDir dir_;
  ScopedEnv root_;
  EvidenceLog log_{dir_ / "events.jsonl"};
};

// The first entry finds nothing, the second enrols the chat and the third must stay untouched,
// which gives two calls and the locations of both in running order.
TEST_F(MissResolutionTest, TargetStopsAtTheFirstProviderThatEnrolsIt) {
  std::vector<DiscoveryEntry> entries = {
      {"codex", finds_nothing}, {"copilot_cli", finds_helper}, {"cursor", must_not_run}};
  DiscoveryReport aggregate;
  aggregate = resolve_target_miss_with_entries(entries, "Helper Chat", registry(), &log_);
  EXPECT_EQ(aggregate.provider, "targeted_miss_resolution");
  EXPECT_EQ(aggregate.node_id, "mixed");
  EXPECT_EQ(aggregate.searched_locations, (std::vector<std::string>{"/codex", "/copilot"}));
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(aggregate.rows.size(), 1u);
  EXPECT_EQ(aggregate.enrolled, 1);
  auto resolution = events();
  ASSERT_EQ(resolution.size(), 1u);
  EXPECT_EQ(resolution[0]["event_type"], "targeted_discovery_after_registry_miss");
  EXPECT_EQ(resolution[0]["target"], "Helper Chat");
  // Counts are logged as text, so the comparison is with "1" and not with a number.
  EXPECT_EQ(resolution[0]["rows_found"], "1");
  EXPECT_EQ(resolution[0]["stop_reason"], "sendable_target_found");
  // Only the first entry's own issue is present: a search that succeeds never adds the
  // out-of-scope line.
  EXPECT_EQ(resolution[0]["issues"], "no known Codex state_5.sqlite path exists");
}

TEST_F(MissResolutionTest, EvidenceOnlyFindingsRunEveryProvider) {
  // The same weak entry twice: neither run resolves the target, so both are called and each adds
  // one evidence-only match.
  std::vector<DiscoveryEntry> entries = {{"codex", finds_weak_codex}, {"codex", finds_weak_codex}};
  DiscoveryReport aggregate =
      resolve_target_miss_with_entries(entries, "Workspace Chat", registry(), &log_);
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(aggregate.evidence_only_matches, 2);
  EXPECT_EQ(aggregate.issues.back(),
            "Remote discovery is out of scope for local targeted miss resolution.");
  EXPECT_EQ(events().back()["stop_reason"], "evidence_found_but_no_sendable_target");
  EXPECT_TRUE(found_evidence_of_name(aggregate));

  // Cards of other agents are no evidence of the name.
  const DiscoveryReport cards =
      resolve_target_miss_with_entries({{"a2a", finds_other_cards}}, "Nobody", registry(), &log_);
  EXPECT_EQ(cards.evidence_only_matches, 15);
  EXPECT_FALSE(found_evidence_of_name(cards));
  // The 15 matches come without a row, so the stop reason is the plain "nothing" word despite the
  // count.
  EXPECT_EQ(events().back()["stop_reason"], "no_sendable_target_found");

  // With no entries the loop body never runs and the out-of-scope issue is the only one. The null
  // log checks that the event is skipped.
  DiscoveryReport nothing = resolve_target_miss_with_entries({}, "x", registry(), nullptr);
  EXPECT_EQ(nothing.issues,
            std::vector<std::string>{
                "Remote discovery is out of scope for local targeted miss resolution."});
}

TEST_F(MissResolutionTest, SenderResolutionNodeAndEvent) {
  std::vector<DiscoveryEntry> entries = {{"copilot_cli", finds_helper}, {"x", must_not_run}};
  DiscoveryReport aggregate =
      resolve_sender_miss_with_entries(entries, "Helper Chat", "", registry(), &log_);
  EXPECT_EQ(aggregate.provider, "sender_miss_resolution");
  EXPECT_EQ(aggregate.node_id, "local");
  auto event = events().back();
  EXPECT_EQ(event["event_type"], "sender_discovery_after_registry_miss");
  // The event keeps the node as passed, empty, while the report above says "local".
  EXPECT_EQ(event["node_id"], "");
  EXPECT_EQ(event["stop_reason"], "resolved_sender_found");

  // The first resolution has already enrolled Helper Chat in this registry, so another name is
  // needed to get an unresolved sender. The spaces around the node test the trimming.
  aggregate = resolve_sender_miss_with_entries(
      {{"codex", finds_nothing}}, "copilot_cli:session:nobody", " node-7 ", registry(), &log_);
  EXPECT_EQ(aggregate.node_id, "node-7");
  EXPECT_EQ(events().back()["stop_reason"], "no_resolved_sender_found");
  EXPECT_EQ(aggregate.issues.back(),
            "Remote discovery is out of scope for local sender miss resolution.");
}

TEST_F(MissResolutionTest, MergeFailureEndsTheResolutionWithoutAnEvent) {
  // A directory stands where the registry file belongs, which makes the merge throw.
  std::filesystem::create_directories(dir_ / "broken" / "agents.tsv");
  std::vector<DiscoveryEntry> entries = {{"copilot_cli", finds_helper}, {"x", must_not_run}};
  EXPECT_THROW(resolve_target_miss_with_entries(entries, "Helper Chat",
                                                Registry(dir_ / "broken" / "agents.tsv"), &log_),
               std::runtime_error);
  // The exception leaves the loop before the event is appended. It also ends the search, or the
  // second entry would have failed the test.
  EXPECT_TRUE(events().empty());
}

TEST(AgentRequiresDiscoveryRepair, Cases) {
  // Builds a row that passes the contract check, so each case below can spoil one thing.
  // Normalizing comes last because it works on the fields set before it.
  auto complete = [](const std::string& provider, const std::string& session,
                     const std::string& name, const std::string& source) {
    AgentRecord row;
    row.agent_id = "a";
    row.display_name = name;
    row.provider = provider;
    row.provider_session_id = session;
    row.node_id = "local";
    row.enabled = true;
    row.sendable = true;
    row.source = source;
    row.delivery_verification_source = "discovery_enrollment_proof:" + source;
    normalize_agent_record(row);
    return row;
  };
  EXPECT_FALSE(agent_requires_discovery_repair(
      complete("copilot_cli", "copilot_cli:session:s", "Chat", "copilot_cli_workspace_yaml")));
  // This row and the next differ only in their source, which shows that the weak basis alone calls
  // for repair.
  EXPECT_TRUE(agent_requires_discovery_repair(
      complete("codex", "t-1", "Chat", "codex_active_workspace_vscode_thread")));
  EXPECT_FALSE(agent_requires_discovery_repair(
      complete("codex", "t-1", "Chat", "codex_desktop_thread_state")));
  AgentRecord broken = complete("copilot_cli", "copilot_cli:session:s", "Chat", "x");
  // Cleared after normalizing, so the record is left with an incomplete identity.
  broken.provider_session_id.clear();
  EXPECT_TRUE(agent_requires_discovery_repair(broken));
}

}  // namespace
}  // namespace tamrel
