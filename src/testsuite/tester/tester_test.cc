#include "testsuite/tester/test_all.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/provider_install_probe.h"
#include "platform/env_paths.h"
#include "support/fake_tamrel_root.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One row for each way the parser can end. Failing rows leave out the last two fields, since
// spacing and log path are compared only when parsing succeeds.
TEST(TesterOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool help;
    std::string error;
    int spacing = 0;
    std::string log = "";
  };
  // A repeated option keeps its last value, so 0 followed by 3600 gives 3600. The blank before
  // "+7" is skipped, while the blanks around the log path are kept. Help after a log option still
  // reports the path read before it.
  const std::vector<Case> cases = {
      {{}, true, true, "", 5, ""},
      {{"-h"}, true, true, "", 5, ""},
      {{"test-all"}, true, false, "", 5, ""},
      {{"--test-all", "--spacing-seconds", " +7", "--log", " a b "}, true, false, "", 7, " a b "},
      {{"test-all", "--spacing-seconds", "0", "--spacing-seconds", "3600"},
       true,
       false,
       "",
       3600,
       ""},
      {{"test-all", "--spacing-seconds", "-0"}, true, false, "", 0, ""},
      {{"test-all", "--log", "x", "--help"}, true, true, "", 5, "x"},
      {{"run"}, false, false, "expected test-all command"},
      {{"test-all", "--spacing-seconds", "3601"},
       false,
       false,
       "--spacing-seconds must be between 0 and 3600"},
      {{"test-all", "--spacing-seconds", "5s"},
       false,
       false,
       "--spacing-seconds must be between 0 and 3600"},
      {{"test-all", "--spacing-seconds", "-1"},
       false,
       false,
       "--spacing-seconds must be between 0 and 3600"},
      {{"test-all", "--spacing-seconds", ""},
       false,
       false,
       "--spacing-seconds must be between 0 and 3600"},
      {{"test-all", "--spacing-seconds", "99999999999999"},
       false,
       false,
       "--spacing-seconds must be between 0 and 3600"},
      {{"test-all", "--spacing-seconds"}, false, false, "--spacing-seconds requires a value"},
      {{"test-all", "--log"}, false, false, "--log requires a file path"},
      {{"test-all", "--log", "  "}, false, false, "--log requires a file path"},
      {{"test-all", "--verbose"}, false, false, "unknown option: --verbose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join_strings(c.args, " "));
    const TesterOptions options = parse_tester_options(c.args);
    EXPECT_EQ(options.ok, c.ok);
    EXPECT_EQ(options.help, c.help);
    EXPECT_EQ(options.error, c.error);
    if (!c.ok) continue;
    EXPECT_EQ(options.spacing_seconds, c.spacing);
    EXPECT_EQ(options.log_path, fs::path(c.log));
  }
}

// With no targets the sends and renames are skipped, yet they stay in the plan as items, so it
// still has the full 33 that validation counts.
std::vector<TestPlanItem> full_plan() {
  return build_test_plan(test_presets(), {});
}

