/*
 * Runs the three provider tests against a fake program and checks what was started, which stages
 * were passed and what the record holds at the end. The fixture gives each test a root of its own
 * with a store on it, and script and chats set the fake's answers and the titles it reports. Most
 * checks follow one pattern: run an operation, compare the recorded arguments, then compare the
 * result with the record read back from its file. The rename tests also look at the titles left in
 * the fake's chats, since giving a title back is part of that operation.
 */
#include "testsuite/test_runs/test_operations.h"

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "support/fake_tamrel_root.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Args = std::vector<std::string>;

// root_ is declared before store_, so it is built first and destroyed last, and the store's
// folders exist for as long as the store does. Each test gets a fresh object, while the rows of a
// table inside one test share it, so runs and records add up from row to row.
class TestOperations : public ::testing::Test {
 protected:
  TestOperations() {
    ensure_state_directories();
    // Built in the body and not in the initializer list, so the state folders are there before the
    // store is given their paths.
    store_ = std::make_unique<TestRunStore>(root_.test_runs(), root_.registry());
  }

  TestRunStore& store() { return *store_; }
  // The record as its file holds it.
  TestRunRecord on_disk(const TestRunRecord& record) {
    // Reads the file again through the parser. Writing the parsed record out and comparing it with
    // the returned one shows that the last save held the final state.
    return *parse_test_run_record(testing::read_file(record.file_path), record.file_path);
  }

  testing::FakeTamrelRoot root_;
  std::unique_ptr<TestRunStore> store_;
};

// Follows a create with the fake's default answer from the arguments to the saved file.
TEST_F(TestOperations, CreateRunsTheProgramAndAwaitsTheReply) {
  const TestOperationResult result =
      run_create_test(store(), "create-cursor-capital", "", " gpt-x ", "/work/place");
  // The checks below describe a successful run, so the test stops here if there was none.
  ASSERT_TRUE(result.ok);
  const TestRunRecord& r = result.record;
  // The model keeps its spaces because only a blank one is dropped. The question is the preset's
  // own, since the override is empty, and the closing request for a reply is added to the body.
  EXPECT_EQ(root_.runs(),
            (std::vector<Args>{{"create", "--provider", "cursor", "--name",
                                "Tamrel Cursor test " + r.test_id.substr(0, 8), "--body",
                                "What is the capital city of Maine? Respond to Tamrel Mailbox "
                                "using Tamrel MCP only.",
                                "--from", "Tamrel Mailbox", "--from-node", "local", "--test-id",
                                r.test_id, "--model", " gpt-x ", "--cwd", "/work/place"}}));
  EXPECT_EQ(join_stage_history(r.stage_history),
            "ready|building_request|dispatching|accepted_by_tamrel|accepted_by_provider|"
            "awaiting_mailbox_response");
  // "[pending]" is no value.
  EXPECT_EQ(r.provider_session_id, "");
  EXPECT_EQ(r.provider_display_name, "");
  EXPECT_EQ(r.resolved_target, "");
  // This line is read without the filter for pending values, so the state is kept just as it was
  // printed.
  EXPECT_EQ(r.correlation_state, "pending_correlation");
  EXPECT_EQ(r.method_used, "installed_tamrel_cli_create");
  EXPECT_TRUE(r.accepted_by_tamrel && r.accepted_by_provider);
  EXPECT_FALSE(r.tamrel_accepted_at.empty());
  EXPECT_EQ(r.requested_target, "Tamrel Cursor test " + r.test_id.substr(0, 8));
  EXPECT_EQ(write_test_run_record(on_disk(r)), write_test_run_record(r));
  // One call adds one record to the store, and it is the same test as the one returned.
  ASSERT_EQ(store().records.size(), 1u);
  EXPECT_EQ(store().records[0].test_id, r.test_id);
}

