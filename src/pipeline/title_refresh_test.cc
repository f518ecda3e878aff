/*
 * Checks the title refresh through its returned result and the events it leaves in the create
 * lifecycle log. The cases cover both early stops, the rule for what counts as a real title, a run
 * that uses up its attempts and one that succeeds at once. The last builds a temporary home with a
 * program and a session file, so that the discovery has one session to find.
 */
#include "pipeline/title_refresh.h"

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "registry/registry_transaction.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::events_of_type;

// Keeps the exhausted run short: six waits of 1 ms instead of six of 2000 ms.
constexpr TitleRefreshOptions kQuick{std::chrono::milliseconds(1)};

CreateRequest request_for(const std::string& provider) {
  CreateRequest request;
  request.request_id = "op-1";
  request.provider = provider;
  request.requested_name = "Named";
  return request;
}

// The provider is given separately from the request's, so a test can spell the two differently.
CreateResult result_for(const std::string& provider, const std::string& session) {
  CreateResult result;
  result.provider = provider;
  result.accepted = true;
  result.provider_session_id = session;
  return result;
}

TEST(TitleRefresh, SkipsWithoutSessionOrDiscovery) {
  testing::SendStateRoot state;
  // The session id is a single blank, not an empty string, and still counts as missing.
  const TitleRefreshResult no_session =
      refresh_created_agent_title(request_for("codex_cli"), result_for("codex_cli", " "), kQuick);
  EXPECT_FALSE(no_session.attempted);
  EXPECT_EQ(no_session.attempts, 0);
  EXPECT_EQ(no_session.reason, "missing_provider_session_id");

  // "card-1" passes the id check, so the stop comes inside the first round: attempted is true and
  // attempts is 1.
  const TitleRefreshResult a2a =
      refresh_created_agent_title(request_for("a2a"), result_for("a2a", "card-1"), kQuick);
  EXPECT_TRUE(a2a.attempted);
  EXPECT_EQ(a2a.attempts, 1);
  EXPECT_EQ(a2a.reason, "provider_not_supported_for_title_refresh");

  const auto skipped =
      events_of_type(create_lifecycle_log_path(), "create_post_send_title_refresh_skipped");
  // Events are in call order: index 0 is the missing id, index 1 the a2a request, whose event also
  // carries the session id.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0]["reason"], "missing_provider_session_id");
  EXPECT_EQ(skipped[1]["provider_session_id"], "card-1");
  EXPECT_FALSE(discover_created_session("codex_cli", "").has_value());
  // The target is not empty here, so the empty result is due to the provider.
  EXPECT_FALSE(discover_created_session("remote", "x").has_value());
}

TEST(TitleRefresh, RegistryTitleReadiness) {
  testing::SendStateRoot state;
  struct Case {
    const char* session;
    const char* name;
    bool ready;
  };
  // In order: the name equals the whole id, equals its tail in another case, contains " pending ",
  // and is a real title.
  const Case cases[] = {
      {"cursor:session:abc", "cursor:session:abc", false},
      {"cursor:session:def", "DEF", false},  // the tail after the last ':'
      {"cursor:session:ghi", "cursor pending session:ghi", false},
      {"cursor:session:jkl", "Refactor Plan", true},
  };
  // The rows are all added before the first check, so each lookup has to pick its own among
  // several of the same provider.
  std::vector<AgentRecord> rows;
  for (const Case& c : cases) rows.push_back(testing::sendable_agent(c.name, "cursor", c.session));
  testing::add_agents(rows);
  for (const Case& c : cases) {
    // The capital letter and the leading blank check that provider and session id are normalized
    // before matching.
    EXPECT_EQ(registry_title_ready("Cursor", std::string(" ") + c.session), c.ready) << c.name;
  }
  EXPECT_FALSE(registry_title_ready("cursor", "cursor:session:absent"));
  // This session exists with a ready title, but under another provider, so both parts of the match
  // are needed.
  EXPECT_FALSE(registry_title_ready("codex", "cursor:session:jkl"));
}

TEST(TitleRefresh, UnreadyTitleRunsEveryAttempt) {
  testing::SendStateRoot state;
  // The placeholder name contains " pending ", which keeps the row unready in each round.
  testing::add_agents({testing::sendable_agent("cursor pending c-1", "cursor", "c-1")});
  const TitleRefreshResult refresh =
      refresh_created_agent_title(request_for("cursor"), result_for("cursor", "c-1"), kQuick);
  EXPECT_TRUE(refresh.attempted);
  EXPECT_EQ(refresh.attempts, kTitleRefreshAttempts);
  EXPECT_FALSE(refresh.title_ready);
  EXPECT_FALSE(refresh.agent.has_value());
  // Running out of attempts sets no reason; only the skips do.
  EXPECT_EQ(refresh.reason, "");
  const auto attempts =
      events_of_type(create_lifecycle_log_path(), "create_post_send_title_refresh");
  // The literal 6 pins the attempt count, so changing the constant also means changing this test.
  ASSERT_EQ(attempts.size(), 6u);
  EXPECT_EQ(attempts[5]["attempt"], "6");
  EXPECT_EQ(attempts[5]["provider_owned_title_ready"], "false");
}

TEST(TitleRefresh, OwnedTitleEndsAtTheFirstMergeThatTouchedTheRow) {
  testing::SendStateRoot state;
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().string());
  testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  // The discovery names the program it would use; a row without one is not sendable.
  const fs::path bin = home.path() / "bin";
  // An empty file is enough, as long as it is executable and its folder is on PATH.
  testing::write_file(bin / "copilot", "");
  fs::permissions(bin / "copilot", fs::perms::owner_all);
  testing::ScopedEnv path("PATH", bin.string());
  const fs::path work = home.path() / "work";
  fs::create_directories(work);
  // The id "cli-1" is the last part of the session id below, which ties this file to the
  // registered row.
  testing::write_file(
      home.path() / ".copilot" / "session-state" / "a" / "workspace.yaml",
      "id: cli-1\nname: Build Chat\nclient_name: cli\ncwd: " + work.string() + "\n");
  const std::string session = "copilot_cli:session:cli-1";
  testing::add_agents(
      {testing::sendable_agent("copilot_cli pending cli-1", "copilot_cli", session)});

  // Request and result spell the provider differently, with a hyphen and an underscore; both must
  // lead to the same one.
  const TitleRefreshResult refresh = refresh_created_agent_title(
      request_for("copilot-cli"), result_for("copilot_cli", session), kQuick);
  // One round suffices only if the merge updated or enrolled a row and the title was ready in that
  // same round.
  EXPECT_EQ(refresh.attempts, 1);
  EXPECT_TRUE(refresh.title_ready);
  ASSERT_TRUE(refresh.agent.has_value());
  EXPECT_EQ(refresh.agent->provider_session_id, session);
  const auto attempts =
      events_of_type(create_lifecycle_log_path(), "create_post_send_title_refresh");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["rows_found"], "1");
}

}  // namespace
}  // namespace tamrel
