/*
 * Tests the Cursor bridge from its file formats up to whole commands. The fixture points the state
 * root at a temporary folder and puts a fake opener first on PATH, so a command's files and opened
 * URIs can be inspected afterwards. FakeCursorBridge plays the extension: it registers in that
 * folder, picks up commands and writes the answer a test supplies. A typical test sets up the
 * registry, calls send() and checks the DeliveryResult together with what is left on disk. Tests
 * that need no state root use plain TEST instead of the fixture.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

#include "foundation/text.h"
#include "platform/process.h"
#include "providers/codex_cursor/cursor_bridge_choice.h"
#include "providers/codex_cursor/cursor_bridge_command.h"
#include "providers/codex_cursor/cursor_bridge_files.h"
#include "support/cursor_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeCursorBridge;
using testing::fixture_program;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using Json = nlohmann::json;

// Shared by the default target and the fake bridge's accepted results, so an answer names the
// composer that was asked for.
constexpr const char* kComposer = "3b241101-e2bb-4255-8caf-4136c566a962";

// A state root, and the fake opener installed as xdg-open first on PATH.
class CursorBridgeTest : public ::testing::Test {
 protected:
  // The environment is set in the initialisers, before the body runs and before a test can resolve
  // the state root. PATH keeps the system folders behind the fake one, so other programs are still
  // found.
  CursorBridgeTest()
      : local_("LOCALAPPDATA", (dir_ / "local").string()),
        path_("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"),
        opener_log_("FAKE_OPENER_LOG", (dir_ / "opened.log").string()),
        opener_exit_("FAKE_OPENER_EXIT", std::nullopt) {
    // copy_file does not create the target folder, so it must exist first.
    fs::create_directories(dir_ / "bin");
    fs::copy_file(fixture_program("fake_opener"), dir_ / "bin" / "xdg-open");
  }

  // Spelled out instead of taken from state_registry_dir(), so the tests also check where the code
  // puts its files.
  fs::path registry() const { return dir_ / "local" / "Tamrel" / "registry"; }

  // One entry for each line in the opener's log. No log file means the opener did not run, and
  // gives an empty list instead of a read error.
  std::vector<std::string> opened() const {
    std::vector<std::string> uris;
    if (!fs::exists(dir_ / "opened.log")) return uris;
    std::istringstream in(read_file(dir_ / "opened.log"));
    for (std::string line; std::getline(in, line);) uris.push_back(line);
    return uris;
  }

  // A missing folder counts as 0, just like an empty one, so a test that cares about the
  // difference must ask exists(). Temporary files are counted too, which lets an exact count catch
  // one left behind.
  std::size_t files_in(const char* folder) const {
    std::error_code error;
    auto it = fs::directory_iterator(registry() / folder, error);
    return error ? 0 : std::distance(it, fs::directory_iterator());
  }

  // Overwrites the whole registry with a "bridges" member alone, which is enough for
  // read_cursor_bridges; a table test can call it again for each case.
  void write_registry(const Json& bridges) {
    fs::create_directories(registry());
    write_file(registry() / "cursor-bridge.json", Json{{"bridges", bridges}}.dump(2));
  }

  AgentRecord target(const std::string& session = std::string("cursor:composer:") + kComposer) {
    AgentRecord agent;
    agent.display_name = "Helper";
    agent.provider = "cursor";
    agent.provider_session_id = session;
    return agent;
  }

  // Sends to the default target without a name, role or correlation code. An empty method is a
  // valid request and selects the default methods.
  DeliveryResult send(const std::string& body, const CursorBridgeCommandOptions& options = {},
                      const std::string& method = "") {
    return run_cursor_bridge_command("send_to_cursor_existing_composer", target(), body, "", method,
                                     "", "", options);
  }

  // dir_ must stay the first member: the environment values are built from its path, and since
  // members are destroyed in reverse order the environment objects go before the folder does.
  TempDir dir_;
  ScopedEnv local_, path_, opener_log_, opener_exit_;
};

// Compares the full text, so a change in member order, indentation or escaping shows up. Fields
// left unset are still written: requested_name, message_role and correlation_code as empty
// strings, correlation_timeout_ms as 0.
TEST(CursorBridgeFiles, CommandAndCancellationLayout) {
  CursorBridgeCommand command;
  command.command_id = "0123456789abcdef0123456789abcdef";
  command.operation = "send_to_cursor_existing_composer";
  command.provider_session_id = "cursor:composer:abc";
  command.cursor_composer_id = "abc";
  command.target_agent = "Helper \"one\"";
  command.target_bridge_id = "b1";
  command.target_workspace_name = "project";
  command.target_workspace_uri = "file:///project";
  command.target_bridge_reason = "selected_only_agent_window_bridge";
  command.requested_delivery_method = "B";
  command.message = "line one\nline two";
  command.delivery_methods = {"direct_loaded_agent_submit", "surface_then_ui_handler_submit"};
  command.timeout_ms = 250000;
  command.created_at_unix_ms = 1000;
  command.created_at = "2026-01-01T00:00:00Z";
  EXPECT_EQ(format_cursor_bridge_command(command),
            "{\n"
            "  \"schema_version\": 2,\n"
            "  \"command_id\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"provider\": \"cursor\",\n"
            "  \"operation\": \"send_to_cursor_existing_composer\",\n"
            "  \"provider_session_id\": \"cursor:composer:abc\",\n"
            "  \"cursor_composer_id\": \"abc\",\n"
            "  \"target_agent\": \"Helper \\\"one\\\"\",\n"
            "  \"target_bridge_id\": \"b1\",\n"
            "  \"target_workspace_name\": \"project\",\n"
            "  \"target_workspace_uri\": \"file:///project\",\n"
            "  \"target_bridge_reason\": \"selected_only_agent_window_bridge\",\n"
            "  \"requested_name\": \"\",\n"
            "  \"defer_initial_message_until_enrolled\": false,\n"
            "  \"correlation_timeout_ms\": 0,\n"
            "  \"requested_delivery_method\": \"B\",\n"
            "  \"message_role\": \"\",\n"
            "  \"correlation_code\": \"\",\n"
            "  \"message\": \"line one\\nline two\",\n"
            "  \"delivery_methods\": [\n"
            "    \"direct_loaded_agent_submit\",\n"
            "    \"surface_then_ui_handler_submit\"\n"
            "  ],\n"
            "  \"timeout_ms\": 250000,\n"
            "  \"created_at_unix_ms\": 1000,\n"
            "  \"expires_at_unix_ms\": 251000,\n"
            "  \"status\": \"queued\",\n"
            "  \"created_at\": \"2026-01-01T00:00:00Z\"\n"
            "}\n");
  EXPECT_EQ(format_cursor_bridge_cancellation("id1", "why \"not\"", "2026-01-01T00:00:00Z"),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"command_id\": \"id1\",\n"
            "  \"status\": \"canceled\",\n"
            "  \"reason\": \"why \\\"not\\\"\",\n"
            "  \"canceled_at\": \"2026-01-01T00:00:00Z\"\n"
            "}\n");
  EXPECT_EQ(cursor_bridge_uri("a b/c"),
            "cursor://tamrel.tamrel-cursor-bridge/execute?command_id=a%20b%2Fc");
}

// Bad registries must cost entries, not throw. The second half checks how odd values in otherwise
// good entries are converted.
TEST_F(CursorBridgeTest, RegistryReaderNeverFails) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> ids;
  };
  // In the torn case "a" is complete and survives, while "b" is cut off and is lost. In the last
  // case the blank id, the missing id and the bare number 7 drop out, and " c " is trimmed to "c".
  const Case cases[] = {
      {"missing", "", {}},
      {"not JSON", "this is not json", {}},
      {"torn", R"({"bridges": [{"bridge_id": "a"}, {"bridge_id": "b", "surf)", {"a"}},
      {"no bridges", R"({"schema_version": 1, "commands": []})", {}},
      {"blank and missing ids",
       R"({"bridges": [{"bridge_id": "  "}, {"surface": "x"}, {"bridge_id": " c "}, 7]})",
       {"c"}},
  };
  for (const Case& c : cases) {
    // An empty text stands for no file at all. fs::remove returns false instead of throwing when
    // there is nothing to remove, so the first case can run before the folder exists.
    fs::remove(registry() / "cursor-bridge.json");
    if (!c.text.empty()) write_file(registry() / "cursor-bridge.json", c.text);
    std::vector<std::string> ids;
    for (const CursorBridgeRecord& bridge : read_cursor_bridges()) ids.push_back(bridge.bridge_id);
    EXPECT_EQ(ids, c.ids) << c.label;
  }

  // Bridge "a" has a process id that is no number and a start time too large for 64 bits, both
  // read as 0; "yes" counts as true, and last_seen_at fills in for registered_at. Bridge "b" has a
  // real JSON number, read as 42, a negative start time, read as 0, and a registered_at that wins
  // over last_seen_at.
  write_file(registry() / "cursor-bridge.json", R"({"bridges": [
    {"bridge_id": "a", "last_seen_at": "2026-02-01", "capabilities": ["x", "queued_command_watch_v1"],
     "extension_host_process_id": "abc", "extension_host_started_at_unix_ms": "99999999999999999999999",
     "command_watcher_active": "yes", "selected_composer_ids": ["s1", "s2"]},
    {"bridge_id": "b", "registered_at": "r", "last_seen_at": "l",
     "extension_host_process_id": 42, "extension_host_started_at_unix_ms": "-5"}]})");
  auto bridges = read_cursor_bridges();
  ASSERT_EQ(bridges.size(), 2u);
  EXPECT_EQ(bridges[0].registered_at, "2026-02-01");
  // The array comes back as compact text, without the blank after the comma that the file has; the
  // queued-watch check relies on finding the quoted name in this text.
  EXPECT_EQ(bridges[0].capabilities, R"(["x","queued_command_watch_v1"])");
  EXPECT_EQ(bridges[0].extension_host_process_id, 0u);
  EXPECT_EQ(bridges[0].extension_host_started_at_unix_ms, 0u);
  EXPECT_TRUE(bridges[0].command_watcher_active);
  EXPECT_EQ(bridges[0].selected_composer_ids, R"(["s1","s2"])");
  EXPECT_EQ(bridges[1].registered_at, "r");
  EXPECT_EQ(bridges[1].extension_host_process_id, 42u);
  EXPECT_EQ(bridges[1].extension_host_started_at_unix_ms, 0u);
}

// Uses a real child process as the extension host, because the check compares the registered start
// time with the creation time the system reports. A sleep of 30 seconds outlasts the checks and
// ends by itself if an assertion stops the test early.
TEST(CursorBridgeChoice, LivenessAtTheStartTimeBoundary) {
  platform::SpawnRequest request;
  request.executable = "/bin/sleep";
  request.arguments = {"30"};
  request.environment = platform::environment_entries();
  platform::SpawnOutcome child = platform::spawn(request);
  ASSERT_GT(child.pid, 0);
  // Read while the child runs; the optional is taken without a check, so this depends on the
  // process still being there.
  const uint64_t started = *platform::process_creation_time_unix_ms(child.pid);
  CursorBridgeRecord bridge;
  bridge.extension_host_process_id = static_cast<uint64_t>(child.pid);
  struct Case {
    uint64_t registered;
    bool live;
  };
  // The tolerance is 10000 ms either way and includes its ends: 10000 off is live, 10001 off is
  // not. A start time of 0, which the registry reader gives for unusable text, is not live either.
  const Case cases[] = {{started, true},          {started + 10000, true},  {started - 10000, true},
                        {started + 10001, false}, {started - 10001, false}, {0, false}};
  for (const Case& c : cases) {
    bridge.extension_host_started_at_unix_ms = c.registered;
    // The subtraction is unsigned and wraps when the registered time is the earlier one; the cast
    // makes the failure message show -10001 instead of a huge number.
    EXPECT_EQ(cursor_bridge_host_is_live(bridge), c.live)
        << static_cast<int64_t>(c.registered - started);
  }
  bridge.extension_host_started_at_unix_ms = started;
  // This is 2 to the power of 32. Cut to a 32-bit process id it would become 0, so the value has
  // to be refused before it is narrowed.
  bridge.extension_host_process_id = 4294967296ull;
  EXPECT_FALSE(cursor_bridge_host_is_live(bridge));
  bridge.extension_host_process_id = 0;
  EXPECT_FALSE(cursor_bridge_host_is_live(bridge));

  bridge.extension_host_process_id = static_cast<uint64_t>(child.pid);
  // The kill alone is not enough: until it is reaped, a dead child keeps its process id as a
  // zombie. After the reap the id no longer belongs to it.
  kill(child.pid, SIGKILL);
  platform::reap(child.pid, true);
  EXPECT_FALSE(cursor_bridge_host_is_live(bridge));
}

// The prefix is matched with its case, and the id after it keeps its own. Text without the prefix
// gives an empty id, not the text itself, which the "no prefix skips the match" case of
// ChoiceTable depends on.
TEST(CursorBridgeChoice, SessionIdConversions) {
  EXPECT_EQ(composer_id_from_session_id("  cursor:composer:ABC  "), "ABC");
  EXPECT_EQ(composer_id_from_session_id("CURSOR:COMPOSER:ABC"), "");
  EXPECT_EQ(composer_id_from_session_id("abc"), "");
  EXPECT_EQ(cursor_session_id_from_composer(" x "), "cursor:composer:x");
}

// Checks both which bridge is picked and the reason word, as the reason also goes into the command
// file and the evidence.
TEST_F(CursorBridgeTest, ChoiceTable) {
  // Gives a bridge that passes the liveness check; the id and the time vary, so the cases can
  // differ in order alone.
  auto live = [](const std::string& id, const std::string& at) {
    FakeCursorBridge::Options options;
    options.bridge_id = id;
    Json entry = FakeCursorBridge::bridge_entry(options);
    entry["registered_at"] = at;
    return entry;
  };
  // Carries the latest date in the table yet must lose to a live bridge: process id 0 can never be
  // a running host.
  Json stale = live("stale", "2026-09-09");
  stale["extension_host_process_id"] = 0;
  // Has neither surface nor workspace URI and is recognised by its workspace name. The editor
  // variant below has the same name but a surface of "editor_window", which shows that the name
  // alone does not make a bridge eligible.
  Json empty_window = live("empty", "2026-01-05");
  empty_window["surface"] = "";
  empty_window["workspace_uri"] = "";
  empty_window["workspace_name"] = "Cursor Empty Window";
  Json editor = live("editor", "2026-09-09");
  editor["surface"] = "editor_window";
  Json editor_empty_named = editor;
  editor_empty_named["workspace_name"] = "Cursor Empty Window";
  Json older_showing = live("older", "2026-01-01");
  older_showing["selected_composer_ids"] = Json::array({kComposer});

  struct Case {
    const char* label;
    Json bridges;
    std::string operation;
    std::string session;
    std::string chosen;
    std::string reason;
  };
  const std::string composer_session = std::string("cursor:composer:") + kComposer;
  // "stale only" counts 1, not 2, because the editor bridge is already out before liveness is
  // looked at. An older bridge that shows the composer beats a newer one, but a session id without
  // the prefix yields no composer id, so the newest is taken. The last case puts the newest first
  // in the file, so picking by position would fail: "2026-03-02T00" sorts after "2026-03-01T23" as
  // text.
  const Case cases[] = {
      {"none", Json::array(), "send", composer_session, "", "no_cursor_bridge_registered"},
      {"no eligible", Json::array({editor, editor_empty_named}), "send", composer_session, "",
       "no_cursor_agent_window_bridge_registered"},
      {"stale only", Json::array({stale, editor}), "send", composer_session, "",
       "no_live_cursor_agent_window_bridge_registered stale_or_unverifiable=1"},
      {"empty window eligible", Json::array({empty_window, stale}), "send", composer_session,
       "empty", "selected_only_agent_window_bridge"},
      {"older shows composer", Json::array({older_showing, live("newer", "2026-01-02")}), "send",
       composer_session, "older", "selected_agent_window_bridge_with_active_or_selected_composer"},
      {"no prefix skips the match", Json::array({older_showing, live("newer", "2026-01-02")}),
       "send", kComposer, "newer",
       "selected_newest_agent_window_bridge_without_active_composer_match"},
      {"newest for create, text order",
       Json::array({live("day2", "2026-03-02T00:00:00Z"), live("day1", "2026-03-01T23:59:59Z")}),
       "create_cursor_composer", "", "day2", "selected_newest_agent_window_bridge_for_create"},
  };
  for (const Case& c : cases) {
    write_registry(c.bridges);
    CursorBridgeChoice choice = choose_cursor_bridge(c.operation, target(c.session));
    EXPECT_EQ(choice.bridge ? choice.bridge->bridge_id : "", c.chosen) << c.label;
    EXPECT_EQ(choice.reason, c.reason) << c.label;
  }

  // The asked-for id is trimmed and then compared with its case against the active and the
  // selected composers. A blank id matches nothing, so a target without a composer id cannot pick
  // a bridge by accident.
  CursorBridgeRecord record;
  record.active_composer_id = "x";
  record.selected_composer_ids = R"(["y"])";
  EXPECT_TRUE(cursor_bridge_shows_composer(record, " x "));
  EXPECT_TRUE(cursor_bridge_shows_composer(record, "y"));
  EXPECT_FALSE(cursor_bridge_shows_composer(record, "X"));
  EXPECT_FALSE(cursor_bridge_shows_composer(record, " "));
  // The watch needs the flag, the quoted capability and a live host.
  record.command_watcher_active = true;
  // Each failing case below breaks one condition. The quotes matter: "queued_command_watch_v1" is
  // also the beginning of "queued_command_watch_v10", and the closing quote keeps the second from
  // counting as the first.
  record.capabilities = R"(["queued_command_watch_v1"])";
  // The test's own process serves as the live host, with its real start time.
  record.extension_host_process_id = static_cast<uint64_t>(getpid());
  record.extension_host_started_at_unix_ms = *platform::process_creation_time_unix_ms(getpid());
  EXPECT_TRUE(cursor_bridge_supports_queued_watch(record));
  record.capabilities = R"(["queued_command_watch_v10"])";
  EXPECT_FALSE(cursor_bridge_supports_queued_watch(record));
  // Restored so that the dead host is the one reason left for the last check to fail.
  record.capabilities = R"(["queued_command_watch_v1"])";
  record.extension_host_process_id = 0;
  EXPECT_FALSE(cursor_bridge_supports_queued_watch(record));
}

// Sends the same message with and without an active watcher. A watching bridge finds the command
// file itself, so nothing may be opened; otherwise exactly one URI carries the command's id. In
// both rounds the answer must lead to the same accepted result.
TEST_F(CursorBridgeTest, WatcherPathOpensNothingAndUriPathOpensOnce) {
  for (bool watcher : {true, false}) {
    FakeCursorBridge::Options options;
    options.watcher = watcher;
    options.opener_log = dir_ / "opened.log";
    options.answer = [](const Json& command) {
      EXPECT_EQ(command["target_bridge_id"], "bridge-1");
      return FakeCursorBridge::accepted_result("bridge-1", kComposer);
    };
    // The log outlives a round, so it is cleared to make opened() count this round alone.
    fs::remove(dir_ / "opened.log");
    FakeCursorBridge bridge(registry(), options);
    // The blanks around the letter are trimmed: the command file holds "B" as the requested method
    // and, as its delivery methods, just the canonical name for B.
    DeliveryResult result = send("hello", {}, " B ");
    EXPECT_TRUE(result.accepted) << result.error << " " << result.evidence;
    EXPECT_EQ(result.state, "accepted_by_provider");
    // The part after the colon is the winning method from the bridge's answer, not the requested
    // one. The request was for direct_loaded_agent_submit, while the fake reports another, and
    // that one is shown.
    EXPECT_EQ(result.method_used,
              "tamrel_cursor_bridge_multi_method:surface_then_direct_loaded_agent_submit");
    EXPECT_EQ(result.delivered_session_id, std::string("cursor:composer:") + kComposer);
    EXPECT_EQ(opened().size(), watcher ? 0u : 1u);
    EXPECT_NE(
        result.evidence.find(watcher ? " trigger=cursor_bridge_command_watcher "
                                     : " trigger=cursor_bridge_uri_execute_no_active_watcher "),
        std::string::npos);
    // An assertion, because the next line takes the first command and would read past the end of
    // an empty list.
    ASSERT_EQ(bridge.commands().size(), 1u);
    const Json command = bridge.commands()[0];
    EXPECT_EQ(command["requested_delivery_method"], "B");
    EXPECT_EQ(command["delivery_methods"], Json::array({"direct_loaded_agent_submit"}));
    EXPECT_EQ(command["message"], "hello");
    EXPECT_EQ(command["cursor_composer_id"], kComposer);
    if (!watcher) {
      EXPECT_EQ(opened()[0], "cursor://tamrel.tamrel-cursor-bridge/execute?command_id=" +
                                 command["command_id"].get<std::string>());
    }
  }
}

// Starts from one accepted answer and changes a few fields per case to check how the adapter
// judges it. The outcome depends on the bridge id, the window the answer came from, and then the
// status and the accepted flag.
TEST_F(CursorBridgeTest, ResultRules) {
  struct Case {
    const char* label;
    Json result;
    bool accepted;
    std::string error;
    std::string method;
  };
  const Json accepted = Json::parse(FakeCursorBridge::accepted_result("bridge-1", kComposer));
  Json other_bridge = accepted;
  other_bridge["bridge_id"] = "bridge-2";
  // With a known target bridge, an answer without a bridge id is treated the same as one from
  // another bridge.
  Json no_bridge = accepted;
  no_bridge.erase("bridge_id");
  // The same empty-window form that makes a bridge eligible in ChoiceTable is accepted as an agent
  // window in a result.
  Json empty_window = accepted;
  empty_window["surface"] = "";
  empty_window["workspace_uri"] = "";
  empty_window["workspace_name"] = "Cursor Empty Window";
  Json editor = accepted;
  editor["surface"] = "editor";
  // Either sign is enough for acceptance: this case has an accepting status with the flag off, the
  // next one has the flag on with an empty status. Without a winning method, method_used stays at
  // its plain name with no colon.
  Json status_only = accepted;
  status_only["accepted_by_provider"] = false;
  status_only["status"] = "accepted_by_loaded_agent";
  status_only["winning_method"] = "direct_chat_service_submit";
  Json flag_only = accepted;
  flag_only["status"] = "";
  flag_only.erase("winning_method");
  // Comes from the right bridge and window, so the verdict rests on the flag and status; the
  // details text then becomes the error.
  Json failed = accepted;
  failed["accepted_by_provider"] = false;
  failed["status"] = "failed";
  failed["details"] = "composer not found";
  const Case cases[] = {
      {"wrong bridge", other_bridge, false, "Cursor bridge result was handled by the wrong bridge.",
       "tamrel_cursor_bridge_multi_method"},
      {"no bridge id", no_bridge, false, "Cursor bridge result was handled by the wrong bridge.",
       "tamrel_cursor_bridge_multi_method"},
      {"empty window", empty_window, true, "",
       "tamrel_cursor_bridge_multi_method:surface_then_direct_loaded_agent_submit"},
      {"editor", editor, false, "Cursor bridge result did not come from the agent window.",
       "tamrel_cursor_bridge_multi_method"},
      {"status only", status_only, true, "",
       "tamrel_cursor_bridge_multi_method:direct_chat_service_submit"},
      {"flag only", flag_only, true, "", "tamrel_cursor_bridge_multi_method"},
      {"failed", failed, false, "composer not found", "tamrel_cursor_bridge_multi_method"},
      {"torn", Json("{\"status\": \"accepted_by_provider\", \"bridge_id\": \"bri"), false,
       "Cursor bridge result was handled by the wrong bridge.",
       "tamrel_cursor_bridge_multi_method"},
  };
  for (const Case& c : cases) {
    FakeCursorBridge::Options options;
    options.answer = [&](const Json&) {
      // The torn case is stored as a JSON string and sent raw. dump() would quote and escape it
      // into valid JSON, and the adapter would no longer see a cut-off file.
      return c.result.is_string() ? c.result.get<std::string>() : c.result.dump();
    };
    FakeCursorBridge bridge(registry(), options);
    DeliveryResult result = send("hello");
    EXPECT_EQ(result.accepted, c.accepted) << c.label;
    EXPECT_EQ(result.state, c.accepted ? "accepted_by_provider" : "failed") << c.label;
    EXPECT_EQ(result.error, c.error) << c.label;
    EXPECT_EQ(result.method_used, c.method) << c.label;
  }
  // The adapter deletes none of the files.
  EXPECT_EQ(files_in("cursor-bridge-commands"), std::size(cases));
  // Eight cases leave eight files in each folder, so the sends did not share an id and no
  // temporary file stayed behind.
  EXPECT_EQ(files_in("cursor-bridge-results"), std::size(cases));
}

// The bridge gets no answer function, so it picks up the command but writes no result. The wait
// runs out and a cancellation with the same command id must follow.
TEST_F(CursorBridgeTest, UnansweredCommandIsCancelled) {
  FakeCursorBridge::Options options;
  FakeCursorBridge bridge(registry(), options);
  CursorBridgeCommandOptions short_wait;
  // The zero replaces the command's own time-out in the wait, and the grace is added to it, so the
  // wait lasts 20 ms while the command file keeps its normal time-out.
  short_wait.result_wait_ms = 0;
  short_wait.result_grace_ms = 20;
  DeliveryResult result = send("hello", short_wait);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.error, "timed out waiting for Tamrel Cursor bridge result");
  // send() can return before the fake bridge has seen the command file, so its list is read only
  // after this wait.
  ASSERT_TRUE(bridge.wait_for_commands(1));
  ASSERT_EQ(bridge.commands().size(), 1u);
  const std::string id = bridge.commands()[0]["command_id"];
  const Json cancellation =
      Json::parse(read_file(registry() / "cursor-bridge-cancellations" / (id + ".json")));
  EXPECT_EQ(cancellation["reason"], "provider_result_wait_timeout");
  EXPECT_EQ(cancellation["status"], "canceled");
  // Matches the pieces as one string, which fixes their order in the evidence as well as their
  // values.
  EXPECT_NE(
      result.evidence.find(" wait_detail=result_file_timeout watcher_primary_available=true "
                           "trigger=cursor_bridge_command_watcher "
                           "target_bridge_reason=selected_only_agent_window_bridge "
                           "cancellation_written=true cancellation_detail=cancellation_written "
                           "path="),
      std::string::npos)
      << result.evidence;
}

// Covers the gap between the end of the wait and the cancellation: the adapter must look for the
// result once more before it cancels.
TEST_F(CursorBridgeTest, ResultLandingJustAfterTheWaitIsUsed) {
  // Nobody answers: the replaced wait lands the result itself, after its own time-out.
  CursorBridgeCommandOptions late;
  // Writes the answer and still reports a time-out. The bridge id is empty because no bridge is
  // registered here, so no target was chosen; with a target, ResultRules shows that a missing id
  // is refused.
  late.wait_for_result = [](const fs::path& result, int64_t, std::string& detail) {
    write_file(result, FakeCursorBridge::accepted_result("", kComposer));
    detail = "result_file_timeout";
    return false;
  };
  DeliveryResult result = send("hello", late);
  EXPECT_TRUE(result.accepted) << result.error;
  EXPECT_NE(result.evidence.find("wait_detail=result_file_timeout final_result_recheck=present "),
            std::string::npos);
  // A result found by the last look counts as the answer, so the command must not be cancelled as
  // well.
  EXPECT_EQ(files_in("cursor-bridge-cancellations"), 0u);
  // With no bridge registered the command still went out through the URI.
  EXPECT_EQ(opened().size(), 1u);
}

// Checks that bad arguments and an unhealthy patch stop a command before the registry folder
// exists, and then that a failing opener is reported.
TEST_F(CursorBridgeTest, RefusalsWriteNoFile) {
  struct Case {
    const char* label;
    std::string operation;
    std::string session;
    std::string message;
    std::string method;
    std::string error;
  };
  // Blanks count as empty for the operation, session and message. Creating a composer needs a
  // message but no session, so its case fails on the message. The unknown method is quoted
  // trimmed: " f " is reported as "f".
  const Case cases[] = {
      {"empty operation", "  ", "cursor:composer:x", "hi", "", "Cursor bridge operation is empty"},
      {"blank session", "send_to_cursor_existing_composer", "  ", "hi", "",
       "Cursor target is missing provider_session_id"},
      {"blank message", "send_to_cursor_existing_composer", "cursor:composer:x", " \n", "",
       "Cursor bridge command message is empty"},
      {"blank create message", "create_cursor_composer", "", "", "",
       "Cursor bridge command message is empty"},
      {"unknown method", "send_to_cursor_existing_composer", "cursor:composer:x", "hi", " f ",
       "Unsupported Cursor delivery method: f"},
  };
  for (const Case& c : cases) {
    DeliveryResult result =
        run_cursor_bridge_command(c.operation, target(c.session), c.message, "", c.method, "", "");
    EXPECT_FALSE(result.accepted) << c.label;
    EXPECT_EQ(result.error, c.error) << c.label;
    EXPECT_EQ(result.method_used, "tamrel_cursor_bridge_multi_method") << c.label;
  }
  // An unhealthy Cursor patch stops every operation first.
  write_file(dir_ / "local" / "Tamrel" / "status" / "cursor-patch.json",
             R"({"provider": "cursor", "patch_status": "failed"})");
  DeliveryResult gated = send("hello");
  EXPECT_EQ(gated.method_used, "cursor_patch_status_gate");
  EXPECT_EQ(gated.error, "Cursor provider patch is unhealthy");
  // Checked after the table and the gated send together, so it covers them all: none got as far as
  // creating the folder.
  EXPECT_FALSE(fs::exists(registry()));
  EXPECT_TRUE(opened().empty());

  // A rename needs no message.
  fs::remove(dir_ / "local" / "Tamrel" / "status" / "cursor-patch.json");
  // Makes the fake opener fail with code 2 until the end of the test. No bridge is registered, so
  // the rename has to go through the URI and meets that failure.
  ScopedEnv fail("FAKE_OPENER_EXIT", "2");
  DeliveryResult rename =
      run_cursor_bridge_command("rename_cursor_composer", target(), "", "New", "", "", "");
  EXPECT_EQ(rename.error, "failed to trigger Tamrel Cursor bridge URI");
  // rfind with position 0 can match at the start alone, so this tests for a prefix; the rest of
  // the evidence changes from run to run with the command id.
  EXPECT_EQ(rename.evidence.rfind("opening with xdg-open failed: 2 command_id=", 0), 0u)
      << rename.evidence;
  // A failed trigger, unlike a wait that ran out, leaves no cancellation file.
  EXPECT_EQ(files_in("cursor-bridge-cancellations"), 0u);
  // The registry was created for the extension, with the initial text.
  EXPECT_EQ(read_file(registry() / "cursor-bridge.json"), kCursorBridgeInitialRegistryText);
}

// The second call finds a registry with other content and must leave it as it is. The count of 1
// also shows that the temporary file of the first call is gone.
TEST_F(CursorBridgeTest, RegistryIsCreatedOnlyWhenAbsent) {
  ensure_cursor_bridge_registry();
  EXPECT_EQ(read_file(registry() / "cursor-bridge.json"), kCursorBridgeInitialRegistryText);
  write_file(registry() / "cursor-bridge.json", "{\"bridges\": [1]}");
  ensure_cursor_bridge_registry();
  EXPECT_EQ(read_file(registry() / "cursor-bridge.json"), "{\"bridges\": [1]}");
  EXPECT_EQ(files_in("."), 1u);
}

// A body of 409600 characters gives a watching bridge a real chance to read too early if the
// command were written in place. Three rounds repeat the race, and the number at the end of each
// body tells the messages apart.
TEST_F(CursorBridgeTest, LargeCommandIsNeverSeenHalfWritten) {
  FakeCursorBridge::Options options;
  options.answer = [](const Json&) {
    return FakeCursorBridge::accepted_result("bridge-1", kComposer);
  };
  FakeCursorBridge bridge(registry(), options);
  const std::string body(400 * 1024, 'x');
  for (int i = 0; i < 3; ++i) {
    DeliveryResult result = send(body + std::to_string(i));
    EXPECT_TRUE(result.accepted) << result.error;
  }
  // The fake bridge notes a command file it could not read whole; the check on the last message
  // then shows that the full body arrived.
  EXPECT_FALSE(bridge.saw_torn_command());
  ASSERT_EQ(bridge.commands().size(), 3u);
  EXPECT_EQ(bridge.commands()[2]["message"], body + "2");
}

// Goes through the detail words of the wait: already there, timed out, created meanwhile, and a
// folder that cannot be watched.
TEST_F(CursorBridgeTest, ResultWaitWords) {
  const fs::path results = registry() / "cursor-bridge-results";
  fs::create_directories(results);
  std::string detail;
  write_file(results / "a.json", "{}");
  // A time-out of 0 still takes the first look, so a file already present is found without
  // waiting.
  EXPECT_TRUE(wait_for_cursor_bridge_result(results / "a.json", 0, detail));
  EXPECT_EQ(detail, "result_file_already_present");
  EXPECT_FALSE(wait_for_cursor_bridge_result(results / "b.json", 0, detail));
  EXPECT_EQ(detail, "result_file_timeout");
  // The unrelated file comes first, so a wait that ended at the first change in the folder would
  // return without its own result.
  std::thread writer([&] {
    write_file(results / "other.json", "{}");
    write_file(results / "c.json", "{}");
  });
  // The thread may write the file before or after the first look, so two detail words are right;
  // the long time-out is a limit, not an expected delay.
  EXPECT_TRUE(wait_for_cursor_bridge_result(results / "c.json", 30000, detail));
  // Must run before the test ends, since destroying a thread that was not joined ends the program.
  // The checks before it use EXPECT, which does not return early.
  writer.join();
  EXPECT_TRUE(detail == "result_file_created" || detail == "result_file_already_present");
  // The parent folder does not exist, so setting up the watch fails at once; error 2 is the
  // system's "no such file or directory".
  EXPECT_FALSE(wait_for_cursor_bridge_result(registry() / "missing" / "d.json", 50, detail));
  EXPECT_EQ(detail, "result_change_wait_create_failed dir=" + (registry() / "missing").string() +
                        " error=2");
}

// The later reason must win, in a single file. The count of 1 shows that no temporary file remains
// next to it.
TEST_F(CursorBridgeTest, SecondCancellationReplacesTheFirst) {
  std::string detail;
  ASSERT_TRUE(write_cursor_bridge_cancellation("abc", "first", detail));
  EXPECT_EQ(detail, "cancellation_written path=" +
                        (registry() / "cursor-bridge-cancellations" / "abc.json").string());
  ASSERT_TRUE(write_cursor_bridge_cancellation("abc", "second", detail));
  EXPECT_EQ(
      Json::parse(read_file(registry() / "cursor-bridge-cancellations" / "abc.json"))["reason"],
      "second");
  EXPECT_EQ(files_in("cursor-bridge-cancellations"), 1u);
  // A file where the folder should be: reported, not thrown.
  write_file(dir_ / "blocker", "");
  // Moves the state root below a plain file, where no folder can be created. It takes effect in
  // the middle of the test because the path is resolved again on each call.
  ScopedEnv elsewhere("LOCALAPPDATA", (dir_ / "blocker").string());
  EXPECT_FALSE(write_cursor_bridge_cancellation("abc", "third", detail));
  EXPECT_EQ(detail.rfind("cancellation_directory_create_failed path=", 0), 0u) << detail;
}

// A letter, "method-x", "method_x" and the canonical name are accepted, without regard to case in
// the prefixed form and with blanks trimmed. Empty text is no method here, so
// run_cursor_bridge_command has to tell a blank request, which means the defaults, from an unknown
// one, which it refuses.
TEST(CursorDeliveryMethods, NamesAndDefault) {
  EXPECT_EQ(parse_cursor_delivery_method(" B "), "direct_loaded_agent_submit");
  EXPECT_EQ(parse_cursor_delivery_method("Method-C"),
            "canvas_open_then_direct_loaded_agent_submit");
  EXPECT_EQ(parse_cursor_delivery_method("method_e"), "surface_then_ui_handler_submit");
  EXPECT_EQ(parse_cursor_delivery_method("direct_chat_service_submit"),
            "direct_chat_service_submit");
  EXPECT_EQ(parse_cursor_delivery_method("f"), std::nullopt);
  EXPECT_EQ(parse_cursor_delivery_method(""), std::nullopt);
  // The default list leaves out direct_loaded_agent_submit and direct_chat_service_submit; both
  // can still be asked for by name.
  EXPECT_EQ(default_cursor_delivery_methods(),
            (std::vector<std::string>{"surface_then_direct_loaded_agent_submit",
                                      "canvas_open_then_direct_loaded_agent_submit",
                                      "surface_then_ui_handler_submit"}));
}

}  // namespace
}  // namespace tamrel
