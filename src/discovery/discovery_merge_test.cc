/*
 * Runs the merge against a registry file and an event log in a temporary folder and checks three
 * things: the counts in the returned report, the decision events and the rows left behind. The
 * fixture redirects LOCALAPPDATA, seeds rows through mutate_agents and reads them back with
 * load_agents. Small builders supply report rows and registered rows, and each test changes just
 * the fields its rule depends on. Event checks need a log passed to the merge; other tests pass
 * null and look only at rows and counts.
 */
#include "discovery/discovery_merge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include <sstream>

#include "foundation/state_paths.h"
#include "platform/files.h"
#include "registry/agent_identity.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class DiscoveryMergeTest : public ::testing::Test {
 protected:
  // LOCALAPPDATA is set before the test body runs, so registry paths looked up there see the
  // temporary folder and not the user's own.
  DiscoveryMergeTest() : root_("LOCALAPPDATA", dir_.path().string()) {}

  Registry registry() const { return Registry(agents_registry_path()); }
  EvidenceLog log() const { return EvidenceLog(dir_ / "events.jsonl"); }

  // Appends the rows in the order given, which tests on duplicates rely on. A failed ASSERT here
  // leaves only this helper, not the test that called it.
  void seed(const std::vector<AgentRecord>& rows) {
    RegistryMutationOptions options;
    options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto result = mutate_agents(
        registry(),
        [&](std::vector<AgentRecord>& all, const RegistrySnapshotMetadata&) {
          // Each row is copied because normalizing changes it, and the caller's list stays as
          // written.
          for (AgentRecord row : rows) {
            normalize_agent_record(row);
            all.push_back(row);
          }
          return true;
        },
        options);
    ASSERT_EQ(result.outcome, RegistryMutationOutcome::committed) << result.error;
  }

  // Keeps the registry's row order and compares the provider exactly, so a test can check
  // positions as well as content.
  std::vector<AgentRecord> rows_of(const std::string& provider) const {
    std::vector<AgentRecord> found;
    for (const AgentRecord& row : load_agents(registry())) {
      if (row.provider == provider) found.push_back(row);
    }
    return found;
  }

  // Every line must be a JSON object of its own; a broken line makes the parse throw and fails the
  // test.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> lines;
    std::istringstream in(testing::read_file(dir_ / "events.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // Declared before `root_` because members are built in this order and `root_` takes its value
  // from the folder's path.
  TempDir dir_;
  ScopedEnv root_;
};

// `proof` sets both `sendable` and `has_enrollment_proof`. The source is one that VS Code
// discovery enrols under, so a row enrolled from it can later go stale.
DiscoveredAgent vscode_row(const std::string& id, const std::string& title, bool proof = true) {
  DiscoveredAgent row;
  row.display_name = title;
  row.provider = "vscode_native";
  row.provider_session_id = "vscode_native:session:" + id;
  row.node_id = "local";
  row.status = "active";
  row.sendable = proof;
  row.has_enrollment_proof = proof;
  row.source = "vscode_native_chat_session_storage";
  row.last_seen_at = "2024-01-01T00:00:00Z";
  return row;
}

// Gives a row that is enabled and sendable, so any demotion shows. The session id is used whole,
// whereas vscode_row puts the "vscode_native:session:" prefix in front.
AgentRecord registered(const std::string& provider, const std::string& session,
                       const std::string& source, const std::string& name = "Known") {
  AgentRecord row;
  row.agent_id = provider + ":local:" + session;
  row.display_name = name;
  row.provider = provider;
  row.provider_session_id = session;
  row.node_id = "local";
  row.enabled = true;
  row.sendable = true;
  row.source = source;
  return row;
}

TEST_F(DiscoveryMergeTest, DecisionsCountsAndOneEventPerRow) {
  // One row that discovery enrolled and one that was entered by hand: the same kind of weak report
  // row demotes the first and leaves the second sendable.
  seed({registered("vscode_native", "vscode_native:session:known",
                   "vscode_native_chat_session_storage"),
        registered("vscode_native", "vscode_native:session:mine", "manual", "Mine")});
  DiscoveryReport report("vscode_native", "local");
  report.target = "x";  // targeted: no stale removal
  // A count the report already holds; the merge has to add to it and not start from zero.
  report.skipped = 2;
  // Carries proof but has a blank name, which shows that the identity check comes before the
  // proof.
  DiscoveredAgent no_name = vscode_row("blank", " ");
  DiscoveredAgent unknown_weak = vscode_row("weak", "Weak Chat", false);
  DiscoveredAgent known_weak = vscode_row("known", "Known", false);
  known_weak.last_error = "bridge gone";
  // "new" stands here twice: the first enrols the chat and the second must find that fresh row and
  // update it.
  report.rows = {no_name,
                 vscode_row("new", "Fresh Chat"),
                 vscode_row("new", "Fresh Chat"),
                 unknown_weak,
                 known_weak,
                 vscode_row("mine", "Discovered Title", false)};
  const EvidenceLog events_log = log();
  DiscoveryReport merged = merge_discovered_agents_into_registry(report, registry(), &events_log);

  EXPECT_EQ(merged.enrolled, 1);
  // The second "new", "known" and "mine" each matched a row; the manual one counts although it is
  // protected.
  EXPECT_EQ(merged.updated, 3);
  // Two from the report itself, plus the blank name and the unknown chat without proof.
  EXPECT_EQ(merged.skipped, 2 + 2);
  EXPECT_EQ(merged.evidence_only_matches, 0);
  auto decisions = events();
  ASSERT_EQ(decisions.size(), 6u);
  std::vector<std::string> actions;
  for (const auto& event : decisions) actions.push_back(event["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"skip", "enroll", "update", "skip", "downgrade",
                                               "enrich_manual"}));
  EXPECT_EQ(decisions[0]["reason"], "missing required identity fields");
  EXPECT_EQ(decisions[1]["trust_level"], "sendable");
  EXPECT_EQ(decisions[2]["matched_fields"], "provider+node+provider_session_id");
  EXPECT_EQ(decisions[3]["trust_level"], "evidence");
  // Event members keep their order: read in file order, not through the sorting parse above.
  std::istringstream lines(testing::read_file(dir_ / "events.jsonl"));
  std::string second;
  // The first line is read only to pass over it; the second belongs to the enrolled chat.
  std::getline(lines, second);
  std::getline(lines, second);
  std::vector<std::string> keys;
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(second);
  for (const auto& member : ordered.items()) {
    keys.push_back(member.key());
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"event_type", "created_at", "provider", "node_id",
                                      "provider_session_id", "display_name", "source", "evidence",
                                      "matched_fields", "trust_level", "action", "reason"}));

  auto rows = rows_of("vscode_native");
  // Two seeded rows and one enrolled; the repeated chat did not add a fourth.
  ASSERT_EQ(rows.size(), 3u);
  for (const AgentRecord& row : rows) {
    if (row.provider_session_id == "vscode_native:session:known") {
      EXPECT_FALSE(row.sendable);
      EXPECT_EQ(row.last_error, "bridge gone");
      // A downgrade takes away `sendable` but leaves the row enabled.
      EXPECT_TRUE(row.enabled);
    } else if (row.provider_session_id == "vscode_native:session:mine") {
      // The title found by discovery does not replace the name on a manual row.
      EXPECT_EQ(row.display_name, "Mine");
      EXPECT_EQ(row.source, "manual");
      EXPECT_TRUE(row.sendable);
    } else {
      EXPECT_EQ(row.display_name, "Fresh Chat");
      EXPECT_TRUE(row.sendable);
    }
  }
}

