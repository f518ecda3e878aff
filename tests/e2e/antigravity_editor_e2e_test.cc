// Drives the built `tamrel` program against the fake Antigravity language server: create, send
// and rename of "antigravity" agents through the editor's agentapi.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "registry/registry_transaction.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;
using Json = nlohmann::json;

// Takes one chat through create, send and rename, and separately lets a delivery fail on a
// malformed address. The fixture plants this token and a port in the editor's main log; the
// program has to read them there and hand them to the language server through the environment. The
// fake logs one JSON line for each run, so the tests follow the growing log to see what was called
// and with which arguments. The first test ends by searching the state root for the token.
constexpr const char* kToken = "tok-E2E-SECRET";

// A send state root with the editor's folders: the fake language server under LOCALAPPDATA, a
// main log under APPDATA and the chats' title files under the home folder.
class AntigravityEditorEndToEnd : public ::testing::Test {
 protected:
  // All the environment values are in place before the body runs, so a program started by a test
  // sees the temporary folders from its first moment.
  AntigravityEditorEndToEnd()
      : profile_("USERPROFILE", (state_.temp() / "home").string()),
        app_data_("APPDATA", (state_.temp() / "roaming").string()),
        log_("FAKE_LS_LOG", (state_.temp() / "ls.log").string()),
        titles_("FAKE_LS_ANNOTATIONS",
                (state_.temp() / "home" / ".gemini" / "antigravity" / "annotations").string()),
        new_id_("FAKE_LS_NEW_ID", "e2e-chat"),
        title_("FAKE_LS_TITLE", "Editor Helper") {
    const fs::path bin =
        state_.root().parent_path() / "Programs" / "Antigravity" / "resources" / "bin";
    // The folders have to exist first, as copy_file does not create them. It throws when the copy
    // fails, which stops the test before any command runs.
    fs::create_directories(bin);
    fs::copy_file(testing::fixture_program("fake_language_server"), bin / "language_server");
    write_main_log("[info] listening at https://127.0.0.1:53410/ --csrf_token " +
                   std::string(kToken) + "\n");
  }

  // Also called from a test body to put another address in the log; create_directories accepts
  // folders that are already there.
  void write_main_log(const std::string& text) {
    const fs::path log = state_.temp() / "roaming" / "Antigravity" / "logs" / "main.log";
    fs::create_directories(log.parent_path());
    write_file(log, text);
  }

  BoundedProcessResult tamrel(const std::vector<std::string>& args) {
    return run_process(testing::tamrel_program().string(), args);
  }

  // Compares the whole provider name, so rows of "antigravity_cli" are not counted.
  std::vector<AgentRecord> antigravity_rows() {
    std::vector<AgentRecord> rows;
    for (const AgentRecord& row :
         load_agents(Registry(state_.root() / "registry" / "agents.tsv"))) {
      if (row.provider == "antigravity") rows.push_back(row);
    }
    return rows;
  }

  // Must stay declared before the ScopedEnv members: members are built in declaration order, and
  // their values are made from state_.temp(). Destruction runs the other way, so the environment
  // is restored before the state root goes.
  testing::SendStateRoot state_;
  ScopedEnv profile_, app_data_, log_, titles_, new_id_, title_;
};

