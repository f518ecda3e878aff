/*
 * Runs discovery against small SQLite databases and JSON files written into a temporary folder,
 * which the fixture makes the Codex home and the local application data folder through environment
 * variables. The discovery tests check which threads become rows, under which name, source and
 * proof, and which of the two passes owns them. The remaining tests cover the JSON and title
 * helpers without files, and the ownership probe against a fake desktop app or a hand-driven local
 * server.
 */
#include "discovery/codex_discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "discovery/codex_desktop_state.h"
#include "discovery/codex_json_scan.h"
#include "discovery/codex_titles.h"
#include "foundation/digest.h"
#include "foundation/json_text.h"
#include "platform/locks.h"
#include "providers/created_session_claims.h"
#include "support/codex_fixtures.h"
#include "support/discovery_fixtures.h"
#include "support/send_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::discovery_sqlite_exec;
using testing::FakeCodexDesktop;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Far longer than any probe deadline below: a probe that ignored its own deadline would be
// ended by the peer hanging up instead, and the test would see it.
constexpr auto kSilentPeerHold = std::chrono::seconds(60);

// Inserts below are positional, so their values follow this column order. In the row for "Parser
// Work", 1 is updated_at and 1700 is updated_at_ms, and the latter is what a row reports as last
// seen.
constexpr const char* kThreadsTable =
    "create table threads(id text, title text, cwd text, archived integer, updated_at integer, "
    "updated_at_ms integer, source text, thread_source text);";

class CodexDiscoveryTest : public ::testing::Test {
 protected:
  CodexDiscoveryTest()
      : codex_home_("CODEX_HOME", (dir_ / "codex").string()),
        state_("LOCALAPPDATA", (dir_ / "local").string()) {}

  // The second of the two database candidates; tests that need the first one spell out its path
  // under "sqlite".
  fs::path db() const { return dir_ / "codex" / "state_5.sqlite"; }
  fs::path global() const { return dir_ / "codex" / ".codex-global-state.json"; }

  // Two rows with the same id collapse into one, the later winning, so the size of the map counts
  // distinct threads rather than rows.
  std::map<std::string, DiscoveredAgent> rows_by_id(const DiscoveryReport& report) {
    std::map<std::string, DiscoveredAgent> rows;
    for (const auto& row : report.rows) rows[row.provider_session_id] = row;
    return rows;
  }

  // Must be declared before the environment members, whose initializers build paths from it.
  // Reverse destruction also ends them before the folder object.
  TempDir dir_;
  ScopedEnv codex_home_, state_;
};

TEST_F(CodexDiscoveryTest, NoDatabaseIsAnIssueWithFourLocations) {
  DiscoveryReport report = discover_codex_threads("");
  EXPECT_EQ(report.issues, std::vector<std::string>{"no known Codex state_5.sqlite path exists"});
  // Two database candidates, the session index and the global state file. The assertion is fatal
  // because the next line indexes into the list.
  ASSERT_EQ(report.searched_locations.size(), 4u);
  EXPECT_EQ(report.searched_locations[0], (dir_ / "codex" / "sqlite" / "state_5.sqlite").string());
}

