/*
 * Runs the VS Code native, Copilot-backed and Copilot CLI discoveries against small provider trees
 * written to a temporary folder. A shared fixture points the home and application-data variables
 * into that folder, so each test writes its session files first, calls a discovery, and then
 * checks rows, evidence and skip counts. Other tests call the chat parser, the title rules, the
 * cached title lookup and the executable search directly. Rows are mostly gathered in a map by
 * session id, which frees the checks from the order of the report.
 */
#include <gtest/gtest.h>

#include "discovery/copilot_discovery.h"
#include "discovery/copilot_title_index.h"
#include "discovery/vscode_native_discovery.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A temporary HOME, APPDATA and state root for one test.
class ProviderTreeTest : public ::testing::Test {
 protected:
  // The variables get their paths from dir_, which therefore has to be declared before them:
  // members are initialised in declaration order, whatever this list says, and destroyed in
  // reverse, so the folder outlives the guards.
  ProviderTreeTest()
      : home_("HOME", (dir_ / "home").string()),
        profile_("USERPROFILE", std::nullopt),
        app_data_("APPDATA", (dir_ / "roaming").string()),
        state_("LOCALAPPDATA", (dir_ / "local").string()) {}

  fs::path user() const { return dir_ / "roaming" / "Code" / "User"; }
  fs::path sessions() const { return dir_ / "home" / ".copilot" / "session-state"; }

  TempDir dir_;
  ScopedEnv home_, profile_, app_data_, state_;
};

class VsCodeNativeDiscoveryTest : public ProviderTreeTest {};

TEST_F(VsCodeNativeDiscoveryTest, TitlesKeysSkipsAndDuplicates) {
  fs::path chats = user() / "workspaceStorage" / "ws1" / "chatSessions";
  // The id sits below "v" and is found by the nested search, the second line does not parse and is
  // passed over, and the third sets the title through its "k" path. "Parser Plan" then wins over
  // the message text "plan the parser".
  write_file(
      chats / "a.jsonl",
      "{\"kind\":0,\"v\":{\"sessionId\":\"sid-a\",\"requests\":[{\"message\":{\"text\":\"plan "
      "the parser\"}}]}}\nnot json\n{\"kind\":1,\"k\":[\"customTitle\"],\"v\":\"Parser "
      "Plan\"}\n");
  // "UNTITLED" is a placeholder in any case, so the title falls back to the first usable text,
  // which stands on the next line.
  write_file(chats / "b.jsonl",
             "{\"sessionId\":\"sid-b\",\"customTitle\":\"UNTITLED\"}\n{\"text\":\"lexer "
             "tables\"}\n");
  // The upper-case extension is scanned as well. Its only text is not usable as a title, which
  // makes this file the one skip counted below.
  write_file(chats / "abc.JSONL", "{\"text\":\"please fix it\"}\n");
  // With no session id in the text, the file stem "plain" becomes the id.
  write_file(chats / "plain.jsonl", "{\"text\":\"stem named chat\"}\n");
  // A second file for sid-a: the checks expect the workspace copy's title and source to stay.
  write_file(user() / "globalStorage" / "emptyWindowChatSessions" / "copy.jsonl",
             "{\"sessionId\":\"sid-a\",\"customTitle\":\"Other Copy\"}\n");

  DiscoveryReport report = discover_vscode_native_chats("");
  // The workspace folders count as one location, written as a pattern, and the empty-window folder
  // is the other.
  ASSERT_EQ(report.searched_locations.size(), 2u);
  EXPECT_EQ(report.searched_locations[0],
            (user() / "workspaceStorage" / "*" / "chatSessions").string());
  std::map<std::string, DiscoveredAgent> rows;
  for (const auto& row : report.rows) rows[row.provider_session_id] = row;
  ASSERT_EQ(rows.size(), 3u) << report.rows.size();
  EXPECT_EQ(rows["vscode_native:session:sid-a"].display_name, "Parser Plan");
  EXPECT_EQ(rows["vscode_native:session:sid-a"].source,
            "vscode_native_workspace_chat_session_storage");
  EXPECT_EQ(rows["vscode_native:session:sid-b"].display_name, "lexer tables");
  EXPECT_EQ(rows["vscode_native:session:plain"].display_name, "stem named chat");
  // Storage is looked up by the session id as a file name, so only "plain" is found there.
  EXPECT_EQ(rows["vscode_native:session:sid-a"].evidence[1],
            "ownership_source_kind=missing_session_storage");
  const DiscoveredAgent& row = rows["vscode_native:session:plain"];
  EXPECT_TRUE(row.sendable);
  EXPECT_TRUE(row.has_enrollment_proof);
  EXPECT_EQ(row.evidence[0], "ownership_status=unresolved");
  EXPECT_EQ(row.evidence[1], "ownership_source_kind=workspace_storage");
  EXPECT_EQ(report.skipped, 1);  // "abc" has no usable title

  // The bare id is enough as a target, without the key's prefix. The target is checked before the
  // title, so the untitled "abc" is dropped as no match and not counted as skipped.
  DiscoveryReport targeted = discover_vscode_native_chats("sid-b");
  ASSERT_EQ(targeted.rows.size(), 1u);
  EXPECT_EQ(targeted.target, "sid-b");
  EXPECT_EQ(targeted.skipped, 0);
}

