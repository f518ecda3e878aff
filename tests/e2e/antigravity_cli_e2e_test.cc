// Drives the built `tamrel` program against the fake `agy`: a send whose reply comes back through
// the real MCP server and the delivery supervisor, a create finished by the background worker,
// and a rename of the native title.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "pipeline/mailbox_store.h"
#include "providers/antigravity/antigravity_cli_files.h"
#include "providers/antigravity/journal/operation_facts_file.h"
#include "registry/registry_transaction.h"
#include "support/antigravity_cli_fixtures.h"
#include "support/json_lines.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::kAgyConversation;
using testing::ScopedEnv;
using Json = nlohmann::json;

// Runs the real program as a child process and then judges it from outside, by its exit code, the
// fake's run log, the registry, the mailbox and the facts file of the operation. Commands may
// return before the background work is over, so the send and create tests poll for the row, fact
// or event they need before they count anything. The operation id in the fake's first logged run
// leads to the folder with the facts. Environment values steer the fake and must be set before the
// command starts.
constexpr const char* kSessionPrefix = "antigravity_cli:conversation:";

class AntigravityCliEndToEnd : public ::testing::Test {
 protected:
  BoundedProcessResult tamrel(const std::vector<std::string>& args) {
    return run_process(testing::tamrel_program().string(), args);
  }
  // Opens the registry file anew on each call, because the rows are written by other processes;
  // that is what makes it usable as the condition of a wait.
  std::vector<AgentRecord> agy_rows() const {
    std::vector<AgentRecord> rows;
    for (const AgentRecord& row : load_agents(Registry(agents_registry_path()))) {
      if (row.provider == "antigravity_cli") rows.push_back(row);
    }
    return rows;
  }
  // Returns every closing fact and not just the first, so a caller can tell an operation that
  // ended once from one that ended twice. A line without a "fact" field reads as an empty name and
  // is passed over.
  static std::vector<Json> terminal_facts(const fs::path& folder) {
    std::vector<Json> found;
    for (const Json& line : testing::read_json_lines(folder / "facts.jsonl")) {
      const std::string fact = line.value("fact", "");
      if (fact == "response_received" || fact == "response_failed") found.push_back(line);
    }
    return found;
  }

  testing::AntigravityCliRoot root;
};

TEST_F(AntigravityCliEndToEnd, TheReplyOfASendComesBackThroughTheMcpServer) {
  // The conversation must exist under the same id that the row below carries after its prefix, or
  // the send has no native conversation to resume.
  root.add_conversation(kAgyConversation, root.work());
  testing::add_agents({testing::sendable_agent("Agy Helper", "antigravity_cli",
                                               std::string(kSessionPrefix) + kAgyConversation)});
  ScopedEnv reply("FAKE_AGY_REPLY", "mcp");
  // The body begins with a dash and holds a line break: it must be taken as a value and not as an
  // option, and arrive in one piece.
  const BoundedProcessResult sent =
      tamrel({"send", "--to", "Agy Helper", "--from", "Tamrel Mailbox", "--body", "-dash\nbody"});
  ASSERT_EQ(sent.exit_code, 0) << sent.output;

  const Json result = testing::wait_for_delivery_result(root.state, "antigravity_cli");
  const std::string state = result.value("state", "");
  // The callback and the delivery result come from different processes, so the reply may or may
  // not be recorded when the result is written. Both states are right here; the wait further down
  // settles the outcome.
  EXPECT_TRUE(state == "response_received" || state == "response_delivery_pending")
      << result.dump();
  const auto runs = root.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The prompt is the last argument and may carry other text around the body, hence a search
  // instead of an equality check.
  const std::string body = runs[0]["args"].back();
  EXPECT_TRUE(body.find("-dash\nbody") != std::string::npos) << body;
  EXPECT_EQ(runs[0]["args"][runs[0]["args"].size() - 2], "--print");

  const fs::path folder = antigravity_cli_operation_directory(runs[0]["operation"]);
  ASSERT_TRUE(testing::wait_until([&] { return !terminal_facts(folder).empty(); }))
      << testing::read_file(folder / "facts.jsonl");
  // The delivery of the reply ends the operation once.
  ASSERT_TRUE(testing::wait_until([&] {
    // Waiting for the exit event of this very operation comes before the count below; counting
    // earlier could miss a second closing fact written late.
    for (const Json& line :
         testing::events_of_type(root.state.events(), "delivery_supervisor_child_exit")) {
      if (line.value("operation_id", "") == runs[0]["operation"]) return true;
    }
    return false;
  }));
  // Read again after the exit, since the earlier wait was content with a single closing fact of
  // either kind. Now there must be exactly one, and it must not be the failure.
  const auto terminal = terminal_facts(folder);
  ASSERT_EQ(terminal.size(), 1u);
  EXPECT_EQ(terminal[0]["fact"], "response_received");
  const auto messages = read_mailbox_messages(root.state.mailbox());
  ASSERT_EQ(messages.size(), 1u);
}