TEST(TestPlan, FullMatrixValidation) {
  struct Case {
    std::string name;
    std::function<void(std::vector<TestPlanItem>&)> change;
    std::string error;
  };
  // Each row damages a valid plan in one way. The 34-item row also repeats a preset id but expects
  // the count error, so the count has to be checked before the ids. Index 12 lies among the sends,
  // which take places 11 to 21; turning it into a create leaves 12 creates and 10 sends.
  const std::vector<Case> cases = {
      {"the compiled-in plan", [](auto&) {}, ""},
      {"32 items", [](auto& plan) { plan.pop_back(); },
       "full test matrix is incomplete: expected 33 provider-operation tests, found 32"},
      {"34 items", [](auto& plan) { plan.push_back(plan.back()); },
       "full test matrix is incomplete: expected 33 provider-operation tests, found 34"},
      {"a repeated preset id", [](auto& plan) { plan[5].preset_id = plan[4].preset_id; },
       "full test matrix contains an empty or duplicate preset id"},
      {"an empty preset id", [](auto& plan) { plan[0].preset_id.clear(); },
       "full test matrix contains an empty or duplicate preset id"},
      {"no provider", [](auto& plan) { plan[3].provider.clear(); },
       "full test matrix contains a test without a provider"},
      {"a twelfth provider", [](auto& plan) { plan[0].provider = "other"; },
       "full test matrix must contain create, send, and rename for all 11 providers"},
      {"a send counted as a create", [](auto& plan) { plan[12].test_type = TestType::create; },
       "full test matrix must contain create, send, and rename for all 11 providers"},
      {"a provider with two items",
       [](auto& plan) {
         // The codex rename goes to cursor: 11 providers and 11 of each type remain.
         for (TestPlanItem& item : plan) {
           // After this change codex has two items and cursor has four. The totals still match, so
           // only a check of each provider by itself can notice it, and the error is expected to
           // name codex.
           if (item.preset_id == "rename-codex") item.provider = "cursor";
         }
       },
       "full test matrix does not contain exactly three operation types for provider=codex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh plan for each row keeps one row's damage out of the next.
    std::vector<TestPlanItem> plan = full_plan();
    c.change(plan);
    EXPECT_EQ(validate_full_test_matrix(plan), c.error);
  }
}

// Builds a row with the fields these tests compare. The display name is derived from the session
// id, so a test can tell which row a plan item took its name from. Without a verification time the
// last-seen time has no fallback.
AgentRecord agent(const std::string& session, const std::string& seen,
                  const std::string& verified = "") {
  AgentRecord row;
  row.provider_session_id = session;
  row.display_name = "name " + session;
  row.last_seen_at = seen;
  row.last_verified_at = verified;
  return row;
}

TEST(TestPlan, MostRecentAgent) {
  EXPECT_FALSE(most_recent_agent({}));
  // Both rows of a pair get this same verification time, so it cannot decide between them and the
  // last-seen time has to.
  const std::string merged = "2026-03-01T10:00:00Z";
  // The number forms sit right beside the ISO times they are compared with. 1767225600000
  // milliseconds is 2026-01-01T00:00:00Z, one second after the other row. 1767225601 seconds is
  // 00:00:01 that day, one millisecond after 00:00:00.999. In the three-way tie the winner stands
  // in the middle, so neither taking the first nor taking the last row would pass.
  const std::vector<std::pair<std::vector<AgentRecord>, std::string>> cases = {
      {{agent("a", "2026-01-01T00:00:00Z"), agent("b", "2026-01-02T00:00:00Z")}, "b"},
      // One discovery verified both: the chat active last wins, not the greater id (OpenCode's
      // ids count down, so the greater one is the older session).
      {{agent("ses_a", "2026-02-05T08:00:00Z", merged),
        agent("ses_z", "2026-01-04T08:00:00Z", merged)},
       "ses_a"},
      {{agent("ses_z", "2026-01-04T08:00:00Z", merged),
        agent("ses_a", "2026-02-05T08:00:00Z", merged)},
       "ses_a"},
      // Providers give their times in their own forms: milliseconds, seconds, fractions.
      {{agent("a", "2025-12-31T23:59:59Z"), agent("b", "1767225600000")}, "b"},
      {{agent("a", "1767225601"), agent("b", "2026-01-01T00:00:00.999Z")}, "a"},
      // A last-seen time that is no time gives way to the verification time.
      {{agent("a", "builtin", "2026-01-03T00:00:00Z"), agent("b", "2026-01-02T00:00:00Z")}, "a"},
      {{agent("b", "2026-01-01T00:00:00Z"), agent("c", "2026-01-01T00:00:00Z"),
        agent("a", "2026-01-01T00:00:00Z")},
       "c"},
      {{agent("a", ""), agent("a", "")}, "a"},
  };
  for (const auto& [agents, expected] : cases) {
    // The result is dereferenced without a check because no list in the table is empty; the empty
    // list has its own expectation above.
    EXPECT_EQ(most_recent_agent(agents)->provider_session_id, expected);
  }
  // On a full tie the earlier agent stays.
  std::vector<AgentRecord> tie = {agent("a", "x"), agent("a", "x")};
  // The display name is now the one difference between the two rows, so it shows which of them was
  // returned.
  tie[1].display_name = "second";
  EXPECT_EQ(most_recent_agent(tie)->display_name, "name a");
}

TEST(TestPlan, TargetsAndSkips) {
  // Cursor has two chats to choose from and Copilot CLI has one. The other nine providers have no
  // entry at all, which is a different case from an entry marked as not installed.
  const std::vector<ProviderTargets> targets = {
      {"cursor",
       {agent("cursor:composer:1", "2026-01-01"), agent("cursor:composer:2", "2026-02-01")}},
      {"copilot_cli", {agent("copilot_cli:session:1", "2026-01-01")}},
  };
  const std::vector<TestPlanItem> plan = build_test_plan(test_presets(), targets);
  // Eleven providers times three operations. The plan groups by operation, so the creates start at
  // 0, the sends at 11 and the renames at 22.
  ASSERT_EQ(plan.size(), 33u);
  EXPECT_EQ(plan[0].preset_id, "create-vscode-native-capital");
  EXPECT_EQ(plan[11].preset_id, "send-vscode-native-capital");
  EXPECT_EQ(plan[22].preset_id, "rename-vscode-native");
  // Looks an item up by preset id, so the expectations below do not depend on its place in the
  // plan. An unknown id is recorded as a failure and yields an empty item, which lets the
  // remaining checks still run.
  const auto item = [&](const std::string& id) {
    for (const TestPlanItem& entry : plan) {
      if (entry.preset_id == id) return entry;
    }
    ADD_FAILURE() << id;
    return TestPlanItem{};
  };
  // OpenCode CLI has no entry in the targets, yet its create is dispatched: a missing entry counts
  // as installed, and a create needs no existing chat.
  EXPECT_TRUE(item("create-opencode-cli-capital").dispatch);
  EXPECT_TRUE(item("send-cursor-capital").dispatch);
  EXPECT_EQ(item("send-cursor-capital").target, "cursor:composer:2");
  EXPECT_EQ(item("send-cursor-capital").target_display_name, "name cursor:composer:2");
  EXPECT_EQ(item("rename-cursor").target, "cursor:composer:2");
  EXPECT_FALSE(item("send-codex-capital").dispatch);
  EXPECT_EQ(item("send-codex-capital").skip_reason,
            "no discovered existing target for this provider");
  // The one Copilot CLI chat is enough for the send. The rename is skipped although that chat is
  // there, so its reason has to be the operation and not a missing target.
  EXPECT_TRUE(item("send-copilot-cli-capital").dispatch);
  EXPECT_FALSE(item("rename-copilot-cli").dispatch);
  EXPECT_EQ(item("rename-copilot-cli").skip_reason, "provider rename is not implemented");

  EXPECT_FALSE(item("rename-opencode-cli").dispatch);
  EXPECT_EQ(item("rename-opencode-cli").skip_reason,
            "no discovered existing target for this provider")
      << "OpenCode rename is implemented";

  // A provider not on this machine is skipped whole, even with rows in the registry (Codex
  // desktop rows of threads the command line started); one installed is tested.
  std::vector<ProviderTargets> absent = targets;
  // One absent provider comes without rows and the other with a row. Both must give the same
  // reason, so the installed flag has to be looked at before the search for a target.
  absent.push_back({"opencode_cli", {}, false});
  absent.push_back({"codex", {agent("codex:thread:1", "2026-03-01")}, false});
  absent[0].installed = true;
  std::map<std::string, std::string> skipped;
  for (const TestPlanItem& entry : build_test_plan(test_presets(), absent)) {
    if (!entry.dispatch) skipped[entry.preset_id] = entry.skip_reason;
  }
  for (const char* id :
       {"create-opencode-cli-capital", "send-opencode-cli-capital", "rename-opencode-cli",
        "create-codex-capital", "send-codex-capital", "rename-codex"}) {
    // Indexing the map with an id that was dispatched gives an empty string, so a test that should
    // have been skipped shows up here as a mismatch.
    EXPECT_EQ(skipped[id], "provider is not installed") << id;
  }
  for (const char* id : {"create-cursor-capital", "send-cursor-capital", "rename-cursor"}) {
    EXPECT_EQ(skipped.count(id), 0u) << id;
  }

  std::vector<TestPreset> presets = test_presets();
  // Index 2 in the preset list turns up at index 22 in the plan, because the plan regroups presets
  // by operation. This provider has no target either, so the expected reason also shows that a
  // disabled preset is reported ahead of a missing target.
  presets[2].enabled = false;
  EXPECT_EQ(build_test_plan(presets, targets)[22].skip_reason,
            "provider operation is not implemented");
}

// Compares the raw text, since comparing parsed objects would let a change of key order through.
// An empty test id is still written as an empty string, and the quote inside the detail has to
// come out escaped.
TEST(HeadlessLog, LineLayout) {
  EXPECT_EQ(format_headless_log_event("2026-01-02T03:04:05Z",
                                      {"test_started", "cursor", "send-cursor-capital", "",
                                       "running", "elapsed_ms=5 target=a\"b"}),
            R"({"timestamp":"2026-01-02T03:04:05Z","event":"test_started","provider":"cursor",)"
            R"("preset_id":"send-cursor-capital","test_id":"","state":"running",)"
            R"("detail":"elapsed_ms=5 target=a\"b"})");
}

