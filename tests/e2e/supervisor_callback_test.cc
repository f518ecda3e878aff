// The built program's "delivery-supervisor" for an exact callback: the real worker delivering to
// the built-in mailbox, and a fake worker that ends in each way the real one can fail.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/process_run.h"
#include "pipeline/callback_binding.h"
#include "pipeline/delivery_handoff.h"
#include "pipeline/delivery_request_file.h"
#include "pipeline/mailbox_store.h"
#include "providers/antigravity/journal/operation_journal_queries.h"
#include "providers/antigravity/journal/reply_callback.h"
#include "registry/builtin_mailbox.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the program's delivery-supervisor on a claimed callback and checks what it leaves behind.
// SetUp stores an operation, claims its callback and builds the matching request; hand_over binds
// the callback and writes the request file; supervise runs the supervisor and waits for it. Tests
// that go through hand_off_delivery skip those last two helpers, since it does that work itself.
// Outcomes are read from the operation's facts, the event and delivery logs, and the mailbox.
// TAMREL_EXE chooses the program that gets launched, which is how a fake worker or a missing
// program is put in place.
constexpr const char* kOperation = "op-7";
constexpr const char* kToken = "dispatch-tok";
constexpr const char* kMessageId = "cbmsg0001";

class SupervisedCallback : public ::testing::Test {
 protected:
  // Declared first, so the state root is in place before the initialiser of `folder` asks for the
  // operation's directory, and it is torn down last.
  testing::SendStateRoot state;
  fs::path folder = antigravity_cli_operation_directory(kOperation);
  DeliveryRequest request;
  fs::path request_file;

  // Also called by hand inside loops to rebuild the operation after its folder was removed. It
  // assigns fields of the existing request and does not reset the rest, so a test that wants other
  // values should change a copy.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(append_operation_fact(folder, "request_persisted",
                                      {{"operation", "send"}, {"conversation_id", "conv"}}));
    ASSERT_TRUE(
        claim_response_callback(folder,
                                {{"operation_id", kOperation},
                                 {"conversation_id", "conv"},
                                 {"mcp_request_id", "1"},
                                 {"to", std::string(kBuiltinMailboxSessionId)},
                                 {"source_context", std::string("tamrel-operation:") + kOperation},
                                 {"dispatch_token", kToken}},
                                &error))
        << error;
    // The dispatch token travels in test_id, and the operation id in source_context behind the
    // "tamrel-operation:" prefix, giving "tamrel-operation:op-7". The supervisor compares these
    // with its own arguments.
    request.test_id = kToken;
    request.message_id = kMessageId;
    request.target = build_builtin_mailbox_record();
    request.sender.resolved = true;
    request.sender.sender_agent = "Agy Worker";
    request.sender.sender_source = "antigravity_cli_exact_response_callback";
    request.source_context = std::string("tamrel-operation:") + kOperation;
    request.final_visible_body = "the answer";
    // Only the name is worked out here, from the message id. The file does not exist until a
    // handoff writes it.
    request_file = delivery_request_file_name(kMessageId);
  }

  // As the handoff leaves things: the callback bound and the request file written.
  void hand_over(const DeliveryRequest& file_request) {
    // The binding is made from the fixture's `request`, while the file gets `file_request`.
    // Passing a changed copy therefore gives a file that disagrees with a valid binding.
    std::string operation_id, error;
    fs::path directory;
    ASSERT_TRUE(bind_request_callback(request, operation_id, directory, error)) << error;
    write_delivery_request_file(request_file, file_request, "deliver");
  }

  // Starts the built program by its path, so TAMREL_EXE has no say in which supervisor runs, only
  // in the worker it launches. It returns after the supervisor has ended, so callers can read
  // results without polling.
  BoundedProcessResult supervise(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {
        "delivery-supervisor", "--request", request_file.string(),   "--operation-id", kOperation,
        "--dispatch-token",    kToken,      "--callback-message-id", kMessageId};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_process(testing::tamrel_program().string(), args);
  }

  // Reads the file again on each call and keeps its order. Facts such as request_persisted are
  // passed over, so the size tells how often the operation was ended.
  std::vector<json> terminal_facts() {
    std::vector<json> found;
    for (const json& line : testing::read_json_lines(folder / "facts.jsonl")) {
      const std::string fact = line.value("fact", "");
      if (fact == "response_received" || fact == "response_failed") found.push_back(line);
    }
    return found;
  }

  std::vector<json> child_exit_events() {
    return testing::events_of_type(state.events(), "delivery_supervisor_child_exit");
  }
};

