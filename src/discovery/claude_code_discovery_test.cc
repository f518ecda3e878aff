/*
 * Checks title reading on literal text and session discovery on transcripts written below a
 * temporary home folder. The discovery tests point USERPROFILE at that folder, lay out files with
 * put, run the real scan and compare the rows. Between them they cover a sendable session and each
 * of the three reasons for withholding one.
 */
#include "discovery/claude_code_discovery.h"

#include <gtest/gtest.h>

#include "discovery/file_scan.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr const char* kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kC = "16fd2706-8baf-433b-82eb-8c7fada847da";

// The order of the members matters: profile and projects are built from dir, so dir must be
// declared first. The projects folder is only named here, not created, which MissingProjectsFolder
// depends on.
class ClaudeCodeDiscovery : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv profile{"USERPROFILE", (dir.path() / "home").string()};
  fs::path projects = dir.path() / "home" / ".claude" / "projects";

  // Creates the parent folders as needed, so the first call also brings the projects folder into
  // being. The path is returned for comparison with the reported evidence.
  fs::path put(const std::string& folder, const std::string& name, const std::string& text) {
    fs::path file = projects / folder / name;
    fs::create_directories(file.parent_path());
    write_file(file, text);
    return file;
  }
};

TEST(ClaudeCodeTitles, CustomTitleWinsAndLastOneCounts) {
  std::string text = R"({"type":"custom-title","customTitle":"First","sessionId":"s1"})"
                     "\n"
                     R"({"type":"agent-name","agentName":"Agent"})"
                     "\n"
                     R"({"type":"custom-title","customTitle":"Other","sessionId":"s2"})"
                     "\n"
                     R"({"type":"custom-title","customTitle":"Second"})";
  // The last line carries no sessionId and still counts, so "Second" replaces "First". The agent
  // name is only a fallback, and the title of "s2" belongs to another session.
  EXPECT_EQ(read_claude_code_session_title(text, "s1"), "Second");
  // With an empty id no line is filtered out, and the name comes back trimmed.
  EXPECT_EQ(read_claude_code_session_title(R"({"type":"agent-name","agentName":" A "})", ""), "A");
  EXPECT_EQ(claude_code_cli_default_display_name(" abc "), "Claude Code CLI abc");
  // One extra character makes the stem something other than a UUID, so no id is returned.
  EXPECT_EQ(claude_session_uuid_from_path("/p/" + std::string(kA) + "x.jsonl"), "");
}

TEST_F(ClaudeCodeDiscovery, MissingProjectsFolder) {
  DiscoveryReport report = discover_claude_code_cli_sessions("");
  EXPECT_EQ(report.issues, std::vector<std::string>{"Claude projects directory was not found: " +
                                                    projects.string()});
}

TEST_F(ClaudeCodeDiscovery, ProofAndWorkingFolderDecideSendability) {
  fs::path ws = dir.path() / "ws";
  fs::create_directories(ws);
  // The odd spacing around the colon shows that the member is read as JSON rather than matched as
  // fixed text.
  fs::path a = put("p1", std::string(kA) + ".jsonl",
                   "{\"sessionId\" :  \"" + std::string(kA) + "\",\"cwd\":\"" + ws.string() +
                       "\",\"lastPrompt\":\"hi\"}");
  // The id only below another member, or in a text, proves nothing: the line's own member does.
  put("p1", std::string(kB) + ".jsonl",
      "{\"data\":{\"sessionId\":\"" + std::string(kB) + "\"},\"note\":\"sessionId: " +
          std::string(kB) + "\",\"cwd\":\"" + ws.string() + "\"}\n{}");
  // This session proves its id, but its folder is never created. The title sits on a second line
  // without a sessionId and must still be found.
  put("p1", std::string(kC) + ".jsonl",
      "{\"sessionId\":\"" + std::string(kC) + "\",\"cwd\":\"" + (dir.path() / "gone").string() +
          "\"}\n{\"type\":\"custom-title\",\"customTitle\":\"Gone work\"}");
  put("p1", "notes.jsonl", "{}");
  // A second file for the same UUID. The checks below need the p1 copy to be scanned first: had
  // this empty one won, the session would have no proof and no cwd.
  put("p2", std::string(kA) + ".jsonl", "{}");

  DiscoveryReport report = discover_claude_code_cli_sessions("");
  // One skip is for notes.jsonl, whose name is no UUID, and one for the repeated UUID.
  EXPECT_EQ(report.skipped, 2);
  ASSERT_EQ(report.rows.size(), 3u);
  // Keyed by session id so that the checks do not depend on the order of the rows.
  std::map<std::string, DiscoveredAgent> rows;
  for (const DiscoveredAgent& row : report.rows) rows[row.provider_session_id] = row;

  const DiscoveredAgent& active = rows["claude_code_cli:session:" + std::string(kA)];
  EXPECT_EQ(active.status, "active");
  EXPECT_TRUE(active.sendable && active.has_enrollment_proof);
  EXPECT_EQ(active.display_name, "Claude Code CLI 0f8fad5b");
  // The name is Tamrel's: the chat has no title of its own.
  EXPECT_EQ(active.provider_title, "");
  EXPECT_EQ(active.evidence,
            (std::vector<std::string>{"jsonl=" + a.string(), "session_id=" + std::string(kA),
                                      "cwd=" + ws.string(), "last_prompt_seen=true"}));
  EXPECT_EQ(active.last_seen_at, file_time_utc(a));

  const DiscoveredAgent& unproven = rows["claude_code_cli:session:" + std::string(kB)];
  EXPECT_EQ(unproven.status, "evidence_only");
  EXPECT_EQ(unproven.last_error, "Claude JSONL did not contain matching sessionId proof");
  // The file, the id and the cwd. The existing folder is listed as evidence although it cannot
  // make up for the missing proof.
  EXPECT_EQ(unproven.evidence.size(), 3u);

  const DiscoveredAgent& gone = rows["claude_code_cli:session:" + std::string(kC)];
  EXPECT_EQ(gone.display_name, "Gone work");
  EXPECT_EQ(gone.provider_title, "Gone work");
  EXPECT_EQ(gone.last_error,
            "Claude session cwd no longer exists: " + (dir.path() / "gone").string());

  // The lower-case target shows that matching ignores case and works on the title, not just on the
  // id.
  DiscoveryReport targeted = discover_claude_code_cli_sessions("gone work");
  ASSERT_EQ(targeted.rows.size(), 1u);
  EXPECT_EQ(targeted.rows[0].display_name, "Gone work");
}

TEST_F(ClaudeCodeDiscovery, MissingCwd) {
  // The id is proven here, so the missing cwd is the reason that gets reported.
  put("p", std::string(kA) + ".jsonl", "{\"sessionId\":\"" + std::string(kA) + "\"}");
  DiscoveryReport report = discover_claude_code_cli_sessions("");
  ASSERT_EQ(report.rows.size(), 1u);
  EXPECT_EQ(report.rows[0].last_error,
            "Claude JSONL did not contain a cwd for documented CLI resume");
}

}  // namespace
}  // namespace tamrel
