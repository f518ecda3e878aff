/*
 * Runs the journal calls against real files below a temporary directory and checks both the
 * answers and the exact error texts. The base fixture points the state and home variables into
 * that directory and names an operation folder that does not exist yet, so each test builds its
 * journal through append_operation_fact or the callback calls. A derived fixture adds a create
 * request with a finished baseline for the binding tests. Several tests compare the file text
 * before and after a call, to show that a repeat writes nothing.
 */
#include "providers/antigravity/journal/operation_journal_queries.h"

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "providers/antigravity/journal/reply_callback.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Member order matters: root must exist before the two variables can point into it, and folder is
// worked out only after they are set. Destruction runs in reverse, so the variables go before the
// directory they name.
class OperationJournalQueries : public ::testing::Test {
 protected:
  TempDir root;
  ScopedEnv state{"LOCALAPPDATA", root.path().string()};
  ScopedEnv home{"USERPROFILE", (root / "home").string()};
  std::filesystem::path folder = antigravity_cli_operation_directory("op");
  std::string error;

  // Reads the raw text, so that tests can see sequence numbers and field order, which the query
  // functions do not expose.
  std::string facts() { return read_file(folder / "facts.jsonl"); }
};

TEST_F(OperationJournalQueries, AppendCreatesTheFolderAndRefusesProtocolFacts) {
  ASSERT_TRUE(append_operation_fact(folder, "request_persisted", {{"operation", "send"}}, &error))
      << error;
  // The first fact gets sequence 1, which is the number of facts already loaded, zero, plus one.
  EXPECT_EQ(facts(), "{\"sequence\":1,\"fact\":\"request_persisted\",\"operation\":\"send\"}\n");

  for (const char* fact :
       {"response_received", "response_failed", "response_callback_received",
        "response_callback_dispatch_bound", "response_delivery_handoff_started"}) {
    // The empty field list shows that the name alone is enough for these five to be refused.
    EXPECT_FALSE(append_operation_fact(folder, fact, {}, &error)) << fact;
    EXPECT_EQ(error, "transactional response facts must use their exact operation journal API");
  }
  // The same fact name is refused here and accepted in the next call; only the presence of
  // dispatch_token differs.
  EXPECT_FALSE(append_operation_fact(folder, "response_callback_rejected",
                                     {{"dispatch_token", "t"}}, &error));
  EXPECT_EQ(error, "transactional response facts must use their exact operation journal API");
  EXPECT_TRUE(
      append_operation_fact(folder, "response_callback_rejected", {{"reason", "no token"}}, &error))
      << error;
  EXPECT_FALSE(append_operation_fact(folder, "bad ", {}, &error));
  EXPECT_EQ(error, "operation fact must be a non-empty exact name");
  EXPECT_TRUE(operation_has_fact(folder, "response_callback_rejected"));
}

TEST_F(OperationJournalQueries, QueriesAnswerEmptyOnMissingOrDamagedJournals) {
  // Nothing has created the folder at this point, so these three calls cover the missing
  // operation.
  EXPECT_FALSE(operation_has_fact(folder, "request_persisted"));
  EXPECT_EQ(read_operation_fact_field(folder, "request_persisted", "operation"), "");
  EXPECT_EQ(operation_response_state(folder), "none");

  ASSERT_TRUE(append_operation_fact(folder, "request_persisted", {{"callback_expected", " true "}},
                                    &error));
  ASSERT_TRUE(append_operation_fact(folder, "progress", {{"step", "first"}}, &error));
  ASSERT_TRUE(append_operation_fact(folder, "progress", {{"step", "second"}}, &error));
  // The blanks around the value survive, because the lookup returns the text as stored; trimming
  // is left to callers that compare.
  EXPECT_EQ(read_operation_fact_field(folder, "request_persisted", "callback_expected"), " true ");
  EXPECT_EQ(read_operation_fact_field(folder, "progress", "step"), "first");
  EXPECT_EQ(read_operation_fact_field(folder, "progress", "missing"), "");
  EXPECT_EQ(operation_response_state(folder), "none");

  // Adds a fourth record that is cut off in the middle. The three whole records before it no
  // longer count, since the journal is accepted or refused as a whole.
  write_file(folder / "facts.jsonl", facts() + "{\"sequence\":4,");
  EXPECT_FALSE(operation_has_fact(folder, "request_persisted"));
  EXPECT_EQ(read_operation_fact_field(folder, "progress", "step"), "");
  EXPECT_EQ(operation_response_state(folder), "invalid");
  // A damaged journal also refuses new facts, and unlike the lookups the append passes the reason
  // on.
  EXPECT_FALSE(append_operation_fact(folder, "progress", {}, &error));
  EXPECT_EQ(
      error,
      "invalid operation facts journal: operation facts journal ends with an incomplete record");
}