TEST_F(VsCodeNativeDiscoveryTest, LargeFilesReadHeadAndTail) {
  std::string middle = "{\"sessionId\":\"hidden\"}\n";
  // The file is 599052 bytes with its last line, so the head covers bytes 0 to 65535 and the tail
  // starts at 74764. The line with "hidden" begins at 70001, in the gap between them, and the id
  // must come from the file stem while the title is read from the tail.
  std::string text = std::string(70000, ' ') + "\n" + middle + std::string(529000, ' ') + "\n";
  ASSERT_GT(text.size(), 589824u);
  write_file(user() / "globalStorage" / "emptyWindowChatSessions" / "big.jsonl",
             text + "{\"customTitle\":\"Big Chat\"}\n");
  DiscoveryReport report = discover_vscode_native_chats("");
  ASSERT_EQ(report.rows.size(), 1u);
  EXPECT_EQ(report.rows[0].provider_session_id, "vscode_native:session:big");
  EXPECT_EQ(report.rows[0].source, "vscode_native_chat_session_storage");
}

// A line nested past the depth limit is skipped like any line that does not parse.
TEST(ParseVsCodeChatSession, DeepLinesAreSkipped) {
  for (std::size_t levels : {std::size_t{600}, std::size_t{100000}, std::size_t{1000000}}) {
    const std::string deep = std::string(levels, '[') + std::string(levels, ']');
    // For two levels this gives {"customTitle":{"customTitle":1}}, so objects are nested as well
    // as the arrays above.
    const std::string objects = [&] {
      std::string text;
      for (std::size_t i = 0; i < levels; ++i) text += "{\"customTitle\":";
      return text + "1" + std::string(levels, '}');
    }();
    const VsCodeChatSessionFacts facts = parse_vscode_chat_session(
        deep + "\n" + objects + "\n{\"sessionId\":\"s1\",\"customTitle\":\"Kept\"}\n");
    // The last line must still be read after both deep ones: a rejected line ends neither the loop
    // nor the facts gathered.
    EXPECT_EQ(facts.session_id, "s1") << levels;
    EXPECT_EQ(facts.custom_title, "Kept");
  }
}

TEST(ParseVsCodeChatSession, CustomTitleShapes) {
  // A title that is no string reads as empty but still counts as present, which is why the flag is
  // kept apart from the text.
  EXPECT_EQ(parse_vscode_chat_session("{\"v\":{\"customTitle\":5}}").custom_title, "");
  EXPECT_TRUE(parse_vscode_chat_session("{\"v\":{\"customTitle\":5}}").has_custom_title);
  // The "k" path form counts only with kind 1.
  EXPECT_FALSE(parse_vscode_chat_session("{\"kind\":2,\"k\":[\"customTitle\"],\"v\":\"x\"}")
                   .has_custom_title);
  // The last title line wins even when it is empty: " A " is set first and then cleared.
  EXPECT_EQ(
      parse_vscode_chat_session("{\"customTitle\":\" A \"}\n{\"customTitle\":\"\"}").custom_title,
      "");
  // The limit is inclusive: 180 bytes pass, 181 do not.
  EXPECT_FALSE(is_usable_native_title(std::string(181, 'x')));
  EXPECT_TRUE(is_usable_native_title(std::string(180, 'x')));
}

class CopilotDiscoveryTest : public ProviderTreeTest {};