TEST_F(CodexDiscoveryTest, WithoutDesktopStateEveryUserThreadIsLightEvidence) {
  // Of six threads four survive: t3 is archived and t4 belongs to a subagent. The null
  // thread_source of t2 does not exclude it.
  discovery_sqlite_exec(
      db(), std::string(kThreadsTable) +
                "insert into threads values('t1','Parser Work','/w/a',0,1,1700,'cli','user');"
                "insert into threads values('t2','VS Thread','/w/b',0,1,1600,'vscode',null);"
                "insert into threads values('t3','Gone','/w',1,1,1500,'cli','user');"
                "insert into threads values('t4','Sub','/w',0,1,1400,'cli','subagent');"
                "insert into threads values('t5','','/w/my-proj_x',0,1,1300,'cli','user');"
                "insert into threads values('t6','untitled','',0,1,1200,'cli','user');");
  // Thread t1 occurs twice under different key spellings. The later entry wins, and it also beats
  // the table's title "Parser Work"; the line that is not JSON is passed over.
  write_file(dir_ / "codex" / "session_index.jsonl",
             "{\"id\":\"t1\",\"thread_name\":\"Old Name\"}\n{\"thread_id\":\"t1\",\"title\":"
             "\"Index Name\"}\nnot json\n");
  DiscoveryReport report = discover_codex_threads("");
  auto rows = rows_by_id(report);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows["t1"].display_name, "Index Name");
  EXPECT_EQ(rows["t1"].source, "codex_active_codex_sqlite_thread_without_desktop_state");
  EXPECT_FALSE(rows["t1"].has_enrollment_proof);
  EXPECT_EQ(rows["t1"].last_seen_at, "1700");
  EXPECT_EQ(
      rows["t1"].evidence,
      (std::vector<std::string>{"codex_sqlite_thread", "codex_status_active",
                                "codex_sqlite_source_cli", "codex_sqlite_without_desktop_state"}));
  // No global state file exists, so no workspace roots are known, yet a "vscode" thread still gets
  // the active-workspace basis.
  EXPECT_EQ(rows["t2"].source, "codex_active_workspace_vscode_thread");
  // With an empty title the name comes from the last folder of "/w/my-proj_x", its dash and
  // underscore turned into spaces.
  EXPECT_EQ(rows["t5"].display_name, "my proj x");
  // "untitled" is no usable title and the empty folder offers none, so with an empty target
  // nothing is left to name t6 by.
  EXPECT_EQ(rows["t6"].status, "unknown");
  EXPECT_FALSE(rows["t6"].sendable);
  EXPECT_EQ(rows["t6"].last_error, "Codex row had no usable chat name");

  // A targeted run on a thread id without a usable title names the row by that id.
  DiscoveryReport by_id = discover_codex_threads("t6");
  ASSERT_EQ(by_id.rows.size(), 1u);
  EXPECT_EQ(by_id.rows[0].display_name, "t6");
  // The same thread was not sendable in the full listing; the target supplies the name that was
  // lacking there.
  EXPECT_TRUE(by_id.rows[0].sendable);
  EXPECT_EQ(by_id.rows[0].evidence.back(), "codex_session_id_display_fallback");
}

TEST_F(CodexDiscoveryTest, DesktopStateReferencesRootsAndPromptTitles) {
  // Each thread tests one way in or out: t1 is pinned and has a prompt, t2 is tied to a client id,
  // t3 lies inside an open root, t4 only shares the root's first letters, and t5 is not referenced
  // by the real members.
  discovery_sqlite_exec(
      db(),
      std::string(kThreadsTable) +
          "insert into threads values('t1','','/w',0,1,5,'cli','user');"
          "insert into threads values('t2','Client Titled','/w',0,1,4,'cli','user');"
          "insert into threads values('t3','Open Folder','/Work/Sub',0,1,3,'vscode','user');"
          "insert into threads values('t4','Closed Folder','/workshop',0,1,2,'vscode','user');"
          "insert into threads values('t5','Unmentioned','/w',0,1,1,'cli','user');");
  // The nested "x0" would admit t5 by its pin and t4 by its root "/" if it were read. The number
  // among the pinned ids must be ignored, and the root "/work/" must match "/Work/Sub" despite
  // case and trailing slash.
  write_file(
      global(),
      // A member of the same name nested in another one (before the real one) names nothing.
      R"({"x0":{"pinned-thread-ids":["t5"],"active-workspace-roots":["/"]},)"
      R"("pinned-thread-ids":["t1", 7],"active-workspace-roots":["/work/"],)"
      R"("electron-persisted-atom-state":{"prompt-history":{"t1":["Caf\u00e9 title"]},)"
      R"("thread-client-id-v1:local%3At2":"c2","c2":1},"x":{"prompt-history":{"c2":["From Client"]}}})");
  DiscoveryReport report = discover_codex_threads("");
  auto rows = rows_by_id(report);
  ASSERT_EQ(rows.size(), 3u) << report.rows.size();
  // The table's title is empty, so the prompt supplies the name, with the JSON escape decoded to
  // the two UTF-8 bytes C3 A9.
  EXPECT_EQ(rows["t1"].display_name, "Caf\xC3\xA9 title");
  EXPECT_EQ(rows["t1"].source, "codex_desktop_thread_state");
  EXPECT_TRUE(rows["t1"].has_enrollment_proof);
  EXPECT_EQ(rows["t1"].evidence[2], "codex_sqlite_source_cli");
  EXPECT_EQ(rows["t1"].evidence[3], "codex_global_state_thread_reference");
  // The only reference to t2 as a thread is the key ending in "local%3At2", where %3A is an
  // encoded colon.
  EXPECT_EQ(rows["t2"].source, "codex_desktop_thread_state");
  EXPECT_EQ(rows["t3"].source, "codex_active_workspace_vscode_thread");
  EXPECT_EQ(rows.count("t4"), 0u);
  EXPECT_EQ(rows.count("t5"), 0u);

  // Looks at the reader's raw output, one JSON object per line. The first line is t1, which has
  // the highest updated_at_ms, 5.
  std::string lines =
      read_codex_desktop_state(db(), dir_ / "codex" / "session_index.jsonl", global(), "");
  std::string first = lines.substr(0, lines.find('\n'));
  // Both places that mention t1 are kept, joined by a bar.
  EXPECT_EQ(json_string_field(first, "desktop_thread_sources"), "pinned-thread-ids|prompt-history");
  // Searching backwards from position 0 is a starts-with test. It pins the leading key order and
  // the fact that the reader writes the flag as text, not as a JSON boolean.
  EXPECT_EQ(first.rfind("{\"archived\":\"false\",\"client_prompt_history_title\":", 0), 0u);
}