// Walks one reply through claim, dispatch binding and terminal fact, and checks at two stages that
// a terminal fact without the callback's identifiers is refused.
TEST_F(OperationJournalQueries, ResponseStateFollowsTheCallback) {
  ASSERT_TRUE(append_operation_fact(folder, "request_persisted",
                                    {{"operation", "send"}, {"conversation_id", "c"}}));
  ASSERT_TRUE(claim_response_callback(folder,
                                      {{"operation_id", "op"},
                                       {"conversation_id", "c"},
                                       {"mcp_request_id", "1"},
                                       {"to", "agent"},
                                       {"source_context", "tamrel-operation:op"},
                                       {"dispatch_token", "tok"}},
                                      &error))
      << error;
  EXPECT_EQ(operation_response_state(folder), "pending");
  // Only the claim exists here, and that already blocks the route without a callback.
  EXPECT_FALSE(record_terminal_response_without_binding(folder, "response_failed", {}, &error));
  EXPECT_EQ(error, "Antigravity CLI response callback already owns the terminal response");
  ASSERT_TRUE(bind_callback_dispatch(folder, "tok", "msg", "agent", "tamrel-operation:op", &error))
      << error;
  // No handoff was recorded before this call: the fold demands a binding that matches tok and msg,
  // but not a started handoff.
  ASSERT_TRUE(
      record_operation_terminal_response(folder, "tok", "msg", "response_failed", {}, &error))
      << error;
  EXPECT_EQ(operation_response_state(folder), "failed");
  // The fact has the same name as the stored one and is still refused, because the binding is
  // tested before the names are compared.
  EXPECT_FALSE(record_terminal_response_without_binding(folder, "response_failed", {}, &error));
  EXPECT_EQ(error, "Antigravity CLI callback owns the terminal response binding");
}

// The refusals come in the order of the checks: first the fact name, then the folder, then the
// persisted request, and last the validation of the journal as it would look with the new fact.
TEST_F(OperationJournalQueries, TerminalWithoutCallback) {
  EXPECT_FALSE(record_terminal_response_without_binding(folder, "response_ok", {}, &error));
  EXPECT_EQ(error, "terminal response fact must be response_received or response_failed");
  EXPECT_FALSE(record_terminal_response_without_binding(folder, "response_received", {}, &error));
  EXPECT_EQ(error, "Antigravity CLI operation does not exist");
  // Creates the folder with a fact that is not a request, so the next call gets past the folder
  // check and stops at the missing request.
  ASSERT_TRUE(append_operation_fact(folder, "progress", {}));
  EXPECT_FALSE(record_terminal_response_without_binding(folder, "response_received", {}, &error));
  EXPECT_EQ(error, "Antigravity CLI operation has no persisted request");

  ASSERT_TRUE(append_operation_fact(folder, "request_persisted", {{"operation", "send"}}));
  // Without a binding, a terminal fact must not carry a dispatch_token. The refusal comes before
  // the write, which is why the next call can still record the terminal fact.
  EXPECT_FALSE(record_terminal_response_without_binding(folder, "response_received",
                                                        {{"dispatch_token", "t"}}, &error));
  EXPECT_EQ(error, "operation facts journal terminal response has no callback binding");
  ASSERT_TRUE(record_terminal_response_without_binding(folder, "response_received",
                                                       {{"reason", "exit"}}, &error))
      << error;
  const std::string once = facts();
  // The repeat leaves out the reason given the first time and still succeeds, since only the fact
  // name is compared.
  EXPECT_TRUE(record_terminal_response_without_binding(folder, "response_received", {}, &error))
      << error;
  EXPECT_EQ(facts(), once);
  EXPECT_FALSE(record_terminal_response_without_binding(folder, "response_failed", {}, &error));
  EXPECT_EQ(error, "Antigravity CLI operation has a conflicting terminal response fact");
  EXPECT_EQ(operation_response_state(folder), "received");
}