TEST_F(CopilotDiscoveryTest, YamlNamesTitleIndexFallbackAndSkips) {
  write_file(sessions() / "s-yaml" / "workspace.yaml", "id: s-yaml\n  NAME: \"Quoted \\u0041\"\n");
  write_file(sessions() / "s-yaml" / "extra.yml", "name: Second File\n");
  // "session_start" is not usable as a title, so this session depends on the title index. The
  // state file below spells the id in upper case and must still match.
  write_file(sessions() / "s-index" / "workspace.yaml", "name: session_start\n");
  // Neither its own name nor the index gives a usable title, so this session is the one skipped.
  write_file(sessions() / "s-none" / "workspace.yaml", "name: stand by please\n");
  write_file(user() / "workspaceStorage" / "w" / "state.json",
             "{\"id\":\"S-INDEX\",\"customTitle\":\"Indexed Title\"}");

  DiscoveryReport report = discover_vscode_copilot_backed_chats("");
  std::map<std::string, DiscoveredAgent> rows;
  for (const auto& row : report.rows) rows[row.provider_session_id] = row;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["copilot_cli:session:s-yaml"].display_name, "Quoted A");
  EXPECT_EQ(rows["copilot_cli:session:s-yaml"].source, "copilot_workspace_yaml");
  const DiscoveredAgent& indexed = rows["copilot_cli:session:s-index"];
  EXPECT_EQ(indexed.display_name, "Indexed Title");
  EXPECT_EQ(indexed.source, "vscode_copilot_title_fallback");
  EXPECT_TRUE(indexed.sendable);
  EXPECT_EQ(indexed.evidence[0], "healthy_vscode_copilot_bridge_patch");
  EXPECT_EQ(indexed.evidence[2], "title_source=vscode_copilot_title_fallback");
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the counters after it open.
  EXPECT_EQ(indexed.evidence[3].rfind("vscode_copilot_title_index schema=1 ", 0), 0u);
  EXPECT_EQ(report.skipped, 1);
  // The lookup leaves its cache under the LOCALAPPDATA folder that the fixture set.
  EXPECT_TRUE(fs::exists(dir_ / "local" / "Tamrel" / "cache" / "vscode-copilot-title-index.json"));
}

TEST_F(CopilotDiscoveryTest, UnhealthyPatchMarksEveryRow) {
  write_file(sessions() / "s1" / "workspace.yaml", "name: Build Chat\n");
  // A fatal patch status does not hide the sessions: the row is still reported, but it cannot be
  // sent to, and the reason is carried into its error text.
  write_file(dir_ / "local" / "Tamrel" / "status" / "vscode-patch.json",
             "{\"patch_status\":\"fatal\",\"fatal_reason\":\"bundle moved\"}");
  DiscoveryReport report = discover_vscode_copilot_backed_chats("");
  ASSERT_EQ(report.rows.size(), 1u);
  EXPECT_EQ(report.rows[0].status, "unhealthy");
  EXPECT_FALSE(report.rows[0].sendable);
  EXPECT_FALSE(report.rows[0].has_enrollment_proof);
  EXPECT_EQ(report.rows[0].last_error,
            "VS Code Copilot-backed patch status is fatal: bundle moved");
  EXPECT_EQ(report.rows[0].evidence[0].rfind("patch_status=", 0), 0u);
}

TEST_F(CopilotDiscoveryTest, TitleIndexCacheReuseAndChanges) {
  fs::path file = dir_ / "roaming" / "Code" / "logs" / "chat.log";
  write_file(file, "session S1 ... \"sessionTitle\": \"Cached Title\"");
  std::vector<std::string> issues;
  // Both ids are asked for, but the log names only S1. It matches in any case, and the answer is
  // keyed by the id as the caller wrote it.
  CopilotTitleLookup first = lookup_copilot_titles({"s1", "s2"}, issues);
  EXPECT_EQ(first.titles.at("s1"), "Cached Title");
  // The spaces around the field make the whole number match, so 1 is not found inside 10.
  EXPECT_NE(first.evidence.find(" read_attempts=1 "), std::string::npos) << first.evidence;
  EXPECT_NE(first.evidence.find(" cache_saved=true"), std::string::npos);

  // The file has not changed, so the title must come from the saved cache with no read at all.
  CopilotTitleLookup second = lookup_copilot_titles({"s1"}, issues);
  EXPECT_EQ(second.titles.at("s1"), "Cached Title");
  EXPECT_NE(second.evidence.find(" metadata_reused=1 result_hits=1 "), std::string::npos)
      << second.evidence;
  EXPECT_NE(second.evidence.find(" read_attempts=0 "), std::string::npos);
  EXPECT_NE(second.evidence.find(" cache_loaded=true "), std::string::npos);

  write_file(file, "session s1 \"chatTitle\":\"Changed Title\" and more");
  // Moves the write time clearly forward, as two writes close together could carry the same time
  // and the change would not show in it.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  CopilotTitleLookup third = lookup_copilot_titles({"S1"}, issues);
  EXPECT_EQ(third.titles.at("S1"), "Changed Title");

  // A cache file of another schema is passed over, not reported as an issue: the list of issues
  // must still be empty after this lookup.
  write_file(dir_ / "local" / "Tamrel" / "cache" / "vscode-copilot-title-index.json",
             "{\"files\":[],\"schema\":2}");
  CopilotTitleLookup ignored = lookup_copilot_titles({"s1"}, issues);
  EXPECT_NE(ignored.evidence.find(" cache_loaded=false "), std::string::npos);
  EXPECT_TRUE(issues.empty());
  // An id that is blank after trimming leaves nothing to look up, so not even evidence is
  // produced.
  EXPECT_TRUE(lookup_copilot_titles({" "}, issues).evidence.empty());
}

