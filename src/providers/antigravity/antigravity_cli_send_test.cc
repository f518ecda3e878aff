/*
 * Tests the send against a fake agy program whose reply, exit code, log lines and output are set
 * through environment variables. A shared fixture supplies a temporary root with one known
 * conversation and builds requests for it. The tests then compare the returned result with the
 * facts in the operation's journal and with the runs the fake recorded. Together they cover the
 * checks before a run, the choice of outcome, the exact command line and the two locks.
 */
#include <gtest/gtest.h>

#include "foundation/text.h"
#include "providers/antigravity/antigravity_cli_locations.h"
#include "providers/antigravity/antigravity_cli_provider.h"
#include "providers/antigravity/journal/operation_facts_file.h"
#include "support/antigravity_cli_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::fact_names;
using testing::kAgyConversation;
using testing::ScopedEnv;
using Facts = std::vector<std::string>;

// Gives each test its own root, so journals and recorded runs start empty.
class AntigravityCliSend : public ::testing::Test {
 protected:
  // Registers the conversation with the root's work folder; without it a send would stop at the
  // workspace check.
  AntigravityCliSend() { root.add_conversation(kAgyConversation, root.work()); }

  // The display name and reply address are padded on purpose, so that the journal can show they
  // are trimmed.
  DeliveryRequest request(const std::string& message_id = "msg-1") const {
    DeliveryRequest r;
    r.message_id = message_id;
    r.target.provider = "antigravity_cli";
    r.target.provider_session_id = std::string("antigravity_cli:conversation:") + kAgyConversation;
    r.target.display_name = " Agy Helper ";
    r.sender.sender_reply_address = " tamrel_mailbox:default ";
    r.final_visible_body = "hello";
    return r;
  }
  DeliveryResult send(const DeliveryRequest& r) const {
    return send_antigravity_cli_message(r, root.options());
  }
  fs::path folder(const std::string& id = "msg-1") const {
    return antigravity_cli_operation_directory(id);
  }

  testing::AntigravityCliRoot root;
};

// Each failing check must return its own error and evidence, create no operation folder and launch
// nothing.
TEST_F(AntigravityCliSend, ChecksBeforeTheRunTouchNoOperation) {
  struct Case {
    const char* name;
    std::string session;
    // Changes made here last for the cases after it. The MCP config is still gone when agy is
    // removed, yet the missing program is reported, which shows that the program is looked up
    // before the MCP entry.
    std::function<void()> arrange;
    std::string error;
    std::string evidence;
  };
  // A bare UUID without the provider prefix is accepted as a session id, as the last two cases
  // rely on.
  const std::string id = kAgyConversation;
  const Case cases[] = {
      {"not a uuid", "antigravity_cli:conversation:-rf", [] {},
       "Antigravity CLI provider session id must contain a valid conversation UUID",
       "provider_session_id=antigravity_cli:conversation:-rf"},
      {"no workspace",
       "antigravity_cli:conversation:" + std::string(testing::kAgyOtherConversation), [] {},
       "Antigravity CLI conversation cwd is missing or invalid",
       std::string("conversation_id=") + testing::kAgyOtherConversation + " cwd="},
      {"no mcp entry", id, [&] { fs::remove(root.global_mcp_config()); },
       "Antigravity CLI Tamrel MCP callback is not ready",
       "No usable Tamrel MCP entry was found in " + root.global_mcp_config().string() +
           " (missing); " + (root.work() / ".agents" / "mcp_config.json").string() + " (missing)"},
      {"no agy", id, [&] { fs::remove(root.state.bin() / "agy"); },
       "Antigravity CLI executable was not found", "checked=~/.local/share/agy/bin/agy and PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    DeliveryRequest r = request();
    r.target.provider_session_id = c.session;
    const DeliveryResult result = send(r);
    EXPECT_EQ(result.state, "failed");
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.evidence, c.evidence);
    // The session id comes back as the caller gave it, prefix included, even when it was refused.
    EXPECT_EQ(result.delivered_session_id, c.session);
    // The request carries the message id "msg-1", so its folder would exist if a check ran after
    // the first journal fact.
    EXPECT_FALSE(fs::exists(folder()));
  }
  EXPECT_TRUE(root.runs().empty());
}