// Starts from a create that is ready to be bound: the request is persisted, one older conversation
// is listed, the baseline is complete and the database file for id exists.
class CreateConversationBinding : public OperationJournalQueries {
 protected:
  // Mixed case is deliberate input: the UUID check accepts it, and the id is stored and compared
  // as written.
  const std::string id = "0123abcd-ABCD-4def-8abc-0123456789AB";

  void SetUp() override {
    ASSERT_TRUE(append_operation_fact(folder, "request_persisted", {{"operation", "create"}}));
    ASSERT_TRUE(append_operation_fact(folder, "create_baseline_conversation",
                                      {{"conversation_id", "old"}}));
    ASSERT_TRUE(append_operation_fact(folder, "create_baseline_complete", {}));
    write_file(antigravity_cli_conversation_database_path(id), "db");
  }
};

TEST_F(CreateConversationBinding, BindsOnceAndConfirmsLater) {
  EXPECT_EQ(antigravity_cli_conversation_database_path(id),
            root / "home" / ".gemini" / "antigravity-cli" / "conversations" / (id + ".db"));
  // The id is passed with blanks around it, while the stored fact checked below holds it without
  // them.
  ASSERT_TRUE(bind_create_conversation(folder, " " + id + " ", "exact_new", &error)) << error;
  const std::string bound = facts();
  EXPECT_NE(bound.find("\"fact\":\"conversation_identified\",\"conversation_id\":\"" + id +
                       "\",\"correlation_state\":\"exact_new\"}"),
            std::string::npos);
  EXPECT_NE(bound.find("\"fact\":\"conversation_db_confirmed\",\"conversation_id\":\"" + id +
                       "\",\"database\":\""),
            std::string::npos);
  // Both facts are present by now, so this call only compares them and appends nothing.
  EXPECT_TRUE(bind_create_conversation(folder, id, "exact_new", &error)) << error;
  EXPECT_EQ(facts(), bound);

  // The same conversation bound again by another way is the same binding; the first stays.
  EXPECT_TRUE(
      bind_create_conversation(folder, id, "mcp_callback_identity_and_db_confirmed", &error))
      << error;
  EXPECT_EQ(facts(), bound);
  const std::string other = "11111111-2222-3333-4444-555555555555";
  // The second conversation needs a database file too; without it the call would stop at the file
  // check and not reach the conflict.
  write_file(antigravity_cli_conversation_database_path(other), "db");
  EXPECT_FALSE(bind_create_conversation(folder, other, "exact_new", &error));
  EXPECT_EQ(error, "Antigravity CLI create operation is already bound to a different conversation");
}

TEST_F(CreateConversationBinding, ConfirmsAnEarlierDatabaseSpelling) {
  const auto db = antigravity_cli_conversation_database_path(id);
  ASSERT_TRUE(append_operation_fact(folder, "conversation_identified",
                                    {{"conversation_id", id}, {"correlation_state", "s"}}));
  // Stores the path with an extra "." directory in it. The text differs from the path that the
  // call builds, but the path key is the same, so the confirmation matches.
  ASSERT_TRUE(append_operation_fact(
      folder, "conversation_db_confirmed",
      {{"conversation_id", id}, {"database", (db.parent_path() / "." / db.filename()).string()}}));
  const std::string before = facts();
  EXPECT_TRUE(bind_create_conversation(folder, id, "s", &error)) << error;
  EXPECT_EQ(facts(), before);
}