TEST(CopilotTitles, UsableTitleRules) {
  EXPECT_TRUE(is_usable_copilot_title(std::string(180, 'a')));
  EXPECT_FALSE(is_usable_copilot_title(std::string(181, 'a')));
  EXPECT_FALSE(is_usable_copilot_title("Session_Start"));
  // This phrase rules a title out wherever it stands in the text, in any case.
  EXPECT_FALSE(is_usable_copilot_title("please STAND BY now"));
  // The second argument is the lower-case copy of the first. A title stands on each side of id1,
  // and the one ahead of it is expected.
  EXPECT_EQ(
      find_title_near_session_id("x\"customTitle\":\"no\" id1 \"customTitle\": \"Yes\"",
                                 "x\"customtitle\":\"no\" id1 \"customtitle\": \"yes\"", "id1"),
      "no");
  // Single quotes are removed without decoding escapes, so the backslash and the n stay two
  // characters.
  EXPECT_EQ(yaml_name_value("  Name: 'Single \\n' \n"), "Single \\n");
}

TEST_F(CopilotDiscoveryTest, CopilotCliSessions) {
  fs::path bin = dir_ / "bin";
  // An empty file with the execute bit is enough, as the search looks for a program and does not
  // need to run it. PATH names only this folder, so a copilot installed on the machine cannot be
  // found through it.
  write_file(bin / "copilot", "");
  fs::permissions(bin / "copilot", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.string());
  fs::create_directories(dir_ / "work");
  const std::string active_yaml =
      "id: cli-1\nname: Build Chat\nclient_name: ' GitHub/CLI '\ncwd: " + (dir_ / "work").string() +
      "\n";
  write_file(sessions() / "a" / "workspace.yaml", active_yaml);
  write_file(sessions() / "c" / "workspace.yaml", active_yaml);  // same id: one row
  // Without an "id" line the folder name "b" becomes the session id, and the missing cwd makes the
  // row stale.
  write_file(sessions() / "b" / "workspace.yaml",
             "name: Stale Chat\nclient_name: cli\ncwd: " + (dir_ / "gone").string() + "\n");
  // A session of another client is left out without being counted, so the one skip below belongs
  // to "e", whose name is not usable as a title.
  write_file(sessions() / "d" / "workspace.yaml", "name: Other Client\nclient_name: vscode\n");
  write_file(sessions() / "e" / "workspace.yaml", "name: please do it\nclient_name: cli\n");

  DiscoveryReport report = discover_copilot_cli_sessions("");
  std::map<std::string, DiscoveredAgent> rows;
  for (const auto& row : report.rows) rows[row.provider_session_id] = row;
  ASSERT_EQ(rows.size(), 2u);
  const DiscoveredAgent& active = rows["copilot_cli:session:cli-1"];
  // A send could not enroll it, and discovery says so.
  EXPECT_FALSE(active.sendable);
  EXPECT_FALSE(active.has_enrollment_proof);
  EXPECT_EQ(active.last_error,
            "copilot CLI session has no enrollment proof: workspace metadata is session "
            "persistence evidence only");
  // The quotes and the spaces inside them are removed, while the value keeps its case.
  EXPECT_EQ(active.evidence[1], "client_name=GitHub/CLI");
  EXPECT_EQ(active.evidence.back(), "copilot=" + fs::canonical(bin / "copilot").string());
  const DiscoveredAgent& stale = rows["copilot_cli:session:b"];
  EXPECT_EQ(stale.status, "stale");
  EXPECT_EQ(stale.last_error, "copilot CLI session cwd no longer exists");
  EXPECT_EQ(report.skipped, 1);

  // A session was last active when its workspace file or its event log was last written.
  const auto at = [](std::time_t seconds) {
    // File times use a clock of their own, so a Unix time has to be converted before it can be set
    // on a file.
    return std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(seconds));
  };
  // 1735689600 is the start of 2025 in UTC, and 1767225600, set on the event log below, is the
  // start of 2026. With both files present, the later time is the one reported.
  fs::last_write_time(sessions() / "b" / "workspace.yaml", at(1735689600));
  EXPECT_EQ(discover_copilot_cli_sessions("Stale Chat").rows.at(0).last_seen_at,
            "2025-01-01T00:00:00Z");
  write_file(sessions() / "b" / "events.jsonl", "{}\n");
  fs::last_write_time(sessions() / "b" / "events.jsonl", at(1767225600));
  EXPECT_EQ(discover_copilot_cli_sessions("Stale Chat").rows.at(0).last_seen_at,
            "2026-01-01T00:00:00Z");

  // The full key selects a session, and so does its title in another case.
  EXPECT_EQ(discover_copilot_cli_sessions("copilot_cli:session:b").rows.size(), 1u);
  EXPECT_EQ(discover_copilot_cli_sessions("build chat").rows.size(), 1u);

  // With an empty PATH the session is still listed, but its status and error now tell that the
  // program is missing.
  ScopedEnv no_path("PATH", "");
  DiscoveryReport unavailable = discover_copilot_cli_sessions("cli-1");
  ASSERT_EQ(unavailable.rows.size(), 1u);
  EXPECT_EQ(unavailable.rows[0].status, "unavailable");
  EXPECT_EQ(unavailable.rows[0].last_error, "copilot CLI executable was not found");
}