// The command answers with an acceptance, and the row, the native title and the facts follow from
// the worker. The row is awaited first, then the final fact.
TEST_F(AntigravityCliEndToEnd, ACreateIsAcceptedAndEnrolledByTheWorker) {
  ScopedEnv create("FAKE_AGY_CREATE", kAgyConversation);
  ScopedEnv reply("FAKE_AGY_REPLY", "mcp");
  const BoundedProcessResult created =
      tamrel({"create", "--provider", "antigravity_cli", "--name", "Agy Builder", "--from",
              "Tamrel Mailbox", "--body", "-first task", "--cwd", root.work().string()});
  ASSERT_EQ(created.exit_code, 0) << created.output;
  EXPECT_NE(created.output.find("create_operation_accepted"), std::string::npos) << created.output;

  ASSERT_TRUE(testing::wait_until([&] { return !agy_rows().empty(); })) << created.output;
  const auto rows = agy_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].display_name, "Agy Builder");
  // The id given to the fake through FAKE_AGY_CREATE has to come back in the row behind the
  // session prefix.
  EXPECT_EQ(rows[0].provider_session_id, std::string(kSessionPrefix) + kAgyConversation);
  EXPECT_EQ(read_antigravity_cli_title(kAgyConversation), "Agy Builder");
  const auto runs = root.runs();
  ASSERT_EQ(runs.size(), 1u);
  const fs::path folder = antigravity_cli_operation_directory(runs[0]["operation"]);
  ASSERT_TRUE(testing::wait_until([&] {
    // The empty check must stay in front: back() on an empty vector is undefined, and the facts
    // file may have no lines yet.
    const auto facts = testing::fact_names(folder);
    return !facts.empty() && facts.back().starts_with("create_");
  })) << testing::read_file(folder / "facts.jsonl");
  const auto facts = testing::fact_names(folder);
  // Any last fact that starts with "create_" ends the wait, but just these two count as success.
  // Which one is written depends on whether the reply was in by then.
  EXPECT_TRUE(facts.back() == "create_completed" || facts.back() == "create_ready_response_pending")
      << testing::read_file(folder / "facts.jsonl");
}

// Covers the opposite order of events: the id is already bound when the callback names it, and the
// callback must still be accepted as belonging to the same operation.
TEST_F(AntigravityCliEndToEnd, ACreateBoundFromTheLogFirstStillTakesTheCallback) {
  ScopedEnv create("FAKE_AGY_CREATE", kAgyConversation);
  ScopedEnv reply("FAKE_AGY_REPLY", "mcp");
  // The worker binds the conversation from the log before the agent's callback arrives.
  ScopedEnv late("FAKE_AGY_REPLY_AFTER_LOG", "bound");
  const BoundedProcessResult created =
      tamrel({"create", "--provider", "antigravity_cli", "--name", "Agy Builder", "--from",
              "Tamrel Mailbox", "--body", "-first task", "--cwd", root.work().string()});
  ASSERT_EQ(created.exit_code, 0) << created.output;
  ASSERT_TRUE(testing::wait_until([&] { return !agy_rows().empty(); })) << created.output;
  const auto runs = root.runs();
  ASSERT_EQ(runs.size(), 1u);
  const fs::path folder = antigravity_cli_operation_directory(runs[0]["operation"]);
  // The callback was taken: its reply reached the mailbox.
  ASSERT_TRUE(testing::wait_until([&] {
    // The row can appear before the reply does, so the mailbox needs a wait of its own.
    return read_mailbox_messages(root.state.mailbox()).size() == 1;
  })) << testing::read_file(folder / "facts.jsonl");
  // Looked up after the reply has landed, so the callback has been handled by the time the file is
  // searched for the conflict text.
  EXPECT_EQ(testing::read_file(folder / "facts.jsonl").find("conflicting correlation state"),
            std::string::npos);
}

// Nothing is polled here: both the native title and the row must have changed by the time the
// command returns. The single row shows that the rename updated the entry and did not add another.
TEST_F(AntigravityCliEndToEnd, ARenameChangesTheAnnotationAndTheRow) {
  root.add_conversation(kAgyConversation, root.work());
  testing::add_agents({testing::sendable_agent("Agy Helper", "antigravity_cli",
                                               std::string(kSessionPrefix) + kAgyConversation)});
  const BoundedProcessResult renamed =
      tamrel({"rename", "--agent", "Agy Helper", "--name", "Agy Renamed"});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.output;
  EXPECT_EQ(read_antigravity_cli_title(kAgyConversation), "Agy Renamed");
  const auto rows = agy_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].display_name, "Agy Renamed");
}

}  // namespace
}  // namespace tamrel
