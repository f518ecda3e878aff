/*
 * These tests drive Antigravity CLI creates from the request to the registry row, inside a
 * temporary root and with a fake `agy` steered by FAKE_AGY_* variables. Start tests call the
 * create function and look at its result, its files and the facts in the operation folder. Worker
 * tests first persist a request the way the start does, then run the worker in the test process
 * and compare its exit code with the facts it left. Tables of cases rebuild the root for each
 * worker run, so no facts or rows carry over from one case to the next. The last tests check log
 * parsing and the conversation baseline on their own.
 */
#include <gtest/gtest.h>

#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "providers/antigravity/antigravity_cli_binding.h"
#include "providers/antigravity/antigravity_cli_create_request.h"
#include "providers/antigravity/antigravity_cli_files.h"
#include "providers/antigravity/antigravity_cli_locations.h"
#include "providers/antigravity/antigravity_cli_provider.h"
#include "providers/antigravity/journal/operation_facts_file.h"
#include "registry/registry_lock.h"
#include "registry/registry_transaction.h"
#include "support/antigravity_cli_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::fact_names;
using testing::first_fact;
using testing::kAgyConversation;
using testing::kAgyOtherConversation;
using testing::ScopedEnv;
using testing::write_file;
using Facts = std::vector<std::string>;

// The default id of both request() and folder(), so a test that names no id looks in the folder
// its own request was written to.
constexpr const char* kOperation = "op-create";

bool contains(const Facts& facts, const std::string& fact) {
  return std::find(facts.begin(), facts.end(), fact) != facts.end();
}

class AntigravityCliCreate : public ::testing::Test {
 protected:
  // The blanks around the name show where trimming happens, and the leading dash of the message
  // shows that it reaches `agy` as text. No callback is asked for unless a test sets
  // `callback_expected`.
  CreateRequest request(const std::string& id = kOperation) const {
    CreateRequest r;
    r.request_id = id;
    r.provider = "antigravity_cli";
    r.requested_name = " Agy Builder ";
    r.initial_message = "-start the task";
    r.expected_reply_to = "tamrel_mailbox:default";
    r.cwd = root->work().string();
    return r;
  }
  fs::path folder(const std::string& id = kOperation) const {
    return antigravity_cli_operation_directory(id);
  }
  // As the create start leaves an operation: its request file and first fact.
  fs::path persist(const CreateRequest& r) const {
    // The same file name that the create start uses, as the start test checks.
    const fs::path file = folder(r.request_id) / "request.json";
    std::string error;
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that
    // returns void.
    EXPECT_TRUE(write_antigravity_cli_create_request(file, r, r.request_id, error)) << error;
    // The worker reads `callback_expected` from this fact and not from the request file. Without
    // the fact a case that expects a reply would end as if none had been asked for.
    record_operation_fact(folder(r.request_id), "request_persisted",
                          {{"operation", "create"},
                           {"cwd", r.cwd},
                           {"requested_name", trim_ascii(r.requested_name)},
                           {"expected_reply_to", r.expected_reply_to},
                           {"callback_expected", r.callback_expected ? "true" : "false"}});
    return file;
  }
  // Persists the request, runs the worker on this thread and returns its exit code. All facts are
  // therefore on disk when the call returns.
  int work(const CreateRequest& r) const {
    // The worker takes only the ownership of this test's own workspace.
    AntigravityCliOptions options = root->options();
    // Keeps the case with a held workspace short: the worker gives up after 100 ms.
    options.ownership_wait = std::chrono::milliseconds(100);
    return run_antigravity_cli_create_worker({"--request", persist(r).string()}, options);
  }
  // Loads the registry from disk at each call, so the rows are those the worker has stored.
  std::vector<AgentRecord> agy_rows() const {
    std::vector<AgentRecord> rows;
    for (const AgentRecord& row : load_agents(Registry(agents_registry_path()))) {
      if (row.provider == "antigravity_cli") rows.push_back(row);
    }
    return rows;
  }

  AntigravityCliCreate() { root.emplace(); }
  // Optional so that a test can take the root down and build a new one between its cases.
  std::optional<testing::AntigravityCliRoot> root;
};