TEST_F(CodexDiscoveryTest, TablesWithoutOptionalColumnsAndNewestDatabase) {
  discovery_sqlite_exec(db(),
                        "create table threads(id text, title text, updated_at integer);"
                        "insert into threads values('t1','Only Thread',9);");
  discovery_sqlite_exec(dir_ / "codex" / "sqlite" / "state_5.sqlite",
                        "create table threads(id text, title text);"
                        "insert into threads values('old','Older DB');");
  // The time is set back explicitly, so the outcome does not depend on how quickly the two files
  // were written. The first candidate then loses to the newer second one.
  fs::last_write_time(dir_ / "codex" / "sqlite" / "state_5.sqlite",
                      fs::last_write_time(db()) - std::chrono::seconds(60));
  DiscoveryReport report = discover_codex_threads("");
  ASSERT_EQ(report.rows.size(), 1u);
  EXPECT_EQ(report.rows[0].provider_session_id, "t1");
  // This table has updated_at but no updated_at_ms, and the row reports "0" rather than the 9
  // stored in the other column.
  EXPECT_EQ(report.rows[0].last_seen_at, "0");

  // The damaged file is still the newest, so it is the one opened. There is no fallback to the
  // older readable database; the failure surfaces as the single issue.
  write_file(db(), "not a database at all, just text");
  DiscoveryReport broken = discover_codex_threads("");
  ASSERT_EQ(broken.issues.size(), 1u);
  EXPECT_NE(broken.issues[0].find("SQLite"), std::string::npos) << broken.issues[0];
}

TEST_F(CodexDiscoveryTest, CodexCliKeepsExecAndRegisteredThreads) {
  // The source " Exec " checks that spaces and case are ignored. e2 has neither title nor folder,
  // and v1 is neither exec nor registered, so it stays out of this report.
  discovery_sqlite_exec(
      db(), std::string(kThreadsTable) +
                "insert into threads values('e1','Exec Job','/w',0,1,3,' Exec ','user');"
                "insert into threads values('e2','','',0,1,2,'exec','user');"
                "insert into threads values('v1','Desk','/w',0,1,1,'vscode','user');");
  DiscoveryReport report = discover_codex_cli_threads("");
  auto rows = rows_by_id(report);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["e1"].source, "codex_cli_exec_thread");
  EXPECT_EQ(rows["e1"].evidence,
            (std::vector<std::string>{"codex_sqlite_thread", "codex_cli_exec_resume_target",
                                      "codex_sqlite_source_exec"}));
  EXPECT_TRUE(rows["e1"].has_enrollment_proof);
  EXPECT_EQ(rows["e2"].last_error, "Codex CLI row had no usable chat name");

  // The desktop discovery leaves command-line threads to this one: one row per thread.
  const auto desktop = rows_by_id(discover_codex_threads(""));
  EXPECT_EQ(desktop.size(), 1u);
  EXPECT_EQ(desktop.count("v1"), 1u);

  DiscoveryReport targeted = discover_codex_cli_threads("e2");
  ASSERT_EQ(targeted.rows.size(), 1u);
  // Targeted by its id, e2 is named by that id, which is usable as a name and so completes the
  // proof it lacked in the full listing.
  EXPECT_TRUE(targeted.rows[0].has_enrollment_proof);
  EXPECT_EQ(targeted.rows[0].evidence.back(), "codex_session_id_display_fallback");

  // An unreadable registry is an issue; exec threads are still reported.
  fs::create_directories(dir_ / "local" / "Tamrel" / "registry" / "agents.tsv");
  DiscoveryReport no_registry = discover_codex_cli_threads("");
  EXPECT_EQ(no_registry.rows.size(), 2u);
  ASSERT_FALSE(no_registry.issues.empty());
  EXPECT_EQ(no_registry.issues[0].rfind("codex_cli registry load failed: ", 0), 0u);
}