// Two runs never share a chat name, so a reply cannot settle against the other run's chat; a
// create given no folder works in the user's home, never in the folder the program runs from.
TEST_F(TestOperations, EachCreateNamesItsOwnChatAndWorksInTheHome) {
  testing::ScopedEnv home("HOME", "/home/tester");
  // With USERPROFILE unset and HOME set, the home folder can be told in advance on any machine
  // that runs the test.
  testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  const TestRunRecord first = run_create_test(store(), "create-cursor-capital", "", "", "").record;
  const TestRunRecord second = run_create_test(store(), "create-cursor-capital", "", "", "").record;
  const auto runs = root_.runs();
  ASSERT_EQ(runs.size(), 2u);
  const Args& a = runs[0];
  const Args& b = runs[1];
  // Index 4 is the value after "--name": create, --provider, cursor, --name, then the name itself.
  EXPECT_NE(a[4], b[4]);
  EXPECT_EQ(a[4], first.requested_target);
  EXPECT_EQ(b[4], second.requested_target);
  // No model was given, so the folder is the last pair of arguments.
  EXPECT_EQ(std::vector<std::string>(a.end() - 2, a.end()), (Args{"--cwd", "/home/tester"}));
}

// Shows how printed lines become record fields. Each row gives the fake's answer to a create and
// the fields expected from it.
TEST_F(TestOperations, CreateOutcomes) {
  struct Case {
    std::string name;
    Json script;  // the create member of the fake's script
    std::string stage;
    std::string error;
    std::string provider;
    std::string session;
    std::string resolved;
  };
  // In the first row the later "Provider:" line wins, so cursor_cli gives way to cursor, and the
  // title becomes the resolved target. In the second the title is pending, so the session id s-2
  // is used, and the provider comes from the preset because no line names one. The third shows
  // that a failed run still has its output read.
  const std::vector<Case> table = {
      {"two provider lines and a title",
       {{"output", "Provider: cursor_cli\nSession: s-1\nProvider title: Chat\nProvider: cursor\n"}},
       "awaiting_mailbox_response",
       "",
       "cursor",
       "s-1",
       "Chat"},
      {"a session without a title",
       {{"output", "Session: s-2\nProvider title: [pending]\n"}},
       "awaiting_mailbox_response",
       "",
       "cursor",
       "s-2",
       "s-2"},
      {"a failing exit code",
       {{"output", "Create failed.\nProvider: cursor\n"}, {"exit", 4}},
       "provider_delivery_failed",
       "installed Tamrel CLI create failed with exit code 4",
       "cursor",
       "",
       ""},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    // Replaces the script of the row before, so each answer belongs to one row.
    root_.script({{"create", c.script}});
    const TestOperationResult result =
        run_create_test(store(), "create-cursor-capital", "", "", "");
    EXPECT_EQ(test_stage_name(result.record.final_state), c.stage);
    // A result is ok exactly when the record waits for a reply.
    EXPECT_EQ(result.ok, c.stage == "awaiting_mailbox_response");
    EXPECT_EQ(result.record.error, c.error);
    EXPECT_EQ(result.record.provider, c.provider);
    EXPECT_EQ(result.record.provider_session_id, c.session);
    EXPECT_EQ(result.record.resolved_target, c.resolved);
    EXPECT_EQ(write_test_run_record(on_disk(result.record)), write_test_run_record(result.record));
  }
}

