/*
 * Runs create and rename through run_tamrel and compares exit codes and printed lines with the
 * expected text. A WorkflowState holds the surroundings of a test: it is given fake provider
 * answers for create, send and rename, and it records the create and rename requests that arrive.
 * A test can thus check both what the provider was asked and what the user reads. The fakes have
 * to be in place before the run that needs them.
 */
#include "cli/create_rename_commands.h"

#include <gtest/gtest.h>

#include "cli/dispatch.h"
#include "foundation/state_paths.h"
#include "registry/registry_transaction.h"
#include "support/workflow_fixtures.h"

namespace tamrel {
namespace {

using testing::accepted_create;
using testing::delivery_answer;
using testing::rename_answer;

// code and out are what the tests check; err only helps to explain a failed assertion.
struct CliRun {
  int code;
  std::string out;
  std::string err;
};

// Reading a captured stream also ends its capture. Both streams are read on every run because
// GoogleTest allows one capture of a stream at a time, and the next call starts new ones.
CliRun run(const Arguments& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = run_tamrel(args);
  return {code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

// Built on each call and not kept as a constant, so that it names the registry path in force
// during the running test.
std::string registry_line() {
  return "Registry: " + agents_registry_path().string() + "\n";
}

// The first run lacks both options yet names only --provider. The second fills that in, which
// brings the missing --name to light.
TEST(CreateCommand, MissingOptionsAreReportedProviderFirst) {
  testing::WorkflowState w;
  EXPECT_EQ(run({"create"}).out, "Create failed: --provider is required.\n");
  const CliRun no_name = run({"create", "--provider", "codex"});
  EXPECT_EQ(no_name.code, 1);
  EXPECT_EQ(no_name.out, "Create failed: --name is required.\n");
}

TEST(CreateCommand, ReadsItsOptionsIntoTheRequest) {
  testing::WorkflowState w;
  // The fake is stored under codex_cli while the command line says codex-cli, so the answer is
  // found only if the alias was resolved on the way.
  w.fake_create("codex_cli", accepted_create("codex_cli", "thread-1", "Notes"));
  const CliRun r = run({"create", "--provider", "codex-cli", "--name", "Reviewer", "--test-id",
                        "  ", "--model", "m-1", "--cwd", "/work"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // An ASSERT and not an EXPECT, because the next line reads element 0 and must not run on an
  // empty list.
  ASSERT_EQ(w.creates.size(), 1u);
  const CreateRequest& request = w.creates[0];
  EXPECT_EQ(request.provider, "codex_cli");
  // The --test-id of two spaces counts as absent, so the id has to be a generated one: 32
  // lower-case hexadecimal digits.
  EXPECT_EQ(request.request_id.size(), 32u);
  EXPECT_EQ(request.request_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(request.requested_name, "Reviewer");
  EXPECT_EQ(request.model, "m-1");
  EXPECT_EQ(request.cwd, "/work");
  // Name shows the title Notes that the provider returned, while Requested name keeps Reviewer.
  // The two may differ in a create that succeeded.
  EXPECT_EQ(r.out,
            "Agent saved.\n"
            "Name: Notes\n"
            "Provider: codex_cli\n"
            "Session: thread-1\n" +
                registry_line() +
                "Create accepted.\n"
                "Provider: codex_cli\n"
                "Requested name: Reviewer\n"
                "Provider title: Notes\n"
                "Session: thread-1\n"
                "State: created\n"
                "Correlation: direct\n"
                "Rename recommended: false\n");
}

TEST(CreateCommand, ProvidersThatSettleTheirTitleShowTheProviderOwnedTitle) {
  testing::WorkflowState w;
  // The values are blank or padded on purpose: the title of one space must give the placeholders,
  // the session must lose its spaces, and the empty correlation must print as [unknown].
  CreateResult created = accepted_create("cursor", "", " ");
  created.provider_session_id = " comp-1 ";
  created.correlation_state = "";
  created.rename_recommended = true;
  created.error = "warm-up marker late";
  w.fake_create("cursor", created);
  const CliRun r = run({"create", "--provider", "cursor", "--name", "Reviewer"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Without a usable title the agent is saved under a name made of the provider and the session
  // id.
  EXPECT_NE(r.out.find("Name: cursor pending comp-1\n"), std::string::npos) << r.out;
  // Cut off at the second block, so that the rest can be compared exactly without the lines about
  // the saved agent.
  const std::string report = r.out.substr(r.out.find("Create accepted.\n"));
  EXPECT_EQ(report,
            "Create accepted.\n"
            "Provider: cursor\n"
            "Provider-owned title: [pending regular discovery]\n"
            "Provider title: [pending]\n"
            "Session: comp-1\n"
            "State: created\n"
            "Correlation: [unknown]\n"
            "Rename recommended: true\n"
            "Warning: warm-up marker late\n");
}

TEST(CreateCommand, FailedInitialDeliveryPrintsTheSavedAgentFirst) {
  testing::WorkflowState w;
  CreateResult created = accepted_create("codex_cli", "thread-5", "Chat");
  // Says that the provider did not deliver the body along with the create. The workflow then sends
  // it separately, and the fake answer "thread busy" decides the outcome.
  created.initial_message_sent = false;
  w.fake_create("codex_cli", created);
  w.fake_send("codex_cli", delivery_answer(false, "thread busy"));
  const CliRun r = run({"create", "--provider", "codex_cli", "--name", "Reviewer", "--body", "hi",
                        "--from", "Lead"});
  // 2 and not 1, because the agent exists and only its message failed.
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.out,
            "Agent saved.\n"
            "Name: Chat\n"
            "Provider: codex_cli\n"
            "Session: thread-5\n" +
                registry_line() +
                "Create accepted, but initial message delivery failed.\n"
                "Provider: codex_cli\n"
                "Reason: thread busy\n"
                "Evidence: fake send evidence\n");
}

// Goes through five failures in one state: no sender, a refused create, a missing session id, an
// unverified Claude rename and a failed preflight. The exact texts are compared because people and
// calling agents read them.
TEST(CreateCommand, FailureReports) {
  testing::WorkflowState w;
  const CliRun no_sender =
      run({"create", "--provider", "codex_cli", "--name", "Reviewer", "--body", "hi"});
  EXPECT_EQ(no_sender.code, 1);
  EXPECT_EQ(no_sender.out,
            "Create failed: this raw CLI create has an initial message but no sender identity.\n"
            "Use the tamrel_create_agent MCP tool from the provider host for an MCP test, or pass "
            "--from explicitly for a CLI-only test.\n"
            "Reason: explicit sender was empty\n");

  CreateResult refused = accepted_create("codex_cli", "", "");
  refused.accepted = false;
  refused.error = "app server missing";
  w.fake_create("codex_cli", refused);
  // There is no --body here, so no sender is needed and the run gets as far as the provider, whose
  // refusal is then printed.
  const CliRun failed = run({"create", "--provider", "codex_cli", "--name", "Reviewer"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out,
            "Create failed.\nProvider: codex_cli\nReason: app server missing\n"
            "Evidence: fake create evidence\n");

  // The create is accepted but brings no session id, so there is nothing to enroll the agent
  // under. The report points to the lifecycle log instead.
  w.fake_create("cursor", accepted_create("cursor", "", ""));
  const CliRun no_session = run({"create", "--provider", "cursor", "--name", "Reviewer"});
  EXPECT_EQ(no_session.code, 1);
  EXPECT_EQ(no_session.out,
            "Create failed: provider accepted create but did not return a stable provider session "
            "ID.\nProvider: cursor\nProvider-owned title: unavailable\n"
            "State: pending_correlation\nLifecycle log: " +
                create_lifecycle_log_path().string() + "\n");

  w.fake_create("claude_code_cli", accepted_create("claude_code_cli", "cl-1", "session"));
  // The fake accepts the rename but leaves the verification state empty. Acceptance alone must not
  // be enough, and the empty state has to show as [missing].
  w.fake_rename("claude_code_cli", rename_answer(true, "", ""));
  const CliRun claude = run({"create", "--provider", "claude", "--name", "Reviewer"});
  EXPECT_EQ(claude.code, 1);
  EXPECT_EQ(claude.out,
            "Create failed after Claude created the provider session.\n"
            "Provider: claude_code_cli\nSession: cl-1\nRequested name: Reviewer\n"
            "Reason: Claude session creation succeeded but full rename verification failed\n"
            "Rename evidence: fake rename evidence\nRename verification: [missing]\n");

  // The preflight depends on the program this variable names; a path that does not exist leaves it
  // without a parseable result. The case stands last because the variable stays set until the test
  // ends.
  testing::ScopedEnv missing_program("TAMREL_EXE", "/nonexistent/tamrel");
  const CliRun preflight = run({"create", "--provider", "codex_cli", "--name", "Reviewer", "--body",
                                "hi", "--from", "Lead"});
  EXPECT_EQ(preflight.code, 1);
  // A search backwards from position 0 can match only at the very start, so this checks a prefix
  // and leaves the evidence that follows open.
  EXPECT_EQ(preflight.out.rfind("Create failed before provider dispatch.\nProvider: codex_cli\n"
                                "Reason: delivery worker returned no parseable result\n",
                                0),
            0u)
      << preflight.out;
}

TEST(CreateCommand, PendingOperationReportsItsOperationId) {
  testing::WorkflowState w;
  CreateResult pending = accepted_create("antigravity_cli", "", "");
  // The state and correlation of an operation whose session arrives later. Such a create counts as
  // a success, so the exit code is 0 and the missing values print as [pending].
  pending.state = "worker_started";
  pending.correlation_state = "event_pending";
  w.fake_create("antigravity_cli", pending);
  // The alias and the padded id show that the report uses the resolved provider and the trimmed
  // op-9.
  const CliRun r =
      run({"create", "--provider", "agy", "--name", "Reviewer", "--test-id", " op-9 "});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "Create operation accepted; provider result is pending.\n"
            "Provider: antigravity_cli\nOperation: op-9\nRequested name: Reviewer\n"
            "Provider title: [pending]\nSession: [pending]\nState: worker_started\n"
            "Correlation: event_pending\nRename recommended: false\n");
}

// Fills the registry for every rename test. The two Twin rows differ only in their session, which
// shows which one was picked, and the last row brings in the provider with rules of its own. As a
// member, w is built before the constructor body adds the agents.
struct RenameCommandTest : ::testing::Test {
  testing::WorkflowState w;
  RenameCommandTest() {
    testing::add_agents(
        {testing::sendable_agent("Builder", "codex_cli", "thread-1"),
         testing::sendable_agent("Twin", "codex_cli", "thread-2"),
         testing::sendable_agent("Twin", "codex_cli", "thread-3"),
         testing::sendable_agent("Agy Chat", "antigravity_cli", "antigravity_cli:session:c-1")});
  }
};

// The rows also fix the order of the checks: Nobody with a delay of "soon" gets the refusal of the
// delay, not that of the unknown agent.
TEST_F(RenameCommandTest, OptionChecks) {
  const std::pair<Arguments, std::string> cases[] = {
      {{"rename", "--name", "X"}, "Rename failed: --agent is required.\n"},
      {{"rename", "--agent", " ", "--name", "X"}, "Rename failed: --agent is required.\n"},
      {{"rename", "--agent", "Builder"}, "Rename failed: --name is required.\n"},
      {{"rename", "--agent", "Nobody", "--name", "X", "--delay-seconds", "soon"},
       "Rename failed: --delay-seconds must be an integer.\n"},
      {{"rename", "--agent", "Builder", "--name", "X", "--delay-seconds", "99999999999"},
       "Rename failed: --delay-seconds must be an integer.\n"},
      // Read whole: a unit after the number is no number.
      {{"rename", "--agent", "Builder", "--name", "X", "--delay-seconds", "5s"},
       "Rename failed: --delay-seconds must be an integer.\n"},
      {{"rename", "--agent", "Nobody", "--name", "X"},
       "Rename failed: agent not found in registry.\nRequested: Nobody\n" + registry_line()},
      {{"rename", "--agent", "Agy Chat", "--name", "X", "--delay-seconds", "2"},
       "Rename failed: Antigravity CLI rename is event-driven and does not accept "
       "--delay-seconds.\n"},
  };
  // The refusals differ only in their text, so the exit code is the same 1 for each row and the
  // expected text labels a failure.
  for (const auto& [args, expected] : cases) {
    const CliRun r = run(args);
    EXPECT_EQ(r.code, 1) << expected;
    EXPECT_EQ(r.out, expected);
  }
  // Looked at once after the loop: across all rows, no refused call may have reached the provider.
  EXPECT_TRUE(w.renames.empty());
}

TEST_F(RenameCommandTest, RecordsTheRenameOfTheFirstMatchingRow) {
  w.fake_rename("codex_cli", rename_answer(true, "verified", "Pair"));
  // Uses --to in place of --agent and pads both names, so the request must hold trimmed texts. The
  // delay of -3 counts as none, and the run goes on without waiting.
  const CliRun r = run({"rename", "--to", " Twin ", "--name", " Pair ", "--delay-seconds", "-3"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_EQ(w.renames.size(), 1u);
  // thread-2 belongs to the first of the two Twin rows; thread-3 here would mean that a later
  // match had replaced it.
  EXPECT_EQ(w.renames[0].target.provider_session_id, "thread-2");
  EXPECT_EQ(w.renames[0].new_name, "Pair");
  EXPECT_FALSE(w.renames[0].rollback_on_registry_failure);
  EXPECT_EQ(r.out,
            "Agent rename recorded.\nRequested name: Pair\nCurrent registry name: Pair\n"
            "Provider: codex_cli\nSession: thread-2\nVerification: verified\n" +
                registry_line());
}

// The delay of 0 passes for the same agent that is refused with a delay of 2 in OptionChecks.
TEST_F(RenameCommandTest, AntigravityCliRenamesAskForRollbackAndZeroDelayIsNoDelay) {
  w.fake_rename("antigravity_cli", rename_answer(true, "pending", ""));
  // The name is typed in lower case and must still find the row Agy Chat.
  const CliRun r =
      run({"rename", "--agent", "agy chat", "--name", "Renamed", "--delay-seconds", "0"});
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_EQ(w.renames.size(), 1u);
  EXPECT_TRUE(w.renames[0].rollback_on_registry_failure);
  // The fake answers "pending" and returns no new title, so the registry keeps the old name
  // although the rename counts as recorded, and the report must not show Renamed as the current
  // one.
  EXPECT_NE(r.out.find("Current registry name: Agy Chat\n"), std::string::npos);
  EXPECT_NE(r.out.find("Verification: unverified\n"), std::string::npos);
}

TEST_F(RenameCommandTest, RefusedRenameIsReported) {
  // The last argument is the error text of the fake answer, and it must come out unchanged as the
  // reason.
  w.fake_rename("codex_cli", rename_answer(false, "", "", "thread not loaded"));
  const CliRun r = run({"rename", "--agent", "Builder", "--name", "New"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "Rename failed.\nProvider: codex_cli\nReason: thread not loaded\n"
            "Evidence: fake rename evidence\n");
}

}  // namespace
}  // namespace tamrel
