/*
 * Drives the Cursor CLI discovery through real files in a temporary folder. The fixture points
 * LOCALAPPDATA and PATH into that folder, so a test decides which programs and sessions exist by
 * writing them there. The executable search is checked first, because without a program the
 * discovery ends before it looks at the sessions file. The last test then follows one sessions
 * file from raw lines to report rows and targeted lookups.
 */
#include "discovery/cursor_cli_discovery.h"

#include <gtest/gtest.h>

#include "providers/codex_cursor/cursor_cli_environment.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

void make_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\nexit 0\n");
  fs::permissions(path, fs::perms::owner_all);
}

class CursorCliDiscovery : public ::testing::Test {
 protected:
  // Must stay the first member: the two variables below build their values from dir.path(), and
  // members are initialised in declaration order.
  TempDir dir;
  ScopedEnv local{"LOCALAPPDATA", dir.path().string()};
  // The middle entry is not absolute, and the search is expected to pass over it.
  ScopedEnv path{"PATH",
                 (dir.path() / "bin1").string() + ":relative:" + (dir.path() / "bin2").string()};
};

TEST_F(CursorCliDiscovery, ExecutableSearchPrefersAgentOnPath) {
  EXPECT_EQ(find_cursor_agent_executable(), fs::path());
  // Neither file exists yet, so the PATH search lists candidate paths without checking them: one
  // for each absolute entry, in PATH order.
  EXPECT_EQ(find_command_on_path("agent"),
            (std::vector<fs::path>{dir.path() / "bin1" / "agent", dir.path() / "bin2" / "agent"}));
  make_program(dir.path() / "bin1" / "cursor-agent");
  EXPECT_EQ(find_cursor_agent_executable(), dir.path() / "bin1" / "cursor-agent");
  make_program(dir.path() / "bin2" / "agent");
  // The name outranks the folder: agent in the later bin2 beats cursor-agent in the earlier bin1.
  EXPECT_EQ(find_cursor_agent_executable(), dir.path() / "bin2" / "agent");
  fs::create_directories(dir.path() / "bin1" / "agent");  // a folder is no program
  EXPECT_EQ(find_cursor_agent_executable(), dir.path() / "bin2" / "agent");
  EXPECT_EQ(cursor_cli_sessions_path(), dir.path() / "Tamrel" / "cursor-cli" / "sessions.tsv");
}

TEST_F(CursorCliDiscovery, NoExecutableMeansNoSearch) {
  fs::create_directories(cursor_cli_sessions_path().parent_path());
  // A row that would otherwise be read, so the empty result below comes from the missing program
  // alone.
  write_file(cursor_cli_sessions_path(), "abc\tName\t/tmp\n");
  DiscoveryReport report = discover_cursor_cli_sessions("");
  EXPECT_EQ(report.issues, std::vector<std::string>{"Cursor Agent CLI executable was not found"});
  EXPECT_TRUE(report.searched_locations.empty());
  EXPECT_TRUE(report.rows.empty());
}

TEST_F(CursorCliDiscovery, SessionsFileRows) {
  fs::path agent = dir.path() / "bin1" / "agent";
  make_program(agent);
  fs::path ws = dir.path() / "ws";
  fs::create_directories(ws);
  fs::create_directories(cursor_cli_sessions_path().parent_path());
  write_file(cursor_cli_sessions_path(),
             "abc123\t\t" + ws.string() + "\r\n" +  // no fourth field
                 "abcdefghijkl\t\t" + (dir.path() / "gone").string() + "\t" + ws.string() + "\n" +
                 "two\tfields\n" +                      // passed over
                 "\tnameless\t" + ws.string() + "\n" +  // no id
                 "dup\tFirst\t" + ws.string() + "\n" + "dup\tSecond\t" + ws.string() + "\n");
  // Of the six lines, the one with two fields and the one without an id drop out; both dup lines
  // stay.
  EXPECT_EQ(read_cursor_cli_session_rows().size(), 4u);

  DiscoveryReport report = discover_cursor_cli_sessions("");
  ASSERT_EQ(report.rows.size(), 4u);
  EXPECT_EQ(report.searched_locations,
            std::vector<std::string>{cursor_cli_sessions_path().string()});
  const DiscoveredAgent& first = report.rows[0];
  // An empty name field gives a name made from the id. At most eight characters of it are used:
  // abc123 stays whole, while abcdefghijkl becomes abcdefgh further down.
  EXPECT_EQ(first.display_name, "Cursor CLI abc123");
  EXPECT_EQ(first.status, "active");
  EXPECT_TRUE(first.sendable && first.has_enrollment_proof);
  // The exact workspace text also shows that the carriage return ending this line did not stay in
  // the path.
  EXPECT_EQ(first.evidence,
            (std::vector<std::string>{"session_id=abc123", "agent=" + agent.string(),
                                      "workspace=" + ws.string()}));
  const DiscoveredAgent& stale = report.rows[1];
  EXPECT_EQ(stale.display_name, "Cursor CLI abcdefgh");
  EXPECT_EQ(stale.status, "stale");
  EXPECT_FALSE(stale.sendable || stale.has_enrollment_proof);
  EXPECT_EQ(stale.last_error, "Cursor CLI Tamrel-owned workspace no longer exists");
  EXPECT_EQ(stale.evidence.back(), "context_cwd=" + ws.string());
  // A repeated id is not merged; the second dup line keeps its own row and name.
  EXPECT_EQ(report.rows[3].display_name, "Second");

  DiscoveryReport targeted = discover_cursor_cli_sessions("cursor_cli:session:abc123");
  ASSERT_EQ(targeted.rows.size(), 1u);
  EXPECT_EQ(targeted.rows[0].provider_session_id, "cursor_cli:session:abc123");
  DiscoveryReport none = discover_cursor_cli_sessions("nobody");
  EXPECT_TRUE(none.rows.empty());
  // Rows that miss the target are left out without being counted as skipped.
  EXPECT_EQ(none.skipped, 0);
}

}  // namespace
}  // namespace tamrel