// Copilot's workspace.yaml proves only that a session exists: a row Tamrel created keeps its
// create proof, while a row discovery enrolled before is demoted by the same report.
TEST_F(DiscoveryMergeTest, DiscoveryNeverDemotesARowTamrelCreated) {
  const std::string created = "copilot_cli:session:7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::string found = "copilot_cli:session:1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  // Both rows start sendable and differ in their source, which is what decides their fate below.
  seed({registered("copilot_cli", created, "created_copilot_cli", "Made Here"),
        registered("copilot_cli", found, "copilot_cli_resume_proof", "Found Earlier")});
  DiscoveryReport report("copilot_cli", "local");
  // The two report rows are equally weak, so nothing in the report itself can favour one of them.
  for (const std::string& key : {created, found}) {
    DiscoveredAgent row;
    row.display_name = key == created ? "Made Here" : "Found Earlier";
    row.provider = "copilot_cli";
    row.provider_session_id = key;
    row.node_id = "local";
    row.status = "active";
    row.sendable = false;
    row.last_error = "copilot CLI session has no enrollment proof";
    row.source = "copilot_cli_workspace_yaml";
    report.rows.push_back(row);
  }
  merge_discovered_agents_into_registry(report, registry(), nullptr);
  for (const AgentRecord& row : rows_of("copilot_cli")) {
    if (row.provider_session_id == created) {
      EXPECT_TRUE(row.sendable);
      EXPECT_EQ(row.source, "created_copilot_cli");
      // The report's error text must not reach the protected row either.
      EXPECT_EQ(row.last_error, "");
    } else {
      EXPECT_FALSE(row.sendable);
      // The demoted row now carries the source of the report that failed to prove it.
      EXPECT_EQ(row.source, "copilot_cli_workspace_yaml");
    }
  }
}

