/*
 * Runs the create, send and rename adapters against a fake language server, started as a real
 * process from a temporary folder tree. The fixture points the environment variables at that tree,
 * and each test steers the fake through FAKE_LS_* variables set by `script`. The fake records its
 * arguments and environment in a log that `runs` reads back, so tests can check what was passed
 * and whether the program ran at all. Chat titles are files in the annotations folder, which the
 * default session lister turns into sessions. Tests therefore set up the log, chats and script
 * first, call the adapter, and then compare the result's fields and evidence.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <thread>

#include "foundation/text.h"
#include "pipeline/provider_dispatch.h"
#include "providers/antigravity/antigravity_editor_create.h"
#include "providers/antigravity/antigravity_editor_send.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::fixture_program;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A distinctive value, so a search of the evidence shows whether the token was copied into it.
constexpr const char* kToken = "tok-SECRET-42";
// One port above the 53410 written to the main log: the adapter must derive this address and
// cannot pass by copying the logged one.
constexpr const char* kUrl = "https://127.0.0.1:53411";

// The editor's folders in a temp folder with the fake language server installed, a main log
// that names a live address, a CSRF token and a project, and waits short enough for tests.
class AntigravityEditorAdapter : public ::testing::Test {
 protected:
  AntigravityEditorAdapter() {
    // The members are already built when this body runs, so the temp folder and the variables are
    // in place. The parent folders must exist before the copy, which does not create them.
    fs::create_directories(program().parent_path());
    fs::copy_file(fixture_program("fake_language_server"), program());
    write_main_log(std::string("[info] listening at https://127.0.0.1:53410/\n") +
                   "[info] started --csrf_token " + kToken + " --enable_lsp\n" +
                   "[info] SetProjectID called with projectID: proj-7\n");
  }
  // Removes the variables newest first. When a test scripts one name several times, the oldest
  // entry is undone last; a vector's own destructor promises no such order.
  ~AntigravityEditorAdapter() override {
    while (!scripted_.empty()) scripted_.pop_back();
  }

  // Uses the first of the two folder spellings that the lookup tries, and the program name without
  // ".exe".
  fs::path program() const {
    return dir_.path() / "local" / "Programs" / "Antigravity" / "resources" / "bin" /
           "language_server";
  }
  fs::path annotations() const {
    return dir_.path() / "home" / ".gemini" / "antigravity" / "annotations";
  }
  // Replaces the whole log, so a later call also drops the address, token and project that the
  // constructor wrote.
  void write_main_log(const std::string& text) {
    const fs::path log = dir_.path() / "roaming" / "Antigravity" / "logs" / "main.log";
    fs::create_directories(log.parent_path());
    write_file(log, text);
  }
  // Needs no folder creation, because the constructor's main log already made the Antigravity
  // folder one level up from "logs".
  void write_app_storage(const std::string& text) {
    write_file(dir_.path() / "roaming" / "Antigravity" / "app_storage.json", text);
  }
  // The file name carries the bare id, and discovery lists the chat as "antigravity:cascade:" plus
  // that id. The title is inserted without escaping, so it must contain no quote or backslash.
  // Calling again with the same id changes the title.
  void show_chat(const std::string& id, const std::string& title) {
    fs::create_directories(annotations());
    write_file(annotations() / (id + ".pbtxt"), "title:\"" + title + "\"\n");
  }
  // Sets a FAKE_LS_* variable for the rest of the test.
  void script(const std::string& name, const std::string& value) {
    // Entries pile up until the test ends, and the latest value for a name is the one the next
    // program run sees.
    scripted_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  // One object per program run, oldest first, with "args" and "env". Before the first run the
  // result is empty, which tests use to prove that nothing was started.
  std::vector<json> runs() const { return testing::read_json_lines(dir_.path() / "ls.log"); }

  CreateRequest create_request(const std::string& name, const std::string& message) const {
    CreateRequest request;
    request.provider = "antigravity";
    request.requested_name = name;
    request.initial_message = message;
    request.list_sessions = sessions;
    return request;
  }
  // The default name is the one a successful rename must move into the agent's aliases.
  static AgentRecord target(const std::string& session_id, const std::string& name = "Old Name") {
    AgentRecord row;
    row.agent_id = "agent-1";
    row.display_name = name;
    row.provider = "antigravity";
    row.provider_session_id = session_id;
    row.node_id = "local";
    return row;
  }
  static DeliveryRequest delivery(const std::string& session_id, const std::string& body) {
    DeliveryRequest request;
    request.target = target(session_id);
    request.final_visible_body = body;
    return request;
  }

  // Mirrors the part of the evidence that follows the recipient id, hence the leading space.
  std::string executable_facts() const {
    return std::string(" agentapi_address=") + kUrl + " executable=" + program().string();
  }

  // What the workflows hand down: discovery's view of the editor's chats.
  ProviderSessionLister sessions = discovered_sessions_lister("antigravity");
  // Wait first, then poll interval: a title that never shows costs a test about 200 ms instead of
  // the adapter's own default.
  AntigravityCreateOptions short_create{std::chrono::milliseconds(200),
                                        std::chrono::milliseconds(10)};
  AntigravityRenameOptions short_rename{std::chrono::milliseconds(200),
                                        std::chrono::milliseconds(10)};

 private:
  // Must stay the first of these members: the initializers below call `dir_.path()`, and members
  // are built in declaration order. It is also destroyed last, after the variables that point into
  // it.
  TempDir dir_;
  ScopedEnv local_{"LOCALAPPDATA", (dir_.path() / "local").string()};
  ScopedEnv roaming_{"APPDATA", (dir_.path() / "roaming").string()};
  ScopedEnv profile_{"USERPROFILE", (dir_.path() / "home").string()};
  ScopedEnv fake_log_{"FAKE_LS_LOG", (dir_.path() / "ls.log").string()};
  // Gives the fake the same folder that `show_chat` writes to, so chats made by either side reach
  // discovery alike.
  ScopedEnv fake_titles_{"FAKE_LS_ANNOTATIONS", annotations().string()};
  std::vector<std::unique_ptr<ScopedEnv>> scripted_;
};

TEST_F(AntigravityEditorAdapter, CreateCorrelations) {
  struct Case {
    const char* id_key;  // FAKE_LS_ID_KEY
    const char* show;    // FAKE_LS_SHOW
    const char* title;
    const char* name;
    const char* correlation;
    const char* provider_title;
    const char* display_name;
    bool rename_recommended;
  };
  // The first four rows print an id, so the chat is known exactly and only its title may be
  // pending. The last two print none, and the chat is found as the single new one in the list. A
  // rename is recommended when a name was requested and the title does not match it: "my" matches
  // "My Agent" because case and a trailing " agent" are ignored, while "Other chat" does not. With
  // no requested name there is nothing to recommend.
  const Case cases[] = {
      {"conversationId", "now", "my", "  My Agent  ", "exact_session_with_title", "my", "my",
       false},
      {"conversation_id", "now", "Other chat", "My Agent", "exact_session_with_title", "Other chat",
       "Other chat", true},
      {"conversationId", "never", "", "  My Agent ", "exact_session_pending_title", "", "My Agent",
       true},
      {"conversationId", "never", "", "", "exact_session_pending_title", "", "New antigravity chat",
       false},
      {"none", "now", "Fresh chat", "fresh chat agent", "discovered_single_new", "Fresh chat",
       "Fresh chat", false},
      {"none", "now", "Fresh chat", "Named", "discovered_single_new", "Fresh chat", "Fresh chat",
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(n));
    // Each row needs a fresh id because chats of earlier rows stay on disk; a reused id would not
    // count as new in the last two rows.
    const std::string id = "c" + std::to_string(n++);
    script("FAKE_LS_NEW_ID", id);
    script("FAKE_LS_ID_KEY", c.id_key);
    script("FAKE_LS_SHOW", c.show);
    script("FAKE_LS_TITLE", c.title);
    const CreateResult result = create_antigravity_agentapi_conversation(
        create_request(c.name, "first task"), short_create);
    EXPECT_TRUE(result.accepted) << result.error;
    EXPECT_EQ(result.state, "created_session");
    EXPECT_TRUE(result.initial_message_sent);
    EXPECT_EQ(result.method_used, "antigravity_language_server_agentapi_new_conversation");
    EXPECT_EQ(result.correlation_state, c.correlation);
    // The program prints only the bare id, and the adapter adds the prefix that discovery uses.
    EXPECT_EQ(result.provider_session_id, "antigravity:cascade:" + id);
    EXPECT_EQ(result.provider_title, c.provider_title);
    EXPECT_EQ(result.requested_name, trim_ascii(c.name));
    EXPECT_EQ(result.rename_recommended, c.rename_recommended);
    EXPECT_EQ(result.agent.display_name, c.display_name);
    EXPECT_EQ(result.agent.provider, "antigravity");
    EXPECT_EQ(result.agent.provider_session_id, "antigravity:cascade:" + id);
    EXPECT_EQ(result.agent.source, "created_antigravity_agentapi");
    EXPECT_TRUE(result.agent.sendable);
    // Only the start is compared, up to the opening brace of the program's output, since the
    // printed JSON differs between rows.
    EXPECT_TRUE(result.evidence.starts_with("provider_session_id=antigravity:cascade:" + id +
                                            " executable=" + program().string() +
                                            " agentapi_address=" + kUrl +
                                            " project_id_state=present"
                                            " project_id_source=main_log output={"))
        << result.evidence;
    EXPECT_EQ(result.evidence.find(kToken), std::string::npos);
  }
}

TEST_F(AntigravityEditorAdapter, CreateArgumentsAndEnvironment) {
  // Spaces around the printed id are trimmed.
  script("FAKE_LS_NEW_ID", "  abc  ");
  CreateRequest request = create_request("Helper", "-v first task\n");
  // A model of spaces counts as none, so the default model is expected in the arguments below.
  request.model = "   ";
  CreateResult result = create_antigravity_agentapi_conversation(request, short_create);
  EXPECT_EQ(result.provider_session_id, "antigravity:cascade:abc");
  std::vector<json> lines = runs();
  ASSERT_EQ(lines.size(), 1u);
  // The prompt arrives whole, after "--", even though it begins with "-".
  EXPECT_EQ(lines[0]["args"],
            (json{"agentapi", "new-conversation", "--model=flash_lite", "--", "-v first task\n"}));
  // The token goes out under two variable names, and the project id is the one the constructor's
  // main log names.
  EXPECT_EQ(lines[0]["env"], (json{{"ANTIGRAVITY_LS_ADDRESS", kUrl},
                                   {"ANTIGRAVITY_CSRF_TOKEN", kToken},
                                   {"ANTIGRAVITY_LS_CSRF_TOKEN", kToken},
                                   {"ANTIGRAVITY_PROJECT_ID", "proj-7"}}));

  request.model = " gemini-pro ";
  create_antigravity_agentapi_conversation(request, short_create);
  // Index 1 is the second run and argument 2 the model option; the spaces around the requested
  // model are gone.
  EXPECT_EQ(runs()[1]["args"][2], "--model=gemini-pro");
}

// The adapter sees only the sessions its request lists: a chat the list shows gives its title
// with no file of the editor's behind it; without a list nothing is found, even a chat on disk.
TEST_F(AntigravityEditorAdapter, CreateSeesOnlyTheSessionsItsRequestLists) {
  script("FAKE_LS_NEW_ID", "listed");
  script("FAKE_LS_SHOW", "never");
  CreateRequest request = create_request("Listed", "hello");
  int passes = 0;
  // The listed id has spaces around it and must still match the id the program printed.
  request.list_sessions = [&passes] {
    ++passes;
    return std::vector<ProviderSession>{{" antigravity:cascade:listed ", "Listed title"}};
  };
  CreateResult result = create_antigravity_agentapi_conversation(request, short_create);
  EXPECT_EQ(result.correlation_state, "exact_session_with_title");
  EXPECT_EQ(result.provider_title, "Listed title");
  EXPECT_GE(passes, 1);

  show_chat("listed", "On disk");
  // The program still prints its id here, so the create succeeds with the title pending.
  request.list_sessions = nullptr;
  result = create_antigravity_agentapi_conversation(request, short_create);
  EXPECT_EQ(result.correlation_state, "exact_session_pending_title");
  // With neither a printed id nor a list there is nothing left to identify the chat by, and the
  // create fails.
  script("FAKE_LS_ID_KEY", "none");
  result = create_antigravity_agentapi_conversation(request, short_create);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.error,
            "Antigravity create succeeded but no stable conversation id could be correlated");
}

// The chat shows up in discovery only after the program has answered.
TEST_F(AntigravityEditorAdapter, CreateWaitsForTheTitle) {
  script("FAKE_LS_NEW_ID", "late");
  script("FAKE_LS_SHOW", "never");
  // Waits for the fake's log entry before writing the chat, so the title cannot be present when
  // the program starts.
  std::thread editor([this] {
    testing::wait_until([this] { return !runs().empty(); });
    show_chat("late", "Late title");
  });
  // The longer bound leaves room for the thread to be scheduled; the 200 ms of the short options
  // could run out first. The call returns as soon as the title shows.
  AntigravityCreateOptions options{testing::kDeliveryWaitBound, std::chrono::milliseconds(10)};
  const CreateResult result =
      create_antigravity_agentapi_conversation(create_request("Late", "hello"), options);
  // Joined before the checks, because destroying a thread that is still joinable ends the whole
  // process.
  editor.join();
  EXPECT_EQ(result.correlation_state, "exact_session_with_title");
  EXPECT_EQ(result.provider_title, "Late title");
}

TEST_F(AntigravityEditorAdapter, CreateFailuresGuessNoChat) {
  // This chat exists before the create, so it must not be taken for the new one even when no other
  // appears.
  show_chat("existing", "Existing chat");
  script("FAKE_LS_ID_KEY", "none");
  // Without a printed id only a single new chat is conclusive: "two" leaves the choice open and
  // "never" offers no candidate. Both must end in the same error.
  for (const char* show : {"two", "never"}) {
    SCOPED_TRACE(show);
    script("FAKE_LS_SHOW", show);
    script("FAKE_LS_NEW_ID", std::string("new-") + show);
    const CreateResult result =
        create_antigravity_agentapi_conversation(create_request("N", "go"), short_create);
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.state, "failed");
    EXPECT_EQ(result.error,
              "Antigravity create succeeded but no stable conversation id could be correlated");
    EXPECT_EQ(result.evidence, "{\"status\":\"created\"}\n");  // the output as it came
    EXPECT_EQ(result.provider_session_id, "");
    EXPECT_EQ(result.agent.agent_id, "");
  }

  const CreateResult blank =
      create_antigravity_agentapi_conversation(create_request("N", " \n "), short_create);
  EXPECT_EQ(blank.error, "Antigravity create requires an initial message");
  EXPECT_EQ(blank.evidence, "agentapi new-conversation requires a prompt");
  // Two runs come from the loop; the blank message added none, so it was refused before the
  // program started.
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(AntigravityEditorAdapter, CreateExitCodeAndProjectSources) {
  struct Case {
    std::string log_project;  // a line added to the main log
    std::string storage;      // app_storage.json, none when empty
    std::string facts;
  };
  // The rows go down the order of sources: a project in the main log wins over storage, storage is
  // used when the log has none, and otherwise the project is left out. The id from storage is
  // trimmed.
  const Case cases[] = {
      {"x project_id=\"p-1\";", R"({"projectId":"ignored"})",
       " project_id_state=present project_id_source=main_log project_id=p-1"},
      {"", R"({"lastActiveProjectId":" from-storage "})",
       " project_id_state=present project_id_source=app_storage project_id=from-storage"},
      // Storage that is not JSON gives no project; the create still runs.
      {"", "{not json",
       " project_id_state=missing_optional project_id_source=omitted "
       "project_id_omitted=true"},
  };
  script("FAKE_LS_EXIT", "3");
  script("FAKE_LS_OUTPUT", "  agentapi: refused\n");
  std::size_t run_count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.facts);
    // Rewriting the log removes the constructor's project line; otherwise every row would find its
    // project there.
    write_main_log("at https://127.0.0.1:53410 --csrf_token " + std::string(kToken) + "\n" +
                   c.log_project + "\n");
    write_app_storage(c.storage);
    const CreateResult result =
        create_antigravity_agentapi_conversation(create_request("N", "go"), short_create);
    EXPECT_EQ(result.error, "Antigravity agentapi new-conversation failed with exit code 3");
    // On a failed exit the output is quoted as it came, with its leading spaces and line feed.
    EXPECT_EQ(result.evidence, std::string("agentapi_address=") + kUrl + c.facts + " executable=" +
                                   program().string() + " output=  agentapi: refused\n");
    const std::vector<json> lines = runs();
    // Counts one more run per row, which shows that a missing or unreadable project does not stop
    // the create.
    ASSERT_EQ(lines.size(), ++run_count);
    // Searching for "project_id=" with the equals sign finds only a real id; "project_id_state=",
    // "project_id_source=" and "project_id_omitted=" do not contain it.
    EXPECT_EQ(lines.back()["env"].contains("ANTIGRAVITY_PROJECT_ID"),
              c.facts.find("project_id=") != std::string::npos);
  }
}

TEST_F(AntigravityEditorAdapter, SendProvenOnlyByAnExactEcho) {
  struct Case {
    const char* echo;    // FAKE_LS_ECHO
    const char* output;  // FAKE_LS_OUTPUT, or null
    std::string body;
    const char* error;
    std::string evidence_tail;
  };
  // The first two rows show that line feeds, quotes and a leading "-" survive the trip through
  // arguments and JSON. In the others the echo is altered, lacks the line feed, is missing, or the
  // output is not JSON at all. "hello (edited)" has 14 bytes against 5 for "hello".
  const Case cases[] = {
      {"same", nullptr, "hello\n", "", " output={\"content\":\"hello\\n\",\"recipient\":\"abc\"}"},
      {"same", nullptr, "-n --flag \"quoted\"", "",
       " output={\"content\":\"-n --flag \\\"quoted\\\"\",\"recipient\":\"abc\"}"},
      {"changed", nullptr, "hello",
       "Antigravity agentapi send-message changed the delivered content",
       " echoed_bytes=14 expected_bytes=5 output={\"content\":\"hello (edited)\",\"recipient\":"
       "\"abc\"}"},
      // A body that ends in a line feed needs the same line feed back.
      {"same", "  {\"content\":\"hello\"}\n", "hello\n",
       "Antigravity agentapi send-message changed the delivered content",
       " echoed_bytes=5 expected_bytes=6 output={\"content\":\"hello\"}"},
      {"none", nullptr, "hello", "Antigravity agentapi send-message did not echo delivered content",
       " output={\"recipient\":\"abc\"}"},
      {"same", "sent, not JSON\n", "hello",
       "Antigravity agentapi send-message did not echo delivered content",
       " output=sent, not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    script("FAKE_LS_ECHO", c.echo);
    // Canned output replaces the fake's own, so the echo mode "same" has no effect in those rows.
    if (c.output != nullptr) script("FAKE_LS_OUTPUT", c.output);
    const DeliveryResult result =
        send_antigravity_agentapi_message(delivery(" antigravity:cascade:abc ", c.body));
    const bool accepted = std::string(c.error).empty();
    EXPECT_EQ(result.accepted, accepted);
    EXPECT_EQ(result.state, accepted ? "accepted_by_provider" : "failed");
    EXPECT_FALSE(result.degraded);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.method_used, "antigravity_language_server_agentapi_send_message");
    // Here the output is trimmed, unlike after a failed exit: the canned text with spaces in front
    // and a line feed behind appears without them.
    EXPECT_EQ(result.evidence, "recipient_id=abc" + executable_facts() + c.evidence_tail);
    EXPECT_EQ(runs().back()["args"], (json{"agentapi", "send-message", "--", "abc", c.body}));
    // Without this the next row would still get this row's canned output.
    if (c.output != nullptr) script("FAKE_LS_OUTPUT", "");
  }
  // Sends never carry the project, though the main log names one.
  for (const json& run : runs()) {
    EXPECT_FALSE(run["env"].contains("ANTIGRAVITY_PROJECT_ID"));
    EXPECT_EQ(run["env"]["ANTIGRAVITY_CSRF_TOKEN"], kToken);
  }
}

TEST_F(AntigravityEditorAdapter, SendExitCodeAndEndpointFailures) {
  script("FAKE_LS_EXIT", "5");
  script("FAKE_LS_OUTPUT", " busy \n");
  DeliveryResult failed =
      send_antigravity_agentapi_message(delivery("antigravity:cascade:abc", "x"));
  EXPECT_EQ(failed.error, "Antigravity agentapi send-message failed with exit code 5");
  // The spaces and the line feed around "busy" are kept, as the exit-code failure quotes the raw
  // output.
  EXPECT_EQ(failed.evidence, "recipient_id=abc" + executable_facts() + " output= busy \n");
  // The target's id, prefix included, and its name are filled in before the first check, so failed
  // results carry them too.
  EXPECT_EQ(failed.delivered_session_id, "antigravity:cascade:abc");
  EXPECT_EQ(failed.delivered_display_name, "Old Name");

  // Leaves the token in the log but no address, so the error comes from the endpoint and the
  // evidence can be searched for the token.
  write_main_log("[info] no address here --csrf_token " + std::string(kToken) + "\n");
  failed = send_antigravity_agentapi_message(delivery("antigravity:cascade:abc", "x"));
  EXPECT_EQ(failed.error, "could not derive live Antigravity agentapi endpoint from main.log");
  EXPECT_EQ(failed.evidence.find(kToken), std::string::npos);

  // A port that is no number is the caller's to handle.
  write_main_log("[info] at https://127.0.0.1:99999999999\n");
  // The eleven digits do not fit the conversion, and the send has no catch, so the exception
  // passes through it.
  EXPECT_THROW(send_antigravity_agentapi_message(delivery("antigravity:cascade:abc", "x")),
               std::out_of_range);
  // Only the first send reached the program; both endpoint failures stopped earlier.
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(AntigravityEditorAdapter, RecipientIds) {
  // The rows cover a space behind the prefix, an id with no prefix, a prefix in the wrong case,
  // which is kept as part of the id, and a prefix with nothing after it.
  const std::pair<std::string, std::string> ids[] = {
      {"antigravity:trajectory: t1 ", "t1"},
      {"antigravity:conversation:c9", "c9"},
      {" plain-id ", "plain-id"},
      {"Antigravity:cascade:x", "Antigravity:cascade:x"},
      {"antigravity:cascade:", ""},
  };
  for (const auto& [session, id] : ids) EXPECT_EQ(antigravity_recipient_id(session), id);

  // Unusable ids are refused before any program runs, for sends and renames alike; an id that
  // begins with "-" would be read as an option.
  for (const char* session : {"antigravity:cascade:", "  ", "antigravity:cascade:-x", "--help"}) {
    SCOPED_TRACE(session);
    const DeliveryResult sent = send_antigravity_agentapi_message(delivery(session, "hello"));
    EXPECT_EQ(sent.error, "Antigravity target is missing a usable recipient id");
    EXPECT_EQ(sent.evidence,
              "provider=antigravity requires provider_session_id to contain the Antigravity "
              "cascade id");
    // Compared with the send's own texts, so the two operations must refuse an id in the same
    // words.
    const RenameResult renamed = rename_antigravity_agentapi_conversation(
        {target(session), "New", false, sessions}, short_rename);
    EXPECT_EQ(renamed.error, sent.error);
    EXPECT_EQ(renamed.evidence, sent.evidence);
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(AntigravityEditorAdapter, RenameVerifiedByTheDiscoveredTitle) {
  // The chat starts under its old title; the fake changes it when it receives the "/rename"
  // message, and discovery then shows the new one.
  show_chat("r1", "Old Name");
  const RenameResult result = rename_antigravity_agentapi_conversation(
      {target("antigravity:cascade:r1"), "  New Name  ", false, sessions}, short_rename);
  EXPECT_TRUE(result.accepted) << result.error;
  EXPECT_EQ(result.state, "renamed_session");
  EXPECT_EQ(result.method_used, "antigravity_language_server_agentapi_send_message_rename");
  EXPECT_EQ(result.requested_name, "New Name");
  EXPECT_EQ(result.verified_provider_title, "New Name");
  EXPECT_EQ(result.verification_state, "verified");
  EXPECT_EQ(result.agent.display_name, "New Name");
  // The replaced name is kept as an alias, so the agent can still be traced by it.
  EXPECT_EQ(result.agent.aliases, std::vector<std::string>{"Old Name"});
  EXPECT_EQ(result.agent.source, "renamed_antigravity_agentapi_send_message");
  EXPECT_EQ(result.evidence, "recipient_id=r1" + executable_facts() +
                                 " output={\"content\":\"/rename New Name\",\"recipient\":\"r1\"}"
                                 " verified_display_name=New Name");
  EXPECT_EQ(runs().back()["args"],
            (json{"agentapi", "send-message", "--", "r1", "/rename New Name"}));
  EXPECT_FALSE(runs().back()["env"].contains("ANTIGRAVITY_PROJECT_ID"));

  // A title that differs only in case or a trailing " agent" counts; the agent takes it. With
  // no echo at all the title alone decides.
  script("FAKE_LS_RENAME", "ignore");
  script("FAKE_LS_ECHO", "none");
  show_chat("r1", "new name agent");
  const RenameResult close = rename_antigravity_agentapi_conversation(
      {target("antigravity:cascade:r1"), "New Name", false, sessions}, short_rename);
  EXPECT_EQ(close.state, "renamed_session");
  EXPECT_EQ(close.verified_provider_title, "new name agent");
  EXPECT_EQ(close.agent.display_name, "new name agent");
}

TEST_F(AntigravityEditorAdapter, RenameUnverifiedAndFailures) {
  show_chat("r2", "Old Name");
  // The title stays "Old Name", so the poll runs until the 200 ms are over and reports that title
  // as the last seen.
  script("FAKE_LS_RENAME", "ignore");
  const RenameResult unverified = rename_antigravity_agentapi_conversation(
      {target("antigravity:cascade:r2"), "New Name", false, sessions}, short_rename);
  // Still accepted: the program took the message, and only the proof by title is lacking.
  EXPECT_TRUE(unverified.accepted);
  EXPECT_EQ(unverified.state, "renamed_session_unverified");
  EXPECT_EQ(unverified.verification_state, "unverified");
  EXPECT_EQ(unverified.verified_provider_title, "");
  EXPECT_EQ(unverified.agent.display_name, "New Name");
  EXPECT_EQ(unverified.agent.source, "renamed_antigravity_agentapi_send_message_unverified");
  EXPECT_TRUE(unverified.evidence.ends_with(
      " last_seen_display_name=Old Name provider_title_verification=unavailable_or_delayed"))
      << unverified.evidence;

  // Discovery names chats "antigravity:cascade:<id>" only, so another prefix is never seen.
  const RenameResult other_prefix = rename_antigravity_agentapi_conversation(
      {target("antigravity:trajectory:r2"), "New Name", false, sessions}, short_rename);
  EXPECT_EQ(other_prefix.state, "renamed_session_unverified");
  EXPECT_TRUE(
      other_prefix.evidence.ends_with(" last_seen_display_name=[missing]"
                                      " provider_title_verification=unavailable_or_delayed"));

  // A changed echo now ends the rename before any polling. "/rename New Name" has 16 bytes, and "
  // (edited)" adds 9 to make 25.
  script("FAKE_LS_ECHO", "changed");
  RenameResult failed = rename_antigravity_agentapi_conversation(
      {target("antigravity:cascade:r2"), "New Name", false, sessions}, short_rename);
  EXPECT_FALSE(failed.accepted);
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.error, "Antigravity rename send-message changed the delivered content");
  EXPECT_EQ(failed.evidence,
            "recipient_id=r2" + executable_facts() +
                " echoed_bytes=25 expected_bytes=16 output={\"content\":\"/rename New Name "
                "(edited)\",\"recipient\":\"r2\"}");
  // A failed rename returns an empty agent record, so callers must not store it in place of the
  // target.
  EXPECT_EQ(failed.agent.agent_id, "");

  // The echo mode is still "changed", but the exit code is checked first and decides the error.
  script("FAKE_LS_EXIT", "4");
  failed = rename_antigravity_agentapi_conversation(
      {target("antigravity:cascade:r2"), "New Name", false, sessions}, short_rename);
  EXPECT_EQ(failed.error, "Antigravity rename send-message failed with exit code 4");
  // One run for each of the four renames so far, including the one whose prefix discovery never
  // lists.
  EXPECT_EQ(runs().size(), 4u);

  // A blank name stops before the program is even looked up.
  fs::remove(program());
  // With the program gone, getting the error about the name proves that the name is checked before
  // the lookup.
  failed = rename_antigravity_agentapi_conversation(
      {target("antigravity:cascade:r2"), "  ", false, sessions}, short_rename);
  EXPECT_EQ(failed.error, "new Antigravity agent name was empty");
  EXPECT_EQ(failed.evidence, "rename requires a non-empty --name value");
  // The same request with a real name gets as far as the lookup and reports the missing program;
  // the run count below stays at 4.
  failed = rename_antigravity_agentapi_conversation(
      {target("antigravity:cascade:r2"), "X", false, sessions}, short_rename);
  EXPECT_EQ(failed.error, "no usable Antigravity language_server was found");
  EXPECT_EQ(runs().size(), 4u);
}

}  // namespace
}  // namespace tamrel