TEST_F(SupervisedCallback, HandoffRunsRealWorkerIntoTheMailbox) {
  const DeliveryResult handoff = hand_off_delivery(request);
  ASSERT_TRUE(handoff.accepted) << handoff.error;
  EXPECT_EQ(handoff.method_used, "delivery_supervisor_background_handoff");

  // The handoff returns while the supervisor is still at work in the background. Its child-exit
  // event comes after the worker's end, so once it is seen, the mailbox and the facts can be read
  // without more waiting.
  ASSERT_TRUE(testing::wait_until([&] { return !child_exit_events().empty(); }));
  const json event = child_exit_events()[0];
  EXPECT_EQ(event["operation_id"], kOperation);
  EXPECT_EQ(event["dispatch_token"], kToken);
  EXPECT_EQ(event["callback_message_id"], kMessageId);
  EXPECT_EQ(event["request_file"], request_file.string());
  // Codes and flags are stored in events as strings, so the comparison is with "0" and "true", not
  // with a number or a boolean.
  EXPECT_EQ(event["delivery_worker_exit_code"], "0");
  EXPECT_EQ(event["terminal_response_present"], "true");
  EXPECT_EQ(event["missing_terminal_recorded"], "false");
  EXPECT_EQ(event["terminal_error"], "");

  const auto messages = read_mailbox_messages(state.mailbox());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message_id, kMessageId);
  const auto facts = terminal_facts();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0]["fact"], "response_received");
  EXPECT_EQ(facts[0]["receipt_boundary"], "callback_downstream_provider_accepted");
  // Waited for separately, because the supervisor may still be running when its event appears.
  EXPECT_TRUE(testing::wait_until([&] { return !fs::exists(request_file); }));
}

TEST_F(SupervisedCallback, RealWorkerRunDirectlyExitsZero) {
  hand_over(request);
  const BoundedProcessResult run = supervise();
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // One terminal fact means that the supervisor saw the worker's own and added none.
  ASSERT_EQ(terminal_facts().size(), 1u);
  EXPECT_EQ(terminal_facts()[0]["fact"], "response_received");
  EXPECT_EQ(read_mailbox_messages(state.mailbox()).size(), 1u);
  EXPECT_FALSE(fs::exists(request_file));
}

TEST_F(SupervisedCallback, EveryWorkerEndingLeavesExactlyOneTerminalFact) {
  struct Case {
    const char* mode;
    int exit_code;
    const char* fact;
    bool recorded_by_supervisor;
    const char* worker_exit_code;  // null: any non-zero code
  };
  // The supervisor's exit code follows the terminal fact, not the worker's code. A worker that
  // exits with 0 but records nothing gives 2, as does one that recorded a failure; only
  // response_received gives 0.
  const Case cases[] = {
      {"record_received", 0, "response_received", false, "0"},
      {"record_failed", 2, "response_failed", false, "2"},
      {"exit_2", 2, "response_failed", true, "2"},
      {"sigkill", 2, "response_failed", true, nullptr},
      {"exit_0", 2, "response_failed", true, "0"},
  };
  testing::ScopedEnv exe("TAMREL_EXE", testing::fixture_program("fake_delivery_worker").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each round starts afresh: an old terminal fact would end the new operation early, and old
    // log lines would spoil the counts of exactly one. SetUp has to come after the removal, as it
    // writes into the same folder.
    fs::remove_all(folder);
    fs::remove(state.events());
    fs::remove(state.delivery_log());
    SetUp();
    hand_over(request);
    testing::ScopedEnv mode("TAMREL_FAKE_WORKER_MODE", c.mode);
    const BoundedProcessResult run = supervise();
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_FALSE(fs::exists(request_file));

    const auto facts = terminal_facts();
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0]["fact"], c.fact);
    const auto events = child_exit_events();
    ASSERT_EQ(events.size(), 1u);
    // This flag tells what the worker left behind, before the supervisor stepped in. It is
    // therefore "false" in the very cases where missing_terminal_recorded is "true".
    EXPECT_EQ(events[0]["terminal_response_present"], c.recorded_by_supervisor ? "false" : "true");
    EXPECT_EQ(events[0]["missing_terminal_recorded"], c.recorded_by_supervisor ? "true" : "false");
    const std::string worker_code = events[0]["delivery_worker_exit_code"];
    if (c.worker_exit_code) {
      EXPECT_EQ(worker_code, c.worker_exit_code);
    } else {
      // The code for a killed worker is left open, but it must not read as success.
      EXPECT_NE(worker_code, "0");
    }
    if (!c.recorded_by_supervisor) {
      // The fake signs its facts, which proves that this one is the worker's and was not replaced
      // by the supervisor. The remaining checks concern facts the supervisor writes itself, so the
      // round ends here.
      EXPECT_EQ(facts[0]["writer"], "fake");
      continue;
    }
    // The delivery itself is recorded as failed too, once, beside the operation's fact.
    std::vector<json> lost;
    for (const json& line : testing::events_of_type(state.delivery_log(), "delivery_stage")) {
      if (line["stage"] == "delivery_worker_ended_without_result") lost.push_back(line);
    }
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0]["result"], "failed");
    EXPECT_EQ(lost[0]["message_id"], kMessageId);
    EXPECT_EQ(
        testing::events_of_type(state.events(), "delivery_worker_ended_without_result").size(), 1u);
    EXPECT_EQ(facts[0]["reason"], "delivery_worker_exited_without_terminal_response");
    EXPECT_EQ(facts[0]["operation_id"], kOperation);
    EXPECT_EQ(facts[0]["dispatch_token"], kToken);
    EXPECT_EQ(facts[0]["callback_message_id"], kMessageId);
    // The fact and the event must report the same worker code, whatever it was.
    EXPECT_EQ(facts[0]["delivery_worker_exit_code"], worker_code);
    // The worker's output is kept in the fact. The newline that ends the expected text shows that
    // the worker got the request path as its last argument and nothing after it.
    EXPECT_NE(facts[0]["delivery_worker_output"].get<std::string>().find(
                  "fake worker args: delivery-worker --request " + request_file.string() + "\n"),
              std::string::npos);
  }
}