TEST_F(DiscoveryMergeTest, UntargetedVscodeReportRemovesOnlyStaleAutoDiscoveredRows) {
  // Differs from the stale row in its node, so a report for "local" has no say over it.
  AgentRecord other_node = registered("vscode_native", "vscode_native:session:far",
                                      "vscode_native_chat_session_storage");
  other_node.node_id = "node-2";
  // Only "gone" meets every condition for removal. "kept" is proven by the report, "man" is
  // manual, "far" lives on another node, and the last row has another provider.
  seed({registered("vscode_native", "vscode_native:session:gone",
                   "vscode_native_chat_session_storage"),
        registered("vscode_native", "vscode_native:session:kept",
                   "vscode_native_chat_session_storage"),
        registered("vscode_native", "vscode_native:session:man", "manual"), other_node,
        registered("vscode_copilot_backed", "copilot_cli:session:t",
                   "vscode_copilot_title_fallback")});
  DiscoveryReport report("vscode_native", "local");
  report.rows = {vscode_row("kept", "Kept Chat")};

  // A scan that stopped early cannot tell a vanished chat from an unseen one.
  DiscoveryReport partial = report;
  partial.scan_incomplete = true;
  merge_discovered_agents_into_registry(partial, registry(), nullptr);
  // All four vscode_native rows remain: gone, kept, man and far.
  EXPECT_EQ(rows_of("vscode_native").size(), 4u);

  // The same report without the flag removes exactly one row, so the flag alone held the removal
  // back.
  DiscoveryReport merged = merge_discovered_agents_into_registry(report, registry(), nullptr);
  auto rows = rows_of("vscode_native");
  EXPECT_EQ(rows.size(), 3u);
  for (const AgentRecord& row : rows)
    EXPECT_NE(row.provider_session_id, "vscode_native:session:gone");
  EXPECT_EQ(merged.issues, std::vector<std::string>{
                               "removed stale auto-discovered vscode_native registry rows: 1"});
  EXPECT_EQ(rows_of("vscode_copilot_backed").size(), 1u);

  // No proven row: nothing is removed.
  DiscoveryReport unproven("vscode_native", "local");
  // With no proven row the removal is called off, though "kept" is not in this report either. The
  // unproven chat is not enrolled, so the count stays at three.
  unproven.rows = {vscode_row("other", "Other Chat", false)};
  merge_discovered_agents_into_registry(unproven, registry(), nullptr);
  EXPECT_EQ(rows_of("vscode_native").size(), 3u);
}