// A thread Tamrel started through the app-server carries Codex's "vscode" source, yet it is the
// command line's thread once the registry holds it so: one thread, one row.
TEST_F(CodexDiscoveryTest, ARegisteredCommandLineThreadIsNoDesktopThread) {
  discovery_sqlite_exec(
      db(), std::string(kThreadsTable) +
                "insert into threads values('a1','Made By Tamrel','/w',0,1,3,'vscode','user');"
                "insert into threads values('d1','Desk','/w',0,1,2,'vscode','user');");
  // Both threads have the same Codex source, so only the provider recorded in the registry can
  // separate them.
  testing::add_agents({testing::sendable_agent("Made By Tamrel", "codex_cli", "a1"),
                       testing::sendable_agent("Desk", "codex", "d1")});
  const auto desktop = rows_by_id(discover_codex_threads(""));
  EXPECT_EQ(desktop.count("a1"), 0u);
  EXPECT_EQ(desktop.count("d1"), 1u) << "a desktop row of the registry stays the desktop's";
  const auto cli = rows_by_id(discover_codex_cli_threads(""));
  EXPECT_EQ(cli.count("a1"), 1u);
  EXPECT_EQ(cli.count("d1"), 0u);
  // Asking for the thread by its exact name does not bring it back as a desktop row.
  EXPECT_EQ(rows_by_id(discover_codex_threads("Made By Tamrel")).count("a1"), 0u);
}

// A thread a command-line create is starting is the create's, not a desktop thread, until the
// create ends; a claim of another provider, or the files a dead create left, hide nothing.
TEST_F(CodexDiscoveryTest, AThreadACommandLineCreateHoldsIsNoDesktopThread) {
  discovery_sqlite_exec(
      db(), std::string(kThreadsTable) +
                "insert into threads values('c1','Planning','/w',0,1,3,'vscode','user');"
                "insert into threads values('c2','Other Create','/w',0,1,2,'vscode','user');"
                "insert into threads values('c3','Left Over','/w',0,1,1,'vscode','user');");
  // The files of a create that died holding c3, and a held record naming c3 under another key.
  const fs::path claims = created_session_claims_directory();
  // Claim files are named by the first 32 hex digits of the SHA-256 of the session id, so the test
  // can place files exactly where a create would.
  const auto key = [](const std::string& id) { return sha256_hex(id).substr(0, 32); };
  const std::string c3_record = R"({"provider":"codex_cli","session_id":"c3"})";
  write_file(claims / (key("c3") + ".json"), c3_record);
  write_file(claims / (key("c3") + ".lock"), "");
  // The record names c3 but sits under the key of x9. Its lock is held below, so the mismatch
  // between key and id is what must rule it out, not a missing holder.
  write_file(claims / (key("x9") + ".json"), c3_record);
  const platform::FileLock misfiled =
      platform::FileLock::try_acquire(claims / (key("x9") + ".lock"));
  // Fatal, because without the held lock the record would be ignored for the wrong reason and the
  // check would prove nothing.
  ASSERT_TRUE(misfiled.held());
  {
    // The inner scope is open when c2 is announced, so c2 belongs to the other provider while c1
    // remains with codex_cli. Both claims end with this block.
    CreatedSessionScope create("codex_cli", "Planner");
    announce_created_session("c1");
    CreatedSessionScope other("claude_code_cli", "Other");
    announce_created_session("c2");
    // Two claims stand, c1 and c2: neither the unheld files of c3 nor the misfiled record counts.
    ASSERT_EQ(list_created_session_claims().size(), 2u);
    const auto held = rows_by_id(discover_codex_threads(""));
    EXPECT_EQ(held.count("c1"), 0u);
    EXPECT_EQ(held.count("c2"), 1u);
    EXPECT_EQ(held.count("c3"), 1u);
  }
  // The misfiled lock is still held here, as it was taken outside the block, and it still yields
  // no claim.
  EXPECT_TRUE(list_created_session_claims().empty());
  EXPECT_EQ(rows_by_id(discover_codex_threads("")).count("c1"), 1u);
}