// Covers runs that end without a usable exit code, and a preset that cannot be used. In each block
// the error must say what happened to the run, not what the program printed.
TEST_F(TestOperations, CreateFailuresOfTheRunItself) {
  // A missing program: its error stays, without an exit-code text.
  {
    // Holds until the end of this block, after which the fake program is found again for the next
    // ones.
    testing::ScopedEnv missing("TAMREL_MAILBOX_TEST_CLI", (root_.temp() / "gone").string());
    const TestOperationResult result = run_create_test(store(), "create-codex-capital", "", "", "");
    EXPECT_EQ(result.record.final_state, TestStage::provider_delivery_failed);
    EXPECT_EQ(result.record.error,
              "installed Tamrel CLI was not found: " + (root_.temp() / "gone").string());
  }
  // A run past the time-out.
  {
    root_.script({{"create", {{"sleep_ms", 5000}}}});
    InstalledCliOptions quick;
    // The fake sleeps for 5000 ms, so the 300 ms limit ends the run.
    quick.timeout_ms = 300;
    const TestOperationResult result =
        run_create_test(store(), "create-codex-capital", "", "", "", {}, quick);
    EXPECT_EQ(result.record.final_state, TestStage::provider_delivery_failed);
    EXPECT_FALSE(result.record.error.empty());
    EXPECT_FALSE(result.record.accepted_by_tamrel);
  }
  // A stop requested before the launch starts nothing.
  {
    // Earlier blocks may have started the program, so the count is compared with the one taken
    // here and not with zero.
    const std::size_t runs = root_.runs().size();
    std::stop_source stop;
    stop.request_stop();
    const TestOperationResult result =
        run_create_test(store(), "create-codex-capital", "", "", "", stop.get_token());
    EXPECT_EQ(result.record.final_state, TestStage::cancelled);
    EXPECT_EQ(result.record.error, "installed Tamrel CLI command was cancelled before launch");
    // The dispatching stage is in the history although nothing was started, because the stop is
    // noticed inside the call that would start the program.
    EXPECT_EQ(join_stage_history(result.record.stage_history),
              "ready|building_request|dispatching|cancelled");
    EXPECT_EQ(root_.runs().size(), runs);
  }
  // An unknown preset leaves no record anywhere.
  {
    const std::size_t kept = store().records.size();
    // The id belongs to a send preset. Presets are looked up by id and type together, so the
    // create test does not know it.
    const TestOperationResult result = run_create_test(store(), "send-codex-capital", "", "", "");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.record.test_id, "");
    EXPECT_TRUE(result.record.stage_history.empty());
    EXPECT_EQ(result.record.final_state, TestStage::failed_before_dispatch);
    EXPECT_EQ(result.record.error, "unknown create test preset: send-codex-capital");
    EXPECT_EQ(store().records.size(), kept);
  }
}

// Three sends in turn: one accepted by Tamrel alone, one already written to the provider, and one
// refused.
TEST_F(TestOperations, SendAddressesTheTargetAndWaitsForProviderProofLater) {
  // The agent must be in the registry before the send, since its session id and display name are
  // taken from there.
  testing::add_agents({testing::sendable_agent("Helper", "cursor", "cursor:composer:7")});
  const TestOperationResult result =
      run_send_test(store(), "send-cursor-capital", "Helper", "Ping?", " direct ");
  ASSERT_TRUE(result.ok);
  const TestRunRecord& r = result.record;
  EXPECT_EQ(root_.runs(),
            (std::vector<Args>{{"send", "--to", "Helper", "--body",
                                "Ping? Respond to Tamrel Mailbox using Tamrel MCP only.", "--from",
                                "Tamrel Mailbox", "--from-node", "local", "--source-context",
                                "tamrel_mailbox_gui_test_suite", "--test-id", r.test_id,
                                "--delivery-method", " direct "}}));
  // accepted_by_provider is missing from the history because the fake's default answer reports the
  // delivery state accepted_by_tamrel. The result is ok all the same.
  EXPECT_EQ(join_stage_history(r.stage_history),
            "ready|building_request|dispatching|accepted_by_tamrel|awaiting_mailbox_response");
  EXPECT_FALSE(r.accepted_by_provider);
  EXPECT_EQ(r.provider_accepted_at, "");
  EXPECT_EQ(r.outbound_message_id, "msg-" + r.test_id);
  // Found in the registry before the run; the output has no "Provider:" line.
  EXPECT_EQ(r.provider_session_id, "cursor:composer:7");
  EXPECT_EQ(r.provider_display_name, "Helper");
  EXPECT_EQ(r.resolved_target, "Helper");
  // Cursor is in the registry row, but the provider is read from the output afterwards, which
  // leaves it empty here.
  EXPECT_EQ(r.provider, "");

  // A delivery state other than accepted_by_tamrel adds the provider's stage between Tamrel's
  // acceptance and the wait.
  root_.script({{"send",
                 {{"output",
                   "Provider: cursor\nMessage ID: m-2\n"
                   "Delivery state: provider_write_succeeded\n"}}}});
  const TestOperationResult proven =
      run_send_test(store(), "send-cursor-capital", "Helper", "", "");
  EXPECT_EQ(join_stage_history(proven.record.stage_history),
            "ready|building_request|dispatching|accepted_by_tamrel|accepted_by_provider|"
            "awaiting_mailbox_response");
  EXPECT_TRUE(proven.record.accepted_by_provider);
  EXPECT_EQ(proven.record.provider, "cursor");
  EXPECT_EQ(proven.record.outbound_message_id, "m-2");
  // An empty override falls back to the preset's question.
  EXPECT_EQ(proven.record.question, "What is the capital city of Maine?");

  // The answer has no output, so the error can only come from the exit code. The target is not in
  // the registry, which does not keep the program from being started.
  root_.script({{"send", {{"exit", 1}}}});
  const TestOperationResult refused =
      run_send_test(store(), "send-cursor-capital", "Nobody", "", "");
  EXPECT_EQ(refused.record.final_state, TestStage::provider_delivery_failed);
  EXPECT_EQ(refused.record.error, "installed Tamrel CLI send failed with exit code 1");
}