TEST_F(DiscoveryMergeTest, RemoteRowNamedByItsSessionIsRepairedNotDoubled) {
  // Rows a remote node once listed under a name in place of a session id.
  AgentRecord stale = registered("remote", "Helper", "a2a_card", "Helper");
  stale.node_id = "node-2";
  AgentRecord manual = registered("remote", "Pinned", "manual", "Pinned");
  manual.node_id = "node-2";
  seed({stale, manual});
  DiscoveryReport report("remote", "node-2");
  report.target = "x";
  // Borrows a proven VS Code row and replaces the fields that make it one. The proof has to stay,
  // since the match by name is tried only for proven rows.
  auto remote_row = [](const std::string& name, const std::string& session) {
    DiscoveredAgent row = vscode_row("unused", name);
    row.provider = "remote";
    row.provider_session_id = session;
    row.node_id = "node-2";
    row.source = "a2a_card";
    return row;
  };
  // Both names are registered, but only "Helper" may be repaired. "Pinned" is manual, so its
  // remote row is enrolled beside it.
  report.rows = {remote_row("Helper", "remote-session-1"),
                 remote_row("Pinned", "remote-session-2")};
  const EvidenceLog events_log = log();
  const DiscoveryReport merged =
      merge_discovered_agents_into_registry(report, registry(), &events_log);

  EXPECT_EQ(merged.updated, 1);
  EXPECT_EQ(merged.enrolled, 1);  // a manual row is never taken over
  const auto decisions = events();
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[0]["matched_fields"], "remote_stale_name_row");
  EXPECT_EQ(decisions[0]["action"], "update");
  EXPECT_EQ(decisions[0]["reason"], "repaired stale remote name row");
  EXPECT_EQ(decisions[1]["action"], "enroll");
  std::set<std::string> sessions;
  for (const AgentRecord& row : rows_of("remote")) sessions.insert(row.provider_session_id);
  // The old id "Helper" is gone because its row was given the real session id; "Pinned" keeps its
  // own.
  EXPECT_EQ(sessions, (std::set<std::string>{"remote-session-1", "Pinned", "remote-session-2"}));
}

// A registry that holds one chat twice and a near miss of it: every report row reaches the
// first of the two, whatever the other rows before it, and the rest stay as they were.
TEST_F(DiscoveryMergeTest, DuplicatesAndNearMissesMatchTheFirstRowOfTheIdentity) {
  const std::string source = "vscode_native_chat_session_storage";
  // Shares provider, node and session with the row named "First"; only the agent id and the name
  // tell them apart.
  AgentRecord twin = registered("vscode_native", "vscode_native:session:dup", source, "Second");
  twin.agent_id = "twin";
  AgentRecord far = registered("vscode_native", "vscode_native:session:dup", source, "Far");
  far.node_id = "node-2";
  // Two near misses stand ahead of the real match: one id differs in case and one row sits on
  // another node. A loose comparison would pick one of those, and a search from the end would pick
  // "Second".
  seed({registered("vscode_native", "vscode_native:session:DUP", source, "Case"), far,
        registered("vscode_native", "vscode_native:session:dup", source, "First"), twin});
  DiscoveryReport report("vscode_native", "local");
  report.target = "x";
  DiscoveredAgent weak = vscode_row("dup", "Renamed Chat", false);
  weak.last_error = "bridge gone";
  // The same chat comes first with proof and then without. The second must find the row again
  // although the first has just renamed it, and its downgrade has the last word.
  report.rows = {vscode_row("dup", "Renamed Chat"), weak, vscode_row("other", "Other Chat")};
  const EvidenceLog events_log = log();
  const DiscoveryReport merged =
      merge_discovered_agents_into_registry(report, registry(), &events_log);

  EXPECT_EQ(merged.updated, 2);
  EXPECT_EQ(merged.enrolled, 1);
  std::vector<std::string> actions;
  for (const auto& event : events()) actions.push_back(event["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"update", "downgrade", "enroll"}));
  std::vector<std::string> names;
  // Rows are read in registry order, so this also shows that "First" was renamed in its place and
  // the new chat was appended at the end.
  for (const AgentRecord& row : rows_of("vscode_native")) {
    names.push_back(row.display_name);
    if (row.display_name == "Renamed Chat") {
      EXPECT_FALSE(row.sendable);
      EXPECT_EQ(row.last_error, "bridge gone");
    } else if (row.display_name != "Other Chat") {
      // The near misses and the twin must be untouched: still sendable and without an error.
      EXPECT_TRUE(row.sendable) << row.display_name;
      EXPECT_EQ(row.last_error, "") << row.display_name;
    }
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"Case", "Far", "Renamed Chat", "Second", "Other Chat"}));
}

