// Runs the built `tamrel-tester` against the built `tamrel` (found beside the tester, as an
// installation lays them out) and the fake provider programs holding the user's own chats, then
// settles a send test from a reply that the tested agent sends to the built-in mailbox.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery/claude_code_discovery.h"
#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"
#include "testsuite/test_runs/test_run_store.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using Json = nlohmann::json;

// The one id names the transcript file, fills its `sessionId` fields, ends the registered agent's
// key and is expected back as `provider_session_id`, so the chat, the agent and the test record
// all refer to the same session.
constexpr const char* kClaudeId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kToolUse =
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"mcp__tamrel__tamrel_send_message"}]}})";

// The chats the rename tests borrow are the user's own: each keeps the title it had.
TEST(TesterEndToEnd, DispatchedTestsLeaveRecordsThatAMailboxReplySettles) {
  testing::SendStateRoot state;
  // `HOME` moves into the temp folder, where the transcript is written under `.claude`, so the
  // user's chats in this test are the ones made here and not those of the account running it.
  ScopedEnv home("HOME", (state.temp() / "home").string());
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv app_data("APPDATA", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv cli("TAMREL_MAILBOX_TEST_CLI", std::nullopt);
  ScopedEnv timeout("TAMREL_MAILBOX_TEST_TIMEOUT_MS", "5000");
  ScopedEnv claude_log("FAKE_CLAUDE_LOG", (state.temp() / "claude.log").string());
  // The fake answers a prompt with a call of the send tool, the proof a Claude delivery needs.
  ScopedEnv append("FAKE_CLAUDE_APPEND", std::string(kToolUse) + "\n");
  fs::create_directories(state.temp() / "home");
  fs::create_directories(state.temp() / "work");
  fs::copy_file(testing::fixture_program("fake_claude"), state.bin() / "claude");
  fs::copy_file(testing::fixture_program("fake_copilot"), state.bin() / "copilot");
  fs::copy_file(testing::fixture_program("fake_opencode"), state.bin() / "opencode");
  const fs::path opencode_store = state.temp() / "opencode-store";
  fs::create_directories(opencode_store);
  ScopedEnv opencode_sessions("FAKE_OPENCODE_STORE", opencode_store.string());
  ensure_state_directories();
  // The display names equal the titles of the two chats below, and "Claude Helper" is also the
  // sender of the later reply. The names must stay in step if one of them changes.
  testing::add_agents({testing::sendable_agent("Claude Helper", "claude_code_cli",
                                               std::string("claude_code_cli:session:") + kClaudeId),
                       testing::sendable_agent("My OpenCode Work", "opencode_cli",
                                               "opencode_cli:session:ses_mine")});
  // The user's Claude chat, which the user named, and the user's OpenCode session.
  const fs::path transcript = state.temp() / "home" / ".claude" / "projects" / "-work" /
                              (std::string(kClaudeId) + ".jsonl");
  testing::write_file(
      transcript,
      Json({{"type", "user"}, {"sessionId", kClaudeId}, {"cwd", (state.temp() / "work").string()}})
              .dump() +
          "\n" +
          Json({{"type", "custom-title"},
                {"customTitle", "Claude Helper"},
                {"sessionId", kClaudeId}})
              .dump() +
          "\n");
  // It parses the store file again on each call, so it reports the title as it stands after the
  // tester's run and not the one written here.
  const auto opencode_title = [&] {
    return Json::parse(testing::read_file(opencode_store / "ses_mine.json"))["info"]["title"]
        .get<std::string>();
  };
  testing::write_file(opencode_store / "ses_mine.json",
                      Json({{"info",
                             {{"id", "ses_mine"},
                              {"title", "My OpenCode Work"},
                              {"directory", (state.temp() / "work").string()}}},
                            {"messages", Json::array()}})
                          .dump());
  // This list is a fixed environment value that repeats the id, title and directory of the store
  // file. The closing title check reads the store file, because this text could not show a rename.
  ScopedEnv opencode_list("FAKE_OPENCODE_SESSIONS",
                          Json::array({{{"id", "ses_mine"},
                                        {"title", "My OpenCode Work"},
                                        {"directory", (state.temp() / "work").string()}}})
                              .dump());

  const fs::path log = state.temp() / "test-all.jsonl";
  const BoundedProcessResult run =
      run_process((testing::tamrel_program().parent_path() / "tamrel-tester").string(),
                  {"test-all", "--spacing-seconds", "0", "--log", log.string()});
  // Both codes let the test go on. What the run achieved is judged from the summary, the log and
  // the stored records below.
  ASSERT_TRUE(run.exit_code == 0 || run.exit_code == 2) << run.output;
  const std::vector<std::string> out = split_string(trim_ascii(run.standard_output), '\n');
  ASSERT_EQ(out[2], "Discovery: passed") << run.output;
  // `rfind` with position 0 can match only at the start of the line, so this is a prefix test. The
  // planned count is fixed at 33, while the attempted count is left open and read from the line
  // further down.
  ASSERT_EQ(out.back().rfind("Summary: planned=33 attempted=", 0), 0u) << run.output;

  // One file per dispatched test, each named in the log.
  std::vector<std::string> logged_ids;
  for (const Json& line : testing::read_json_lines(log)) {
    if (line["event"] == "dispatch_result") logged_ids.push_back(line["test_id"]);
  }
  // "attempted=" is 10 characters long, so the substring starts at the first digit and `stoi`
  // stops at the first character that is no digit: "planned=33 attempted=7 ..." gives 7.
  const int attempted = std::stoi(out.back().substr(out.back().find("attempted=") + 10));
  EXPECT_EQ(static_cast<int>(logged_ids.size()), attempted);
  // The tester was another process, so this store sees only what that process left on disk. Its
  // record count must match both the summary and the log.
  TestRunStore store(state.root() / "test-runs", agents_registry_path());
  ASSERT_EQ(static_cast<int>(store.records.size()), attempted);
  for (const std::string& id : logged_ids) EXPECT_TRUE(find_test_run(store, id)) << id;

  // Both chats were renamed by the matrix and have their own titles again.
  std::vector<std::string> renamed;
  for (const TestRunRecord& record : store.records) {
    if (record.test_type != TestType::rename) continue;
    renamed.push_back(record.preset_id);
    EXPECT_EQ(record.final_state, TestStage::rename_verified) << record.evidence;
    EXPECT_EQ(record.title_restore, "restored") << record.title_restore_detail;
  }
  // The order of the records does not matter here, so the ids are sorted first. Comparing whole
  // lists also catches a missing rename or a preset that ran twice.
  std::sort(renamed.begin(), renamed.end());
  EXPECT_EQ(renamed, (std::vector<std::string>{"rename-claude-code-cli", "rename-opencode-cli"}))
      << run.output;
  // The titles are read from the providers' own files as well, so a record that says "restored"
  // over a chat that still has a borrowed title fails here.
  EXPECT_EQ(read_claude_code_session_title(testing::read_file(transcript), kClaudeId),
            "Claude Helper");
  EXPECT_EQ(opencode_title(), "My OpenCode Work");

  // This is a copy of the record. It keeps the state from before the reply while the store changes
  // below, and its `test_id` is the key for finding the settled record.
  std::optional<TestRunRecord> send = std::nullopt;
  for (const TestRunRecord& record : store.records) {
    if (record.preset_id == "send-claude-code-cli-capital") send = record;
  }
  ASSERT_TRUE(send);
  ASSERT_EQ(send->final_state, TestStage::awaiting_mailbox_response) << send->evidence;
  EXPECT_EQ(send->provider_session_id, std::string("claude_code_cli:session:") + kClaudeId);
  EXPECT_FALSE(send->outbound_message_id.empty());

  // The tested agent answers through the built-in mailbox.
  const BoundedProcessResult reply =
      run_process(testing::tamrel_program().string(),
                  {"send", "--to", "Tamrel Mailbox", "--from", "Claude Helper", "--body",
                   "The capital city of Vermont is MONTPELIER."});
  // The command passes no test id. The sender, the recipient and the body are all it gives for
  // matching the reply to the waiting test.
  ASSERT_EQ(reply.exit_code, 0) << reply.output;
  // The message is polled for, since the command's exit alone is not taken as proof that it is in
  // the mailbox. Without it the loop below would have nothing to apply.
  ASSERT_TRUE(testing::wait_until([&] { return !read_mailbox_messages(state.mailbox()).empty(); }));

  // The provider's proof arrives through the delivery log.
  EXPECT_EQ(testing::wait_for_delivery_result(state, "claude_code_cli").value("state", ""),
            "provider_write_succeeded")
      << testing::read_file(state.delivery_log());
  // The log is read just once, so the wait above has to come first. Otherwise the delivery result
  // might not be in it yet.
  apply_delivery_log(store, state.delivery_log());
  std::vector<std::string> changed;
  for (const MailboxMessage& message : read_mailbox_messages(state.mailbox())) {
    for (const std::string& id : apply_mailbox_message(store, message)) changed.push_back(id);
  }
  // Only membership is checked, as the same messages may change other records too.
  EXPECT_NE(std::find(changed.begin(), changed.end(), send->test_id), changed.end());
  // A second store opened on the same folder reads the records from disk, so the checks below
  // cover what was saved and not just what the first store holds in memory.
  TestRunStore reloaded(state.root() / "test-runs", agents_registry_path());
  const std::optional<TestRunRecord> settled = find_test_run(reloaded, send->test_id);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->final_state, TestStage::response_received);
  EXPECT_FALSE(settled->mailbox_message_id.empty());
  EXPECT_TRUE(settled->accepted_by_provider);
}

}  // namespace
}  // namespace tamrel