TEST_F(AntigravityCliSend, TheJournalAndTheLogDecideTheOutcome) {
  // These facts come first in the journal of a send that obtains both locks, whatever the fake
  // does next.
  const Facts head = {"request_persisted", "conversation_ownership_acquired",
                      "workspace_ownership_acquired", "provider_process_started"};
  // The fake writes these while it runs, so they are expected before provider_process_exited.
  const Facts reply = {"response_callback_received", "response_callback_dispatch_bound",
                       "response_delivery_handoff_started"};
  struct Case {
    const char* name;
    const char* reply_mode;
    const char* exit_code;
    bool callback;
    // As the expected facts show, an empty value yields both the forwarding and the completion
    // line, "forward" just the first, and "none" neither.
    const char* log_lines;
    const char* state;
    bool accepted;
    bool degraded;
    std::string error;
    Facts tail;  // after the head; empty: the journal is not read
  };
  const std::string forwarded_failed =
      "Antigravity CLI forwarded the prompt but the reply delivery failed";
  const std::string not_forwarded =
      "Antigravity CLI failed before message forwarding was confirmed";
  const Facts exited_forwarded = {"provider_process_exited", "prompt_forwarded",
                                  "stream_completed"};
  // The first list is taken by value, so joining does not alter the shared lists.
  auto join = [](Facts a, const Facts& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The cases pair reply states with exit codes and log proof. For example, a received reply with
  // exit code 1 is accepted and degraded, while a missing reply with exit code 0 is refused.
  const Case cases[] = {
      {"written", "", "0", false, "", "provider_write_succeeded", true, false, "",
       exited_forwarded},
      // The log's proof of forwarding is required.
      {"written without proof",
       "",
       "0",
       false,
       "none",
       "response_failed",
       false,
       false,
       not_forwarded,
       {"provider_process_exited"}},
      {"no reply", "", "0", true, "", "response_failed", false, true, forwarded_failed,
       join(exited_forwarded, {"response_failed"})},
      {"no reply, agy failed",
       "",
       "2",
       true,
       "none",
       "response_failed",
       false,
       false,
       not_forwarded,
       {"provider_process_exited", "response_failed"}},
      {"no proof, agy failed",
       "",
       "2",
       false,
       "none",
       "response_failed",
       false,
       false,
       not_forwarded,
       {"provider_process_exited"}},
      {"received", "received", "0", true, "", "response_received", true, false, "",
       join(join(reply, {"response_received"}), exited_forwarded)},
      {"received, agy failed", "received", "1", true, "",
       "response_received_with_provider_process_error", true, true,
       "The reply was delivered, but the Antigravity CLI process also reported an error",
       join(join(reply, {"response_received"}), exited_forwarded)},
      {"pending", "handoff", "0", true, "", "response_delivery_pending", true, false, "",
       join(reply, exited_forwarded)},
      {"claimed, agy failed",
       "claim",
       "3",
       true,
       "forward",
       "response_delivery_pending",
       true,
       true,
       "Antigravity CLI reported an error after the reply delivery handoff started",
       {"response_callback_received", "provider_process_exited", "prompt_forwarded"}},
      {"reply failed", "failed", "0", true, "", "response_failed", false, true, forwarded_failed,
       join(join(reply, {"response_failed"}), exited_forwarded)},
      {"reply failed, unproven", "failed", "0", true, "none", "response_failed", false, false,
       not_forwarded, join(join(reply, {"response_failed"}), {"provider_process_exited"})},
      // A torn journal is no answer to a send that asked for a reply.
      {"torn, callback",
       "torn",
       "0",
       true,
       "",
       "response_failed",
       false,
       true,
       "Antigravity CLI forwarded the prompt but did not hand a reply back to Tamrel",
       {}},
      {"torn, no callback",
       "torn",
       "0",
       false,
       "",
       "provider_write_succeeded",
       true,
       false,
       "",
       {}},
  };
  // Counts up so that each case has its own message id, from "msg-1" on, and therefore its own
  // journal folder.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set inside the loop, so the fake sees the values of the current case.
    ScopedEnv mode("FAKE_AGY_REPLY", c.reply_mode);
    ScopedEnv code("FAKE_AGY_EXIT", c.exit_code);
    ScopedEnv lines("FAKE_AGY_LOG_LINES", c.log_lines);
    DeliveryRequest r = request("msg-" + std::to_string(++n));
    r.callback_expected = c.callback;
    const DeliveryResult result = send(r);
    EXPECT_EQ(result.state, c.state);
    EXPECT_EQ(result.accepted, c.accepted);
    EXPECT_EQ(result.degraded, c.degraded);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.method_used, "antigravity_cli_print_resume");
    // The text after the code closes the number, so an expected 1 would not match an exit code of
    // 12.
    EXPECT_NE(result.evidence.find(std::string("exit_code=") + c.exit_code + " agy="),
              std::string::npos)
        << result.evidence;
    // The torn cases leave the list empty because their journal cannot be compared fact by fact.
    if (!c.tail.empty()) {
      EXPECT_EQ(fact_names(folder(r.message_id)), join(head, c.tail));
    }
  }
}

