/*
 * Runs the whole rename against a fake "opencode" program and checks the result, the stored title
 * and the servers that were started. The fixture keeps one session as a JSON file, and environment
 * variables tell the fake how to misbehave. The program's log shows how often "serve" ran, which
 * is how the tests prove that no server, or just one, was used. The timeouts are shared by the
 * whole process, so the fixture shortens them for a test and puts them back afterwards.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>

#include "providers/cli_agents/opencode_export.h"
#include "providers/cli_agents/opencode_rename.h"
#include "providers/cli_agents/opencode_serve.h"
#include "support/fake_provider_home.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::fixture_program;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The fake `opencode` first on PATH with one stored session, and shortened bounds.
class OpenCodeRename : public ::testing::Test {
 protected:
  // The bounds are saved before they are changed, since the destructor restores them from that
  // copy. A test may shorten or lengthen them further without cleaning up itself.
  OpenCodeRename() {
    fs::create_directories(dir_ / "store");
    saved_ = opencode_timeouts();
    opencode_timeouts().export_ms = 5000;
    opencode_timeouts().serve_life_ms = 10000;
    opencode_timeouts().readiness_ms = 3000;
    opencode_timeouts().readiness_poll_ms = 20;
    store_session("ses_r", "Old", dir_ / "work");
  }
  ~OpenCodeRename() override { opencode_timeouts() = saved_; }

  // Writes the parts of an export that the rename depends on: id, title and folder. The folder is
  // only recorded here, not created, and a second call with the same id replaces the session.
  void store_session(const std::string& id, const std::string& title, const fs::path& folder) {
    json document = {{"info", {{"id", id}, {"title", title}, {"directory", folder.string()}}},
                     {"messages", json::array()}};
    write_file(dir_ / "store" / (id + ".json"), document.dump());
  }
  // Reads the stored file itself, so a title is checked independently of what the rename reported.
  std::string title(const std::string& id) {
    return json::parse(read_file(dir_ / "store" / (id + ".json")))["info"]["title"];
  }
  // Exports are logged as runs too, so they are filtered out by the first argument. The count that
  // is left is the number of servers started.
  std::vector<json> serve_runs() const {
    std::vector<json> found;
    for (const json& run : provider_.runs()) {
      if (run["args"][0] == "serve") found.push_back(run);
    }
    return found;
  }
  // The stored title and the agent's display name both start as "Old", which lets a test tell an
  // updated agent from one returned unchanged.
  RenameRequest request(const std::string& name, const std::string& id = "ses_r") {
    RenameRequest rename;
    rename.target.agent_id = "agent-1";
    rename.target.display_name = "Old";
    rename.target.provider = "opencode_cli";
    rename.target.provider_session_id = "opencode_cli:session:" + id;
    rename.new_name = name;
    return rename;
  }

  // The order of these members matters: dir_ is taken from provider_, and store_ is built from
  // dir_. They are destroyed in reverse, so the environment is restored while the provider home
  // still exists.
  testing::FakeProviderHome provider_{{"fake_opencode", {"opencode"}, "FAKE_OPENCODE_LOG"}};
  const fs::path dir_ = provider_.dir();
  ScopedEnv store_{"FAKE_OPENCODE_STORE", (dir_ / "store").string()};
  // These three are given no value, so the fake starts without a special mode; a test that needs
  // one declares its own ScopedEnv in a narrower scope.
  ScopedEnv export_{"FAKE_OPENCODE_EXPORT", std::nullopt};
  ScopedEnv export_ok_{"FAKE_OPENCODE_EXPORT_OK_COUNT", std::nullopt};
  ScopedEnv serve_{"FAKE_OPENCODE_SERVE", std::nullopt};
  OpenCodeTimeouts saved_;
};

// The name has outer blanks, quotes and a backslash, so it covers trimming and JSON escaping on
// the way to the server and back. The expected title is the trimmed text with its inner characters
// unchanged.
TEST_F(OpenCodeRename, RenamedAndVerified) {
  ScopedEnv password_file("FAKE_OPENCODE_PASSWORD_FILE", (dir_ / "password.txt").string());
  RenameResult result = rename_opencode_cli_provider(request("  New \"name\" \\ x  "));
  ASSERT_TRUE(result.accepted) << result.error << " " << result.evidence;
  EXPECT_EQ(result.state, "renamed_session");
  EXPECT_EQ(result.method_used, "opencode_cli_local_http_patch");
  EXPECT_EQ(result.verified_provider_title, "New \"name\" \\ x");
  EXPECT_EQ(result.verification_state, "verified");
  EXPECT_EQ(result.agent.display_name, "New \"name\" \\ x");
  EXPECT_EQ(result.agent.source, "renamed_opencode_cli_http_exact_session");
  EXPECT_EQ(title("ses_r"), "New \"name\" \\ x");
  // The evidence is searched in pieces because the port and the waiting time between them differ
  // from run to run.
  for (const char* item :
       {" session_id=ses_r server_port=", " server_supervision=bounded_job",
        " server_cleanup_succeeded=true waited_ms=",
        " health_status=200 patch_status=200 patch_error= "
        "response_id_matched=true response_title_matched=true response_matched=true "
        "verification_completed=true response=",
        " persisted_title_verified=true"}) {
    EXPECT_NE(result.evidence.find(item), std::string::npos) << item << "\n" << result.evidence;
  }
  // The server ran in the session's folder, as "tamrel", with a password that is nowhere.
  std::vector<json> serves = serve_runs();
  // Asserted, not just expected, because the next lines index the first run.
  ASSERT_EQ(serves.size(), 1u);
  EXPECT_EQ(serves[0]["cwd"], (dir_ / "work").string());
  EXPECT_EQ(serves[0]["server_username"], "tamrel");
  const std::string password = read_file(dir_ / "password.txt");
  // Has to hold before the searches below: an empty string is found at position 0 in any text, so
  // an empty password would make them fail for a misleading reason.
  ASSERT_EQ(password.size(), 44u);
  EXPECT_EQ(result.evidence.find(password), std::string::npos);
  EXPECT_EQ(read_file(provider_.log()).find(password), std::string::npos);
  // The directory iterator throws on a missing folder, and a rename need not have created this
  // one.
  if (fs::exists(provider_.root())) {
    for (const auto& entry : fs::recursive_directory_iterator(provider_.root())) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(read_file(entry.path()).find(password), std::string::npos) << entry.path();
    }
  }
}

// Each row stops at a different point short of the server: the id check, the empty name, the
// length, the first export or the title that already matches.
TEST_F(OpenCodeRename, CheckedBeforeAnyServer) {
  struct Case {
    RenameRequest rename;
    const char* state;
    const char* error;
    const char* evidence;
  };
  // One byte over the limit; the last line of the test covers the limit itself.
  std::string longest(4097, 'n');
  const Case cases[] = {
      {request("x", "ses.r"), "failed", "OpenCode target is missing a safe provider session id",
       "provider_session_id=opencode_cli:session:ses.r"},
      {request("x", "-h"), "failed", "OpenCode target is missing a safe provider session id",
       "provider_session_id=opencode_cli:session:-h"},
      {request("   "), "failed", "new OpenCode agent name was empty",
       "rename requires a non-empty name"},
      {request(longest), "failed", "new OpenCode agent name exceeded the supported length",
       "name_bytes=4097"},
      {request("x", "ses_none"), "failed", "OpenCode rename target could not be verified",
       "session_id=ses_none lookup_completed=true error=OpenCode exact session export failed: "},
      {request("  Old "), "rename_not_needed", "", "launcher=direct_native_executable "},
  };
  for (const Case& c : cases) {
    RenameResult result = rename_opencode_cli_provider(c.rename);
    EXPECT_EQ(result.state, c.state) << c.evidence;
    EXPECT_EQ(result.error, c.error) << c.evidence;
    // Only the start is compared, since an export error or a launcher description may continue
    // with details of the machine.
    EXPECT_TRUE(result.evidence.starts_with(c.evidence)) << result.evidence;
  }
  RenameResult noop = rename_opencode_cli_provider(request("Old"));
  EXPECT_TRUE(noop.accepted);
  EXPECT_EQ(noop.verification_state, "verified");
  EXPECT_EQ(noop.agent.source, "verified_opencode_cli_exact_export_noop");
  EXPECT_TRUE(noop.evidence.ends_with(" session_id=ses_r exact_export_title_already_matched=true"));
  // Must come before the rename with 4096 bytes, which does start a server.
  EXPECT_TRUE(serve_runs().empty());
  // 4096 bytes are accepted.
  EXPECT_EQ(rename_opencode_cli_provider(request(std::string(4096, 'n'))).state, "renamed_session");
}

// The rows separate three kinds of failure. With "huge" the request itself fails, with "other_id"
// and "text" it succeeds but the body does not match, and with "nopersist" the answer matches
// while the second export still shows "Old".
TEST_F(OpenCodeRename, ServerAnswersThatFail) {
  struct Case {
    const char* mode;
    const char* error;
    const char* evidence;
  };
  const Case cases[] = {
      {"other_id", "OpenCode rename response did not match the exact session and title",
       " response_id_matched=false response_title_matched=true"},
      {"text", "OpenCode rename response did not match the exact session and title",
       " response=<html>"},
      {"huge", "OpenCode rename HTTP request failed",
       " patch_error=OpenCode loopback HTTP response exceeded the body limit "},
      {"nopersist", "OpenCode rename was not persisted", " observed_title=Old"},
  };
  for (const Case& c : cases) {
    ScopedEnv mode("FAKE_OPENCODE_SERVE", c.mode);
    RenameResult result = rename_opencode_cli_provider(request("Newer"));
    EXPECT_FALSE(result.accepted) << c.mode;
    EXPECT_EQ(result.state, "failed") << c.mode;
    EXPECT_EQ(result.error, c.error) << c.mode << " " << result.evidence;
    EXPECT_NE(result.evidence.find(c.evidence), std::string::npos) << result.evidence;
    // Stopped and proven gone whatever the answer was.
    EXPECT_NE(result.evidence.find(" server_cleanup_succeeded=true "), std::string::npos);
    // Puts the old title back for the next row. If a mode had stored "Newer", the next request
    // would end as "rename_not_needed" and never reach the server.
    store_session("ses_r", "Old", dir_ / "work");
  }
}

// The first export succeeds and uses up the count of 1, so the one after the PATCH runs into its
// time limit. That leaves the lookup incomplete, which gives outcome 1: accepted, but with the
// agent still called "Old".
TEST_F(OpenCodeRename, UnverifiedWhenTheSecondExportNeverEnds) {
  ScopedEnv ok("FAKE_OPENCODE_EXPORT_OK_COUNT", "1");
  // The test has to wait out this bound once, so it is cut from 5000 to 1500.
  opencode_timeouts().export_ms = 1500;
  RenameResult result = rename_opencode_cli_provider(request("Newer"));
  EXPECT_TRUE(result.accepted) << result.error << " " << result.evidence;
  EXPECT_EQ(result.state, "renamed_session_unverified");
  EXPECT_EQ(result.verification_state, "unverified");
  EXPECT_EQ(result.agent.display_name, "Old");
  EXPECT_TRUE(result.evidence.ends_with(
      " persisted_title_verified=false verification_error=OpenCode exact session export timed out"))
      << result.evidence;
}

// Covers two ways of not becoming ready: a server that answers with status 200 but is unhealthy,
// and one that exits. The first uses up the whole readiness bound, so that bound is shortened.
TEST_F(OpenCodeRename, HealthProtocol) {
  opencode_timeouts().readiness_ms = 1500;
  {
    ScopedEnv mode("FAKE_OPENCODE_SERVE", "unhealthy");
    RenameResult result = rename_opencode_cli_provider(request("Newer"));
    EXPECT_EQ(result.error, "OpenCode local rename server did not become ready");
    EXPECT_NE(result.evidence.find(" session_id=ses_r health_status=200 health_error= waited_ms="),
              std::string::npos)
        << result.evidence;
    // This server is still running when the wait ends, so the evidence must not claim an early
    // exit.
    EXPECT_EQ(result.evidence.find("server_exited_before_health"), std::string::npos);
  }
  EXPECT_EQ(serve_runs().size(), 1u) << "one server is waited for, never a second";

  opencode_timeouts().readiness_ms = 3000;
  ScopedEnv mode("FAKE_OPENCODE_SERVE", "exit");
  RenameResult exited = rename_opencode_cli_provider(request("Newer"));
  EXPECT_EQ(exited.error, "OpenCode local rename server did not become ready");
  EXPECT_NE(exited.evidence.find(" health_status=0 health_error=HTTP request to 127.0.0.1 "
                                 "failed: "),
            std::string::npos)
      << exited.evidence;
  EXPECT_NE(exited.evidence.find(" failed: connection refused (errno 111) "
                                 "server_exited_before_health=true waited_ms="),
            std::string::npos)
      << exited.evidence;
  // The exit code shows that the evidence includes how the server process ended, beyond the
  // refused connection.
  EXPECT_NE(exited.evidence.find(" exit_code=3 "), std::string::npos) << exited.evidence;
  // No PATCH is sent to a server that never became ready, so the stored title stays as it was.
  EXPECT_EQ(title("ses_r"), "Old");
}

// A server that starts slowly (over 20 s on a busy machine) is the one that is waited for: it is
// not abandoned for a new one partway through.
TEST_F(OpenCodeRename, ASlowServerIsWaitedForWithOneBound) {
  // The start takes 1500 of the 4000 allowed, so one wait is enough. A count of two runs below
  // would mean the first server was given up.
  opencode_timeouts().readiness_ms = 4000;
  ScopedEnv slow("FAKE_OPENCODE_SERVE_START_MS", "1500");
  RenameResult result = rename_opencode_cli_provider(request("Newer"));
  EXPECT_TRUE(result.accepted) << result.error << " " << result.evidence;
  EXPECT_EQ(title("ses_r"), "Newer");
  EXPECT_EQ(serve_runs().size(), 1u);
}

// The server leaves a process of its own behind. Success therefore needs the whole process tree to
// be confirmed as ended, since a failed cleanup overrides a persisted title.
TEST_F(OpenCodeRename, GrandchildIsEndedWithTheServer) {
  ScopedEnv mode("FAKE_OPENCODE_SERVE", "grandchild");
  RenameResult result = rename_opencode_cli_provider(request("Newer"));
  EXPECT_EQ(result.state, "renamed_session") << result.error << " " << result.evidence;
  EXPECT_NE(result.evidence.find(" server_cleanup_succeeded=true "), std::string::npos);
}

// The session names a folder that was never created, so the server's working directory has to fall
// back to the home directory instead of stopping the rename.
TEST_F(OpenCodeRename, MissingFolderRunsTheServerAtHome) {
  store_session("ses_r", "Old", dir_ / "gone");
  RenameResult result = rename_opencode_cli_provider(request("Newer"));
  EXPECT_EQ(result.state, "renamed_session") << result.error << " " << result.evidence;
  ASSERT_EQ(serve_runs().size(), 1u);
  EXPECT_EQ(serve_runs()[0]["cwd"], (dir_ / "home").string());
}

}  // namespace
}  // namespace tamrel