// Covers the two halves of the start: a request that fails a check leaves no operation folder,
// while one that passes is persisted first and then ends as accepted, without a program, or with a
// program that will not run.
TEST_F(AntigravityCliCreate, TheStartChecksPersistsAndLaunchesTheWorker) {
  struct Case {
    const char* name;
    std::function<void(CreateRequest&)> change;
    const char* correlation;
    std::string error;
  };
  // The order matters for the last case only: it deletes the MCP config, which would make any
  // later case fail for that reason too. The config is written again after the loop.
  const Case cases[] = {
      {"blank name", [](CreateRequest& r) { r.requested_name = "  "; }, "missing_display_name",
       "Antigravity CLI create requires an explicit display name"},
      {"blank message", [](CreateRequest& r) { r.initial_message = "\n"; },
       "missing_initial_message", "Antigravity CLI create requires an initial message"},
      {"no folder", [](CreateRequest& r) { r.cwd = "/no/such/folder"; }, "missing_cwd",
       "Antigravity CLI create requires a valid cwd"},
      {"no mcp entry", [&](CreateRequest&) { fs::remove(root->global_mcp_config()); },
       "missing_mcp_config", "Antigravity CLI Tamrel MCP callback is not ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateRequest r = request();
    c.change(r);
    const CreateResult result = create_antigravity_cli_agent(r, root->options());
    EXPECT_EQ(result.state, "failed");
    EXPECT_EQ(result.correlation_state, c.correlation);
    EXPECT_EQ(result.error, c.error);
    EXPECT_TRUE(result.initial_message_sent);
    // The checks come before anything is stored, so a refused create has no folder. The cases can
    // share one operation id for the same reason.
    EXPECT_FALSE(fs::exists(folder()));
  }
  root->write_mcp_config(testing::tamrel_program());

  // The started program stands in for the worker here; the worker has tests of its own.
  AntigravityCliOptions options = root->options();
  options.own_program = "/bin/true";
  // The MCP entry has to follow `own_program`, since the entry check holds the configured command
  // against the known program.
  root->write_mcp_config("/bin/true");
  // With a blank request id the start picks the operation id itself, and the test has to take it
  // from the evidence.
  CreateRequest r = request("  ");
  const CreateResult accepted = create_antigravity_cli_agent(r, options);
  ASSERT_EQ(accepted.state, "create_operation_accepted") << accepted.error << accepted.evidence;
  EXPECT_TRUE(accepted.accepted);
  EXPECT_FALSE(accepted.initial_message_sent);
  EXPECT_EQ(accepted.correlation_state, "event_pending");
  EXPECT_EQ(accepted.requested_name, "Agy Builder");
  const std::string evidence = accepted.evidence;
  // The prefix "operation_id=" has 13 characters, so the generated id of 32 characters begins at
  // index 13.
  const std::string operation = evidence.substr(13, 32);
  ASSERT_TRUE(evidence.starts_with("operation_id=")) << evidence;
  const fs::path request_file = folder(operation) / "request.json";
  EXPECT_EQ(evidence, "operation_id=" + operation + " request_file=" + request_file.string() +
                          " cwd=" + root->work().string() +
                          " mcp_config=" + root->global_mcp_config().string() + " worker=started");
  // The comparison is exact: /bin/true writes no facts, so only the two of the start can be there.
  EXPECT_EQ(fact_names(folder(operation)), (Facts{"request_persisted", "worker_started"}));
  // The fact holds the trimmed name, while the request file read next still has its blanks.
  // Trimming is therefore repeated by whoever uses the file.
  EXPECT_EQ(first_fact(folder(operation), "request_persisted")["requested_name"], "Agy Builder");
  std::string id, error;
  EXPECT_EQ(read_antigravity_cli_create_request(request_file, id, error).requested_name,
            " Agy Builder ");

  // Without a known own program any command file passes the entry check, but no worker starts.
  options.own_program = fs::path();
  // A request id that is not blank becomes the operation id, which is why the facts are found in
  // folder("no-program"). The request is persisted before the missing program is noticed.
  const CreateResult missing = create_antigravity_cli_agent(request("no-program"), options);
  EXPECT_EQ(missing.correlation_state, "worker_executable_missing");
  EXPECT_EQ(fact_names(folder("no-program")), (Facts{"request_persisted", "worker_launch_failed"}));

  // A plain text file exists, so it passes the entry check, but it cannot be started. That moves
  // the failure from the check to the launch.
  options.own_program = root->work() / "not-a-program";
  write_file(*options.own_program, "text");
  root->write_mcp_config(*options.own_program);
  const CreateResult unstarted = create_antigravity_cli_agent(request("no-start"), options);
  EXPECT_EQ(unstarted.correlation_state, "worker_launch_failed");
  EXPECT_EQ(unstarted.error, "Antigravity CLI create worker could not be started");
  // Only the beginning is compared, because what follows "starting " depends on the path and the
  // system's message.
  EXPECT_NE(unstarted.evidence.find("operation_id=no-start starting "), std::string::npos)
      << unstarted.evidence;
  EXPECT_EQ(fact_names(folder("no-start")), (Facts{"request_persisted", "worker_launch_failed"}));
}

// Follows one successful create through everything it leaves behind: the arguments of `agy`, the
// order of the facts, the title, the workspace record and the registry row.
TEST_F(AntigravityCliCreate, ACompletedCreateIsRecordedTitledAndEnrolled) {
  // A conversation that exists before the run must land in the baseline and must not be taken for
  // the new one.
  root->add_conversation(kAgyOtherConversation, "");
  ScopedEnv create("FAKE_AGY_CREATE", kAgyConversation);
  CreateRequest r = request();
  // The blanks must be gone in the arguments below, where the model is "gemini".
  r.model = " gemini ";
  ASSERT_EQ(work(r), 0);

  const auto runs = root->runs();
  ASSERT_EQ(runs.size(), 1u);
  // The message comes last, as one argument behind "--print", so its leading dash changes nothing
  // in the list.
  EXPECT_EQ(runs[0]["args"], nlohmann::json({"--model", "gemini", "--dangerously-skip-permissions",
                                             "--log-file", (folder() / "agy.log").string(),
                                             "--new-project", "--print", "-start the task"}));
  EXPECT_EQ(runs[0]["cwd"], root->work().string());
  EXPECT_EQ(runs[0]["operation"], kOperation);

  const Facts facts = fact_names(folder());
  // Only these six facts have a fixed order. Once the process has started, the observer thread and
  // `agy` may add theirs at varying moments, so later facts are only looked up by name. The single
  // baseline conversation is the one added above.
  const Facts start = {"request_persisted",
                       "worker_active",
                       "workspace_ownership_acquired",
                       "create_baseline_conversation",
                       "create_baseline_complete",
                       "provider_process_started"};
  EXPECT_EQ(Facts(facts.begin(), facts.begin() + start.size()), start);
  EXPECT_EQ(first_fact(folder(), "create_baseline_conversation")["conversation_id"],
            kAgyOtherConversation);
  // This state means that the log named the conversation and its database was found; no callback
  // took part.
  EXPECT_EQ(first_fact(folder(), "conversation_identified")["correlation_state"],
            "owned_log_created_and_db_confirmed");
  // The worker adds its verdict after the observer has been joined and the response state read, so
  // it closes the list.
  EXPECT_EQ(facts.back(), "create_completed");
  // The persisted fact says that no callback is expected, and `agy` ended with 0, so the create
  // completes without waiting for a reply.
  EXPECT_EQ(first_fact(folder(), "create_completed")["response"], "not_requested");
  for (const char* fact :
       {"prompt_forwarded", "stream_completed", "conversation_workspace_recorded",
        "provider_title_verified", "registry_enrolled", "provider_process_exited"})
    EXPECT_TRUE(contains(facts, fact)) << fact;

  EXPECT_EQ(read_antigravity_cli_title(kAgyConversation), "Agy Builder");
  EXPECT_EQ(resolve_antigravity_cli_workspace(kAgyConversation), root->work());
  const auto rows = agy_rows();
  // One row, although two conversations have a database by now: the one from the baseline is not
  // enrolled.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].display_name, "Agy Builder");
  EXPECT_EQ(rows[0].provider_session_id,
            std::string("antigravity_cli:conversation:") + kAgyConversation);
  EXPECT_EQ(rows[0].source, "created_antigravity_cli_event_worker");
  EXPECT_TRUE(rows[0].sendable);
}

// Reaches each exit code of the worker from 0 to 6 and checks the fact that explains it. The fact
// matters as much as the code, because code 1 alone covers a missing folder, a missing `agy` and a
// workspace that is held.
TEST_F(AntigravityCliCreate, EveryEndingHasItsExitCode) {
  // These two locks are declared outside the table because they must stay held after `arrange`
  // returns, for as long as the worker runs.
  std::optional<AntigravityCliOwnership> held_workspace;
  std::optional<testing::LockHolderProcess> held_registry;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    // Runs when the new root and the variables are in place but before the request is written, so
    // it can break just the one thing the case is about.
    std::function<void()> arrange;
    bool callback;
    int code;
    const char* fact;
    // A field of that fact and how its value begins.
    std::pair<const char*, const char*> field = {"", ""};
  };
  // The two cases with exit code 3 differ by the callback. With one expected, no reply was handed
  // over, so the worker records a failed response and gives "reply_delivery_failed". Without one
  // the response stays "none" and the exit code itself becomes the reason,
  // "initial_turn_process_error". Both end with 6.
  const Case cases[] = {
      {"reply pending",
       {{"FAKE_AGY_REPLY", "handoff"}},
       [] {},
       true,
       0,
       "create_ready_response_pending"},
      {"reply received", {{"FAKE_AGY_REPLY", "received"}}, [] {}, true, 0, "create_completed"},
      {"cwd gone", {}, [&] { fs::remove_all(root->work()); }, false, 1, "launch_failed"},
      {"no agy", {}, [&] { fs::remove(root->state.bin() / "agy"); }, false, 1, "launch_failed"},
      {"workspace held",
       {},
       [&] {
         // The key has to be built exactly as the worker builds it, "create:" and the identity of
         // the cwd; under another key the two would not meet.
         held_workspace.emplace(
             acquire_antigravity_cli_ownership("create:" + path_identity_key(root->work())));
       },
       false,
       1,
       "ownership_failed"},
      {"two new conversations",
       {{"FAKE_AGY_CREATE",
         "0f8fad5b-d9cb-469f-a165-70867728950e,"
         "7c9e6679-7425-40de-944b-e07fc1f90ae7"}},
       [] {},
       false,
       2,
       "conversation_correlation_ambiguous"},
      {"record not written",
       {},
       [&] {
         // A plain file where the record's folders should go makes creating them fail, after the
         // conversation has already been identified.
         fs::create_directories(resolve_state_root() / "providers");
         write_file(resolve_state_root() / "providers" / "antigravity_cli", "not a folder");
       },
       false,
       3,
       "conversation_workspace_record_failed"},
      {"title not written",
       {},
       [&] {
         // The same trick one stage later: the workspace record can be written, but the
         // annotations folder cannot be created.
         fs::create_directories(root->data());
         write_file(root->data() / "annotations", "not a folder");
       },
       false,
       4,
       "provider_title_failed"},
      {"registry held",
       {},
       [&] { held_registry.emplace(registry_lock_path(agents_registry_path())); },
       false,
       5,
       "registry_enrollment_failed",
       {"error",
        "could not enroll Antigravity CLI conversation: registry transaction "
        "lock_timeout"}},
      {"agy failed, reply expected",
       {{"FAKE_AGY_EXIT", "3"}},
       [] {},
       true,
       6,
       "create_partial_failure",
       {"reason", "reply_delivery_failed"}},
      {"agy failed",
       {{"FAKE_AGY_EXIT", "3"}},
       [] {},
       false,
       6,
       "create_partial_failure",
       {"reason", "initial_turn_process_error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The locks of the previous case go first, while the root that holds their files still exists.
    held_workspace.reset();
    held_registry.reset();
    root.reset();
    root.emplace();
    ScopedEnv create("FAKE_AGY_CREATE", kAgyConversation);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // Set after the default FAKE_AGY_CREATE, so a case that names its own conversations replaces
    // the default. The vector keeps the settings alive until the case is over.
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    c.arrange();
    CreateRequest r = request();
    // Reaches the worker through the "request_persisted" fact that persist() writes.
    r.callback_expected = c.callback;
    EXPECT_EQ(work(r), c.code);
    const nlohmann::json fact = first_fact(folder(), c.fact);
    // On failure the whole journal is printed, since it shows which ending was reached instead.
    ASSERT_FALSE(fact.is_null()) << testing::read_file(folder() / "facts.jsonl");
    // An empty field name means that the case checks only that the fact exists.
    if (*c.field.first) {
      // Compared as a beginning, so that a longer error text still matches.
      EXPECT_TRUE(fact.value(c.field.first, "").starts_with(c.field.second)) << fact.dump();
    }
  }
}

// Both bad inputs end with code 1 before `agy` is looked for: an option without its value, and a
// file that cannot be read as a request.
TEST_F(AntigravityCliCreate, ABadRequestEndsTheWorkerAtOnce) {
  ::testing::internal::CaptureStderr();
  // The option is the last argument, so it has no value and the path stays empty. There is no
  // request and hence no operation folder; the error goes to stderr alone.
  EXPECT_EQ(run_antigravity_cli_create_worker({"--request"}, root->options()), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Antigravity CLI create worker requires --request\n");

  const fs::path file = root->work() / "request.json";
  // The text has the right type and the beginning of an id but breaks off inside the string.
  // Nothing may be taken from it, not even the id.
  write_file(file, "{\"type\":\"antigravity_cli_create_request\",\"operation_id\":\"x");
  ::testing::internal::CaptureStderr();
  // The blanks around the path are trimmed by the worker, as the path in the expected message
  // shows.
  EXPECT_EQ(
      run_antigravity_cli_create_worker({"--request", " " + file.string() + " "}, root->options()),
      1);
  const std::string expected = "file is not an Antigravity CLI create request: " + file.string();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected + "\n");
  // Without an operation id the fact goes to the folder of the empty id.
  EXPECT_EQ(first_fact(antigravity_cli_operation_directory(""), "worker_request_invalid")["error"],
            expected);
  EXPECT_TRUE(root->runs().empty());
}

// A new conversation can be named by the log of `agy` and by the MCP callback. The cases show that
// either is enough, that both must agree, and that the named conversation must be new and have a
// database. Each failure ends with code 2.
TEST_F(AntigravityCliCreate, TheTwoSourcesMustNameOneNewConversation) {
  const std::string x = kAgyConversation;
  const std::string y = kAgyOtherConversation;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    // Whether `x` has a database before the worker lists them, which makes it an old conversation
    // for this operation.
    bool x_in_baseline;
    int code;
    std::string correlation;  // of the binding: conversation_identified, else the failure fact
    std::string mismatch;     // the rejection's message, empty when none
  };
  // A rejection and a lack of findings are kept apart. Two ids in the log, or a callback that
  // contradicts it, give "correlation_rejected" with a message. An id from the baseline or without
  // a database is merely no finding, so the state is "no_operation_owned_log_or_callback_binding"
  // and there is no mismatch fact.
  const Case cases[] = {
      // The observer binds while `agy` still runs: the run waits for the binding before it ends.
      {"observer on a late database",
       {{"FAKE_AGY_DB", "late"},
        {"FAKE_AGY_DELAY_MS", "20"},
        {"FAKE_AGY_AWAIT_FACT", "conversation_identified"}},
       false,
       0,
       "owned_log_created_and_db_confirmed",
       ""},
      {"log and callback agree",
       {{"FAKE_AGY_REPLY", "bind"}},
       false,
       0,
       "mcp_callback_identity_and_db_confirmed",
       ""},
      {"callback names a baseline conversation",
       {{"FAKE_AGY_REPLY", "identify"}, {"FAKE_AGY_LOG_CREATED", ""}},
       true,
       2,
       "correlation_rejected",
       "bound callback conversation was not a new operation-owned conversation with a database"},
      {"log conflicts with the callback",
       {{"FAKE_AGY_CREATE", x + "," + y}, {"FAKE_AGY_LOG_CREATED", y}, {"FAKE_AGY_REPLY", "bind"}},
       false,
       2,
       "correlation_rejected",
       "operation-owned log conversation conflicted with callback conversation binding"},
      // A callback after a rejection changes nothing.
      {"callback after an ambiguous log",
       {{"FAKE_AGY_CREATE", x + "," + y},
        {"FAKE_AGY_REPLY", "bind"},
        {"FAKE_AGY_REPLY_AFTER_LOG", "1"}},
       false,
       2,
       "correlation_rejected",
       "operation-owned log identified more than one new conversation"},
      {"a baseline conversation in the log",
       {{"FAKE_AGY_LOG_LINES", "none"}},
       true,
       2,
       "no_operation_owned_log_or_callback_binding",
       ""},
      {"no database",
       {{"FAKE_AGY_DB", "none"}},
       false,
       2,
       "no_operation_owned_log_or_callback_binding",
       ""},
      {"no log at all",
       {{"FAKE_AGY_LOG_CREATED", ""}, {"FAKE_AGY_LOG_LINES", "none"}},
       false,
       2,
       "no_operation_owned_log_or_callback_binding",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.reset();
    root.emplace();
    // Must happen before work(), which collects the baseline ahead of starting `agy`.
    if (c.x_in_baseline) root->add_conversation(x, "");
    ScopedEnv create("FAKE_AGY_CREATE", x);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    EXPECT_EQ(work(request()), c.code);
    const nlohmann::json mismatch = first_fact(folder(), "conversation_correlation_mismatch");
    if (c.code == 0) {
      EXPECT_EQ(first_fact(folder(), "conversation_identified")["correlation_state"],
                c.correlation);
      EXPECT_TRUE(mismatch.is_null());
      // The checks below are for failures only; a bound conversation has neither a failure fact
      // nor an empty registry.
      continue;
    }
    EXPECT_EQ(first_fact(folder(), "conversation_correlation_failed")["correlation_state"],
              c.correlation);
    // A missing mismatch fact is read as the empty text, so cases with an empty `mismatch` also
    // check that nothing was rejected.
    EXPECT_EQ(mismatch.is_null() ? "" : mismatch.value("error", ""), c.mismatch);
    // Without a confirmed conversation nothing may be enrolled, whatever the log or the callback
    // said.
    EXPECT_TRUE(agy_rows().empty());
  }
}

// A conversation that is already registered keeps its row and agent id, and takes over the new
// name and source.
TEST_F(AntigravityCliCreate, EnrollmentMergesIntoTheExistingRow) {
  // The session id is the one the create will produce; it is what links the old row to the new
  // conversation, as the names differ.
  AgentRecord old =
      testing::sendable_agent("Old Name", "antigravity_cli",
                              std::string("antigravity_cli:conversation:") + kAgyConversation);
  old.agent_id = "keep-this-id";
  // Must be empty after the create, so an old failure does not stick to a fresh conversation.
  old.last_error = "stale";
  testing::add_agents({old});
  ScopedEnv create("FAKE_AGY_CREATE", kAgyConversation);
  ASSERT_EQ(work(request()), 0);
  const auto rows = agy_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].agent_id, "keep-this-id");
  EXPECT_EQ(rows[0].display_name, "Agy Builder");
  // The replaced name stays usable as an alias.
  EXPECT_NE(std::find(rows[0].aliases.begin(), rows[0].aliases.end(), "Old Name"),
            rows[0].aliases.end());
  EXPECT_EQ(rows[0].last_error, "");
  EXPECT_EQ(rows[0].source, "created_antigravity_cli_event_worker");
}

