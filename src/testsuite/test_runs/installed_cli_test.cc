/*
 * Checks how the installed program is found, started and bounded, and how its printed text is
 * read. The environment variables set here stand for the user's settings, and FakeTamrelRoot
 * scripts the program's answers and records each start, so a test can compare both the result and
 * the arguments. The first tests cover the time-out setting, the line reader and the search for
 * the program. Later ones run the fake for discovery, a failing exit, a time-out and a cancel, and
 * the last reads candidate agents from a registry.
 */
#include "testsuite/test_runs/installed_cli.h"

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "support/fake_tamrel_root.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// A usable number is held between 5000 and 900000, so "1000" is raised to 5000 and "2000000" is
// lowered to 900000. Text without a number gives the default of 720000. So does "99999999999",
// which is not lowered to the upper limit as "2000000" is. Trailing letters are ignored, as
// "60000ms" shows.
TEST(InstalledCli, TimeoutSetting) {
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
      {std::nullopt, 720000}, {"1000", 5000},          {"2000000", 900000},
      {"abc", 720000},        {" 60000 ", 60000},      {"60000ms", 60000},
      {"-7", 5000},           {"99999999999", 720000}, {"", 720000},
  };
  for (const auto& [text, expected] : cases) {
    ScopedEnv value("TAMREL_MAILBOX_TEST_TIMEOUT_MS", text);
    EXPECT_EQ(installed_cli_timeout_ms(), expected) << text.value_or("(unset)");
  }
}

TEST(InstalledCli, OutputLineValueTakesTheLastLineOfThePrefix) {
  // "not Provider: x" holds the prefix but does not begin with it, so it must not count. The
  // carriage returns and outer spaces have to go from the values, and the last line has no line
  // end at all.
  const std::string output =
      "Provider: first\r\nSession:  s-1 \r\nnot Provider: x\nProvider:   second  \r\nEmpty:";
  EXPECT_EQ(output_line_value(output, "Provider:"), "second");
  EXPECT_EQ(output_line_value(output, "Session:"), "s-1");
  EXPECT_EQ(output_line_value(output, "Empty:"), "");
  EXPECT_EQ(output_line_value(output, "Missing:"), "");
  EXPECT_EQ(output_line_value("", "Provider:"), "");
}

TEST(InstalledCli, LocatesTheConfiguredProgramElseTheOneBesideItElseOnPath) {
  testing::TempDir dir;
  ScopedEnv state("LOCALAPPDATA", dir.path().string());
  {
    // The spaces around the path must be trimmed. The path need not exist for it to be returned.
    ScopedEnv cli("TAMREL_MAILBOX_TEST_CLI", "  /opt/x/tamrel  ");
    EXPECT_EQ(locate_installed_cli(), fs::path("/opt/x/tamrel"));
  }
  {
    // The tests run beside the built `tamrel`.
    ScopedEnv cli("TAMREL_MAILBOX_TEST_CLI", std::nullopt);
    EXPECT_EQ(locate_installed_cli(), current_executable_path().parent_path() / "tamrel");
  }
  {
    // A bare name is searched on PATH, never in the current folder.
    testing::write_file(dir / "bin" / "fake-tamrel-name", "#!/bin/sh\n");
    fs::permissions(dir / "bin" / "fake-tamrel-name", fs::perms::owner_all);
    ScopedEnv cli("TAMREL_MAILBOX_TEST_CLI", "fake-tamrel-name");
    ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin");
    EXPECT_EQ(locate_installed_cli(), dir / "bin" / "fake-tamrel-name");
    // Hides the folder of the fake name while the first PATH setting is still in scope. The later
    // object is destroyed first, so the two settings are undone in reverse order.
    ScopedEnv other_path("PATH", "/usr/bin");
    const fs::path old = fs::current_path();
    // Moves into the folder that holds the program, so a search that tried the current folder
    // would find it and the expected error would not appear. The old folder is put back before the
    // checks because the current folder belongs to the whole process.
    fs::current_path(dir / "bin");
    const InstalledCliResult run = run_installed_cli({"--version"});
    fs::current_path(old);
    EXPECT_EQ(run.exit_code, -1);
    EXPECT_EQ(run.error, "installed Tamrel CLI was not found: fake-tamrel-name");
  }
}

TEST(InstalledCli, RunsBoundedInTheProgramsFolder) {
  testing::FakeTamrelRoot root;
  root.script({{"discover", {{"output", "{\"type\":\"discovery_summary\"}\n"}}},
               {"send slow", {{"sleep_ms", 5000}, {"output", "late\n"}}},
               {"send broken", {{"exit", 3}, {"output", "Send failed.\n"}}}});
  const InstalledCliDiscoveryResult discovery = run_installed_cli_discovery();
  EXPECT_TRUE(discovery.ok);
  EXPECT_EQ(discovery.output, "{\"type\":\"discovery_summary\"}\n");
  // The discovery call takes no arguments here, so this pins the ones it adds itself.
  EXPECT_EQ(root.runs(), (std::vector<std::vector<std::string>>{{"discover", "all", "--json"}}));
  EXPECT_EQ(fs::path(root.run_folders()[0]),
            fs::canonical(testing::fixture_program("fake_tamrel")).parent_path());

  const InstalledCliResult broken = run_installed_cli({"send", "--to", "broken"});
  EXPECT_EQ(broken.exit_code, 3);
  EXPECT_FALSE(broken.succeeded);
  EXPECT_EQ(broken.output, "Send failed.\n");

  InstalledCliOptions quick;
  // The script sleeps for 5000 ms, so a limit of 300 ms is sure to pass first.
  quick.timeout_ms = 300;
  const InstalledCliResult slow = run_installed_cli({"send", "--to", "slow"}, {}, quick);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.succeeded);
  EXPECT_FALSE(slow.error.empty());

  std::stop_source stop;
  // The stop is requested before the call, so the program must not start at all.
  stop.request_stop();
  const InstalledCliResult cancelled = run_installed_cli({"discover"}, stop.get_token());
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.exit_code, -1);
  EXPECT_EQ(cancelled.error, "installed Tamrel CLI command was cancelled before launch");
  // The three starts are the discovery, the broken send and the slow send. The cancelled call adds
  // none.
  EXPECT_EQ(root.runs().size(), 3u);
}