// Every line is in the file as soon as it is written; a log that can no longer be written says
// why instead of losing the line.
TEST(HeadlessLog, LinesArriveWholeAndAFailedOneNamesItsCause) {
  testing::TempDir dir;
  // The headless folder does not exist yet in the temporary directory, so opening the log has to
  // create it.
  const fs::path path = dir / "headless" / "run.jsonl";
  const std::unique_ptr<HeadlessTestLog> log = open_headless_test_log(path);
  log->write_line("{\"a\":1}");
  log->write_line("{\"b\":2}");
  // Read while the log object is still alive, so lines held back in a buffer until it closes would
  // be missing here.
  EXPECT_EQ(testing::read_file(path), "{\"a\":1}\n{\"b\":2}\n");
  fs::remove(path);
  // A directory in the file's place makes the next write fail even when the test runs as root,
  // which a change of permissions would not do.
  fs::create_directory(path);
  try {
    log->write_line("{\"c\":3}");
    // Reached only if the write did not throw.
    FAIL() << "the line was lost silently";
  } catch (const std::runtime_error& failure) {
    const std::string prefix = "could not write headless test log: " + path.string() + ": ";
    EXPECT_TRUE(std::string(failure.what()).starts_with(prefix)) << failure.what();
    // The message must be longer than its fixed prefix, so that some cause follows the path. The
    // wording of the cause comes from the system and is not compared.
    EXPECT_GT(std::string(failure.what()).size(), prefix.size()) << failure.what();
  }
}

