// Waited delivery-worker runs, against the built program and against a fake worker.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "pipeline/delivery_worker_sync.h"
#include "pipeline/mailbox_store.h"
#include "registry/builtin_mailbox.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// Runs a delivery worker, waits for it and checks the result that the caller gets back, along with
// what is left on disk. Each test first creates its own state root, then may point TAMREL_EXE at a
// fake worker or a missing program, and calls one of the waiting entry points. Whatever the
// ending, no request file may remain, which is checked by searching the root's temp directory and
// all directories below it for names that start with "tamrel-delivery-worker-".
std::vector<fs::path> request_files(const fs::path& temp) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(temp)) {
    if (entry.path().filename().string().rfind("tamrel-delivery-worker-", 0) == 0) {
      found.push_back(entry.path());
    }
  }
  return found;
}

SenderResolution console_sender() {
  SenderResolution sender;
  sender.resolved = true;
  sender.sender_agent = "Console";
  sender.sender_node = "local";
  return sender;
}

// Aimed at the built-in mailbox, so the real worker can complete a delivery without any outside
// provider. Callers pass their own message id to find the message again.
DeliveryRequest mailbox_request(const std::string& message_id) {
  DeliveryRequest request;
  request.test_id = "sync-test";
  request.message_id = message_id;
  request.target = build_builtin_mailbox_record();
  request.sender = console_sender();
  request.final_visible_body = "hello from a waited worker";
  return request;
}

TEST(SynchronousWorkerRun, PreflightValidatesWithTheRealProgramAndLeavesNoFile) {
  testing::SendStateRoot state;
  const DeliveryResult result =
      run_create_preflight("", "New Agent", console_sender(), "first message");
  EXPECT_TRUE(result.accepted) << result.error << result.evidence;
  EXPECT_EQ(result.state, "delivery_worker_validation_accepted");
  EXPECT_TRUE(request_files(state.temp()).empty());
  // Validation must stop short of delivery, so the mailbox stays empty even though the request was
  // accepted.
  EXPECT_TRUE(read_mailbox_messages(state.mailbox()).empty());

  const auto validated =
      testing::events_of_type(state.events(), "delivery_worker_request_validated");
  ASSERT_EQ(validated.size(), 1u);
  // The caller does not supply this id, so only its form can be checked: 32 characters, none of
  // them outside the lower-case hexadecimal digits.
  const std::string id = validated[0].value("message_id", "");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

TEST(SynchronousWorkerRun, DeliversToTheMailboxWithTheRealProgram) {
  testing::SendStateRoot state;
  const DeliveryResult result = deliver_through_worker(mailbox_request("syncmailbox01"));
  EXPECT_TRUE(result.accepted) << result.error << result.evidence;
  EXPECT_EQ(result.provider, "tamrel_mailbox");
  // The part after the colon is the method the worker itself used; the prefix shows that the
  // result came through a worker process.
  EXPECT_EQ(result.method_used, "delivery_worker:tamrel_mailbox_atomic_spool");
  const auto messages = read_mailbox_messages(state.mailbox());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message_id, "syncmailbox01");
  EXPECT_TRUE(request_files(state.temp()).empty());
}

TEST(SynchronousWorkerRun, WorkerEndingsAsSeenByTheCaller) {
  struct Case {
    const char* mode;
    const char* run_mode;
    bool accepted;
    const char* state;
    // Shows where the result came from: "fake_provider" means the worker's own result was read,
    // while "delivery_worker" means the caller had to build one because no result could be parsed.
    const char* provider;
    const char* error;
    const char* evidence_part;
  };
  // An exit code of 0 does not help a worker that printed no result, as the exit_0 case shows.
  // That case also checks that run mode "validate" reaches the worker as a final --validate-only
  // argument.
  const Case cases[] = {
      // An accepted line followed by a failing exit is not trusted.
      {"accept_exit_1", "deliver", false, "delivery_worker_failed", "fake_provider",
       "delivery worker exited non-zero after accepting request: 1", "fake worker args:"},
      // A refusal is passed through as the worker reported it.
      {"refuse_exit_2", "deliver", false, "fake_refused", "fake_provider", "fake refusal",
       "fake=evidence"},
      {"sigkill", "deliver", false, "delivery_worker_failed", "delivery_worker",
       "delivery worker returned no parseable result", "fake worker args:"},
      {"exit_0", "validate", false, "delivery_worker_failed", "delivery_worker",
       "delivery worker returned no parseable result", " --validate-only\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new state root for each round, so nothing has to be cleared. It is declared before the two
    // settings, which are therefore undone first.
    testing::SendStateRoot state;
    testing::ScopedEnv exe("TAMREL_EXE", testing::fixture_program("fake_delivery_worker").string());
    testing::ScopedEnv mode("TAMREL_FAKE_WORKER_MODE", c.mode);
    const DeliveryResult result = run_delivery_worker_and_wait(mailbox_request("m1"), c.run_mode);
    EXPECT_EQ(result.accepted, c.accepted);
    EXPECT_EQ(result.state, c.state);
    EXPECT_EQ(result.provider, c.provider);
    EXPECT_EQ(result.error, c.error);
    EXPECT_NE(result.evidence.find(c.evidence_part), std::string::npos) << result.evidence;
    EXPECT_TRUE(request_files(state.temp()).empty());
  }
}

TEST(SynchronousWorkerRun, HangingWorkerEndsAtTheTimeOut) {
  testing::SendStateRoot state;
  testing::ScopedEnv exe("TAMREL_EXE", testing::fixture_program("fake_delivery_worker").string());
  testing::ScopedEnv mode("TAMREL_FAKE_WORKER_MODE", "hang");
  DeliveryWorkerWaitOptions options;
  options.timeout_ms = 300;
  const auto started = std::chrono::steady_clock::now();
  const DeliveryResult result = deliver_through_worker(mailbox_request("m2"), options);
  // The limit is far above the 300 ms timeout to allow for slow machines; it only has to tell a
  // stopped worker from one that was waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.state, "delivery_worker_failed");
  EXPECT_EQ(result.error, "delivery worker returned no parseable result");
  EXPECT_TRUE(request_files(state.temp()).empty());
}

TEST(SynchronousWorkerRun, MissingProgramGivesTheFallbackResult) {
  testing::SendStateRoot state;
  // The directory exists but the program does not, so the launch fails and there is no worker
  // output to parse.
  testing::ScopedEnv exe("TAMREL_EXE", (state.temp() / "no-such-program").string());
  const DeliveryResult result = deliver_through_worker(mailbox_request("m3"));
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.state, "delivery_worker_failed");
  // There is no suffix after "delivery_worker" here, since no worker reported a method of its own.
  EXPECT_EQ(result.method_used, "delivery_worker");
  EXPECT_EQ(result.error, "delivery worker returned no parseable result");
  EXPECT_FALSE(result.evidence.empty());
  EXPECT_TRUE(request_files(state.temp()).empty());
}

}  // namespace
}  // namespace tamrel