// Covers one successful run in detail: arguments, folder, environment, stored output and evidence.
TEST_F(AntigravityCliSend, TheRunResumesTheConversationInItsWorkspace) {
  // The blank message id makes the send create a random operation id.
  DeliveryRequest r = request("  ");
  // The model is trimmed before use, but the body below must arrive unchanged, with its leading
  // dashes, line break and trailing space.
  r.model_id = "  gemini-pro ";
  r.final_visible_body = "--help\n  and more ";
  // The tab, carriage return and line feed each become one space in the evidence, which is why
  // "third" follows two spaces there.
  ScopedEnv output("FAKE_AGY_OUTPUT", "line one\tsecond\r\nthird");
  const DeliveryResult result = send(r);
  // Stops here on failure, so the run is not inspected after a send that went wrong.
  ASSERT_EQ(result.state, "provider_write_succeeded") << result.error << result.evidence;
  const auto runs = root.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The random id is not known beforehand, so it is taken from the environment the child saw.
  const std::string operation = runs[0]["operation"];
  EXPECT_EQ(operation.size(), 32u);
  const fs::path folder = antigravity_cli_operation_directory(operation);
  // The whole list is compared, so order counts too: the body must directly follow "--print".
  EXPECT_EQ(runs[0]["args"],
            nlohmann::json({"--model", "gemini-pro", "--dangerously-skip-permissions", "--log-file",
                            (folder / "agy.log").string(), "--conversation", kAgyConversation,
                            "--print", "--help\n  and more "}));
  EXPECT_EQ(runs[0]["cwd"], root.work().string());
  EXPECT_EQ(runs[0]["host"], "antigravity-cli");
  EXPECT_EQ(runs[0]["provider"], "antigravity_cli");
  // The stored output keeps the characters that the evidence flattens.
  EXPECT_EQ(testing::read_file(folder / "stdout.log"), "line one\tsecond\r\nthird");
  EXPECT_EQ(result.evidence,
            "exit_code=0 agy=" + (root.state.bin() / "agy").string() + " cwd=" +
                root.work().string() + " mcp_config=" + root.global_mcp_config().string() +
                " resumed_conversation_id=" + kAgyConversation + " operation_id=" + operation +
                " prompt_forwarded=true output=line one second  third");
  // The padding put in by the fixture must be gone from the persisted facts.
  const nlohmann::json persisted = testing::first_fact(folder, "request_persisted");
  EXPECT_EQ(persisted["requested_name"], "Agy Helper");
  EXPECT_EQ(persisted["expected_reply_to"], "tamrel_mailbox:default");
  EXPECT_EQ(persisted["callback_expected"], "false");
}

// While another owner holds either lock, the send must give up after its wait and start no
// process.
TEST_F(AntigravityCliSend, AHeldConversationOrWorkspaceStopsTheSend) {
  // A conversation of this test alone, since the locks are shared with other tests.
  const std::string conversation = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  // A separate workspace keeps the workspace lock key apart from the other tests as well.
  const fs::path workspace = root.state.temp() / "held-workspace";
  fs::create_directories(workspace);
  root.add_conversation(conversation, workspace);
  AntigravityCliOptions options = root.options();
  // A short wait keeps the test quick, and the same number appears in the expected evidence.
  options.ownership_wait = std::chrono::milliseconds(100);
  struct Case {
    std::string key;
    std::string error;
    Facts facts;
  };
  // The facts show how far each send came: the second obtains the conversation lock before it
  // fails on the workspace.
  const Case cases[] = {
      {"conversation:" + conversation,
       "Could not acquire Antigravity CLI conversation ownership",
       {"request_persisted", "ownership_failed"}},
      {"create:" + path_identity_key(workspace),
       "Could not acquire Antigravity CLI workspace ownership",
       {"request_persisted", "conversation_ownership_acquired", "ownership_failed"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Held for one iteration. The second case needs the conversation lock free again, or it would
    // fail with the first case's error.
    AntigravityCliOwnership held = acquire_antigravity_cli_ownership(c.key);
    ASSERT_TRUE(held.owned);
    const std::string id = "held-" + std::to_string(++n);
    DeliveryRequest r = request(id);
    r.target.provider_session_id = "antigravity_cli:conversation:" + conversation;
    const DeliveryResult result = send_antigravity_cli_message(r, options);
    EXPECT_EQ(result.state, "failed");
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.evidence,
              "Antigravity CLI operation ownership timed out after 100 ms operation_id=" + id);
    EXPECT_EQ(fact_names(folder(id)), c.facts);
    // The journal stores the same error the caller receives, without the detail about the timeout.
    EXPECT_EQ(testing::first_fact(folder(id), "ownership_failed")["error"], c.error);
  }
  EXPECT_TRUE(root.runs().empty());
}

}  // namespace
}  // namespace tamrel