// Runs the built `tamrel-tester` against the fake `tamrel`.
class TesterProgram : public ::testing::Test {
 protected:
  TesterProgram() {
    ensure_state_directories();
    install_every_provider();
  }

  // A stand-in for each provider's program on PATH, so that every create is planned.
  void install_every_provider() { place_every_provider(true); }
  void remove_every_provider() { place_every_provider(false); }
  void place_every_provider(bool present) {
    const fs::path bin = root_.temp() / "provider-bin";
    fs::create_directories(bin);
    ProviderSearchRoots roots;
    roots.local_app_data = platform::local_app_data();
    roots.path_directories = {bin};
    for (const TestPreset& preset : test_presets()) {
      for (const ProviderInstallCandidate& candidate :
           provider_install_candidates(preset.provider, roots)) {
        if (!present) {
          // A candidate may be a file or a folder. remove_all takes both and accepts a path that
          // is not there.
          fs::remove_all(candidate.path);
        } else if (candidate.program_search) {
          testing::write_file(candidate.path, "#!/bin/sh\nexit 0\n");
          // The script is written as an ordinary file, so it needs the execute permission before
          // it can be run as a program.
          fs::permissions(candidate.path, fs::perms::owner_all);
        } else {
          // An application folder (the desktop apps have no program on PATH).
          fs::create_directories(candidate.path);
        }
      }
    }
    if (present) path_.emplace("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
  }

  // Starts the tester that lies beside the tamrel program of the test support, so a test may empty
  // PATH and still launch it.
  BoundedProcessResult tester(const std::vector<std::string>& args) {
    return run_process((testing::tamrel_program().parent_path() / "tamrel-tester").string(), args);
  }
  fs::path log() const { return root_.temp() / "logs" / "run.jsonl"; }
  // Output that ends in a newline splits into one empty piece too many. Dropping it makes back()
  // the last printed line: "a\nb\n" gives a and b. Only one piece is dropped, so an extra blank
  // line at the end still shows.
  std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out = split_string(text, '\n');
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  // The "event" of every log line as python3 and jq read them; both must agree.
  std::vector<std::string> events() {
    // Python also checks each line for the seven keys in their fixed order and for string values
    // only. A broken rule ends the script with a non-zero exit code, and its output goes into the
    // failure message.
    const BoundedProcessResult python = run_process(
        "python3", {"-c",
                    "import json,sys\n"
                    "for line in open(sys.argv[1], encoding='utf-8'):\n"
                    "    event = json.loads(line)\n"
                    "    assert list(event) == ['timestamp','event','provider','preset_id',"
                    "'test_id','state','detail'], list(event)\n"
                    "    assert all(isinstance(v, str) for v in event.values())\n"
                    "    print(event['event'] + ' ' + event['state'])\n",
                    log().string()});
    EXPECT_EQ(python.exit_code, 0) << python.output;
    const BoundedProcessResult jq =
        run_process("jq", {"-r", ".event + \" \" + .state", log().string()});
    EXPECT_EQ(jq.exit_code, 0) << jq.output;
    // Two independent parsers must print the same "event state" pairs, which the callers then
    // count and compare by position.
    EXPECT_EQ(python.standard_output, jq.standard_output);
    return lines(python.standard_output);
  }

  // Members are destroyed in reverse order, so the PATH setting that points into this root goes
  // away before the root does.
  testing::FakeTamrelRoot root_;
  std::optional<testing::ScopedEnv> path_;
};

TEST_F(TesterProgram, DispatchesEveryRunnableTestAndReportsARejection) {
  // Three providers have a chat. That allows three sends but only two renames, because the
  // Antigravity CLI rename is not implemented. With the eleven creates this makes the 16 attempts
  // expected below.
  testing::add_agents({
      testing::sendable_agent("Cursor Helper", "cursor", "cursor:composer:1"),
      testing::sendable_agent("Codex Helper", "codex_cli", "codex_cli:session:1"),
      testing::sendable_agent("Agy Helper", "antigravity_cli", "antigravity_cli:session:1"),
  });
  // The failure applies to both renames, and the text after "Reason: " is what the REJECTED lines
  // must repeat.
  root_.script({{"rename", {{"exit", 1}, {"output", "Reason: chat busy\n"}}}});
  // Both chats need a title of their own, since a rename borrows a chat only if it has a title to
  // give back. The Antigravity CLI chat is left out because its rename never gets that far.
  root_.chats({{"cursor:composer:1", "Cursor Helper"}, {"codex_cli:session:1", "Codex Helper"}});
  // The log is sent to a place outside the test-runs folder, so the 16 entries counted there later
  // are the files of the tests and not a headless log folder.
  const BoundedProcessResult run =
      tester({"test-all", "--spacing-seconds", "0", "--log", log().string()});
  // Exit code 2 reports a run that took place and had failures. Rejected tests are printed on
  // standard output, so standard error stays empty.
  EXPECT_EQ(run.exit_code, 2) << run.output;
  EXPECT_EQ(run.standard_error, "");
  const std::vector<std::string> out = lines(run.standard_output);
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out[0], "Tamrel headless provider test-all");
  EXPECT_EQ(out[1], "Log: " + log().string());
  EXPECT_EQ(out[2], "Discovery: passed");
  EXPECT_EQ(out[3], "FIRE T+0s  Create VS Code native");
  // The 16 attempts are 11 creates, 3 sends and 2 renames. Both renames are rejected, which leaves
  // 14 passed. Eight sends and nine renames are skipped, 17 in total.
  EXPECT_EQ(out.back(), "Summary: planned=33 attempted=16 passed=14 failed=2 skipped=17");
  const auto has = [&](const std::string& line) {
    return std::find(out.begin(), out.end(), line) != out.end();
  };
  EXPECT_TRUE(has("DISPATCHED create-opencode-cli-capital"));
  EXPECT_TRUE(has("DISPATCHED send-cursor-capital"));
  EXPECT_TRUE(has("REJECTED rename-codex-cli: chat busy"));
  EXPECT_TRUE(has("REJECTED rename-cursor: chat busy"));
  EXPECT_TRUE(has("SKIP Send to Codex desktop: no discovered existing target for this provider"));
  EXPECT_TRUE(has("SKIP Rename Antigravity CLI: provider rename is not implemented"));
  const auto fire = std::find_if(out.begin(), out.end(), [](const std::string& line) {
    return line.find("Send to Cursor") != std::string::npos;
  });
  ASSERT_NE(fire, out.end());
  // The elapsed seconds vary from run to run, so the text before and after the number is checked
  // and the number is not.
  EXPECT_EQ(fire->rfind("FIRE T+", 0), 0u);
  EXPECT_NE(fire->find("s  Send to Cursor -> Cursor Helper"), std::string::npos) << *fire;