// Output that is no report is a failed discovery, never "nothing found".
TEST(InstalledCli, DiscoveryOutputMustBeAReport) {
  const std::string summary = R"({"type":"discovery_summary","rows_found":0})";
  const struct {
    const char* name;
    std::string output;
    std::string problem;
  } cases[] = {
      {"a report",
       R"({"type":"discovered_agent"})"
       "\n" +
           summary + "\n\n",
       ""},
      {"random bytes", "\x8f\x01\xfe garbage\n", "line 1 is not a JSON object of a bounded depth"},
      {"nested 200,000 deep", std::string(200000, '[') + std::string(200000, ']'),
       "line 1 is not a JSON object of a bounded depth"},
      {"nothing", "", "no discovery summary"},
      {"rows without a summary", R"({"type":"discovered_agent"})", "no discovery summary"},
      {"an object without a type", summary + "\n{\"rows_found\":1}\n", "line 2 has no \"type\""},
  };
  // An empty problem means the output is a report. Blank lines after the summary are accepted,
  // while a line without a type is refused even when a summary came before it.
  for (const auto& c : cases) EXPECT_EQ(discovery_report_problem(c.output), c.problem) << c.name;

  testing::FakeTamrelRoot root;
  // Sends unreadable output through a real run, to show that the problem text reaches the caller
  // behind the discovery error's own opening words.
  root.script({{"discover", {{"output", std::string(200000, '{')}}}});
  const InstalledCliDiscoveryResult deep = run_installed_cli_discovery();
  EXPECT_FALSE(deep.ok);
  EXPECT_EQ(deep.error,
            "installed Tamrel CLI discovery printed no discovery report: line 1 is not a JSON "
            "object of a bounded depth");
}

TEST(InstalledCli, DiscoveryFailureTexts) {
  testing::FakeTamrelRoot root;
  root.script({{"discover", {{"exit", 5}, {"output", "no\n"}}}});
  EXPECT_EQ(run_installed_cli_discovery().error,
            "installed Tamrel CLI discovery failed with exit code 5");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(run_installed_cli_discovery(stop.get_token()).error,
            "installed Tamrel CLI command was cancelled before launch");
  // From here to the end of the test the setting names a path with no program, which must be
  // reported as not found and not as an exit code.
  ScopedEnv missing("TAMREL_MAILBOX_TEST_CLI", (root.temp() / "none").string());
  EXPECT_EQ(run_installed_cli_discovery().error,
            "installed Tamrel CLI was not found: " + (root.temp() / "none").string());
}

TEST(InstalledCli, CandidateAgentsOfAProvider) {
  testing::FakeTamrelRoot root;
  ensure_state_directories();
  AgentRecord disabled = testing::sendable_agent("Off", "cursor", "cursor:composer:off");
  disabled.enabled = false;
  AgentRecord unsendable = testing::sendable_agent("Mute", "cursor", "cursor:composer:mute");
  unsendable.sendable = false;
  testing::add_agents({
      testing::sendable_agent("beta", "cursor", "cursor:composer:2"),
      testing::sendable_agent("Alpha", "cursor", "cursor:composer:9"),
      testing::sendable_agent("Beta", "cursor", "cursor:composer:1"),
      testing::sendable_agent("Coder", "codex_cli", "codex_cli:session:1"),
      disabled,
      unsendable,
      testing::sendable_agent("mailbox", "cursor", "cursor:composer:m"),
  });
  const TestRunStore store(root.test_runs(), root.registry());
  const auto sessions = [&](const std::string& provider) {
    std::vector<std::string> out;
    for (const AgentRecord& row : registry_agents_for_provider(store, provider)) {
      out.push_back(row.provider_session_id);
    }
    return out;
  };
  // Names sort without regard to case, so Alpha comes first. Beta with session 1 then stands
  // before beta with session 2, although beta was added earlier. The disabled, the unsendable and
  // the mailbox rows are left out.
  EXPECT_EQ(sessions("cursor"), (std::vector<std::string>{"cursor:composer:9", "cursor:composer:1",
                                                          "cursor:composer:2"}));
  EXPECT_EQ(sessions(" Cursor "), sessions("cursor"));
  // A blank provider means no filter: the three cursor rows and the one codex_cli row make 4.
  EXPECT_EQ(sessions("  ").size(), 4u);
  EXPECT_TRUE(sessions("opencode_cli").empty());
}

}  // namespace
}  // namespace tamrel
