/*
 * Exercises the adapters that hand sends, creates and renames to VS Code extensions through files
 * on disk. A test writes a registry and session storage into a temp folder, calls one adapter, and
 * checks both the returned record and the command file that was left behind. The path under test
 * runs from preflight of the registry, through a wake by URI when no bridge is ready, to the
 * command file, the opener and the result file. FakeVsCodeBridge plays the extension's side, and a
 * fake xdg-open logs the URIs instead of opening them. The fixture redirects the environment
 * variables first, so it has to be built before an adapter looks up a path.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "pipeline/provider_dispatch.h"
#include "providers/vscode/patch_status_gates.h"
#include "providers/vscode/vscode_bridge_command.h"
#include "providers/vscode/vscode_bridge_registry.h"
#include "providers/vscode/vscode_bridge_wake.h"
#include "providers/vscode/vscode_copilot_edges.h"
#include "providers/vscode/vscode_native_edges.h"
#include "support/temp_dir.h"
#include "support/vscode_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeVsCodeBridge;
using testing::fixture_program;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using Json = nlohmann::json;

// The part after the last colon is the stem of the session file: workspace_session("k1", "s1")
// writes k1/chatSessions/s1.jsonl, which is the file this id resolves to. A test that uses the id
// for a successful send has to create that file first.
constexpr const char* kNativeId = "vscode_native:session:s1";

// A state root, VS Code's storage and home in a temp folder, the fake opener as xdg-open first
// on PATH, and no wake wait unless a test asks for one.
class VsCodeBridgeTest : public ::testing::Test {
 protected:
  // Each variable is set from a path under dir_, which is why dir_ has to be constructed before
  // them. The ones given std::nullopt must not leak in from the developer's shell: a model vendor
  // set there, for example, would add model fields to commands that are expected to have none.
  VsCodeBridgeTest()
      : local_("LOCALAPPDATA", (dir_ / "local").string()),
        app_data_("APPDATA", (dir_ / "roaming").string()),
        home_("HOME", (dir_ / "home").string()),
        path_("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"),
        opener_log_("FAKE_OPENER_LOG", (dir_ / "opened.log").string()),
        opener_exit_("FAKE_OPENER_EXIT", std::nullopt),
        wake_timeout_("TAMREL_VSCODE_BRIDGE_WAKE_TIMEOUT_MS", "0"),
        wake_off_("TAMREL_DISABLE_VSCODE_BRIDGE_WAKE", std::nullopt),
        vendor_("TAMREL_VSCODE_NATIVE_MODEL_VENDOR", std::nullopt),
        model_id_("TAMREL_VSCODE_NATIVE_MODEL_ID", std::nullopt),
        family_("TAMREL_VSCODE_NATIVE_MODEL_FAMILY", std::nullopt) {
    // The copy must be named xdg-open and sit in the folder that PATH lists first, because the
    // name lookup takes the first match. With /usr/bin ahead of it, a real opener on the machine
    // could be started instead.
    fs::create_directories(dir_ / "bin");
    fs::copy_file(fixture_program("fake_opener"), dir_ / "bin" / "xdg-open");
    // The two result waits are upper bounds and are generous, so a slow machine does not fail a
    // test whose bridge does answer. The later ones are kept short because some tests run them
    // out: an unverified rename or an ambiguous create would otherwise hold up the suite.
    timings_.result_wait_ms = 20000;
    timings_.rename_result_wait_ms = 20000;
    timings_.correlation = std::chrono::milliseconds(300);
    timings_.title_verification = std::chrono::milliseconds(300);
    timings_.discovery_poll = std::chrono::milliseconds(10);
    timings_.copilot_wake_poll = std::chrono::milliseconds(5);
  }

  fs::path registry() const { return dir_ / "local" / "Tamrel" / "registry"; }
  fs::path native_dir() const { return registry() / "vscode-native"; }
  fs::path copilot_dir() const { return registry() / "vscode-copilot"; }

  // A missing log means that the opener has not run, so it gives an empty list and not an error.
  // Otherwise there is one entry per line, in the order of the calls, and the size of the list is
  // the number of URIs opened.
  std::vector<std::string> opened() const {
    std::vector<std::string> uris;
    if (!fs::exists(dir_ / "opened.log")) return uris;
    std::istringstream in(read_file(dir_ / "opened.log"));
    for (std::string line; std::getline(in, line);) uris.push_back(line);
    return uris;
  }

  // The error_code overload keeps a missing folder from throwing, and such a folder counts as 0.
  // The count takes in direct entries of every kind, so a leftover temporary file beside a
  // registry would raise it.
  static std::size_t files_in(const fs::path& folder) {
    std::error_code error;
    auto it = fs::directory_iterator(folder, error);
    return error ? 0 : std::distance(it, fs::directory_iterator());
  }

  void native_registry(const std::string& text) {
    write_file(native_dir() / "vscode-bridge.json", text);
  }
  void copilot_registry(const std::string& text) {
    write_file(copilot_dir() / "vscode-bridge.json", text);
  }

  // A native session in a workspace window's storage.
  void workspace_session(const std::string& key, const std::string& id) {
    write_file(dir_ / "roaming" / "Code" / "User" / "workspaceStorage" / key / "chatSessions" /
                   (id + ".jsonl"),
               "{}");
  }

  void copilot_session(const std::string& folder, const std::string& name) {
    write_file(dir_ / "home" / ".copilot" / "session-state" / folder / "workspace.yaml",
               "id: " + folder + "\nname: " + name + "\n");
  }

  // The single bridge w1 claims storage key k1, so it owns whatever session a test puts under that
  // workspace key. An empty answer function is enough for tests that send no command. Tests change
  // the returned options before they build the bridge from them.
  FakeVsCodeBridge::Options native_options(std::function<std::string(const Json&)> answer) {
    FakeVsCodeBridge::Options options;
    options.opener_log = dir_ / "opened.log";
    options.bridges =
        Json::array({FakeVsCodeBridge::bridge("w1", {{"workspace_storage_key", "k1"}})});
    options.answer = std::move(answer);
    return options;
  }

  // Differs from the native options in its kind and in its bridge c1, which carries no workspace
  // key: the Copilot edges pick a bridge by status and capability and not by ownership of a
  // session.
  FakeVsCodeBridge::Options copilot_options(std::function<std::string(const Json&)> answer) {
    FakeVsCodeBridge::Options options;
    options.kind = FakeVsCodeBridge::Kind::copilot;
    options.opener_log = dir_ / "opened.log";
    options.bridges = Json::array({FakeVsCodeBridge::bridge("c1")});
    options.answer = std::move(answer);
    return options;
  }

  // The update comes last, so a key in extra replaces the default of the same name and any other
  // key is added at the top level. accepted({{"verified_display_name", "T"}}) is thus a full
  // acceptance that also reports a title.
  static std::string accepted(Json extra = Json::object()) {
    Json result = {
        {"status", "accepted_by_provider"}, {"accepted_by_provider", true}, {"details", "done"}};
    result.update(extra);
    return result.dump();
  }

  // The session id is stored exactly as passed, with its blanks and prefix, because several tests
  // check that the adapters trim or translate it themselves.
  static AgentRecord agent(const std::string& provider, const std::string& session,
                           const std::string& name = "Helper") {
    AgentRecord target;
    target.agent_id = "a1";
    target.display_name = name;
    target.provider = provider;
    target.provider_session_id = session;
    return target;
  }

  // The model fields keep their defaults, so a test that wants a model sets them on the returned
  // request.
  DeliveryRequest delivery(const AgentRecord& target, const std::string& body) {
    DeliveryRequest request;
    request.target = target;
    request.final_visible_body = body;
    return request;
  }

  // The order of these members matters. They are constructed from top to bottom, and the
  // environment members read dir_ in their initializers. They are destroyed in reverse, so the
  // variables go out of scope while the folder they point into still exists.
  TempDir dir_;
  ScopedEnv local_, app_data_, home_, path_, opener_log_, opener_exit_, wake_timeout_, wake_off_,
      vendor_, model_id_, family_;
  VsCodeBridgeTimings timings_;
};

// ---- registry and preflight ----

TEST_F(VsCodeBridgeTest, NativePreflightCases) {
  // The blanks, the upper case and the number 7 are deliberate. A bridge with this list passes
  // only if names are trimmed, compared without regard to case, and entries that are not strings
  // are passed over without rejecting the whole list.
  const std::string caps =
      R"(["on_demand_uri_execute_v1", " CAN_SEND_TO_NATIVE_EXISTING_SESSION ", 7])";
  // A registry of std::nullopt stands for no file at all, which differs from a file without
  // bridges. The tail is compared with the end of the detail text, so a case may spell out just
  // the last counters it cares about.
  struct Case {
    const char* label;
    std::optional<std::string> registry;
    std::string required_id;
    bool ready;
    std::string selected;
    std::string tail;
  };
  // The counters show where the search stops. With two usable bridges it ends at the first, so
  // bridges_seen is 1. With "b" required, "a" is counted under skipped_wrong_bridge. In "every
  // skip" the six entries split up as 7 invalid, one without an id, x and y inactive (y has no
  // status), z and q without the capability: 1 + 1 + 2 + 2 = 6.
  const Case cases[] = {
      {"missing", std::nullopt, "", false, "",
       " registry_missing_or_empty=true required_capabilities=on_demand_uri_execute_v1,"
       "can_send_to_native_existing_session"},
      {"bridges not an array", R"({"bridges": {}})", "", false, "",
       " registry_bridges_array_missing=true"},
      {"no bridges", R"({"schema_version": 1})", "", false, "",
       " registry_bridges_array_missing=true"},
      {"first of two wins",
       R"({"bridges": [{"bridge_id": " a ", "status": " Active ", "capabilities": )" + caps +
           R"(}, {"bridge_id": "b", "status": "registered", "capabilities": )" + caps + "}]}",
       "", true, "a",
       " bridges_seen=1 skipped_inactive=0 skipped_invalid=0 skipped_missing_id=0 "
       "skipped_wrong_bridge=0 skipped_missing_capability=0 selected_bridge_id=a"},
      {"required id names the second",
       R"({"bridges": [{"bridge_id": "a", "status": "active", "capabilities": )" + caps +
           R"(}, {"bridge_id": "b", "status": "active", "capabilities": )" + caps + "}]}",
       " b ", true, "b",
       " skipped_wrong_bridge=1 skipped_missing_capability=0 selected_bridge_id=b"},
      {"every skip",
       R"({"bridges": [7, {"status": "active"}, {"bridge_id": "x", "status": "closed"},
           {"bridge_id": "y"}, {"bridge_id": "z", "status": "active", "capabilities": [{}, 1]},
           {"bridge_id": "q", "status": "active", "capabilities": "can_send"}]})",
       "", false, "",
       " bridges_seen=6 skipped_inactive=2 skipped_invalid=1 skipped_missing_id=1 "
       "skipped_wrong_bridge=0 skipped_missing_capability=2 selected_bridge_id=[missing]"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case wrote, so that a case without a registry really starts without
    // the file. Removing a file that does not exist is not an error for fs::remove, which covers
    // the first round.
    fs::remove(native_dir() / "vscode-bridge.json");
    if (c.registry) native_registry(*c.registry);
    VsCodeNativeBridgePreflight p =
        preflight_vscode_native_bridge("send_to_native_existing_session", c.required_id);
    EXPECT_EQ(p.ready, c.ready) << c.label;
    EXPECT_EQ(p.selected_bridge_id, c.selected) << c.label;
    EXPECT_TRUE(p.detail.ends_with(c.tail)) << c.label << ": " << p.detail;
    // rfind with position 0 is a test for a prefix. The detail has to open with both registry
    // paths in every case, even when the file is missing, so that a failure message tells which
    // file was looked at.
    EXPECT_EQ(p.detail.rfind("registry_path=" + (native_dir() / "vscode-bridge.json").string() +
                                 " legacy_registry_ignored=true legacy_registry_path=" +
                                 (registry() / "vscode-bridge.json").string(),
                             0),
              0u)
        << c.label;
  }

  // With the file gone, the detail still lists what the operation needs, which makes it a simple
  // way to check the gate. A rename asks for three capabilities beyond on_demand_uri_execute_v1,
  // where a send asks for one.
  fs::remove(native_dir() / "vscode-bridge.json");
  EXPECT_TRUE(preflight_vscode_native_bridge("rename_native_session", "")
                  .detail.ends_with(" registry_missing_or_empty=true required_capabilities="
                                    "on_demand_uri_execute_v1,can_rename_native_session,"
                                    "can_observe_stable_native_title,"
                                    "transaction_scoped_file_watch_v1"));
  // An operation without a gate is ready although no registry exists at this point. The required
  // id is still trimmed and reported, from " w " to "w".
  VsCodeNativeBridgePreflight ungated = preflight_vscode_native_bridge("other", " w ");
  EXPECT_TRUE(ungated.ready);
  EXPECT_TRUE(ungated.detail.ends_with(
      " required_bridge_id=w operation_has_no_bridge_capability_gate=true"));

  // Torn and not JSON: the parser's own words follow, and the file is left as it was.
  for (const char* text : {R"({"bridges": [{"bridge_id": "a", "sta)", "not json"}) {
    // Both texts fail to parse as a whole, so the native preflight picks no bridge, not even from
    // the torn text that starts with a plausible entry. Reading the file back shows that preflight
    // does not repair or replace it.
    native_registry(text);
    VsCodeNativeBridgePreflight p =
        preflight_vscode_native_bridge("send_to_native_existing_session", "");
    EXPECT_FALSE(p.ready);
    EXPECT_NE(p.detail.find(" registry_json_invalid=true parse_error="), std::string::npos);
    EXPECT_EQ(read_file(native_dir() / "vscode-bridge.json"), text);
  }
}

// The Copilot preflight scans text where the native one parses JSON, and these cases pin down what
// follows from that. The last registry written is empty, yet the ungated operation at the end is
// still ready.
TEST_F(VsCodeBridgeTest, CopilotPreflightCases) {
  struct Case {
    const char* label;
    std::string registry;
    bool ready;
    std::string tail;
  };
  // The capability counts wherever its word occurs in the entry, here in workspace_name. In "key
  // first as a string value" the first "bridges" is the value of "note", so the next array read is
  // "other": its decoy has no status and gives skipped_inactive=1, and "late" is not reached. In
  // "torn" the first object is complete and is selected, though the text as a whole is not JSON.
  const Case cases[] = {
      {"capability word anywhere",
       R"({"bridges": [{"bridge_id": "c", "status": "active",
           "workspace_name": "CAN_SEND_TO_COPILOT_CLI_SESSION"}]})",
       true,
       " required_capability=can_send_to_copilot_cli_session bridges_seen=1 skipped_inactive=0 "
       "skipped_missing_id=0 skipped_missing_capability=0 selected_bridge_id=c"},
      {"skips", R"({"bridges": [{"status": "active"}, {"bridge_id": "x"},
           {"bridge_id": "y", "status": "active", "capabilities": ["other"]}]})",
       false,
       " bridges_seen=3 skipped_inactive=1 skipped_missing_id=1 skipped_missing_capability=1 "
       "selected_bridge_id=[missing]"},
      {"key first as a string value",
       R"({"note": "bridges", "other": [{"bridge_id": "decoy", "x": "}{"}],
           "bridges": [{"bridge_id": "late", "status": "active",
           "capabilities": ["can_send_to_copilot_cli_session"]}]})",
       false,
       " bridges_seen=1 skipped_inactive=1 skipped_missing_id=0 skipped_missing_capability=0 "
       "selected_bridge_id=[missing]"},
      {"no bridges key", R"({"schema_version": 1})", false,
       " bridges_seen=0 skipped_inactive=0 skipped_missing_id=0 skipped_missing_capability=0 "
       "selected_bridge_id=[missing]"},
      {"torn",
       R"({"bridges": [{"bridge_id": "t", "status": "active", "capabilities": ["can_send_to_copilot_cli_session"]}, {"bri)",
       true, " selected_bridge_id=t"},
      {"empty", "", false,
       " registry_missing_or_empty=true required_capability=can_send_to_copilot_cli_session"},
  };
  for (const Case& c : cases) {
    // The file is overwritten for each case, so nothing has to be removed in between. The last
    // case writes an empty file, which is reported in the same words as a missing one.
    copilot_registry(c.registry);
    VsCodeCopilotBridgePreflight p = preflight_vscode_copilot_bridge("send_to_copilot_cli_session");
    EXPECT_EQ(p.ready, c.ready) << c.label;
    EXPECT_TRUE(p.detail.ends_with(c.tail)) << c.label << ": " << p.detail;
  }
  EXPECT_TRUE(preflight_vscode_copilot_bridge("other").ready);
}

// The first call creates the folder and the file with the initial text. The second finds another
// text there and must keep it, since the registry by then belongs to the extension.
TEST_F(VsCodeBridgeTest, RegistryIsCreatedOnlyWhenMissing) {
  const fs::path path = native_dir() / "vscode-bridge.json";
  ensure_vscode_bridge_registry(path);
  EXPECT_EQ(read_file(path),
            "{\n  \"schema_version\": 1,\n  \"bridges\": [],\n  \"commands\": [],\n"
            "  \"events\": [],\n  \"results\": []\n}\n");
  native_registry(R"({"bridges": [{"bridge_id": "mine"}]})");
  ensure_vscode_bridge_registry(path);
  EXPECT_EQ(read_file(path), R"({"bridges": [{"bridge_id": "mine"}]})");
  // One entry in the folder shows that creating the registry leaves no temporary file next to it.
  EXPECT_EQ(files_in(native_dir()), 1u);
}

// ---- wake ----

TEST_F(VsCodeBridgeTest, WakeTimeoutSetting) {
  // 300000 is both the default and the upper limit: unset, blank, "abc" and a number too long to
  // hold all give it, and 900000 is cut down to it. Leading digits are enough, so "1500abc" gives
  // 1500, and a negative value becomes 0, which turns the wait off.
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {std::nullopt, 300000},
      {"  ", 300000},
      {"0", 0},
      {"-5", 0},
      {"900000", 300000},
      {"abc", 300000},
      {"1500abc", 1500},
      {" 42 ", 42},
      {"123456789012345678901234567890", 300000},
  };
  for (const auto& [value, expected] : cases) {
    // Takes the place of the fixture's "0" for one round and goes out of scope before the next
    // value is set.
    ScopedEnv env("TAMREL_VSCODE_BRIDGE_WAKE_TIMEOUT_MS", value);
    EXPECT_EQ(vscode_bridge_wake_timeout_ms(), expected) << value.value_or("[unset]");
  }
}

TEST_F(VsCodeBridgeTest, WakeReadyBeforeOrSwitchedOff) {
  // No command is sent in this test, so the fake needs no answer function. What matters is its
  // registry entry w1, which makes the native preflight ready from the start.
  FakeVsCodeBridge bridge(registry(), native_options(nullptr));
  std::string diagnostic;
  // A bridge that is already ready ends the wake before the opener is started, hence the empty log
  // below. Opening a URI here would bring up VS Code for nothing.
  EXPECT_TRUE(wake_vscode_native_bridge("send_to_native_existing_session", "", diagnostic));
  EXPECT_TRUE(diagnostic.rfind("bridge_preflight=registry_path=", 0) == 0);
  EXPECT_TRUE(diagnostic.ends_with("selected_bridge_id=w1 bridge_preflight_ready=true"));
  EXPECT_TRUE(opened().empty());

  // The value is trimmed and compared without regard to case, so "  YES " switches the wake off.
  // The id "other" below is not registered, which forces the native call past the ready check to
  // where the switch is read.
  ScopedEnv off("TAMREL_DISABLE_VSCODE_BRIDGE_WAKE", "  YES ");
  EXPECT_FALSE(wake_vscode_native_bridge("send_to_native_existing_session", "other", diagnostic));
  EXPECT_TRUE(diagnostic.ends_with(" bridge_wake_skipped=disabled_by_env"));
  // The fake fills in the native registry alone, so no Copilot bridge is ready here and the same
  // switch has to stop this wake too.
  EXPECT_FALSE(wake_vscode_copilot_bridge("send_to_copilot_cli_session", diagnostic));
  EXPECT_TRUE(diagnostic.ends_with(" bridge_wake_skipped=disabled_by_env"));
  EXPECT_TRUE(opened().empty());
}

TEST_F(VsCodeBridgeTest, NativeWakeEndsOnRegistrationAndNotOnOtherChanges) {
  // The 60 seconds are a ceiling and not the expected duration: the wait has to end as soon as w1
  // registers. An adapter that slept through its timeout would make the test take the whole
  // minute.
  ScopedEnv timeout("TAMREL_VSCODE_BRIDGE_WAKE_TIMEOUT_MS", "60000");
  FakeVsCodeBridge::Options options = native_options(nullptr);
  options.register_on_wake = true;
  FakeVsCodeBridge bridge(registry(), options);
  std::string diagnostic;
  EXPECT_TRUE(wake_vscode_native_bridge("send_to_native_existing_session", "w1", diagnostic));
  // ASSERT and not EXPECT, because the next check indexes the first entry. The count also shows
  // that a wake opens the URI once and does not repeat it while waiting.
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_TRUE(opened()[0].rfind("vscode://tamrel.tamrel-vscode-native-bridge/execute?command_id="
                                "__tamrel_register_bridge_",
                                0) == 0);
  EXPECT_NE(diagnostic.find(" bridge_wake_exit_code=0 bridge_wake_output=started "),
            std::string::npos);
  EXPECT_NE(diagnostic.find(" bridge_wake_result=ready "), std::string::npos) << diagnostic;

  // Another window's entry changes the registry but makes no bridge ready for "w2".
  ScopedEnv short_timeout("TAMREL_VSCODE_BRIDGE_WAKE_TIMEOUT_MS", "300");
  // The write lands about 50 ms into a wait of 300 ms, so the registry changes while the wait is
  // running. It replaces the whole file: w1 disappears and w3 is the only entry, which is no match
  // for the required "w2".
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    native_registry(R"({"bridges": [{"bridge_id": "w3", "status": "active"}]})");
  });
  VsCodeNativeBridgePreflight last;
  std::string word;
  EXPECT_FALSE(
      wait_for_vscode_native_bridge("send_to_native_existing_session", "w2", 300, last, word));
  // Must be reached on every path, since destroying a joinable std::thread terminates the program.
  // That is why the check between the start of the thread and this join is an EXPECT, which does
  // not leave the function.
  other.join();
  EXPECT_EQ(word, "bridge_wake_wait=timeout");
  // One bridge seen and none inactive is the state after the other thread's write. The wait
  // therefore hands back its latest preflight and not the one it began with.
  EXPECT_NE(last.detail.find("bridges_seen=1 skipped_inactive=0"), std::string::npos);

  // A timeout of 0 means that no waiting is done, and it has its own word so that a reader can
  // tell it from a wait that ran out.
  EXPECT_FALSE(
      wait_for_vscode_native_bridge("send_to_native_existing_session", "w2", 0, last, word));
  EXPECT_EQ(word, "bridge_wake_wait=disabled");
}

TEST_F(VsCodeBridgeTest, CopilotWakeWithoutBridge) {
  std::string diagnostic;
  // The fixture sets the wake timeout to 0, so the URI is opened and the result is not_ready
  // without a real wait. The detail after it comes from a preflight of the still missing registry.
  EXPECT_FALSE(wake_vscode_copilot_bridge("send_to_copilot_cli_session", diagnostic,
                                          std::chrono::milliseconds(1)));
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_TRUE(opened()[0].rfind("vscode://tamrel.tamrel-vscode-copilot-bridge/execute?command_id="
                                "__tamrel_register_bridge_",
                                0) == 0);
  EXPECT_TRUE(diagnostic.ends_with(" bridge_wake_result=not_ready registry_path=" +
                                   (copilot_dir() / "vscode-bridge.json").string() +
                                   " registry_missing_or_empty=true "
                                   "required_capability=can_send_to_copilot_cli_session"))
      << diagnostic;

  // An opener that fails leaves nothing to wait for. The diagnostic then carries the exit code but
  // no bridge_wake_result, which is how it differs from a wake that started and found no bridge.
  ScopedEnv failing("FAKE_OPENER_EXIT", "2");
  EXPECT_FALSE(wake_vscode_copilot_bridge("send_to_copilot_cli_session", diagnostic));
  EXPECT_NE(diagnostic.find(" bridge_wake_exit_code=2 "), std::string::npos) << diagnostic;
  EXPECT_EQ(diagnostic.find("bridge_wake_result"), std::string::npos);
}

// ---- command files and the native executor ----

TEST(VsCodeBridgeFiles, CommandLayoutAndIds) {
  // The whole text is compared, so the order of the keys, the indentation and the final newline
  // are all fixed here. Blanks in target_agent and message are kept, and quotes and newlines are
  // escaped. The empty model_family is written because a model was chosen, while a command without
  // a model has none of the three keys.
  VsCodeBridgeCommand command;
  command.command_id = "id1";
  command.provider = "vscode_native";
  command.provider_session_id = "vscode_native:session:s1";
  command.target_agent = " Helper ";
  command.operation = "send_to_native_existing_session";
  command.message = "line \"one\"\nline two ";
  command.target_bridge_id = "w1";
  command.target_ownership_source_kind = "workspace_storage";
  command.target_workspace_storage_key = "k1";
  command.target_native_session_id = "s1";
  command.target_native_session_storage_path = "/x/s1.jsonl";
  command.model = {"copilot", "gpt", ""};
  command.timeout_ms = 3000000;
  command.created_at = "2026-01-01T00:00:00Z";
  EXPECT_EQ(format_vscode_bridge_command(command),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"command_id\": \"id1\",\n"
            "  \"provider\": \"vscode_native\",\n"
            "  \"provider_session_id\": \"vscode_native:session:s1\",\n"
            "  \"target_agent\": \" Helper \",\n"
            "  \"operation\": \"send_to_native_existing_session\",\n"
            "  \"message\": \"line \\\"one\\\"\\nline two \",\n"
            "  \"target_bridge_id\": \"w1\",\n"
            "  \"target_workspace_storage_key\": \"k1\",\n"
            "  \"target_ownership_source_kind\": \"workspace_storage\",\n"
            "  \"target_native_session_id\": \"s1\",\n"
            "  \"target_native_session_storage_path\": \"/x/s1.jsonl\",\n"
            "  \"wake_unowned_native_bridge\": false,\n"
            "  \"model_vendor\": \"copilot\",\n"
            "  \"model_id\": \"gpt\",\n"
            "  \"model_family\": \"\",\n"
            "  \"timeout_ms\": 3000000,\n"
            "  \"status\": \"queued\",\n"
            "  \"created_at\": \"2026-01-01T00:00:00Z\"\n"
            "}\n");

  // The blanks are trimmed for both operations, but the prefix changes with the operation: a
  // Copilot send turns vscode_copilot_backed:session:x into copilot_cli:session:x, and a native
  // send leaves the prefix as it is.
  EXPECT_EQ(bridge_provider_session_id("send_to_copilot_cli_session",
                                       " vscode_copilot_backed:session:x "),
            "copilot_cli:session:x");
  EXPECT_EQ(bridge_provider_session_id("send_to_native_existing_session",
                                       " vscode_copilot_backed:session:x "),
            "vscode_copilot_backed:session:x");
  // The reader works on raw text, so it has to undo the escapes itself: a\"b in the file becomes
  // a"b. A blank before the colon is allowed. A number, a missing colon, a string that is not
  // closed and an absent key all give the empty string.
  const std::pair<const char*, const char*> raw[] = {
      {R"({"created_provider_session_id" : "a\"b"})", "a\"b"},
      {R"({"created_provider_session_id": "x\\y"})", "x\\y"},
      {R"({"created_provider_session_id": 5})", ""},
      {R"({"created_provider_session_id" "x"})", ""},
      {R"({"created_provider_session_id": "open)", ""},
      {R"({"other": 1})", ""},
  };
  for (const auto& [text, value] : raw) {
    EXPECT_EQ(read_quoted_key_raw_string(text, "\"created_provider_session_id\""), value) << text;
  }
}

TEST_F(VsCodeBridgeTest, ResultAcceptanceAndWait) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // Either sign of acceptance is enough: an accepting status word, or accepted_by_provider set to
  // true even beside the status "failed". A torn file is refused although its status reads as
  // accepted, because the text has to parse first.
  const Case cases[] = {
      {R"({"status": "accepted_by_provider"})", true},
      {R"({"status": "failed", "accepted_by_provider": true})", true},
      {R"({"status": "accepted_by_bridge_only"})", true},
      {R"({"status": "failed", "accepted_by_provider": false})", false},
      {R"({"status": "accepted_by_provider", "deta)", false},
      {"not json", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vscode_bridge_result_accepted(c.text), c.accepted) << c.text;

  // Writing r.json also creates the results folder, which the later checks depend on. q.json is
  // then missing from an existing folder and times out, while the folder "none" does not exist, so
  // there the watch itself cannot be set up.
  write_file(dir_ / "results" / "r.json", "{}");
  std::string word;
  // A timeout of 0 still succeeds, because the file is looked for before any waiting. Without that
  // order, a result written ahead of the wait could be missed.
  EXPECT_TRUE(wait_for_vscode_bridge_result(dir_ / "results" / "r.json", 0, word));
  EXPECT_EQ(word, "result_file_already_present");
  EXPECT_FALSE(wait_for_vscode_bridge_result(dir_ / "results" / "q.json", 20, word));
  EXPECT_EQ(word, "result_file_timeout");
  EXPECT_FALSE(wait_for_vscode_bridge_result(dir_ / "none" / "q.json", 20, word));
  EXPECT_TRUE(word.rfind("result_watch_create_failed dir=", 0) == 0) << word;
}

TEST_F(VsCodeBridgeTest, NativeSendGoesToTheOwningBridge) {
  // The folder is K1 while the bridge announces k1, so ownership has to be matched without regard
  // to case. The command then carries the key k1, but the storage path keeps the folder's own
  // spelling, since a file system may tell the two apart.
  workspace_session("K1", "s1");
  FakeVsCodeBridge::Options options = native_options([](const Json&) { return accepted(); });
  // A second active bridge with a different key. A choice by registry entry alone could not tell
  // the two apart, and the command must be addressed to w1, whose key matches the session's
  // folder.
  options.bridges.push_back(FakeVsCodeBridge::bridge("w2", {{"workspace_storage_key", "other"}}));
  FakeVsCodeBridge bridge(registry(), options);
  DeliveryResult result = send_to_vscode_native_provider(
      delivery(agent("vscode_native", " vscode_native:session:s1 "), "hi \"there\"\n"), timings_);
  EXPECT_TRUE(result.accepted) << result.error << result.evidence;
  EXPECT_EQ(result.state, "accepted_by_provider");
  EXPECT_EQ(result.method_used, "tamrel_vscode_bridge");
  EXPECT_FALSE(result.degraded);
  EXPECT_NE(result.evidence.find(" status=accepted_by_provider "
                                 "details=done extension_id=tamrel.tamrel-vscode-native-bridge "
                                 "bridge_preflight="),
            std::string::npos)
      << result.evidence;
  ASSERT_EQ(bridge.commands().size(), 1u);
  const Json command = bridge.commands()[0];
  EXPECT_EQ(command["provider_session_id"], kNativeId);
  EXPECT_EQ(command["message"], "hi \"there\"\n");
  EXPECT_EQ(command["target_bridge_id"], "w1");
  EXPECT_EQ(command["target_workspace_storage_key"], "k1");
  EXPECT_EQ(command["target_ownership_source_kind"], "workspace_storage");
  EXPECT_EQ(command["target_native_session_id"], "s1");
  EXPECT_TRUE(command["target_native_session_storage_path"].get<std::string>().ends_with(
      "/K1/chatSessions/s1.jsonl"));
  EXPECT_EQ(command["wake_unowned_native_bridge"], false);
  EXPECT_EQ(command["timeout_ms"], 3000000);
  // The request names no model and the fixture clears the model variables, so the keys are left
  // out altogether and not written as empty strings.
  EXPECT_FALSE(command.contains("model_vendor"));
  // The command file and the result file stay.
  EXPECT_EQ(files_in(native_dir() / "vscode-bridge-commands"), 1u);
  EXPECT_EQ(files_in(native_dir() / "vscode-bridge-results"), 1u);
}

TEST_F(VsCodeBridgeTest, NativeUnownedSessionWakesABridge) {
  // Sessions of a window without a folder are stored here, outside any workspace key, so no bridge
  // can be matched as their owner.
  write_file(
      dir_ / "roaming" / "Code" / "User" / "globalStorage" / "emptyWindowChatSessions" / "e1.jsonl",
      "{}");
  ScopedEnv timeout("TAMREL_VSCODE_BRIDGE_WAKE_TIMEOUT_MS", "60000");
  FakeVsCodeBridge::Options options = native_options([](const Json&) { return accepted(); });
  options.register_on_wake = true;
  FakeVsCodeBridge bridge(registry(), options);
  DeliveryResult result = send_to_vscode_native_provider(
      delivery(agent("vscode_native", "vscode_native:session:e1"), "hi"), timings_);
  EXPECT_TRUE(result.accepted) << result.error << result.evidence;
  EXPECT_NE(result.evidence.find(" wake_unowned_native_bridge_allowed=true"), std::string::npos);
  // With no owner the command allows an unowned bridge to be woken and names no target bridge.
  // Compare the owned send, which sets target_bridge_id and has this flag false.
  ASSERT_EQ(bridge.commands().size(), 1u);
  EXPECT_EQ(bridge.commands()[0]["wake_unowned_native_bridge"], true);
  EXPECT_FALSE(bridge.commands()[0].contains("target_bridge_id"));
  EXPECT_EQ(bridge.commands()[0]["target_ownership_source_kind"], "empty_window_storage");
}

TEST_F(VsCodeBridgeTest, RefusalsBeforeAnyFile) {
  // Two bridges both own the session: no safe owner.
  workspace_session("k1", "s1");
  FakeVsCodeBridge::Options options = native_options(nullptr);
  // w1 and w2 now share the key k1. Taking either could deliver to the wrong window, so the
  // adapter must refuse and not pick the first.
  options.bridges.push_back(FakeVsCodeBridge::bridge("w2", {{"workspace_storage_key", "k1"}}));
  FakeVsCodeBridge bridge(registry(), options);
  struct Case {
    const char* label;
    std::string session;
    std::string body;
    std::string error;
  };
  // The ids with "..", a slash or a colon are refused before they can be used as a file name in
  // the session storage. The blank body uses the id with the ambiguous owner but gets the message
  // error, so the message is checked ahead of the ownership.
  const Case cases[] = {
      {"ambiguous owner", kNativeId, "hi",
       "no safe VS Code native bridge ownership for target session"},
      {"blank id", "  ", "hi", "VS Code target is missing provider_session_id"},
      {"not a native id", "copilot_cli:session:s1", "hi",
       "no safe VS Code native bridge ownership for target session"},
      {"leaves the folder", "vscode_native:session:../k1/chatSessions/s1", "hi",
       "no safe VS Code native bridge ownership for target session"},
      {"colon", "vscode_native:session:a:b", "hi",
       "no safe VS Code native bridge ownership for target session"},
      {"dot dot", "vscode_native:session:..", "hi",
       "no safe VS Code native bridge ownership for target session"},
      {"blank body", kNativeId, " \n", "VS Code bridge command message is empty"},
  };
  for (const Case& c : cases) {
    DeliveryResult result = send_to_vscode_native_provider(
        delivery(agent("vscode_native", c.session), c.body), timings_);
    EXPECT_FALSE(result.accepted) << c.label;
    EXPECT_EQ(result.error, c.error) << c.label;
  }
  EXPECT_TRUE(
      run_vscode_native_bridge_command("vscode_native", "", "", "", "x", {}, timings_).error ==
      "unsupported VS Code bridge operation");
  // The blank id and the blank name have separate errors. In the second call the owner is
  // ambiguous as well, yet the name is what gets reported, so the rename checks its own input
  // before it looks for a bridge.
  RenameRequest rename;
  rename.target = agent("vscode_native", " ");
  rename.new_name = "New";
  EXPECT_EQ(rename_vscode_native_provider(rename, timings_).error,
            "VS Code native target is missing provider_session_id");
  rename.target = agent("vscode_native", kNativeId);
  rename.new_name = "  ";
  EXPECT_EQ(rename_vscode_native_provider(rename, timings_).error,
            "new VS Code native agent name was empty");
  // Covers all the refusals above at once: not even the command folder was created, and no URI was
  // opened.
  EXPECT_FALSE(fs::exists(native_dir() / "vscode-bridge-commands"));
  EXPECT_TRUE(opened().empty());
}

TEST_F(VsCodeBridgeTest, NativeFailuresOfWakeOpenerAndResult) {
  workspace_session("k1", "s1");
  // No bridge and no wake wait: the owner is unknown, so waking an unowned bridge is tried.
  DeliveryResult none =
      send_to_vscode_native_provider(delivery(agent("vscode_native", kNativeId), "hi"), timings_);
  EXPECT_EQ(none.error, "no active Tamrel VS Code native bridge for operation");
  EXPECT_NE(none.evidence.find("bridge_wake_wait=disabled bridge_wake_result=not_ready"),
            std::string::npos)
      << none.evidence;

  // An owner whose bridge lacks the capability.
  native_registry(Json{
      {"bridges",
       Json::array({Json{{"bridge_id", "w1"},
                         {"status", "closed"},
                         {"workspace_storage_key", "k1"},
                         {"capabilities", Json::array({"can_send_to_native_existing_session"})}}})}}
                      .dump());
  DeliveryResult owned =
      send_to_vscode_native_provider(delivery(agent("vscode_native", kNativeId), "hi"), timings_);
  // The closed entry still tells that w1 owns k1, so the error speaks of the exact target session
  // and the preflight asks for w1 by name. With no entry at all, as in the first step, the more
  // general error is given.
  EXPECT_EQ(owned.error, "no active Tamrel VS Code native bridge for exact target session");
  EXPECT_NE(owned.evidence.find(" required_bridge_id=w1"), std::string::npos) << owned.evidence;

  // A bridge that answers for another command, with a torn file, or not at all.
  FakeVsCodeBridge::Options options = native_options([](const Json& command) -> std::string {
    // The message text selects the behaviour, which lets one fake serve several sends. The empty
    // string stands for a bridge that takes the command but writes no result.
    if (command["message"] == "torn") return R"({"status": "accepted_by_provider", "det)";
    if (command["message"] == "other") return accepted({{"command_id", "someone else"}});
    if (command["message"] == "refused") return R"({"status": "failed", "details": "busy"})";
    return "";
  });
  FakeVsCodeBridge bridge(registry(), options);
  DeliveryResult torn =
      send_to_vscode_native_provider(delivery(agent("vscode_native", kNativeId), "torn"), timings_);
  // The result file did arrive, so this is not a timeout. It cannot be parsed, which leaves no
  // details to report, and the send ends as failed with an empty error text.
  EXPECT_FALSE(torn.accepted);
  EXPECT_EQ(torn.state, "failed");
  EXPECT_EQ(torn.error, "");
  DeliveryResult refused = send_to_vscode_native_provider(
      delivery(agent("vscode_native", kNativeId), "refused"), timings_);
  // The bridge's own details become the error, so a caller sees "busy" and not a general phrase.
  EXPECT_EQ(refused.error, "busy");
  EXPECT_NE(refused.evidence.find(" status=failed details=busy "), std::string::npos);

  // Shortened just before the send that gets no answer, which would otherwise run through the
  // fixture's 20 seconds. The earlier sends keep the long wait because their results do arrive.
  timings_.result_wait_ms = 50;
  DeliveryResult silent = send_to_vscode_native_provider(
      delivery(agent("vscode_native", kNativeId), "silent"), timings_);
  EXPECT_EQ(silent.error, "timed out waiting for Tamrel VS Code bridge result");
  EXPECT_NE(silent.evidence.find(" wait_detail=result_file_timeout extension_id="),
            std::string::npos);
  // These are the torn, refused and silent sends. The two attempts that failed in the preflight
  // wrote no command, and a command whose result timed out is not removed.
  EXPECT_EQ(files_in(native_dir() / "vscode-bridge-commands"), 3u);

  // The command file is written before the URI is opened, because the extension reads it once it
  // has been triggered. A failing opener therefore leaves a file behind, and the evidence names
  // it.
  ScopedEnv failing("FAKE_OPENER_EXIT", "2");
  DeliveryResult unopened =
      send_to_vscode_native_provider(delivery(agent("vscode_native", kNativeId), "x"), timings_);
  EXPECT_EQ(unopened.error, "failed to trigger Tamrel VS Code bridge URI");
  EXPECT_NE(unopened.evidence.find(" command_file="), std::string::npos);
}

TEST_F(VsCodeBridgeTest, NativeModelSelection) {
  workspace_session("k1", "s1");
  FakeVsCodeBridge bridge(registry(), native_options([](const Json&) { return accepted(); }));
  struct Case {
    const char* label;
    ModelSelection request;
    std::optional<std::string> env_vendor, env_id;
    std::optional<Json> expected;  // vendor, id, family
  };
  // A request that names a vendor shuts out the environment even when its id is missing, so the
  // first case sends no model at all. From the environment, a family that is not set is filled
  // with the id, "envi" here. A family left empty in a complete request stays empty and is not
  // filled in.
  const Case cases[] = {
      {"vendor without id", {"copilot", "", "f"}, "envv", "envi", std::nullopt},
      {"environment, family from id",
       {},
       " envv ",
       " envi ",
       Json::array({"envv", "envi", "envi"})},
      {"environment without id", {}, "envv", std::nullopt, std::nullopt},
      {"request wins", {"v", "i", ""}, "envv", "envi", Json::array({"v", "i", ""})},
  };
  for (const Case& c : cases) {
    // The two variables last for one round. The family variable stays cleared by the fixture,
    // which is what makes the fallback to the id visible.
    ScopedEnv vendor("TAMREL_VSCODE_NATIVE_MODEL_VENDOR", c.env_vendor);
    ScopedEnv id("TAMREL_VSCODE_NATIVE_MODEL_ID", c.env_id);
    DeliveryRequest request = delivery(agent("vscode_native", kNativeId), c.label);
    request.model_vendor = c.request.model_vendor;
    request.model_id = c.request.model_id;
    request.model_family = c.request.model_family;
    // ASSERT is needed because the next line reads the last recorded command. After a failed send
    // that would be the previous case's command, or an empty list in the first round.
    ASSERT_TRUE(send_to_vscode_native_provider(request, timings_).accepted) << c.label;
    const Json command = bridge.commands().back();
    if (!c.expected) {
      EXPECT_FALSE(command.contains("model_vendor")) << c.label;
      continue;
    }
    EXPECT_EQ(Json::array({command["model_vendor"], command["model_id"], command["model_family"]}),
              *c.expected)
        << c.label;
  }
}

// ---- native create and rename ----

TEST_F(VsCodeBridgeTest, NativeCreateOutcomes) {
  // The answer is read by the fake's callback while the create call waits for its result, hence
  // the lock. Both variables are declared before the bridge that captures them by reference, so
  // they outlive it.
  Json answer;
  std::mutex mutex;
  FakeVsCodeBridge bridge(registry(), native_options([&](const Json&) {
                            std::lock_guard<std::mutex> lock(mutex);
                            return answer.dump();
                          }));
  auto create = [&](Json result, const std::string& name) {
    {
      // The inner block releases the lock before the create call. Held across the call, it would
      // block the callback, and the create would wait for an answer that cannot be written.
      std::lock_guard<std::mutex> lock(mutex);
      answer = std::move(result);
    }
    CreateRequest request;
    request.provider = "vscode_native";
    request.requested_name = name;
    request.initial_message = "Real first prompt";
    return create_vscode_native_provider(request, timings_);
  };

  // The id is found inside the nested "result" and trimmed. The empty verified_display_name is
  // passed over in favour of created_display_name. That title contains "Build Chat" when case is
  // ignored, so no rename is recommended.
  CreateResult made = create({{"status", "accepted_by_provider"},
                              {"result",
                               {{"created_provider_session_id", " vscode_native:session:n1 "},
                                {"verified_display_name", ""},
                                {"created_display_name", "build CHAT agent"}}}},
                             " Build Chat ");
  EXPECT_TRUE(made.accepted) << made.error << made.evidence;
  EXPECT_EQ(made.state, "created_session");
  // A native create starts the session with a fixed setup prompt and not with the caller's text,
  // as the recorded message shows. The caller still has to deliver the real first prompt, and this
  // flag tells it so.
  EXPECT_FALSE(made.initial_message_sent);
  EXPECT_EQ(made.provider_session_id, "vscode_native:session:n1");
  EXPECT_EQ(made.provider_title, "build CHAT agent");
  EXPECT_EQ(made.correlation_state, "exact_fresh_session_setup_prompt_stable_title");
  EXPECT_FALSE(made.rename_recommended);
  EXPECT_EQ(made.agent.display_name, "build CHAT agent");
  EXPECT_EQ(made.agent.source, "created_vscode_bridge_exact_fresh_session");
  EXPECT_TRUE(made.evidence.ends_with(
      " created_provider_session_id=vscode_native:session:n1 setup_prompt=Hello_standby "
      "exact_fresh_session_required=true stable_title_observations_required=true "
      "requested_name=Build Chat"));
  const Json command = bridge.commands().back();
  EXPECT_EQ(command["message"], "Hello standby.");
  EXPECT_EQ(command["target_agent"], "Build Chat");
  EXPECT_EQ(command["provider_session_id"], "");
  // The session does not exist yet, so there is no storage to derive an owner from, and neither
  // the command nor the evidence may mention one.
  EXPECT_FALSE(command.contains("target_ownership_source_kind"));
  EXPECT_EQ(made.evidence.find("ownership"), std::string::npos);

  // Here the title is merely the setup prompt, which does not contain the requested name, so a
  // rename is recommended. In the next case no name was requested, so there is nothing to compare
  // and no recommendation.
  CreateResult setup_title = create({{"status", "accepted_by_provider"},
                                     {"created_provider_session_id", "vscode_native:session:n2"},
                                     {"verified_display_name", "Hello standby."}},
                                    "Build Chat");
  EXPECT_TRUE(setup_title.rename_recommended);
  CreateResult unnamed = create({{"status", "accepted_by_provider"},
                                 {"created_provider_session_id", "vscode_native:session:n3"},
                                 {"verified_display_name", "T"}},
                                "");
  EXPECT_FALSE(unnamed.rename_recommended);
  EXPECT_TRUE(unnamed.evidence.ends_with(" requested_name=[missing]"));

  // An id of blanks counts as no id. The adapter then refuses, although the bridge accepted, and
  // does not guess the new session from a listing, since it could return someone else's session.
  CreateResult no_id = create({{"status", "accepted_by_provider"},
                               {"created_provider_session_id", "   "},
                               {"verified_display_name", "T"}},
                              "x");
  EXPECT_FALSE(no_id.accepted);
  EXPECT_EQ(no_id.error,
            "VS Code native bridge accepted create without one exact fresh provider session id");
  EXPECT_TRUE(no_id.evidence.ends_with(" fallback_inventory_correlation_refused=true"));
  // The id is known but there is no title, so the create is still refused. The evidence keeps the
  // id, which lets a caller find the session that now exists.
  CreateResult no_title = create({{"status", "accepted_by_provider"},
                                  {"created_provider_session_id", "vscode_native:session:n4"}},
                                 "x");
  EXPECT_EQ(
      no_title.error,
      "VS Code native bridge correlated the new session but returned no stable provider title");
  EXPECT_TRUE(no_title.evidence.ends_with(" provider_session_id=vscode_native:session:n4"));
  CreateResult refused = create({{"status", "failed"}, {"details", "no window"}}, "x");
  EXPECT_EQ(refused.error, "no window");

  // The text is demanded even though the setup prompt is what gets sent, so a caller with nothing
  // to say is stopped before a session is created.
  CreateRequest blank;
  blank.provider = "vscode_native";
  blank.initial_message = " ";
  EXPECT_EQ(create_vscode_native_provider(blank, timings_).error,
            "VS Code native create requires an initial message");
}

TEST_F(VsCodeBridgeTest, NativeRenameOutcomesAndBudget) {
  workspace_session("k1", "s1");
  // The title in the last answer differs from the requested "New Name" in case alone. It has to
  // count as verified, and the record takes over the provider's spelling, "NEW name".
  FakeVsCodeBridge bridge(registry(), native_options([](const Json& command) -> std::string {
                            if (command["message"] == "Silent") return "";
                            if (command["message"] == "Other") {
                              return accepted({{"verified_display_name", "Something else"}});
                            }
                            return accepted({{"verified_display_name", "NEW name"}});
                          }));
  RenameRequest request;
  request.target = agent("vscode_native", kNativeId, "Old name");
  request.new_name = " New Name ";
  RenameResult renamed = rename_vscode_native_provider(request, timings_);
  EXPECT_TRUE(renamed.accepted) << renamed.error << renamed.evidence;
  EXPECT_EQ(renamed.state, "renamed_session");
  EXPECT_EQ(renamed.verification_state, "verified");
  EXPECT_EQ(renamed.verified_provider_title, "NEW name");
  EXPECT_EQ(renamed.requested_name, "New Name");
  EXPECT_EQ(renamed.agent.display_name, "NEW name");
  EXPECT_EQ(renamed.agent.source, "renamed_vscode_bridge_exact_session");
  const Json command = bridge.commands().back();
  // The command of a rename carries its own limit of 30000, where a send carries 3000000. The
  // fixture's wait of 20000 does not show up here, so the limit in the file is separate from how
  // long the adapter waits.
  EXPECT_EQ(command["timeout_ms"], 30000);
  EXPECT_EQ(command["message"], "New Name");
  EXPECT_EQ(command["target_agent"], "Old name");

  // The bridge accepts but reports a title that is not the requested one. That is treated as a
  // broken contract and not as an unverified rename: the result is a failure and its agent record
  // stays empty.
  request.new_name = "Other";
  RenameResult broken = rename_vscode_native_provider(request, timings_);
  EXPECT_FALSE(broken.accepted);
  EXPECT_EQ(broken.state, "failed");
  EXPECT_EQ(broken.verification_state, "bridge_contract_violation");
  EXPECT_EQ(broken.agent.agent_id, "");
  EXPECT_TRUE(broken.evidence.ends_with(
      " expected_display_name=Other bridge_verified_display_name=Something else "
      "rediscovery_fallback_refused=true"));

  // The rename waits its own, shorter budget, not the general one.
  timings_.rename_result_wait_ms = 50;
  // Ten minutes for the general wait against 50 ms for the rename: if the wrong one were used, the
  // test would visibly hang.
  timings_.result_wait_ms = 600000;
  request.new_name = "Silent";
  RenameResult late = rename_vscode_native_provider(request, timings_);
  EXPECT_EQ(late.error, "timed out waiting for Tamrel VS Code bridge result");
}

// ---- Copilot-backed edges ----

TEST_F(VsCodeBridgeTest, CopilotSendHandsOffWithoutWaiting) {
  // No answer is configured, and the send must succeed all the same, because it does not wait for
  // a result. In return it is marked degraded and its state says that the delivery is unverified.
  FakeVsCodeBridge::Options options = copilot_options(nullptr);
  FakeVsCodeBridge bridge(registry(), options);
  DeliveryRequest request =
      delivery(agent("vscode_copilot_backed", " vscode_copilot_backed:session:abc "), "hi");
  request.model_vendor = "copilot";
  request.model_id = "gpt-5";
  DeliveryResult result = send_to_vscode_copilot_backed_provider(request, timings_);
  EXPECT_TRUE(result.accepted) << result.error << result.evidence;
  EXPECT_TRUE(result.degraded);
  EXPECT_EQ(result.state, "provider_handoff_started_unverified");
  EXPECT_NE(result.evidence.find(" wait_detail=not_waiting_for_vscode_bridge_result "
                                 "provider_delivery_unverified=true "
                                 "mcp_receipt_required_for_delivery_proof=true "
                                 "extension_id=tamrel.tamrel-vscode-copilot-bridge "),
            std::string::npos);
  // The single file has to be certain before the next statement dereferences the first directory
  // entry, since an empty folder would yield the end iterator.
  ASSERT_EQ(files_in(copilot_dir() / "vscode-bridge-commands"), 1u);
  const Json command = Json::parse(
      read_file(fs::directory_iterator(copilot_dir() / "vscode-bridge-commands")->path()));
  EXPECT_EQ(command["provider_session_id"], "copilot_cli:session:abc");
  EXPECT_EQ(command["operation"], "send_to_copilot_cli_session");
  EXPECT_EQ(command["model_family"], "");
  EXPECT_EQ(command["timeout_ms"], 3000000);
  EXPECT_FALSE(command.contains("wake_unowned_native_bridge"));

  // With the vendor gone the request names no complete model. The native model variables are set
  // as a lure, and the Copilot edge must not take them up.
  request.model_vendor = "";
  ScopedEnv vendor("TAMREL_VSCODE_NATIVE_MODEL_VENDOR", "envv");
  ScopedEnv id("TAMREL_VSCODE_NATIVE_MODEL_ID", "envi");
  ASSERT_TRUE(send_to_vscode_copilot_backed_provider(request, timings_).accepted);
  // The folder now holds two commands, and a directory is listed in no fixed order. Comparing
  // command_id passes over the first one, which rightly carries a model.
  for (const auto& entry : fs::directory_iterator(copilot_dir() / "vscode-bridge-commands")) {
    const Json written = Json::parse(read_file(entry.path()));
    if (written["command_id"] != command["command_id"]) {
      EXPECT_FALSE(written.contains("model_vendor"));
    }
  }
  request.target.provider_session_id = " ";
  EXPECT_EQ(send_to_vscode_copilot_backed_provider(request, timings_).error,
            "VS Code target is missing provider_session_id");
}

TEST_F(VsCodeBridgeTest, CopilotUnhealthyPatchWritesNothing) {
  // The bridge is ready and would accept everything, so a refusal below can come only from the
  // patch status written next.
  FakeVsCodeBridge bridge(registry(), copilot_options([](const Json&) { return accepted(); }));
  write_file(vscode_patch_status_path(),
             R"({"provider":"vscode_copilot_backed","patch_status":"fatal"})");
  const AgentRecord target = agent("vscode_copilot_backed", "copilot_cli:session:x");
  DeliveryResult sent = send_to_vscode_copilot_backed_provider(delivery(target, "hi"), timings_);
  // The method names the gate and not the bridge, which tells a caller that the request was
  // stopped before the bridge was tried. Create and rename must stop at the same gate.
  EXPECT_EQ(sent.method_used, "vscode_copilot_backed_patch_status_gate");
  EXPECT_EQ(sent.error, "VS Code Copilot-backed provider patch is unhealthy");
  EXPECT_EQ(sent.evidence, "VS Code Copilot-backed patch status is fatal");
  CreateRequest create;
  create.provider = "vscode_copilot_backed";
  create.initial_message = "hi";
  EXPECT_EQ(create_vscode_copilot_backed_provider(create, timings_).error,
            "VS Code Copilot-backed provider patch is unhealthy");
  RenameRequest rename;
  rename.target = target;
  rename.new_name = "New";
  EXPECT_EQ(rename_vscode_copilot_backed_provider(rename, timings_).error,
            "VS Code Copilot-backed provider patch is unhealthy");
  EXPECT_FALSE(fs::exists(copilot_dir() / "vscode-bridge-commands"));
  EXPECT_TRUE(opened().empty());
}

TEST_F(VsCodeBridgeTest, CopilotCreateOutcomes) {
  Json answer;
  std::mutex mutex;
  // Runs inside the fake's callback before the answer is returned, so the session files it creates
  // are on disk by the time the adapter sees the acceptance and lists the sessions.
  std::function<void()> on_command;
  FakeVsCodeBridge bridge(registry(), copilot_options([&](const Json&) {
                            std::lock_guard<std::mutex> lock(mutex);
                            if (on_command) on_command();
                            return answer.dump();
                          }));
  auto create = [&](Json result, std::function<void()> side_effect = nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      answer = std::move(result);
      on_command = std::move(side_effect);
    }
    CreateRequest request;
    request.provider = "vscode_copilot_backed";
    request.requested_name = "Ignored";
    request.initial_message = " first prompt ";
    request.list_sessions = discovered_sessions_lister("vscode_copilot_backed");
    return create_vscode_copilot_backed_provider(request, timings_);
  };

  // The raw text holds an escaped quote inside the id, and the result must contain the plain
  // quote. The title is trimmed from " Title " to "Title".
  CreateResult exact = create(Json::parse(
      R"({"status": "accepted_by_provider", "created_provider_session_id": "copilot_cli:session:x\"y", "created_display_name": " Title "})"));
  EXPECT_TRUE(exact.accepted) << exact.error << exact.evidence;
  EXPECT_EQ(exact.provider_session_id, "copilot_cli:session:x\"y");
  EXPECT_EQ(exact.correlation_state, "exact_session_with_title");
  EXPECT_EQ(exact.agent.display_name, "Title");
  // Unlike the native create, this one sends the caller's own text as the first prompt, with its
  // blanks kept. The requested name is not used either: target_agent is the provider's name.
  EXPECT_TRUE(exact.initial_message_sent);
  const Json command = bridge.commands().back();
  EXPECT_EQ(command["message"], " first prompt ");
  EXPECT_EQ(command["target_agent"], "vscode_copilot_backed");
  EXPECT_EQ(command["operation"], "start_copilot_cli_session");

  // An exact id is enough here, and a missing title just leaves the state pending and the display
  // name empty. The native create refuses in the same situation.
  CreateResult pending = create({{"status", "accepted_by_provider"},
                                 {"created_provider_session_id", "copilot_cli:session:p"}});
  EXPECT_EQ(pending.correlation_state, "exact_session_pending_title");
  EXPECT_EQ(pending.agent.display_name, "");

  // Exists before the create starts, so it belongs to the sessions already known. "fresh" appears
  // during the command and is the one new entry, which makes the match unambiguous.
  copilot_session("old", "Old Chat");
  CreateResult found =
      create({{"status", "accepted_by_provider"}}, [&] { copilot_session("fresh", "Fresh Chat"); });
  EXPECT_TRUE(found.accepted) << found.error << found.evidence;
  EXPECT_EQ(found.correlation_state, "discovered_single_new");
  EXPECT_EQ(found.provider_title, "Fresh Chat");
  EXPECT_TRUE(
      found.evidence.ends_with(" discovered_provider_session_id=" + found.provider_session_id));

  // Two sessions appear at once, and "fresh" is by now an old one. Either could be the new
  // session, so the create fails, but the evidence says that the prompt was sent, so a caller
  // knows that a retry would send it again.
  CreateResult two = create({{"status", "accepted_by_provider"}}, [&] {
    copilot_session("two-a", "A Chat");
    copilot_session("two-b", "B Chat");
  });
  EXPECT_FALSE(two.accepted);
  EXPECT_EQ(two.error,
            "VS Code Copilot create command was accepted, but Tamrel could not correlate the new "
            "session id");
  EXPECT_TRUE(two.evidence.rfind("phase=real_first_prompt_correlation_failed "
                                 "initial_message_sent=true ",
                                 0) == 0);

  // The result has no details, so the error falls back to a fixed phrase. The side effect of the
  // previous case is cleared by the default argument.
  CreateResult refused = create({{"status", "failed"}});
  EXPECT_EQ(refused.error, "VS Code Copilot create first prompt failed");
  EXPECT_TRUE(refused.evidence.rfind("phase=real_first_prompt_send_failed "
                                     "initial_message_sent=false ",
                                     0) == 0);
}

TEST_F(VsCodeBridgeTest, CopilotRenameVerifiedOrNot) {
  copilot_session("r1", "Old Title");
  // The rename travels as an ordinary message, "/rename New Title", and the fake applies it by
  // rewriting the session's file. The adapter has to see the new title in the session listing,
  // because the acceptance itself carries none.
  FakeVsCodeBridge bridge(registry(), copilot_options([&](const Json& command) {
                            if (command["message"] == "/rename New Title") {
                              copilot_session("r1", "new title");
                            }
                            return accepted();
                          }));
  RenameRequest request;
  request.target = agent("vscode_copilot_backed", "copilot_cli:session:r1", "Old Title");
  request.new_name = " New Title ";
  request.list_sessions = discovered_sessions_lister("vscode_copilot_backed");
  RenameResult renamed = rename_vscode_copilot_backed_provider(request, timings_);
  EXPECT_TRUE(renamed.accepted) << renamed.error << renamed.evidence;
  EXPECT_EQ(renamed.state, "renamed_session");
  EXPECT_EQ(renamed.verification_state, "verified");
  EXPECT_EQ(renamed.agent.display_name, "new title");
  EXPECT_NE(renamed.evidence.find(" verified_display_name=new title provider_session_id="
                                  "copilot_cli:session:r1"),
            std::string::npos);
  EXPECT_EQ(bridge.commands().back()["message"], "/rename New Title");

  // The fake accepts this command but changes nothing, so the listing keeps showing "new title"
  // until the 300 ms for verification are over. The rename then counts as accepted but unverified,
  // and the agent keeps its old name since the requested one was not seen.
  request.new_name = "Never";
  RenameResult unverified = rename_vscode_copilot_backed_provider(request, timings_);
  EXPECT_TRUE(unverified.accepted);
  EXPECT_EQ(unverified.state, "renamed_session_unverified");
  EXPECT_EQ(unverified.verification_state, "unverified");
  EXPECT_EQ(unverified.agent.display_name, "Old Title");
  EXPECT_TRUE(unverified.evidence.ends_with(" last_seen_display_name=new title"));

  request.new_name = " ";
  EXPECT_EQ(rename_vscode_copilot_backed_provider(request, timings_).error,
            "new VS Code Copilot agent name was empty");
}

}  // namespace
}  // namespace tamrel