  // Every dispatched test left its file; the fake saw each dispatch once, after discovery, and
  // each rename after a look at the chat's own title.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_.test_runs()), fs::directory_iterator()), 16);
  // One discovery, 16 dispatches and one title lookup for each of the two renames make 19 calls.
  EXPECT_EQ(root_.runs().size(), 19u);
  EXPECT_EQ(root_.runs()[0], (std::vector<std::string>{"discover", "all", "--json"}));

  const std::vector<std::string> seen = events();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "suite_started running");
  EXPECT_EQ(seen[1], "discovery passed");
  EXPECT_EQ(seen[2], "test_started running");
  EXPECT_EQ(seen.back(), "suite_finished dispatch_failed");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "test_started running"), 16);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "test_skipped skipped"), 17);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "command_completed awaiting_mailbox_response"),
            14);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "command_completed provider_delivery_failed"), 2);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "dispatch_result rejected"), 2);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "dispatch_result accepted"), 14);
  // Each dispatch logs its start, its command and its result in that order.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] != "test_started running") continue;
    // Stops the test before the two lookups below could read past the end of the list.
    ASSERT_LT(i + 2, seen.size());
    EXPECT_EQ(seen[i + 1].rfind("command_completed ", 0), 0u);
    EXPECT_EQ(seen[i + 2].rfind("dispatch_result ", 0), 0u);
  }
  const std::vector<Json> logged = testing::read_json_lines(log());
  EXPECT_EQ(logged.back()["detail"], "planned=33 attempted=16 passed=14 failed=2 skipped=17");
  // Index 2 is the first test_started event. It belongs to a create, so no target is named, and
  // the elapsed time counts from that first dispatch.
  EXPECT_EQ(logged[2]["detail"], "elapsed_ms=0 target=");
  EXPECT_EQ(logged[3]["test_id"].get<std::string>().size(), 32u);
}

