/*
 * Runs log_registry_summary and verify_installed_runtime in a home folder made for the test and
 * compares the log lines and raised messages with fixed texts. The registry tests put rows, or a
 * folder, where the registry file belongs and read the log back through ConfigLogFixture. The
 * runtime tests build a small install tree in RuntimeFixture, whose program is a fake steered by a
 * JSON script named in an environment variable. The last test swaps in the built program, so the
 * expected version text is also held against a real run.
 */
#include "installer/install/registry_summary.h"

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "registry/agents_tsv.h"
#include "support/installer_config_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ConfigLogFixture;
using testing::fixture_program;
using testing::FixtureHome;
using testing::message_of;
using testing::ScopedEnv;
using testing::write_file;

// The id comes from a counter that lives across calls, so no two rows share one: the first call
// gives "agent-1", the second "agent-2".
AgentRecord row(const std::string& provider, bool enabled, bool sendable,
                const std::string& error) {
  static int next = 0;
  AgentRecord record;
  record.agent_id = "agent-" + std::to_string(++next);
  record.display_name = record.agent_id;
  record.provider = provider;
  record.enabled = enabled;
  record.sendable = sendable;
  record.last_error = error;
  return record;
}

// The file goes wherever agents_registry_path() points at the time of the call, so the test
// creates its FixtureHome first.
void write_registry(const std::vector<AgentRecord>& rows) {
  fs::create_directories(agents_registry_path().parent_path());
  write_file(agents_registry_path(), serialize_agents_tsv(rows));
}

// The registry lower-cases providers as it reads them and always holds the mailbox row, so
// both show in the summary.
TEST(RegistrySummary, KeysAreTrimmedAndComeInByteOrder) {
  FixtureHome home;
  // Three spellings of codex fall into one group and the blank provider becomes "unknown". With
  // the mailbox row that makes 6 agents, 4 enabled and 3 sendable; only 2 have errors, because the
  // two blanks in the second row's last_error do not count.
  write_registry({row("codex", true, true, ""), row(" codex ", false, true, "  "),
                  row("Codex", true, false, "timed out"), row("  ", true, false, ""),
                  row("claude", false, false, "x")});
  ConfigLogFixture f;
  log_registry_summary(f.log);
  EXPECT_EQ(f.lines(),
            (std::vector<std::string>{
                "REGISTRY_SUMMARY agents=6 providers=4 enabled=4 sendable=3 with_errors=2",
                "REGISTRY_PROVIDER_SUMMARY provider=claude agents=1 enabled=0 sendable=0 "
                "with_errors=1",
                "REGISTRY_PROVIDER_SUMMARY provider=codex agents=3 enabled=2 sendable=2 "
                "with_errors=1",
                "REGISTRY_PROVIDER_SUMMARY provider=tamrel_mailbox agents=1 enabled=1 sendable=1 "
                "with_errors=0",
                "REGISTRY_PROVIDER_SUMMARY provider=unknown agents=1 enabled=1 sendable=0 "
                "with_errors=0",
            }));
}

TEST(RegistrySummary, UnreadableRegistryOnlyWarns) {
  FixtureHome home;
  // A folder in place of the registry file cannot be read.
  fs::create_directories(agents_registry_path());
  ConfigLogFixture f;
  log_registry_summary(f.log);
  const auto lines = f.lines();
  ASSERT_EQ(lines.size(), 1u);
  // With start 0, rfind can match only at the very beginning, so this tests the prefix and leaves
  // the reason after it open.
  EXPECT_EQ(lines[0].rfind("WARNING: registry summary unavailable: ", 0), 0u) << lines[0];
}

// Member order matters: script is built from home.dir and script_env from script, and all of them
// exist before the constructor body fills the install folder.
struct RuntimeFixture {
  FixtureHome home;
  InstallerLayout layout;
  fs::path script = home.dir / "fake-tamrel-script.json";
  ScopedEnv script_env{"FAKE_TAMREL_SCRIPT", script.string()};
  RuntimeFixture() {
    layout.install_root = home.dir / "install";
    layout.installed_exe = layout.install_root / "bin" / "tamrel";
    fs::create_directories(layout.installed_exe.parent_path());
    fs::copy_file(fixture_program("fake_tamrel"), layout.installed_exe);
  }
};

TEST(InstalledRuntime, VersionAndStatusAnswers) {
  struct Case {
    const char* name;
    const char* script;
    bool run_status;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"blanks around the version pass",
       R"({"--version":{"output":"  tamrel 0.1.0\r\n"},"status":{"exit":0}})", true, ""},
      {"a failing exit code of the version run is not examined",
       R"({"--version":{"output":"tamrel 0.1.0\n","exit":3}})", false, ""},
      {"a second line fails", R"({"--version":{"output":"tamrel 0.1.0\nbuild 7\n"}})", false,
       "Installed binary version verification failed. Output: tamrel 0.1.0\nbuild 7"},
      {"another version fails", R"({"--version":{"output":"tamrel 0.1.1"}})", false,
       "Installed binary version verification failed. Output: tamrel 0.1.1"},
      {"a failing status run fails only when asked for",
       R"({"--version":{"output":"tamrel 0.1.0"},"status":{"exit":2}})", true,
       "Installed binary status verification failed."},
      {"status skipped", R"({"--version":{"output":"tamrel 0.1.0"},"status":{"exit":2}})", false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no script or program carries over to the next one.
    RuntimeFixture r;
    write_file(r.script, c.script);
    ConfigLogFixture f;
    const std::string raised =
        message_of([&] { verify_installed_runtime(r.layout, f.log, c.run_status); });
    EXPECT_EQ(raised, c.error.empty() ? "(nothing raised)" : c.error);
    const auto lines = f.lines();
    ASSERT_FALSE(lines.empty());
    // The prefix stops before the last digit so that it fits both 0.1.0 and 0.1.1: the output is
    // logged even when the version is then refused.
    EXPECT_EQ(lines[0].rfind("Version verification output: tamrel 0.1.", 0), 0u) << lines[0];
    // The status run is reached only when it was asked for and the version check passed; its exit
    // code then closes the log, 2 for the failing script.
    if (c.run_status && c.error.find("version") == std::string::npos) {
      EXPECT_EQ(lines.back(), std::string("status end exit_code=") + (c.error.empty() ? "0" : "2"));
    }
  }
}

// The empty log shows that the file check comes before anything is run or logged.
TEST(InstalledRuntime, MissingProgramNamesTheProgramStepWhoeverAsks) {
  RuntimeFixture r;
  fs::remove(r.layout.installed_exe);
  ConfigLogFixture f;
  EXPECT_EQ(
      message_of([&] { verify_installed_runtime(r.layout, f.log, false); }),
      "Install feature 'local-exe' requires missing file: " + r.layout.installed_exe.string());
  EXPECT_TRUE(f.lines().empty());
}

TEST(InstalledRuntime, TheBuiltProgramPasses) {
  RuntimeFixture r;
  // The fixture has already put the fake at this path, and copy_file fails on an existing target
  // unless told to overwrite.
  fs::copy_file(testing::tamrel_program(), r.layout.installed_exe,
                fs::copy_options::overwrite_existing);
  ConfigLogFixture f;
  EXPECT_EQ(message_of([&] { verify_installed_runtime(r.layout, f.log, true); }),
            "(nothing raised)");
}

}  // namespace
}  // namespace tamrel
