/*
 * Runs `tamrel discover` in-process against a throwaway home and checks both what it prints and
 * what it leaves in the registry. The fixture points the state, profile and PATH variables into a
 * temporary directory and disables the A2A local scan. Each test then plants one source, a session
 * file on disk or an agent card on loopback, and looks for the row it should produce.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "cli/dispatch.h"
#include "foundation/state_paths.h"
#include "registry/registry_transaction.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Swaps the buffer of std::cout for the length of the call. The old buffer goes back before
// `captured` is destroyed, or std::cout would keep pointing at a dead one.
std::string run_captured(const std::vector<std::string>& args, int& code) {
  std::ostringstream captured;
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  code = run_tamrel(args);
  std::cout.rdbuf(old);
  return captured.str();
}

class DiscoverAllProviders : public ::testing::Test {
 protected:
  // Declared first because the values below are built from its path; members are destroyed in
  // reverse order, so it also outlives them.
  TempDir dir;
  ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  ScopedEnv roaming{"APPDATA", (dir.path() / "roaming").string()};
  ScopedEnv profile{"USERPROFILE", (dir.path() / "home").string()};
  ScopedEnv home{"HOME", (dir.path() / "home").string()};
  ScopedEnv path{"PATH", (dir.path() / "bin").string()};
  ScopedEnv urls{"TAMREL_A2A_DISCOVERY_URLS", std::nullopt};
  ScopedEnv no_scan{"TAMREL_A2A_DISCOVERY_DISABLE_LOCAL_SCAN", "1"};
};

TEST_F(DiscoverAllProviders, EveryProviderReportsAndRowsAreEnrolled) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  fs::path ws = dir.path() / "ws";
  fs::create_directories(ws);
  fs::path session = dir.path() / "home" / ".claude" / "projects" / "p" / (uuid + ".jsonl");
  fs::create_directories(session.parent_path());
  // The first JSON line ties the session to the workspace, the second carries the title expected
  // as the display name.
  write_file(session, "{\"sessionId\":\"" + uuid + "\",\"cwd\":\"" + ws.string() +
                          "\"}\n{\"type\":\"custom-title\",\"customTitle\":\"Parser work\"}\n");

  int code = -1;
  std::string out = run_captured({"discover", "all", "--json"}, code);
  EXPECT_EQ(code, 0);
  for (const char* provider : {"codex", "codex_cli", "vscode_native", "vscode_copilot_backed",
                               "copilot_cli", "antigravity", "antigravity_cli", "cursor",
                               "cursor_cli", "claude_code_cli", "opencode_cli", "a2a"}) {
    // The closing quote keeps `codex` from matching `codex_cli`, and node_id has to follow the
    // provider directly, so key order is checked too.
    EXPECT_NE(out.find("\"provider\":\"" + std::string(provider) + "\",\"node_id\""),
              std::string::npos)
        << provider;
  }
  bool enrolled = false;
  for (const AgentRecord& row : load_agents(Registry(agents_registry_path()))) {
    if (row.provider_session_id == "claude_code_cli:session:" + uuid) {
      enrolled = row.sendable && row.display_name == "Parser work";
    }
  }
  EXPECT_TRUE(enrolled) << out;
}

TEST_F(DiscoverAllProviders, ExplicitAgentCardUrl) {
  // The handler ignores its argument and answers with the same card each time.
  testing::LoopbackServer server([](const std::string&) {
    return testing::http_response(200, R"({"name":"Card Agent","url":"http://127.0.0.1:9/rpc"})");
  });
  int code = -1;
  std::string out = run_captured({"discover", "a2a", "--url", server.url("/"), "--json"}, code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("Card Agent"), std::string::npos) << out;
  bool enrolled = false;
  for (const AgentRecord& row : load_agents(Registry(agents_registry_path()))) {
    enrolled = enrolled || (row.provider == "a2a" && row.display_name == "Card Agent");
  }
  EXPECT_TRUE(enrolled) << out;
}

}  // namespace
}  // namespace tamrel