TEST_F(TesterProgram, ProvidersWithoutAgentsGetTheirCreatesOnlyAndTheRunPasses) {
  // No log option is given here, so the default location is used and has to be read back from the
  // output.
  const BoundedProcessResult run = tester({"test-all", "--spacing-seconds", "0"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const std::vector<std::string> out = lines(run.standard_output);
  // The 11 creates need no chat and run. The 11 sends and 11 renames have none to aim at and are
  // skipped, and skips alone do not make a run fail.
  EXPECT_EQ(out.back(), "Summary: planned=33 attempted=11 passed=11 failed=0 skipped=22");
  // The default log: test-runs/headless/test-all-<32 hex>.jsonl.
  ASSERT_EQ(out[1].rfind("Log: ", 0), 0u);
  const fs::path default_log = out[1].substr(5);
  EXPECT_EQ(default_log.parent_path(), root_.test_runs() / "headless");
  const std::string name = default_log.filename().string();
  // The fixed parts of the name have 15 characters, so the whole name must have 47.
  EXPECT_EQ(name.size(), std::string("test-all-.jsonl").size() + 32);
  EXPECT_EQ(name.rfind("test-all-", 0), 0u);
  const std::vector<Json> logged = testing::read_json_lines(default_log);
  EXPECT_EQ(logged.back()["state"], "dispatched");
  const std::size_t skips = std::count_if(logged.begin(), logged.end(), [](const Json& line) {
    return line["event"] == "test_skipped" &&
           line["detail"] == "no discovered existing target for this provider";
  });
  // Of the 22 skips, 11 sends and 8 renames lack a target. The other three are renames that give
  // another reason, as a rename that is not implemented does.
  EXPECT_EQ(skips, 19u);
}

// The rename borrows the user's chat only when it has a title of its own, and gives back that
// title, not the registry's name: a title that cannot be given back fails the run, and the log
// says what became of each borrowed chat. A chat this run's create made is renamed instead.
TEST_F(TesterProgram, ARenamedChatThatKeepsTheTestTitleFailsTheRun) {
  testing::add_agents({
      testing::sendable_agent("Cursor Helper", "cursor", "cursor:composer:1"),
      testing::sendable_agent("Claude Helper", "claude_code_cli", "claude_code_cli:session:1"),
      testing::sendable_agent("OpenCode CLI 1a2b3c4d", "opencode_cli", "opencode_cli:session:1"),
      testing::sendable_agent("Codex Helper", "codex_cli", "codex_cli:session:1"),
  });
  // An empty title means the chat has none of its own. The Claude title differs on purpose from
  // the registry name, so giving back the registry name by mistake would show.
  root_.chats({{"cursor:composer:1", "Cursor Helper"},
               {"claude_code_cli:session:1", "My Claude chat"},
               {"opencode_cli:session:1", ""},
               {"codex_cli:session:1", ""}});
  // The rename failure is scripted for one chat and one title, so the rename to the test title
  // succeeds and only the way back fails. The Codex create prints a session id, which gives the
  // later Codex rename a chat made by this run.
  root_.script({{"rename cursor:composer:1 Cursor Helper",
                 {{"exit", 1}, {"output", "Rename failed.\nReason: chat busy\n"}}},
                {"create codex_cli",
                 {{"output", "Provider: codex_cli\nSession: codex_cli:session:new\n"}}}});
  const BoundedProcessResult run =
      tester({"test-all", "--spacing-seconds", "0", "--log", log().string()});
  EXPECT_EQ(run.exit_code, 2) << run.output;
  const std::vector<std::string> out = lines(run.standard_output);
  const auto has = [&](const std::string& line) {
    return std::find(out.begin(), out.end(), line) != out.end();
  };
  EXPECT_TRUE(has("FAIL rename-cursor: the chat keeps the test title: chat busy")) << run.output;
  EXPECT_TRUE(
      has("SKIP Rename OpenCode CLI: the chat has no title of its own to give back, and "
          "no create test made a chat of this provider"))
      << run.output;
  // Eleven creates, four sends and the renames of Cursor, Claude and Codex make 18 attempts. The
  // failed one is the Cursor rename, whose title could not be given back. Seven sends and eight
  // renames are skipped, OpenCode among the latter.
  EXPECT_EQ(out.back(), "Summary: planned=33 attempted=18 passed=17 failed=1 skipped=15");
  const std::vector<std::string> seen = events();
  // One event for each chat that was renamed: Cursor failed, Claude was restored, and the created
  // Codex chat keeps its test title because there is no earlier one to return.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "title_restore failed"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "title_restore restored"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "title_restore kept_created_chat"), 1);
  // Each borrowed chat was renamed back to the title the provider gave it; the OpenCode chat was
  // never renamed, and the Codex rename took the chat the create made.
  std::vector<std::vector<std::string>> backs;
  std::vector<std::string> renamed;
  for (const std::vector<std::string>& args : root_.runs()) {
    if (args[0] != "rename") continue;
    // The recorded arguments are rename, --agent, the session id, --name and the title, so index 2
    // is the chat and index 4 the new title.
    renamed.push_back(args[2]);
    // Titles set by the tests start with "Tamrel ", so a different title marks a rename back. The
    // Cursor attempt is in this list although it failed, because the calls are recorded and not
    // their success.
    if (!args[4].starts_with("Tamrel ")) backs.push_back(args);
  }
  EXPECT_EQ(backs,
            (std::vector<std::vector<std::string>>{
                {"rename", "--agent", "cursor:composer:1", "--name", "Cursor Helper"},
                {"rename", "--agent", "claude_code_cli:session:1", "--name", "My Claude chat"}}));
  EXPECT_EQ(std::count(renamed.begin(), renamed.end(), "opencode_cli:session:1"), 0);
  EXPECT_EQ(std::count(renamed.begin(), renamed.end(), "codex_cli:session:1"), 0);
  // Exactly one rename of the created chat also shows that no second call tried to give a title
  // back.
  EXPECT_EQ(std::count(renamed.begin(), renamed.end(), "codex_cli:session:new"), 1);
  // Checks the end state as well as the calls: the fake's own record of the chat holds the user's
  // title again.
  EXPECT_EQ(root_.chats()["claude_code_cli:session:1"], "My Claude chat");
}

// A machine with none of the providers: every test is skipped, none fails, and the run passes.
TEST_F(TesterProgram, AMachineWithoutTheProvidersSkipsTheirCreates) {
  remove_every_provider();
  testing::ScopedEnv path("PATH", (root_.temp() / "empty-bin").string());
  testing::ScopedEnv home("HOME", (root_.temp() / "empty-home").string());
  const BoundedProcessResult run = tester({"test-all", "--spacing-seconds", "0"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const std::vector<std::string> out = lines(run.standard_output);
  // Creates are skipped here too, which brings the skips to 33. A run with nothing attempted still
  // ends with exit code 0, because nothing failed.
  EXPECT_EQ(out.back(), "Summary: planned=33 attempted=0 passed=0 failed=0 skipped=33");
  EXPECT_NE(
      std::find(out.begin(), out.end(), "SKIP Create OpenCode CLI: provider is not installed"),
      out.end());
}

TEST_F(TesterProgram, FailedDiscoveryEndsTheSuite) {
  // The exit code 7 must reappear in the error text and in the last log detail. No spacing is set,
  // which costs no time because the suite ends before its first dispatch.
  root_.script({{"discover", {{"exit", 7}, {"output", "broken\n"}}}});
  const BoundedProcessResult run = tester({"test-all", "--log", log().string()});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.standard_error,
            "Tamrel tester: installed Tamrel CLI discovery failed with exit code 7\n");
  EXPECT_EQ(lines(run.standard_output).back(), "Discovery: failed");
  // The full list is compared, so a test started or skipped after the failed discovery would break
  // it. The suite still writes its closing event.
  EXPECT_EQ(events(), (std::vector<std::string>{"suite_started running", "discovery failed",
                                                "suite_finished failed"}));
  EXPECT_EQ(testing::read_json_lines(log()).back()["detail"],
            "installed Tamrel CLI discovery failed with exit code 7");
}

TEST_F(TesterProgram, DiscoveryOutputThatIsNoReportFailsTheSuite) {
  // The first output is not JSON at all. The second is well-formed JSON, but nested 200000 arrays
  // deep and no report. Both must end in the ordinary discovery error, without a crash of the
  // parser.
  for (const std::string& output :
       {std::string("\x01\x02 random }{\n"), std::string(200000, '[') + std::string(200000, ']')}) {
    root_.script({{"discover", {{"output", output}}}});
    const BoundedProcessResult run = tester({"test-all", "--spacing-seconds", "0"});
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_EQ(lines(run.standard_output).back(), "Discovery: failed");
    EXPECT_NE(run.standard_error.find("printed no discovery report"), std::string::npos)
        << run.standard_error;
  }
}

TEST_F(TesterProgram, UsageAndOptionErrors) {
  // An empty argument list counts as a request for help, so the usage goes to standard output with
  // exit code 0. An option error prints it on standard error and exits with 1.
  const BoundedProcessResult help = tester({});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.standard_output, tester_usage());
  EXPECT_EQ(help.standard_error, "");
  // The text is written out again because the comparison above takes both sides from the same
  // function and would not notice a change in its wording.
  EXPECT_EQ(tester_usage(),
            "Usage:\n  tamrel-tester test-all [--log <file>] [--spacing-seconds <0-3600>]\n\n"
            "The command writes JSONL events in real time. Without --log, the log is stored under "
            "<state root>/test-runs/headless. It dispatches every test and does not "
            "wait for replies.\n");

  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"test-all", "--spacing-seconds", "3601"}, "--spacing-seconds must be between 0 and 3600"},
      {{"test-all", "--spacing-seconds", "2x"}, "--spacing-seconds must be between 0 and 3600"},
      {{"test-all", "--log"}, "--log requires a file path"},
      {{"test-all", "--log", ""}, "--log requires a file path"},
      {{"check"}, "expected test-all command"},
  };
  for (const auto& [args, error] : cases) {
    const BoundedProcessResult run = tester(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.standard_output, "");
    EXPECT_EQ(run.standard_error, "Tamrel tester: " + error + "\n" + tester_usage());
  }
  // Neither help nor an option error may start discovery or a provider command, so the fake must
  // have recorded no call up to this point.
  EXPECT_TRUE(root_.runs().empty());

  // A log that cannot be opened is an escaped error.
  testing::write_file(root_.temp() / "plain", "x");
  // The parent of the log path is a regular file, so its directory cannot be created. The
  // arguments themselves are valid, and the failure has a message of its own without the usage
  // text.
  const BoundedProcessResult unopened =
      tester({"test-all", "--log", (root_.temp() / "plain" / "log.jsonl").string()});
  EXPECT_EQ(unopened.exit_code, 1);
  EXPECT_EQ(unopened.standard_error.rfind(
                "Tamrel tester failed: could not create headless test log directory: ", 0),
            0u)
      << unopened.standard_error;
}