TEST_F(AntigravityEditorEndToEnd, CreateSendAndRename) {
  BoundedProcessResult created =
      tamrel({"create", "--provider", "antigravity", "--name", "Editor Helper", "--from", "Console",
              "--body", "first task"});
  ASSERT_EQ(created.exit_code, 0) << created.output;
  EXPECT_NE(created.standard_output.find("Correlation: exact_session_with_title\n"),
            std::string::npos)
      << created.output;
  std::vector<AgentRecord> rows = antigravity_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].display_name, "Editor Helper");
  // The last part is the id from FAKE_LS_NEW_ID, "e2e-chat", behind the fixed prefix.
  EXPECT_EQ(rows[0].provider_session_id, "antigravity:cascade:e2e-chat");
  std::vector<Json> runs = testing::read_json_lines(state_.temp() / "ls.log");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"][1], "new-conversation");
  EXPECT_NE(runs[0]["args"][4].get<std::string>().find("first task"), std::string::npos);
  // The expected port is the logged one plus one: 53410 in main.log becomes 53411 here.
  EXPECT_EQ(runs[0]["env"]["ANTIGRAVITY_LS_ADDRESS"], "https://127.0.0.1:53411");

  // A leading dash, quotes, spaces and line breaks are the characters that break when a command
  // line is split or quoted wrongly.
  const std::string body = "-v a \"quoted\" body\nover two lines\n";
  BoundedProcessResult sent =
      tamrel({"send", "--to", "Editor Helper", "--from", "Console", "--body", body});
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  const Json result = testing::wait_for_delivery_result(state_, "antigravity");
  EXPECT_EQ(result.value("state", ""), "accepted_by_provider") << result.dump();
  EXPECT_EQ(result.value("method_used", ""),
            "delivery_worker:antigravity_language_server_agentapi_send_message");
  runs = testing::read_json_lines(state_.temp() / "ls.log");
  ASSERT_EQ(runs.size(), 2u);
  // Five arguments in all means the body stayed one argument despite its spaces and line breaks.
  // The chat id is at index 3 and the text at index 4, after the "--" that ends the options.
  EXPECT_EQ(runs[1]["args"].size(), 5u);
  EXPECT_EQ(runs[1]["args"][3], "e2e-chat");
  EXPECT_NE(runs[1]["args"][4].get<std::string>().find(body), std::string::npos);

  BoundedProcessResult renamed =
      tamrel({"rename", "--agent", "Editor Helper", "--name", "Editor Two"});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.output;
  EXPECT_NE(renamed.standard_output.find("Verification: verified\n"), std::string::npos)
      << renamed.output;
  // Loaded again, since the earlier rows are a snapshot from before the rename.
  rows = antigravity_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].display_name, "Editor Two");
  runs = testing::read_json_lines(state_.temp() / "ls.log");
  ASSERT_EQ(runs.size(), 3u);
  // A rename travels as an ordinary chat message with the text "/rename Editor Two". The braces
  // make a JSON array, because the items are plain strings and not key and value pairs.
  EXPECT_EQ(runs[2]["args"],
            (Json{"agentapi", "send-message", "--", "e2e-chat", "/rename Editor Two"}));

  // The token reached every run, and no file this system wrote holds it.
  for (const Json& run : runs) EXPECT_EQ(run["env"]["ANTIGRAVITY_CSRF_TOKEN"], kToken);
  // Both main.log and the fake's run log hold the token, so they have to lie outside this root;
  // moving them under it would make the loop fail.
  for (const auto& entry : fs::recursive_directory_iterator(state_.root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).find(kToken), std::string::npos) << entry.path();
  }
}

// A port that is no number makes the dispatch throw; the worker records a failed delivery.
TEST_F(AntigravityEditorEndToEnd, UnreadablePortIsAFailedDelivery) {
  // The row is added directly, without a create, so that the bad address is first met during the
  // send.
  testing::add_agents({testing::sendable_agent("Editor", "antigravity", "antigravity:cascade:c1")});
  write_main_log("[info] listening at https://127.0.0.1:port/\n");
  BoundedProcessResult sent =
      tamrel({"send", "--to", "Editor", "--from", "Console", "--body", "hello"});
  // The command itself still succeeds, as it only hands the message over; the failure shows in the
  // worker's result.
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  const Json result = testing::wait_for_delivery_result(state_, "antigravity");
  EXPECT_EQ(result.value("state", ""), "delivery_worker_provider_dispatch_failed") << result.dump();
  // The end of this text is the message of the exception from the number conversion, which the C++
  // standard leaves to the library. Another way of parsing the port would change it.
  EXPECT_EQ(result.value("error", ""),
            "delivery worker provider dispatch threw: invalid stoul argument");
  // The fake writes this file when it runs, so its absence shows that the dispatch stopped before
  // the language server was started.
  EXPECT_FALSE(fs::exists(state_.temp() / "ls.log"));
}

}  // namespace
}  // namespace tamrel