TEST_F(CopilotDiscoveryTest, ExecutableSearchDepthAndDuplicates) {
  fs::path package = dir_ / "nodejs" / "node_modules" / "@github" / "copilot";
  // Four folders below the package is the deepest place expected to be searched; the copy one
  // level further down must not appear.
  write_file(package / "a" / "b" / "c" / "d" / "copilot", "");
  write_file(package / "a" / "b" / "c" / "d" / "e" / "copilot", "");
  fs::permissions(package / "a" / "b" / "c" / "d" / "copilot", fs::perms::owner_all);
  fs::permissions(package / "a" / "b" / "c" / "d" / "e" / "copilot", fs::perms::owner_all);
  // The package lies beside the "bin" folder that PATH names, not inside it. PATH names the folder
  // twice, yet the program must be listed once.
  ScopedEnv path("PATH",
                 (dir_ / "nodejs" / "bin").string() + ":" + (dir_ / "nodejs" / "bin").string());
  auto found = copilot_cli_executable_candidates();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], fs::canonical(package / "a" / "b" / "c" / "d" / "copilot"));
}

// The lookup is the program search: the current folder (empty, "." or relative PATH entries) is
// never searched, and a file that is not executable is no program.
TEST_F(CopilotDiscoveryTest, ExecutableSearchSkipsCurrentFolderAndPlainFiles) {
  const fs::path cwd = dir_ / "cwd";
  write_file(cwd / "copilot", "");
  fs::permissions(cwd / "copilot", fs::perms::owner_all);
  write_file(cwd / "rel" / "copilot", "");
  fs::permissions(cwd / "rel" / "copilot", fs::perms::owner_all);
  const fs::path plain = dir_ / "plain";
  write_file(plain / "copilot", "");
  // Read and write without execute, so the right name in an absolute PATH folder must still not
  // count as a program.
  fs::permissions(plain / "copilot", fs::perms::owner_read | fs::perms::owner_write);
  write_file(plain / "node_modules" / "@github" / "copilot" / "copilot", "");

  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process, so it is put back before the checks.
  fs::current_path(cwd);
  std::vector<fs::path> found;
  {
    // The entries are an empty one, ".", the relative "rel" and one absolute folder. The first
    // three lead to executable copies below the current folder, so a search that followed them
    // would return something.
    ScopedEnv path("PATH", ":.:rel:" + plain.string());
    found = copilot_cli_executable_candidates();
  }
  fs::current_path(before);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(found.empty()) << found.front();

  // Only the permission changes, and the same file is now found; the copy below node_modules still
  // does not count.
  fs::permissions(plain / "copilot", fs::perms::owner_all);
  ScopedEnv path("PATH", plain.string());
  found = copilot_cli_executable_candidates();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], fs::canonical(plain / "copilot"));
}

}  // namespace
}  // namespace tamrel