TEST_F(TesterProgram, SpacingWaitsAfterThePreviousCompletion) {
  // Each create takes at least 40 ms, so a pause counted from the start of a dispatch can be told
  // from one counted from its end.
  root_.script({{"create", {{"sleep_ms", 40}, {"output", "Provider: x\n"}}}});
  TesterOptions options = parse_tester_options({"test-all", "--log", log().string()});
  options.spacing_seconds = 5;
  // Five units of 20 ms make a pause of 100 ms. No command-line option sets the unit, which is why
  // this test calls run_test_all itself.
  options.spacing_unit = std::chrono::milliseconds(20);
  std::ostringstream out;
  const TestAllResult result = run_test_all(options, out);
  EXPECT_EQ(result.attempted, 11);
  EXPECT_EQ(result.failed, 0);
  // A negative value marks that no dispatch has been seen yet, so the first one is not compared.
  double previous = -1;
  int fires = 0;
  for (const std::string& line : lines(out.str())) {
    if (line.rfind("FIRE T+", 0) != 0) continue;
    // The prefix "FIRE T+" has seven characters, and stod stops reading at the "s" behind the
    // number.
    const double at = std::stod(line.substr(7));
    if (previous >= 0) {
      // 40 ms of work plus the 100 ms pause gives at least 0.14 s between two starts. Counting the
      // pause from the previous start would allow about 0.10 s.
      EXPECT_GE(at - previous, 0.14) << line;
    }
    previous = at;
    ++fires;
  }
  // Without this count the loop would also pass if no line matched the prefix.
  EXPECT_EQ(fires, 11);
}

}  // namespace
}  // namespace tamrel