TEST(CodexText, ScannersTitlesAndRoots) {
  const auto parsed = [](std::string_view text) { return parse_untrusted_json_or_null(text); };
  // The document's own member, never one of the same name nested deeper (wherever it stands).
  EXPECT_EQ(json_member_strings(
                parsed(R"({"a":{"pinned-thread-ids":[]},"pinned-thread-ids":["thread-a"]})"),
                "pinned-thread-ids"),
            std::vector<std::string>{"thread-a"});
  // The document's own "k" is a string, so the result is empty rather than the array found one
  // level deeper.
  EXPECT_EQ(json_member_strings(parsed(R"({"a":{"k":["nested"]},"k" : "no array"})"), "k"),
            std::vector<std::string>{});
  // The number is dropped without ending the scan, and escapes arrive decoded.
  EXPECT_EQ(json_member_strings(parsed(R"({"k":["x", 3, "y\"z", "\u00e9\/\t"]})"), "k"),
            (std::vector<std::string>{"x", "y\"z", "\xC3\xA9/\t"}));
  // JSON text inside a string value is not searched, and only the direct keys are listed, not the
  // "x" inside the array.
  EXPECT_EQ(
      json_member_keys(parsed(R"({"s":"{\"k\":{\"x\":1}}","k":{"a":[1,{"x":2}],"b":"v"}})"), "k"),
      (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json_member_keys(parsed(R"(["k"])"), "k"), std::vector<std::string>{});
  // The unfinished document parses to null, and a lookup in null gives null again.
  EXPECT_TRUE(json_member_or_null(parsed("{\"k\":1"), "k").is_null());
  // A list that is empty or starts with something other than a string maps to an empty string,
  // while "s" is missing because its value is no list.
  EXPECT_EQ(
      first_strings_by_key(parsed(R"({"j":[" t \u00e9 ", "x"], "n":[1,"y"], "s":"z", "e":[]})")),
      (std::map<std::string, std::string>{{"e", ""}, {"j", "t \xC3\xA9"}, {"n", ""}}));
  // One input covers outer spaces, the Windows long-path prefix, upper case, a "." segment and the
  // trailing slash.
  EXPECT_EQ(normalize_workspace_root(" \\\\?\\/Work/./x/ "), "/work/x");
  EXPECT_TRUE(is_in_workspace_roots({"/work"}, "/Work/sub"));
  EXPECT_FALSE(is_in_workspace_roots({"/work"}, "/workshop"));
  // An empty root list restricts nothing, so even an empty folder passes.
  EXPECT_TRUE(is_in_workspace_roots({}, ""));
  // The id is refused as a title here but accepted by the name-or-id check below; discovery relies
  // on that difference to fall back to ids.
  EXPECT_FALSE(is_usable_codex_title("t1", "t1"));
  EXPECT_FALSE(is_usable_codex_title(std::string(181, 'a'), "t"));
  EXPECT_FALSE(is_usable_codex_title("two\nlines", "t"));
  EXPECT_TRUE(is_usable_codex_name_or_id("t1", "t1"));
  EXPECT_EQ(choose_codex_thread_title("t", {" untitled ", "", " Real "}), "Real");
}

// Prepares a fake app whose reply to the history request is the given result; the flag makes it
// answer without an id.
FakeCodexDesktop::Options desktop_answering(std::string history_result, bool answer_without_id) {
  FakeCodexDesktop::Options options;
  options.results["thread-follower-load-complete-history"] = std::move(history_result);
  options.answer_without_id = answer_without_id;
  return options;
}

TEST(CodexIpcProbe, OwnershipAnswers) {
  TempDir dir;
  CodexIpcProbeOptions options;
  // Generous limits, so that a slow machine does not turn an expected success into a false answer.
  options.connect_window = std::chrono::milliseconds(5000);
  options.response_wait = std::chrono::milliseconds(30000);
  options.socket_path = dir / "absent";
  EXPECT_FALSE(probe_codex_desktop_ipc("t1", options));  // no app: false at once
  EXPECT_FALSE(probe_codex_desktop_ipc("  ", options));

  options.socket_path = dir / "owner";
  std::vector<std::string> frames;
  {
    FakeCodexDesktop app(options.socket_path, desktop_answering(" Success ", false));
    // The padded thread id and the padded, capitalized result check that both are normalized on
    // the way.
    EXPECT_TRUE(probe_codex_desktop_ipc(" t1 ", options));
    frames = app.finish();
  }
  // Handshake, a declined discovery request, then the history request are examined; the assertion
  // guards the indexing below.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(json_string_field(frames[0], "method"), "initialize");
  EXPECT_NE(frames[0].find("\"params\":{\"clientType\":\"tamrel-discovery\"}"), std::string::npos);
  // The app asks mid-conversation whether this client can handle something. The probe must
  // decline, echoing the request id "d1", and go on waiting for its own answer.
  EXPECT_EQ(
      frames[1],
      R"({"type":"client-discovery-response","requestId":"d1","discoveryId":"x","method":"m","params":{"clientType":"tamrel-discovery","canHandle":false}})");
  EXPECT_NE(frames[2].find("\"method\":\"thread-follower-load-complete-history\",\"version\":1,"
                           "\"params\":{\"conversationId\":\"t1\"}"),
            std::string::npos);

  options.socket_path = dir / "refuses";
  {
    FakeCodexDesktop app(options.socket_path, desktop_answering("error", true));
    EXPECT_FALSE(probe_codex_desktop_ipc("t1", options));
  }
}

// The waits are short because the silent connection is meant to run into them.
TEST(CodexIpcProbe, BadFramesAndSilentPeersEndWithFalse) {
  TempDir dir;
  CodexIpcProbeOptions options;
  options.socket_path = dir / "bad";
  options.connect_window = std::chrono::milliseconds(500);
  options.response_wait = std::chrono::milliseconds(300);
  platform::LocalServer server;
  ASSERT_TRUE(server.listen(options.socket_path).ok());
  std::promise<void> probe_returned;
  std::future<void> probe_done = probe_returned.get_future();
  bool silent_until_probe_returned = false;
  std::thread peer([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    CodexDesktopIpcClient client;
    if (server.accept(deadline, client.socket)) return;
    std::string frame;
    std::string error;
    read_ipc_frame(client, frame, deadline, error);
    // Frames start with a four-byte length; a length of zero announces no content and must be
    // refused.
    const unsigned char zero_length[4] = {0, 0, 0, 0};
    client.socket.write_exact(zero_length, 4, deadline);
    // Second connection: say nothing and keep it open until the probe has given up, so only
    // the probe's own deadline can end it.
    CodexDesktopIpcClient silent;
    if (server.accept(deadline, silent.socket)) return;
    read_ipc_frame(silent, frame, deadline, error);
    // Ready means the probe returned by itself. Had it waited for the peer to hang up, this wait
    // would run out after 60 seconds and store false.
    silent_until_probe_returned = probe_done.wait_for(kSilentPeerHold) == std::future_status::ready;
  });
  // One call for each connection the peer accepts: first the zero-length frame, then the silence.
  EXPECT_FALSE(probe_codex_desktop_ipc("t1", options));
  EXPECT_FALSE(probe_codex_desktop_ipc("t1", options));
  // Has to precede the join, since the peer stays in its wait until this is set. The flag is read
  // only after the join, when the peer has finished writing it.
  probe_returned.set_value();
  peer.join();
  EXPECT_TRUE(silent_until_probe_returned);
}

TEST_F(CodexDiscoveryTest, TargetedWorkspaceThreadUsesTheProbe) {
  discovery_sqlite_exec(
      db(), std::string(kThreadsTable) +
                "insert into threads values('t3','Open Folder','/w',0,1,3,'vscode','user');");
  write_file(global(), R"({"active-workspace-roots":["/w"]})");
  CodexDiscoveryOptions options;
  options.probe.socket_path = dir_ / "codex-ipc";
  options.probe.connect_window = std::chrono::milliseconds(5000);
  options.probe.response_wait = std::chrono::milliseconds(30000);
  // Nothing listens on the socket yet. The targeted row keeps its proof from the workspace match
  // and only lacks the owner source.
  DiscoveryReport without_app = discover_codex_threads("Open Folder", options);
  ASSERT_EQ(without_app.rows.size(), 1u);
  EXPECT_EQ(without_app.rows[0].source, "codex_targeted_active_workspace_vscode_thread");
  EXPECT_TRUE(without_app.rows[0].has_enrollment_proof);
  {
    FakeCodexDesktop app(options.probe.socket_path, desktop_answering("success", false));
    // Targets the same thread by id instead of name; with the app answering, the source rises to
    // the owner's.
    DiscoveryReport owned = discover_codex_threads("t3", options);
    ASSERT_EQ(owned.rows.size(), 1u);
    EXPECT_EQ(owned.rows[0].source, "codex_targeted_desktop_ipc_owner");
    EXPECT_EQ(owned.rows[0].evidence.back(), "codex_desktop_ipc_owner_found");
  }
}

}  // namespace
}  // namespace tamrel