TEST(AntigravityCliCreateLog, CreatedConversationIds) {
  const std::string x = kAgyConversation;
  const std::string y = kAgyOtherConversation;
  // An id counts only behind "] Created conversation " and only when it ends where a UUID ends.
  // One character more (37) or fewer (35) than the 36 gives no id, and neither does the phrase
  // without its bracket. Tab, carriage return and line feed all end an id, and one line may hold
  // several.
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {"I1] Created conversation " + x, {x}},
      {"a] Created conversation " + y + "\tb] Created conversation " + x + "\r\n", {x, y}},
      {"] Created conversation " + x + "0\n] Created conversation " + x.substr(1), {}},
      {"Created conversation " + x, {}},
  };
  for (const auto& [log, ids] : cases) EXPECT_EQ(parse_created_conversation_ids(log), ids) << log;
}

// Adds one near miss after another and expects the set to stay empty, until a regular file with a
// UUID name and the exact ending ".db" appears.
TEST_F(AntigravityCliCreate, TheBaselineHoldsOnlyUuidDatabases) {
  // The conversations folder does not exist yet; that is an empty baseline and no error.
  EXPECT_TRUE(collect_antigravity_cli_conversation_baseline().empty());
  const fs::path conversations = root->data() / "conversations";
  // A directory with a fitting name is not a database.
  fs::create_directories(conversations / (std::string(kAgyOtherConversation) + ".db"));
  // The ending is compared with its case, so ".DB" does not count.
  write_file(conversations / (std::string(kAgyConversation) + ".DB"), "");
  write_file(conversations / "not-a-uuid.db", "");
  EXPECT_TRUE(collect_antigravity_cli_conversation_baseline().empty());
  write_file(conversations / (std::string(kAgyConversation) + ".db"), "");
  EXPECT_EQ(collect_antigravity_cli_conversation_baseline(),
            std::set<std::string>{kAgyConversation});
}

}  // namespace
}  // namespace tamrel