TEST_F(SupervisedCallback, ASupervisorThatCannotStartFailsTheCallback) {
  // The parent directory does not exist either, so the launch itself fails and no supervisor ever
  // runs.
  testing::ScopedEnv exe("TAMREL_EXE", (state.root() / "missing" / "tamrel").string());
  const DeliveryResult handoff = hand_off_delivery(request);
  EXPECT_FALSE(handoff.accepted);
  EXPECT_EQ(handoff.state, "delivery_worker_handoff_failed");
  EXPECT_EQ(handoff.method_used, "delivery_supervisor_background_handoff");
  EXPECT_FALSE(handoff.error.empty());
  // With no supervisor to do it, the handoff has to record the failure and remove the request file
  // before it returns, so nothing is polled here.
  const auto facts = terminal_facts();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0]["fact"], "response_failed");
  EXPECT_EQ(facts[0]["reason"], "delivery_supervisor_launch_failed");
  EXPECT_EQ(facts[0]["process_error"], handoff.error);
  EXPECT_FALSE(fs::exists(request_file));
}

TEST_F(SupervisedCallback, RefusedRecordingFailsTheSupervisor) {
  testing::ScopedEnv exe("TAMREL_EXE", testing::fixture_program("fake_delivery_worker").string());
  // In this mode the operation is gone when the worker ends, which leaves the supervisor no place
  // to record a terminal fact.
  testing::ScopedEnv mode("TAMREL_FAKE_WORKER_MODE", "drop_operation");
  hand_over(request);
  const BoundedProcessResult run = supervise();
  // Exit code 1 sets this apart from 2, which the supervisor gives when the callback failed and
  // that failure was recorded.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("delivery supervisor could not terminalize callback: "
                            "Antigravity CLI operation does not exist\n"),
            std::string::npos)
      << run.output;
  const auto events = child_exit_events();
  ASSERT_EQ(events.size(), 1u);
  // Both flags are "false" together only when the worker left no terminal fact and the supervisor
  // could not add one; terminal_error then says why.
  EXPECT_EQ(events[0]["terminal_response_present"], "false");
  EXPECT_EQ(events[0]["missing_terminal_recorded"], "false");
  EXPECT_EQ(events[0]["terminal_error"], "Antigravity CLI operation does not exist");
  EXPECT_FALSE(fs::exists(request_file));
}