TEST_F(DiscoveryMergeTest, LocalCodexEvidenceOnlyRows) {
  // Seeded as sendable on a source that counts as weak for local Codex, so the merge has something
  // to take back.
  seed({registered("codex", "t-known", "codex_active_workspace_vscode_thread")});
  DiscoveredAgent weak;
  weak.display_name = "Codex Chat";
  weak.provider = "codex";
  weak.provider_session_id = "t-new";
  weak.node_id = "local";
  weak.status = "active";
  // The row claims to be sendable and proven, yet its source makes it evidence only for a local
  // Codex chat, so it must not enrol.
  weak.sendable = true;
  weak.has_enrollment_proof = true;
  weak.source = "codex_active_workspace_vscode_thread";
  DiscoveredAgent known = weak;
  known.provider_session_id = "t-known";
  DiscoveryReport report("codex", "local");
  report.rows = {weak, known};
  const EvidenceLog events_log = log();
  DiscoveryReport merged = merge_discovered_agents_into_registry(report, registry(), &events_log);
  // Both rows count as evidence-only, but the unknown one is also skipped while the known one is
  // also updated: 2, 1 and 1.
  EXPECT_EQ(merged.evidence_only_matches, 2);
  EXPECT_EQ(merged.skipped, 1);
  EXPECT_EQ(merged.updated, 1);
  auto decisions = events();
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[0]["reason"], "local Codex evidence-only source");
  // A Codex row reports its own trust level here, not the general word "evidence".
  EXPECT_EQ(decisions[0]["trust_level"], "10");
  EXPECT_EQ(decisions[1]["action"], "update_evidence");
  auto rows = rows_of("codex");
  // The unknown thread was not enrolled, so the seeded row is still the only one.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].sendable);
  EXPECT_EQ(rows[0].last_error, "local Codex row is evidence-only and not a valid delivery target");
}