// Covers what must be settled before the program starts: a blank target, and a folder that cannot
// take the record.
TEST_F(TestOperations, PreconditionsFailBeforeDispatch) {
  struct Case {
    std::function<TestOperationResult()> run;
    std::string error;
  };
  // Both targets are white space only. The rename is recorded as a failure and not skipped,
  // because a blank target goes past the search for another chat.
  const std::vector<Case> cases = {
      {[&] { return run_send_test(store(), "send-cursor-capital", "  ", "", ""); },
       "send test target is empty"},
      {[&] { return run_rename_test(store(), "rename-cursor", "\t", ""); },
       "rename test target is empty"},
  };
  for (const Case& c : cases) {
    const TestOperationResult result = c.run();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.record.error, c.error);
    EXPECT_EQ(join_stage_history(result.record.stage_history),
              "ready|building_request|failed_before_dispatch");
    // A refused test is still a recorded one, so its file must be there.
    EXPECT_TRUE(fs::exists(result.record.file_path));
  }
  // A test-run folder that cannot be written stops the test before the program runs.
  fs::remove_all(root_.test_runs());
  // Puts a plain file where the folder has to be, so the folder cannot be made and the first save
  // fails.
  testing::write_file(root_.test_runs(), "in the way");
  const TestOperationResult unsaved = run_create_test(store(), "create-cursor-capital", "", "", "");
  EXPECT_EQ(unsaved.record.final_state, TestStage::failed_before_dispatch);
  // The text is compared from its start only, since what follows depends on the machine.
  EXPECT_EQ(unsaved.record.error.rfind("could not create test-run directory: ", 0), 0u);
  // The count covers the whole test, so it also shows that neither blank target above led to a
  // start, not even a discovery.
  EXPECT_TRUE(root_.runs().empty());
}