TEST_F(SupervisedCallback, RequestThatDoesNotMatchTheEnvelopeIsNeverDelivered) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*change)(DeliveryRequest&);
    const char* detail;
  };
  // Each case spoils one field and leaves the others valid, so the message shows which check
  // refused it. With "op-7" as source context, for instance, the id is right but the prefix is
  // missing, and attribution counts as incomplete.
  const Case cases[] = {
      {"other dispatch token", [](DeliveryRequest& r) { r.test_id = "someone-else"; },
       "Antigravity CLI callback delivery does not own the active claim"},
      {"other message id", [](DeliveryRequest& r) { r.message_id = "cbmsg0002"; },
       "Antigravity CLI callback delivery conflicts with its persisted dispatch binding"},
      {"no operation prefix", [](DeliveryRequest& r) { r.source_context = "op-7"; },
       "Antigravity CLI callback attribution is incomplete"},
      {"plain delivery", [](DeliveryRequest& r) { r.sender.sender_source = "registry"; },
       "request attribution did not match the immutable supervisor envelope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    SetUp();
    // Works on a copy, so the binding made in hand_over and the next round both start from the
    // unchanged request.
    DeliveryRequest changed = request;
    c.change(changed);
    hand_over(changed);
    const BoundedProcessResult run = supervise();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.output.find(std::string("delivery supervisor rejected callback attribution: ") +
                              c.detail + "\n"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(fs::exists(request_file));
    // A refused request still ends the operation: the waiting callback gets a failure with the
    // reason and detail, although no worker was started.
    const auto facts = terminal_facts();
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0]["fact"], "response_failed");
    EXPECT_EQ(facts[0]["reason"], "delivery_supervisor_request_attribution_failed");
    EXPECT_EQ(facts[0]["detail"], c.detail);
    EXPECT_EQ(facts[0]["request_file"], request_file.string());
  }
  // Checked once after the loop. Neither the mailbox nor the event log is cleared between rounds,
  // so empty here means empty for all cases.
  EXPECT_TRUE(read_mailbox_messages(state.mailbox()).empty());
  EXPECT_TRUE(child_exit_events().empty());
}

TEST_F(SupervisedCallback, AFileThatIsNotAHandoffsRequestIsLeftInPlace) {
  const fs::path victim = state.temp() / "notes.txt";
  testing::write_file(victim, "my own notes\n");
  fs::create_directories(request_file.parent_path());
  // The link has the right name and leads to a regular file, so a check that followed links would
  // accept it. The parent directory is made by hand because no handoff has written a request here.
  fs::create_symlink(victim, request_file);
  struct Case {
    const char* name;
    fs::path path;
    const char* reason;
  };
  const Case cases[] = {
      {"the user's own file", victim,
       "the file is not named as a delivery handoff names its request"},
      {"a link named as a handoff's request", request_file, "the file is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BoundedProcessResult run =
        run_process(testing::tamrel_program().string(),
                    {"delivery-supervisor", "--request", c.path.string(), "--operation-id",
                     kOperation, "--dispatch-token", kToken, "--callback-message-id", kMessageId});
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find(std::string("leaves the request file in place: ") + c.reason),
              std::string::npos)
        << run.output;
    // symlink_status looks at the link itself and does not follow it, so this fails if the link
    // was removed even though its target is still there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.path)));
  }
  EXPECT_EQ(testing::read_file(victim), "my own notes\n");
  EXPECT_TRUE(read_mailbox_messages(state.mailbox()).empty());
}

TEST_F(SupervisedCallback, UsageAndIncompleteEnvelope) {
  const std::string program = testing::tamrel_program().string();
  // The bare command is a request for help and exits with 0. Once options are given, a missing one
  // is an error with exit code 1.
  const BoundedProcessResult usage = run_process(program, {"delivery-supervisor"});
  EXPECT_EQ(usage.exit_code, 0);
  EXPECT_EQ(usage.output,
            "usage:\n  tamrel delivery-supervisor --request <request-json-file> --operation-id "
            "<id> --dispatch-token <token> --callback-message-id <id>\n");

  // The request file need not exist: the envelope is checked first.
  const std::string missing = (state.temp() / "missing.json").string();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // A value of blanks counts as missing, for the request path as well as for the envelope's ids,
  // and gives the same message as an option left out.
  const Case cases[] = {
      {{"--operation-id", "op", "--dispatch-token", "t", "--callback-message-id", "m"},
       "delivery supervisor failed: --request is required\n"},
      {{"--request", "  ", "--operation-id", "op", "--dispatch-token", "t", "--callback-message-id",
        "m"},
       "delivery supervisor failed: --request is required\n"},
      {{"--request", missing, "--operation-id", "op", "--callback-message-id", "m"},
       "delivery supervisor failed: exact callback envelope is required\n"},
      {{"--request", missing, "--operation-id", " ", "--dispatch-token", "t",
        "--callback-message-id", "m"},
       "delivery supervisor failed: exact callback envelope is required\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"delivery-supervisor"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const BoundedProcessResult run = run_process(program, args);
    EXPECT_EQ(run.exit_code, 1);
    // Compares the whole output, so a second message after the first error would fail the test
    // too.
    EXPECT_EQ(run.output, c.message);
  }
  // The claim made in SetUp must stay open: a usage error may not end an operation.
  EXPECT_TRUE(terminal_facts().empty());
}

}  // namespace
}  // namespace tamrel