// A send to a name nothing knows merges one report per provider; none of them may stall the
// registry's writers or rewrite a large registry for nothing.
TEST_F(DiscoveryMergeTest, AReportThatChangesNoRowTakesNoLockAndWritesNothing) {
  seed({registered("vscode_native", "vscode_native:session:known",
                   "vscode_native_chat_session_storage")});
  const std::filesystem::path path = agents_registry_path();
  // Taken before any merge, as the state that both cases below must leave in place.
  const std::optional<platform::FileIdentity> before = platform::file_identity(path);
  ASSERT_TRUE(before);
  const std::string text = testing::read_file(path);

  DiscoveredAgent evidence_only;
  evidence_only.display_name = "Codex Chat";
  evidence_only.provider = "codex";
  evidence_only.provider_session_id = "t-unknown";
  evidence_only.node_id = "local";
  evidence_only.sendable = true;
  evidence_only.has_enrollment_proof = true;
  evidence_only.source = "codex_active_workspace_vscode_thread";
  // No rows at all: the report comes back with its own count and issue, and no event is written.
  DiscoveryReport empty("a2a", "external");
  empty.evidence_only_matches = 15;
  empty.issues = {"A2A Agent Card not found at http://127.0.0.1:1"};
  DiscoveryReport skipped_only("vscode_native", "local");
  // Three different ways to be skipped: a blank name, an unknown chat without proof and a local
  // Codex row that is evidence only. None of them matches the seeded row.
  skipped_only.target = "Weak Chat";
  skipped_only.rows = {vscode_row("blank", " ", false), vscode_row("weak", "Weak Chat", false),
                       evidence_only};
  struct Case {
    const char* name;
    DiscoveryReport report;
    // The number of events expected from this case alone, not the total in the log.
    std::size_t events;
    std::int32_t evidence_only, skipped;
  };
  // The Codex row counts as skipped too, so the second case expects three skips and one
  // evidence-only match.
  for (const Case& c : {Case{"empty", empty, 0, 15, 0}, Case{"skips", skipped_only, 3, 1, 3}}) {
    SCOPED_TRACE(c.name);
    const EvidenceLog events_log = log();
    // Both cases share one log file, which need not exist before the first event, so sizes are
    // compared before and after.
    const std::size_t events_before =
        std::filesystem::exists(dir_ / "events.jsonl") ? events().size() : 0;
    // The counter also holds the locks taken for seeding, so only its difference says anything
    // about this merge.
    const std::size_t locks = registry_lock_requests();
    const DiscoveryReport merged =
        merge_discovered_agents_into_registry(c.report, registry(), &events_log);
    EXPECT_EQ(registry_lock_requests(), locks);
    const std::optional<platform::FileIdentity> after = platform::file_identity(path);
    ASSERT_TRUE(after);
    // A rewrite with the same content would pass the text comparison below, so the file's version
    // is compared as well.
    EXPECT_TRUE(after->same_version(*before));
    EXPECT_EQ(testing::read_file(path), text);
    EXPECT_EQ(merged.evidence_only_matches, c.evidence_only);
    EXPECT_EQ(merged.skipped, c.skipped);
    EXPECT_EQ(merged.enrolled + merged.updated, 0);
    EXPECT_EQ(merged.issues, c.report.issues);
    const std::size_t events_after =
        std::filesystem::exists(dir_ / "events.jsonl") ? events().size() : 0;
    EXPECT_EQ(events_after - events_before, c.events);
  }

  // The near miss: a row that is no proof but matches a registered chat downgrades it, under
  // the lock.
  DiscoveryReport downgrade("vscode_native", "local");
  downgrade.target = "Known";
  downgrade.rows = {vscode_row("known", "Known", false)};
  // Read again so that only this merge can raise it.
  const std::size_t locks = registry_lock_requests();
  const DiscoveryReport merged =
      merge_discovered_agents_into_registry(downgrade, registry(), nullptr);
  EXPECT_EQ(merged.updated, 1);
  // Checks only that the lock was asked for, not how often.
  EXPECT_GT(registry_lock_requests(), locks);
  const std::vector<AgentRecord> rows = rows_of("vscode_native");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].sendable);
}

TEST_F(DiscoveryMergeTest, EmptyReportIsUnchangedAndFailedTransactionThrows) {
  DiscoveryReport report("copilot_cli", "local");
  // Has to survive the early return for a report without rows.
  report.skipped = 3;
  DiscoveryReport merged = merge_discovered_agents_into_registry(report, registry(), nullptr);
  EXPECT_EQ(merged.skipped, 3);
  EXPECT_TRUE(merged.issues.empty());

  // A registry file that is a folder cannot be read or replaced, whether the report would
  // change a row or not.
  std::filesystem::create_directories(dir_ / "broken" / "agents.tsv");
  // With proof the report goes straight to the transaction. Without proof the trial read fails
  // first, that error is swallowed, and the transaction must still run and report the failure.
  for (bool proof : {true, false}) {
    report.rows = {vscode_row("x", "Chat X", proof)};
    try {
      merge_discovered_agents_into_registry(report, Registry(dir_ / "broken" / "agents.tsv"),
                                            nullptr);
      ADD_FAILURE() << "expected a transaction failure, proof " << proof;
    } catch (const std::runtime_error& error) {
      // Asking rfind to look only at position 0 tests for a prefix. The rest of the message holds
      // the outcome and error text, which this test leaves open.
      EXPECT_EQ(std::string(error.what()).rfind("discovery registry transaction failed: ", 0), 0u)
          << error.what();
    }
  }
}

}  // namespace
}  // namespace tamrel