// Follows one full rename with its restore, then goes through the answers that decide the final
// stage.
TEST_F(TestOperations, RenameOutcomes) {
  // The first title has outer spaces, and is expected back without them as "Old title".
  root_.chats({{"cursor:composer:1", " Old title "}, {"Helper", "Own title"}});
  const TestOperationResult verified =
      run_rename_test(store(), "rename-cursor", "cursor:composer:1", "");
  const TestRunRecord& r = verified.record;
  const std::string fresh = "Tamrel Cursor rename verification " + r.test_id.substr(0, 8);
  const Args look = {"discover", "cursor", "--target", "cursor:composer:1", "--json"};
  // The order is the rule here. The title is read before the rename, since it would be lost
  // afterwards, and read again after the rename back, to show that the files hold it.
  EXPECT_EQ(root_.runs(),
            (std::vector<Args>{look,
                               {"rename", "--agent", "cursor:composer:1", "--name", fresh},
                               {"rename", "--agent", "cursor:composer:1", "--name", "Old title"},
                               look}));
  ASSERT_TRUE(verified.ok);
  EXPECT_EQ(r.title_restore, "restored");
  EXPECT_EQ(join_stage_history(r.stage_history),
            "ready|building_request|dispatching|accepted_by_tamrel|accepted_by_provider|"
            "rename_verified");
  // The title comes from the first look at the provider's files, and fresh is the preset's text
  // with 8 characters of the test id.
  EXPECT_EQ(r.original_display_name, "Old title");
  EXPECT_EQ(r.requested_new_name, fresh);
  EXPECT_EQ(r.question, fresh);
  EXPECT_EQ(r.verified_new_name, fresh);
  EXPECT_EQ(r.correlation_state, "rename_verified");
  EXPECT_EQ(r.provider, "cursor");
  EXPECT_EQ(r.provider_session_id, "cursor:composer:1");
  // Checks the fake's own chat and not only the record, so a restore that was merely reported
  // would not pass.
  EXPECT_EQ(root_.chats()["cursor:composer:1"], "Old title");

  struct Case {
    std::string output;
    int exit;
    std::string stage;
    std::string correlation;
    std::string error;
  };
  // The old title is the provider's own, whatever name the program's answer gives the row.
  const std::vector<Case> cases = {
      {"Current registry name: {name}\nVerification: VERIFIED\nOld name: Row name\n", 0,
       "rename_verified", "rename_verified", ""},
      {"Current registry name: {name}\nVerification: pending\n", 0, "rename_verification_failed",
       "rename_unverified",
       "provider accepted the rename but Tamrel did not verify the new chat title"},
      {"Current registry name: \nVerification: verified\n", 0, "rename_verification_failed",
       "rename_unverified",
       "provider accepted the rename but Tamrel did not verify the new chat title"},
      {"Rename failed.\nReason: chat is busy\n", 1, "provider_delivery_failed", "rename_rejected",
       "chat is busy"},
      {"Rename failed.\n", 2, "provider_delivery_failed", "rename_rejected",
       "installed Tamrel CLI rename failed with exit code 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // The key is the bare command, so the same answer is given to the test's rename and to the
    // rename back, where there is one.
    root_.script({{"rename", {{"output", c.output}, {"exit", c.exit}}}});
    const TestOperationResult result =
        run_rename_test(store(), "rename-cursor", "Helper", "Chosen name");
    // Only the first row is verified, which also shows that VERIFIED in capitals is accepted. An
    // empty current name fails even with "verified", and of the two refused rows the one without a
    // "Reason:" line falls back to the exit code.
    EXPECT_EQ(test_stage_name(result.record.final_state), c.stage);
    EXPECT_EQ(result.record.correlation_state, c.correlation);
    EXPECT_EQ(result.record.error, c.error);
    // A chosen name gets no ending from the test id, unlike the preset's own text.
    EXPECT_EQ(result.record.requested_new_name, "Chosen name");
    // None of the answers has a "Session:" line, so the target is recorded in its place.
    EXPECT_EQ(result.record.provider_session_id, "Helper");
    EXPECT_EQ(result.record.original_display_name, "Own title");
  }
}

// The chat a rename test borrows gets back the title the provider's files gave it, and only a
// chat with a title of its own is borrowed; what became of it is in the record.
TEST_F(TestOperations, ARenamedChatGetsItsTitleBack) {
  const std::string target = "cursor:composer:1";
  // Stands for an earlier create test without running one. The type, provider, acceptance and
  // session id set here are what the search for a created chat looks at.
  TestRunRecord created = init_test_run_record();
  created.test_id = "c0ffee";
  created.test_type = TestType::create;
  created.provider = "cursor";
  created.accepted_by_tamrel = true;
  created.provider_session_id = "cursor:composer:9";
  struct Case {
    std::string name;
    bool create_ran;       // a create test made cursor:composer:9 before
    nlohmann::json chats;  // the provider's chats before the test
    std::string target;
    nlohmann::json restore_answer;  // the program's answer to the rename back; null: default
    std::string restore;            // empty: the test is skipped
    std::string detail_start;       // of the restore, or the skip reason
    // How often the program is started in the row. A full rename takes 4: look, rename, rename
    // back, look again. A refused restore stops at 3, a chat from a create test needs the rename
    // alone, and a skipped test needs only the first look.
    std::size_t runs;
    std::string title_after;  // what the provider's files hold afterwards
  };
  // The title ends in part of a test id that is not known beforehand, so the rows give its
  // beginning and the checks compare beginnings.
  const std::string kept_test_title = "Tamrel Cursor rename verification ";
  const std::vector<Case> cases = {
      {"restored",
       true,
       {{target, " My chat "}},
       target,
       nullptr,
       "restored",
       "Renamed.",
       4,
       "My chat"},
      {"the restore is refused",
       true,
       {{target, "My chat"}},
       target,
       {{"exit", 1}, {"output", "Rename failed.\nReason: chat is busy\n"}},
       "failed",
       "chat is busy\n",
       3,
       kept_test_title},
      // The program says it renamed the chat back, but the provider's files say otherwise.
      {"the files do not show the old title",
       true,
       {{target, "My chat"}},
       target,
       {{"output", "Current registry name: My chat\nVerification: verified\n"}},
       "failed",
       "the provider's files hold \"" + kept_test_title,
       4,
       kept_test_title},
      {"a chat the create test made",
       true,
       {{"cursor:composer:9", "Tamrel Cursor test c0ffee"}},
       "cursor:composer:9",
       nullptr,
       "kept_created_chat",
       "the chat was made by a create test",
       1,
       kept_test_title},
      // Like a chat started with `claude -p`: the provider shows its first prompt, and the row's
      // name is Tamrel's. Renaming it would leave Tamrel's name in the provider's files.
      {"a chat without a title of its own",
       false,
       {{target, ""}},
       target,
       nullptr,
       "",
       "the chat has no title of its own to give back, and no create test made a chat",
       1,
       ""},
      // Such a chat stays as it is: the chat the create test made is renamed instead.
      {"a chat without a title of its own beside a created one",
       true,
       {{target, ""}, {"cursor:composer:9", "Tamrel Cursor test c0ffee"}},
       target,
       nullptr,
       "kept_created_chat",
       "the chat was made by a create test",
       2,
       ""},
      {"a chat discovery does not find", false, nlohmann::json::object(), target, nullptr, "",
       "discovery does not find the chat cursor:composer:1", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the row before left behind. A created chat still in the store would be renamed
    // in rows that expect a skip.
    store().records.clear();
    if (c.create_ran) store().records.push_back(created);
    root_.chats(c.chats);
    // The key names the target and the old title, so this answer goes to the rename back alone.
    // The first rename asks for the test title and gets the default answer.
    root_.script(c.restore_answer.is_null()
                     ? nlohmann::json::object()
                     : nlohmann::json{{"rename " + c.target + " My chat", c.restore_answer}});
    // Runs and records are counted from here, since the fake keeps the starts of earlier rows and
    // created may already be in the store.
    const std::size_t before = root_.runs().size();
    const std::size_t records = store().records.size();
    const TestOperationResult result = run_rename_test(store(), "rename-cursor", c.target, "");
    EXPECT_EQ(root_.runs().size() - before, c.runs);
    if (c.chats.contains(c.target)) {
      EXPECT_EQ(root_.chats()[c.target].get<std::string>().rfind(c.title_after, 0), 0u)
          << root_.chats().dump();
    }
    if (c.restore.empty()) {
      EXPECT_TRUE(result.skipped);
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.skip_reason.rfind(c.detail_start, 0), 0u) << result.skip_reason;
      // A skipped test must leave the store as it was, and has no file to compare, so the row ends
      // here.
      EXPECT_EQ(store().records.size(), records);
      continue;
    }
    // The rename itself was verified either way.
    EXPECT_TRUE(result.ok);
    EXPECT_FALSE(result.skipped);
    EXPECT_EQ(result.record.final_state, TestStage::rename_verified);
    EXPECT_EQ(result.record.title_restore, c.restore);
    // The program's output follows the reason in this field, so only the beginning is compared.
    EXPECT_EQ(result.record.title_restore_detail.rfind(c.detail_start, 0), 0u)
        << result.record.title_restore_detail;
    // More than 2 starts means that a rename back was tried. It is the third start of the row,
    // after the look and the rename, and so at index before + 2.
    if (c.runs > 2) {
      EXPECT_EQ(root_.runs()[before + 2],
                (Args{"rename", "--agent", c.target, "--name", "My chat"}));
    }
    // The restore fields are filled after the last stage was saved, so this comparison fails if
    // they are not written once more.
    EXPECT_EQ(write_test_run_record(on_disk(result.record)), write_test_run_record(result.record));
  }
}

}  // namespace
}  // namespace tamrel
