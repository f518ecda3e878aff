/*
 * Runs the discovery against a fake opencode program placed on a temporary PATH, with its answers
 * and exit code set through environment variables. While FAKE_OPENCODE_DB is unset the query fails
 * and the list command answers, so a test picks the route by setting or leaving that variable. The
 * cases cover a missing tool, row building, tool failures, the preference for the database, and
 * session times carried through a merge into the registry.
 */
#include "discovery/opencode_discovery.h"

#include <gtest/gtest.h>

#include "discovery/discovery_merge.h"
#include "registry/registry_transaction.h"
#include "support/temp_dir.h"
#include "testsuite/tester/test_plan.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::fixture_program;
using testing::ScopedEnv;
using testing::TempDir;

// The directory is declared first because the variables after it are built from its path. Home
// folders and PATH all point inside it, so an opencode installed on the machine is not picked up.
class OpenCodeDiscovery : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv profile{"USERPROFILE", (dir.path() / "home").string()};
  ScopedEnv roaming{"APPDATA", (dir.path() / "roaming").string()};
  ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  ScopedEnv path{"PATH", (dir.path() / "bin").string()};
  // Passing nullopt removes the variable for the test, so a value left in the outer environment
  // cannot change the fake's answers.
  ScopedEnv exit_code{"FAKE_OPENCODE_EXIT", std::nullopt};
  ScopedEnv db{"FAKE_OPENCODE_DB", std::nullopt};

  // Called by each test that needs the tool; without it the PATH folder does not even exist.
  fs::path install() {
    fs::create_directories(dir.path() / "bin");
    fs::path program = dir.path() / "bin" / "opencode";
    fs::copy_file(fixture_program("fake_opencode"), program);
    // The copy must be executable by its owner, or it could not be launched.
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }
};

TEST_F(OpenCodeDiscovery, NoExecutable) {
  DiscoveryReport report = discover_opencode_cli_sessions("");
  EXPECT_EQ(report.issues, std::vector<std::string>{"opencode CLI executable was not found"});
  // The discovery returns before running a command, so no location is recorded.
  EXPECT_TRUE(report.searched_locations.empty());
}

TEST_F(OpenCodeDiscovery, SessionsBecomeRows) {
  fs::path program = install();
  fs::path ws = dir.path() / "ws";
  fs::create_directories(ws);
  // Five entries cover the edge cases: an untitled session, a repeat of its id, a directory that
  // does not exist, no directory at all and a blank id. Three rows remain.
  std::string list = R"([{"id":"ses_12345678abc","title":"","directory":")" + ws.string() +
                     R"("},{"id":"ses_12345678abc","title":"dup"},
      {"id":"short","title":"Gone","directory":")" +
                     (dir.path() / "gone").string() +
                     R"("},{"id":"nodir","title":"No dir"},{"id":"  ","title":"blank id"}])";
  ScopedEnv sessions("FAKE_OPENCODE_SESSIONS", list);
  DiscoveryReport report = discover_opencode_cli_sessions("");
  // The database answer is unset here, so the location shows the fallback to the list command.
  EXPECT_EQ(report.searched_locations,
            std::vector<std::string>{"opencode session list --format json --max-count 100"});
  EXPECT_EQ(report.skipped, 0);  // a blank id is dropped by the list parser
  ASSERT_EQ(report.rows.size(), 3u);
  const DiscoveredAgent& first = report.rows[0];
  // The name is built from the first eight characters of the id, because the title is empty.
  EXPECT_EQ(first.display_name, "OpenCode CLI ses_1234");
  EXPECT_EQ(first.status, "active");
  EXPECT_TRUE(first.sendable && first.has_enrollment_proof);
  EXPECT_EQ(first.evidence,
            (std::vector<std::string>{"session_id=ses_12345678abc", "directory=" + ws.string(),
                                      "opencode=" + program.string(), "version=1.0.0"}));
  EXPECT_EQ(report.rows[1].status, "stale");
  EXPECT_FALSE(report.rows[1].sendable);
  // A missing directory takes away the sendable flag but not the proof, which rests on the tool
  // having listed the session.
  EXPECT_TRUE(report.rows[1].has_enrollment_proof);
  EXPECT_EQ(report.rows[1].last_error, "opencode CLI session directory no longer exists");
  // The directory entry stays in its place with an empty value, so the positions in the evidence
  // list do not shift.
  EXPECT_EQ(report.rows[2].evidence[1], "directory=");
  EXPECT_EQ(report.rows[2].last_error, "opencode CLI session is missing a directory");

  // The prefixed id works as a target and narrows the same listing to a single row.
  DiscoveryReport targeted = discover_opencode_cli_sessions("opencode_cli:session:short");
  ASSERT_EQ(targeted.rows.size(), 1u);
  EXPECT_EQ(targeted.rows[0].display_name, "Gone");
}

TEST_F(OpenCodeDiscovery, ToolFailuresBecomeOneIssue) {
  install();
  {
    // The inner scope restores the exit code before the second case, which needs a run that
    // succeeds but prints only blanks.
    ScopedEnv failing("FAKE_OPENCODE_EXIT", "1");
    EXPECT_EQ(discover_opencode_cli_sessions("").issues,
              std::vector<std::string>{"opencode session list failed: exit_code=1"});
  }
  // Whitespace alone counts as empty output and yields the parser's issue, not an exit-code one.
  ScopedEnv empty("FAKE_OPENCODE_SESSIONS", "  \n");
  EXPECT_EQ(discover_opencode_cli_sessions("").issues,
            std::vector<std::string>{"OpenCode session list output was empty"});
}