TEST_F(CreateConversationBinding, RefusesWhatIsNotANewCreateConversation) {
  struct Case {
    std::string id;
    std::string correlation;
    std::string error;
  };
  // The first three ids fail on braces, on zeros in place of the hyphens at the full length of 36,
  // and on a G that is no hex digit. The blank correlation trims to empty. The last id is well
  // formed but has no database file.
  const Case cases[] = {
      {"{" + id + "}", "s", "Antigravity CLI create conversation binding requires an exact UUID"},
      {"0123abcd0ABCD04def08abc00123456789AB", "s",
       "Antigravity CLI create conversation binding requires an exact UUID"},
      {"0123abcd-ABCD-4def-8abc-0123456789AG", "s",
       "Antigravity CLI create conversation binding requires an exact UUID"},
      {id, " ", "Antigravity CLI create conversation binding requires a correlation state"},
      {"99999999-9999-9999-9999-999999999999", "s",
       "Antigravity CLI conversation database does not exist: " +
           antigravity_cli_conversation_database_path("99999999-9999-9999-9999-999999999999")
               .string()},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(bind_create_conversation(folder, c.id, c.correlation, &error)) << c.id;
    EXPECT_EQ(error, c.error);
  }

  // A conversation that existed before the launch is never the new one.
  const std::string old = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  write_file(antigravity_cli_conversation_database_path(old), "db");
  // The blank before the id checks that baseline ids are trimmed before they are compared. Several
  // baseline conversations may stand in one journal, because only the four names in kCreateFacts
  // must be unique.
  ASSERT_TRUE(append_operation_fact(folder, "create_baseline_conversation",
                                    {{"conversation_id", " " + old}}));
  EXPECT_FALSE(bind_create_conversation(folder, old, "s", &error));
  EXPECT_EQ(error, "Antigravity CLI create callback identified a pre-existing conversation");
}

TEST_F(OperationJournalQueries, CreateBindingNeedsACreateWithBaseline) {
  const std::string id = "0123abcd-abcd-4def-8abc-0123456789ab";
  // The database exists from the start, so the three refusals below come from the operation and
  // its journal.
  write_file(antigravity_cli_conversation_database_path(id), "db");
  EXPECT_FALSE(bind_create_conversation(folder, id, "s", &error));
  EXPECT_EQ(error, "Antigravity CLI operation does not exist");
  ASSERT_TRUE(append_operation_fact(folder, "request_persisted", {{"operation", "send"}}));
  EXPECT_FALSE(bind_create_conversation(folder, id, "s", &error));
  EXPECT_EQ(error, "Antigravity CLI operation is not a persisted create request");

  const auto create = antigravity_cli_operation_directory("create-op");
  // The padded value passes the create check after trimming, so the call goes on to the missing
  // baseline.
  ASSERT_TRUE(append_operation_fact(create, "request_persisted", {{"operation", " create "}}));
  EXPECT_FALSE(bind_create_conversation(create, id, "s", &error));
  EXPECT_EQ(error, "Antigravity CLI create operation has no complete pre-launch baseline");
}

TEST(HomeDirectory, PrefersNonBlankUserProfileThenHome) {
  {
    ScopedEnv profile("USERPROFILE", "/profile");
    ScopedEnv home("HOME", "/home/x");
    EXPECT_EQ(resolve_home_directory(), "/profile");
  }
  {
    // A value of only blanks and tabs counts as not set, so HOME is used.
    ScopedEnv profile("USERPROFILE", " \t");
    ScopedEnv home("HOME", "/home/x");
    EXPECT_EQ(resolve_home_directory(), "/home/x");
  }
  ScopedEnv profile("USERPROFILE", std::nullopt);
  // With neither variable usable, the result falls back to the current directory.
  ScopedEnv home("HOME", "");
  EXPECT_EQ(resolve_home_directory(), std::filesystem::current_path());
}

}  // namespace
}  // namespace tamrel