// "session list" answers only the project around its folder; the database query lists every
// project's sessions.
TEST_F(OpenCodeDiscovery, DatabaseQueryListsEveryProject) {
  install();
  fs::path first = dir.path() / "project-a";
  fs::path second = dir.path() / "project-b";
  fs::create_directories(first);
  fs::create_directories(second);
  // The two routes are given different sessions, so "ses_global" among the rows would reveal that
  // the list had been used.
  ScopedEnv sessions("FAKE_OPENCODE_SESSIONS", R"([{"id":"ses_global","title":"Global"}])");
  ScopedEnv rows("FAKE_OPENCODE_DB", R"([{"id":"ses_a","title":"A","directory":")" +
                                         first.string() + R"("},{"id":"ses_b","title":"B",)" +
                                         R"("directory":")" + second.string() + R"("}])");
  DiscoveryReport report = discover_opencode_cli_sessions("");
  ASSERT_EQ(report.rows.size(), 2u) << (report.issues.empty() ? "" : report.issues[0]);
  EXPECT_EQ(report.rows[0].provider_session_id, "opencode_cli:session:ses_a");
  EXPECT_EQ(report.rows[1].provider_session_id, "opencode_cli:session:ses_b");
  EXPECT_TRUE(report.rows[0].sendable && report.rows[1].sendable);
  EXPECT_EQ(report.searched_locations,
            std::vector<std::string>{"opencode db <newest 100 top-level sessions>"});
}

// OpenCode's ids count down, so the greatest id is the oldest session: what a test aims at
// must follow the listing's own times, through the registry the tester reads.
TEST_F(OpenCodeDiscovery, EveryRowCarriesItsListingsTimeIntoTheRegistry) {
  install();
  fs::path work = dir.path() / "work";
  fs::create_directories(work);
  // The time is passed as raw JSON text with its leading comma and goes in right after the
  // directory; an empty string leaves the field out altogether.
  const auto session = [&](const std::string& id, const std::string& title,
                           const std::string& time) {
    return R"({"id":")" + id + R"(","title":")" + title + R"(","directory":")" + work.string() +
           "\"" + time + "}";
  };
  // The greatest id, "ses_z9", has the earliest time, so picking by id and picking by time give
  // different answers.
  ScopedEnv rows("FAKE_OPENCODE_DB",
                 "[" + session("ses_a1", "Newest", R"(,"time_updated":1767225600500)") + "," +
                     session("ses_z9", "Oldest", R"(,"time_updated":1735689600000)") + "," +
                     session("ses_m5", "Untimed", "") + "]");
  DiscoveryReport report = discover_opencode_cli_sessions("");
  ASSERT_EQ(report.rows.size(), 3u) << (report.issues.empty() ? "" : report.issues[0]);
  // The listing counts in milliseconds: 1767225600500 is half a second past the start of 2026, and
  // the fraction is dropped.
  EXPECT_EQ(report.rows[0].last_seen_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(report.rows[1].last_seen_at, "2025-01-01T00:00:00Z");
  // The untimed session gets the clock time of the run, which a test cannot know in advance, so
  // only its presence is checked.
  EXPECT_FALSE(report.rows[2].last_seen_at.empty());

  const Registry registry(dir.path() / "agents.tsv");
  merge_discovered_agents_into_registry(report, registry, nullptr);
  std::vector<AgentRecord> agents = load_agents(registry);
  // Keeps only this tool's rows, so whatever else the registry loads cannot affect the count or
  // the pick below.
  std::erase_if(agents, [](const AgentRecord& row) { return row.provider != "opencode_cli"; });
  // The untimed session is stamped with this run's time: drop it to compare the listed two.
  std::erase_if(agents, [](const AgentRecord& row) { return row.display_name == "Untimed"; });
  ASSERT_EQ(agents.size(), 2u);
  // Both rows were verified by the same merge at the same time, so that field cannot decide which
  // is the more recent; the listing's time has to.
  EXPECT_EQ(agents[0].last_verified_at, agents[1].last_verified_at);
  EXPECT_EQ(most_recent_agent(agents)->display_name, "Newest");

  // The older listing gives its times in a "time" object (or as "updated").
  ScopedEnv no_db("FAKE_OPENCODE_DB", std::nullopt);
  // One session nests its time and the other gives it directly. Neither has a directory, which
  // shows that stale rows carry the listed time as well.
  ScopedEnv listed("FAKE_OPENCODE_SESSIONS",
                   R"([{"id":"ses_b","title":"B","time":{"updated":1767225600000}},)"
                   R"({"id":"ses_c","title":"C","updated":1735689600000}])");
  report = discover_opencode_cli_sessions("");
  ASSERT_EQ(report.rows.size(), 2u) << (report.issues.empty() ? "" : report.issues[0]);
  EXPECT_EQ(report.rows[0].last_seen_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(report.rows[1].last_seen_at, "2025-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tamrel
