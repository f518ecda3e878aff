/*
 * Drives the cursor_cli create, send and rename edges against a fake agent program, then checks
 * the results, the logged command lines and the files left under the state root. The fixture
 * starts with the fake's FAKE_AGENT_ variables unset, and a test sets some of them to steer the
 * status, create-chat or prompt step. Create and send check the login with a status run before the
 * real work, so the number of logged runs shows how far a call got. Create records a row in
 * sessions.tsv, where a later send finds its workspace. Other tests call the id, workspace,
 * authentication and session file helpers directly.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/locks.h"
#include "providers/codex_cursor/cursor_cli_environment.h"
#include "providers/codex_cursor/cursor_cli_provider.h"
#include "support/fake_provider_home.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::fixture_program;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The id create is expected to find when a test sets no FAKE_AGENT_CREATE_OUTPUT. Its first eight
// characters, 0f8fad5b, come back in the title given to an unnamed chat.
constexpr const char* kCreatedId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A state root and a bin folder holding the fake `agent` first on PATH; every run of the fake
// is logged as one JSON line.
class CursorCliTest : public ::testing::Test {
 protected:
  // Passing nullopt keeps values from the developer's own environment out of the tests. A test
  // that wants another answer declares its own ScopedEnv on top of these.
  CursorCliTest()
      : status_out_("FAKE_AGENT_STATUS_OUTPUT", std::nullopt),
        status_exit_("FAKE_AGENT_STATUS_EXIT", std::nullopt),
        create_out_("FAKE_AGENT_CREATE_OUTPUT", std::nullopt),
        create_exit_("FAKE_AGENT_CREATE_EXIT", std::nullopt),
        prompt_out_("FAKE_AGENT_PROMPT_OUTPUT", std::nullopt),
        prompt_exit_("FAKE_AGENT_PROMPT_EXIT", std::nullopt) {}

  // Both sessions.tsv and the workspaces folder are expected below this folder, so path checks
  // start from here.
  fs::path root() const { return provider_.root() / "cursor-cli"; }
  // The fake is installed under two names, agent and cursor-agent. The evidence texts expect this
  // one, so it is the name that wins when both are present.
  fs::path agent() const { return provider_.bin() / "agent"; }

  // Entries come in the order the runs were started, which is why tests index them by step and
  // take back() for the latest prompt.
  std::vector<nlohmann::json> runs() const { return provider_.runs(); }

  static std::vector<std::string> args_of(const nlohmann::json& run) {
    return run["args"].get<std::vector<std::string>>();
  }

  // The session text goes in exactly as given, with no prefix added, so a test can also pass a
  // malformed id. The fixed name Helper is what the result should hand back as the delivered name.
  DeliveryRequest send_request(const std::string& session, const std::string& body) {
    DeliveryRequest request;
    request.target.provider = "cursor_cli";
    request.target.provider_session_id = session;
    request.target.display_name = "Helper";
    request.final_visible_body = body;
    return request;
  }

  // Name, message and folder are passed on untrimmed, because blank and padded values are among
  // the cases under test.
  CreateRequest create_request(const std::string& name, const std::string& message,
                               const std::string& cwd) {
    CreateRequest request;
    request.provider = "cursor_cli";
    request.requested_name = name;
    request.initial_message = message;
    request.cwd = cwd;
    return request;
  }

  testing::FakeProviderHome provider_{
      {"fake_cursor_agent", {"agent", "cursor-agent"}, "FAKE_AGENT_LOG"}};
  // Must stay declared after provider_: members are built in declaration order and this one reads
  // from provider_.
  const fs::path dir_ = provider_.dir();
  ScopedEnv status_out_, status_exit_, create_out_, create_exit_, prompt_out_, prompt_exit_;
};

// The body starts with a dash and holds a line feed, so it would be read as an option or split if
// it were not one argument behind the "--". The test also pins the workspace, the evidence text
// and the MCP configuration written for the run.
TEST_F(CursorCliTest, SendPassesTheBodyWholeAfterTheOptionsEnd) {
  const std::string body = "-v leading dash\nsecond line";
  DeliveryResult result = send_to_cursor_cli_provider(send_request("cursor_cli:session:s-1", body));
  EXPECT_TRUE(result.accepted) << result.error << " " << result.evidence;
  EXPECT_EQ(result.state, "provider_write_succeeded");
  EXPECT_EQ(result.method_used, "cursor_agent_cli_resume");
  EXPECT_EQ(result.delivered_session_id, "cursor_cli:session:s-1");
  EXPECT_EQ(result.delivered_display_name, "Helper");

  // No row for the session: the workspace named after its id.
  const fs::path workspace = root() / "workspaces" / "s-1";
  EXPECT_EQ(result.evidence, "agent=" + agent().string() + " workspace=" + workspace.string() +
                                 " resumed_session_id=s-1 output={\"result\":\"ok\"}");
  // Two runs are expected, the login check and then the prompt. Colour is switched off in both,
  // which keeps escape codes out of text that is matched or quoted as evidence.
  auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(args_of(all[0]), std::vector<std::string>{"status"});
  EXPECT_EQ(all[0]["no_color"], "1");
  const std::vector<std::string> expected = {"-p",
                                             "--resume",
                                             "s-1",
                                             "--workspace",
                                             workspace.string(),
                                             "--trust",
                                             "--approve-mcps",
                                             "--force",
                                             "--output-format",
                                             "json",
                                             "--",
                                             body};
  EXPECT_EQ(args_of(all[1]), expected);
  EXPECT_EQ(all[1]["cwd"], workspace.string());
  EXPECT_EQ(all[1]["no_color"], "1");

  // The path sits inside a JSON string, so the expected text needs the same escaping, for example
  // for a backslash in the path.
  const std::string command = json_escape(current_executable_path().string());
  // The file is compared byte for byte, so a change in key order, indentation or the final line
  // feed fails here as well as a change in content.
  EXPECT_EQ(read_file(workspace / ".cursor" / "mcp.json"),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"tamrel\": {\n"
            "      \"command\": \"" +
                command +
                "\",\n"
                "      \"args\": [\"mcp-server\", \"--host\", \"cursor-cli\", \"--provider\", "
                "\"cursor_cli\"],\n"
                "      \"env\": {\n"
                "        \"TAMREL_MCP_HOST\": \"cursor-cli\",\n"
                "        \"TAMREL_MCP_PROVIDER\": \"cursor_cli\"\n"
                "      }\n"
                "    }\n"
                "  }\n"
                "}\n");
  // The send writes no session row.
  EXPECT_FALSE(fs::exists(root() / "sessions.tsv"));
}

// Follows one create from start to end: status, create-chat, first prompt, then the session row.
// The closing send shows that the recorded row is what ties later messages to the same workspace.
TEST_F(CursorCliTest, CreateRunsCreateChatThenTheFirstPromptAndRecordsTheSession) {
  fs::create_directories(dir_ / "project");
  const std::string message = "-first\nprompt";
  // The name is padded with spaces on purpose; the checks below expect it trimmed in the request
  // echo, the title and the agent record.
  CreateResult result = create_cursor_cli_provider(
      create_request("  Helper  ", message, (dir_ / "project").string()));
  ASSERT_TRUE(result.accepted) << result.error << " " << result.evidence;
  EXPECT_EQ(result.state, "created_session");
  EXPECT_EQ(result.correlation_state, "created_cursor_agent_cli_session");
  EXPECT_EQ(result.requested_name, "Helper");
  EXPECT_EQ(result.provider_title, "Helper");
  // The public id carries the cursor_cli:session: prefix, while the command line, the folder name
  // and the sessions file use the bare id.
  EXPECT_EQ(result.provider_session_id, std::string("cursor_cli:session:") + kCreatedId);
  EXPECT_TRUE(result.initial_message_sent);
  EXPECT_EQ(result.agent.display_name, "Helper");
  EXPECT_EQ(result.agent.provider, "cursor_cli");
  EXPECT_EQ(result.agent.source, "created_cursor_cli");
  EXPECT_EQ(result.agent.node_id, "local");
  EXPECT_TRUE(result.agent.sendable);
  EXPECT_EQ(result.agent.last_verified_at, result.agent.first_seen_at);

  auto all = runs();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(args_of(all[1]), std::vector<std::string>{"create-chat"});
  // At create-chat time the chat has no id yet, so this run uses a workspace with a generated 32
  // character name. The prompt that follows already runs in the folder named after the returned
  // id.
  const fs::path chat_workspace = all[1]["cwd"].get<std::string>();
  EXPECT_EQ(chat_workspace.parent_path(), root() / "workspaces");
  EXPECT_EQ(chat_workspace.filename().string().size(), 32u);
  const fs::path workspace = root() / "workspaces" / kCreatedId;
  // Differs from a plain send only by --add-dir and the project folder. Both must come before
  // "--", since what follows that mark is no longer read as an option.
  const std::vector<std::string> expected = {"-p",
                                             "--resume",
                                             kCreatedId,
                                             "--workspace",
                                             workspace.string(),
                                             "--trust",
                                             "--approve-mcps",
                                             "--force",
                                             "--output-format",
                                             "json",
                                             "--add-dir",
                                             (dir_ / "project").string(),
                                             "--",
                                             message};
  EXPECT_EQ(args_of(all[2]), expected);
  EXPECT_EQ(all[2]["cwd"], workspace.string());
  EXPECT_TRUE(fs::exists(workspace / ".cursor" / "mcp.json"));

  // A row is id, name, workspace and context folder, parted by TABs and ended by a line feed. The
  // context folder is the caller's working folder, not the one the agent runs in.
  EXPECT_EQ(read_file(root() / "sessions.tsv"), std::string(kCreatedId) + "\tHelper\t" +
                                                    workspace.string() + "\t" +
                                                    (dir_ / "project").string() + "\n");
  // A later send resumes in the recorded workspace.
  DeliveryResult sent =
      send_to_cursor_cli_provider(send_request(result.provider_session_id, "next"));
  EXPECT_TRUE(sent.accepted);
  EXPECT_EQ(runs().back()["cwd"], workspace.string());
}

// Walks the ways a create can fail, in the order of its steps. A failure at one step must keep the
// later steps from running, and none of these cases may leave a session row behind.
TEST_F(CursorCliTest, CreateOutcomes) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> env;
    std::string message;
    std::string cwd;
    bool remove_agent;
    std::string correlation;
    std::string error;
    // Logged runs tell where the create stopped: 0 before any process, 1 after status, 2 after
    // create-chat and 3 after the first prompt.
    std::size_t runs;
  };
  // The text of a failed run picks the error. A create-chat that exits 1 and mentions
  // CURSOR_API_KEY gets the login message, while exit 3 with "boom" gets the general one. A
  // create-chat that succeeds must still yield an id: "chat created" is two words with no id in
  // it, so it counts as missing.
  const Case cases[] = {
      {"blank message",
       {},
       "   ",
       "",
       false,
       "missing_initial_message",
       "Cursor CLI create requires an initial message",
       0},
      {"no executable",
       {},
       "hi",
       "",
       true,
       "missing_executable",
       "Cursor Agent CLI executable was not found",
       0},
      {"logged out",
       {{"FAKE_AGENT_STATUS_OUTPUT", "Not Logged In"}},
       "hi",
       "",
       false,
       "auth_blocked",
       "Cursor Agent CLI is not authenticated on this machine",
       1},
      {"create-chat fails",
       {{"FAKE_AGENT_CREATE_EXIT", "3"}, {"FAKE_AGENT_CREATE_OUTPUT", "boom"}},
       "hi",
       "",
       false,
       "provider_rejected",
       "Cursor Agent CLI create-chat command failed",
       2},
      {"create-chat needs a key",
       {{"FAKE_AGENT_CREATE_EXIT", "1"}, {"FAKE_AGENT_CREATE_OUTPUT", "set CURSOR_API_KEY"}},
       "hi",
       "",
       false,
       "provider_rejected",
       "Cursor Agent CLI requires agent login or CURSOR_API_KEY",
       2},
      {"blank create-chat output",
       {{"FAKE_AGENT_CREATE_OUTPUT", "  \n"}},
       "hi",
       "",
       false,
       "missing_created_session_id",
       "Cursor Agent CLI create-chat succeeded but did not return a session id",
       2},
      {"not JSON, two words",
       {{"FAKE_AGENT_CREATE_OUTPUT", "chat created"}},
       "hi",
       "",
       false,
       "missing_created_session_id",
       "Cursor Agent CLI create-chat succeeded but did not return a session id",
       2},
      {"prompt logged out",
       {{"FAKE_AGENT_PROMPT_EXIT", "1"}, {"FAKE_AGENT_PROMPT_OUTPUT", "Error: NOT LOGGED IN"}},
       "hi",
       "",
       false,
       "provider_rejected_after_create",
       "Cursor Agent CLI is not authenticated on this machine",
       3},
      {"prompt fails",
       {{"FAKE_AGENT_PROMPT_EXIT", "2"}},
       "hi",
       "",
       false,
       "provider_rejected_after_create",
       "Cursor Agent CLI initial prompt command failed",
       3},
  };
  for (const Case& c : cases) {
    // The overrides have to outlive the create call below, and they end with this pass so the next
    // case starts from the fixture's settings.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (auto [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    // Removing the log makes the run count below belong to this case alone.
    fs::remove(provider_.log());
    // Both names have to go, since the lookup tries cursor-agent as well as agent, as the evidence
    // text shows.
    if (c.remove_agent) {
      fs::remove(provider_.bin() / "agent");
      fs::remove(provider_.bin() / "cursor-agent");
    }
    CreateResult result = create_cursor_cli_provider(create_request("N", c.message, c.cwd));
    EXPECT_FALSE(result.accepted) << c.label;
    EXPECT_EQ(result.state, "failed") << c.label;
    EXPECT_EQ(result.correlation_state, c.correlation) << c.label;
    EXPECT_EQ(result.error, c.error) << c.label;
    EXPECT_EQ(result.method_used, "cursor_agent_cli_create") << c.label;
    // Holds even in the last two cases, where create-chat did return an id: a chat whose first
    // prompt failed is not reported as a created session.
    EXPECT_TRUE(result.provider_session_id.empty()) << c.label;
    EXPECT_EQ(runs().size(), c.runs) << c.label;
    EXPECT_FALSE(fs::exists(root() / "sessions.tsv")) << c.label;
    if (c.remove_agent) {
      EXPECT_EQ(result.evidence, "checked=PATH (agent, cursor-agent)");
      // Puts the fake programs back, as the cases after this one need them again.
      provider_.install();
    }
  }
}

TEST_F(CursorCliTest, CreateNamesAndContextFolders) {
  // A blank name takes "Cursor CLI " and eight characters of the id; a missing working folder
  // passes no --add-dir at all.
  CreateResult unnamed =
      create_cursor_cli_provider(create_request(" ", "hi", (dir_ / "gone").string()));
  ASSERT_TRUE(unnamed.accepted) << unnamed.error;
  EXPECT_EQ(unnamed.provider_title, "Cursor CLI 0f8fad5b");
  auto prompt = args_of(runs().back());
  // Twelve is the fourteen arguments of a create with a context folder, less --add-dir and its
  // value.
  EXPECT_EQ(prompt.size(), 12u);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), "--add-dir"), 0);

  // A blank working folder passes this process's current folder.
  ScopedEnv id("FAKE_AGENT_CREATE_OUTPUT", R"({"id": 42})");
  // The id is a JSON number here and must become the text 42. It is shorter than eight characters,
  // so the title takes it whole.
  CreateResult numbered = create_cursor_cli_provider(create_request("", "hi", ""));
  ASSERT_TRUE(numbered.accepted) << numbered.error;
  EXPECT_EQ(numbered.provider_session_id, "cursor_cli:session:42");
  EXPECT_EQ(numbered.provider_title, "Cursor CLI 42");
  prompt = args_of(runs().back());
  ASSERT_EQ(prompt.size(), 14u);
  // Ten arguments come first, from -p to json at index 9, so the option is at index 10 and its
  // folder at 11.
  EXPECT_EQ(prompt[10], "--add-dir");
  EXPECT_EQ(prompt[11], fs::current_path().string());
}

// Covers a send that stops at the id, at the login check and at the prompt, with the evidence each
// stop leaves for the user.
TEST_F(CursorCliTest, SendOutcomes) {
  // An id without the prefix stops before any process starts.
  DeliveryResult unprefixed = send_to_cursor_cli_provider(send_request("  s-1 ", "hi"));
  EXPECT_FALSE(unprefixed.accepted);
  EXPECT_EQ(unprefixed.error, "Cursor CLI provider session id is missing cursor_cli:session:<id>");
  // The evidence quotes the id untrimmed, so a stray space in the caller's value stays visible.
  EXPECT_EQ(unprefixed.evidence, "provider_session_id=  s-1 ");
  EXPECT_TRUE(runs().empty());

  {
    // The text names both a login problem and CURSOR_API_KEY; the login message is expected to
    // win.
    ScopedEnv status("FAKE_AGENT_STATUS_EXIT", "1");
    ScopedEnv text("FAKE_AGENT_STATUS_OUTPUT", "authentication required; CURSOR_API_KEY");
    DeliveryResult blocked =
        send_to_cursor_cli_provider(send_request("cursor_cli:session:s", "hi"));
    EXPECT_EQ(blocked.error, "Cursor Agent CLI is not authenticated on this machine");
    EXPECT_EQ(blocked.evidence, "agent=" + agent().string() + " auth_preflight=agent status");
  }
  {
    // The output has a line feed, and the evidence must show it as a space so that the whole
    // evidence stays on one line. The exit code 5 is reported as it came.
    ScopedEnv code("FAKE_AGENT_PROMPT_EXIT", "5");
    ScopedEnv text("FAKE_AGENT_PROMPT_OUTPUT", "line one\nline two");
    DeliveryResult rejected =
        send_to_cursor_cli_provider(send_request("cursor_cli:session:s", "hi"));
    EXPECT_FALSE(rejected.accepted);
    EXPECT_EQ(rejected.state, "failed");
    EXPECT_EQ(rejected.error, "Cursor Agent CLI resume command failed");
    EXPECT_EQ(rejected.evidence, "exit_code=5 agent=" + agent().string() +
                                     " workspace=" + (root() / "workspaces" / "s").string() +
                                     " output=line one line two");
  }
}

// Pins how status output and exit code combine into a verdict, where nullopt means the agent may
// be used. The text counts even when the exit code is 0, since "NOT LOGGED IN" is refused there
// too, and letter case makes no difference.
TEST_F(CursorCliTest, AuthenticationTable) {
  struct Case {
    const char* output;
    const char* exit;
    std::optional<std::string> expected;
  };
  // The order of the checks shows in the fourth row: it holds both phrases and gets the login
  // message, not the CURSOR_API_KEY one. In the last row the TAB and line feed of the output
  // become single spaces in the error.
  const Case cases[] = {
      {"Logged in as someone", "0", std::nullopt},
      {"NOT LOGGED IN", "0", "Cursor Agent CLI is not authenticated on this machine"},
      {"please set CURSOR_API_KEY", "1", "Cursor Agent CLI requires agent login or CURSOR_API_KEY"},
      {"Authentication required. CURSOR_API_KEY", "1",
       "Cursor Agent CLI is not authenticated on this machine"},
      {"", "3", "Cursor Agent CLI status command failed: "},
      {"crash\tin\nstatus", "4", "Cursor Agent CLI status command failed: crash in status"},
  };
  for (const Case& c : cases) {
    ScopedEnv output("FAKE_AGENT_STATUS_OUTPUT", c.output);
    ScopedEnv code("FAKE_AGENT_STATUS_EXIT", c.exit);
    EXPECT_EQ(check_cursor_agent_authentication(agent()), c.expected) << c.output;
  }
  EXPECT_EQ(classify_cursor_agent_auth_failure("all fine"), "");
}

// Covers two readers: one finds the id in what create-chat printed, the other strips the prefix
// from a provider session id.
TEST(CursorCliIds, SessionIdReaders) {
  struct Case {
    std::string output;
    std::string expected;
  };
  // A JSON id is taken first and trimmed, then a UUID anywhere in the text with its letter case
  // kept, then output that is a single word. The last row gives its length because the text holds
  // a NUL: x, NUL and a space make 3, plus 36 for the UUID, 39 in all. A UUID behind a NUL must
  // not be picked up.
  const Case created[] = {
      {R"({"id": "  abc  "})", "abc"},
      {R"({"id": 17})", "17"},
      {"Created chat 0F8FAD5B-d9cb-469f-a165-70867728950e for you",
       "0F8FAD5B-d9cb-469f-a165-70867728950e"},
      {"  oneword\n", "oneword"},
      {"two words", ""},
      {"", ""},
      {std::string("x\0 0f8fad5b-d9cb-469f-a165-70867728950e", 39), ""},
  };
  for (const Case& c : created) EXPECT_EQ(extract_created_cursor_session_id(c.output), c.expected);

  // Spaces around the whole value and after the prefix are dropped, but the prefix itself must
  // match in lower case.
  const Case provider[] = {
      {"cursor_cli:session:  abc  ", "abc"}, {" cursor_cli:session:abc", "abc"},
      {"CURSOR_CLI:session:abc", ""},        {"abc", ""},
      {"cursor_cli:session:", ""},
  };
  for (const Case& c : provider) {
    EXPECT_EQ(cursor_cli_session_id_from_provider_id(c.output), c.expected) << c.output;
  }
}

// An id must never reach outside the workspaces folder, so it is trimmed and unsuitable bytes
// become underscores. In "../x" both dots and the slash are replaced, giving "___x". The
// replacement works on bytes, so one accented letter of two bytes gives two underscores. A blank
// id gets a new 32 character name on each call.
TEST_F(CursorCliTest, WorkspaceNamesAreOneSafeFolder) {
  EXPECT_EQ(cursor_cli_workspace_path(" a/b c "), root() / "workspaces" / "a_b_c");
  EXPECT_EQ(cursor_cli_workspace_path("../x"), root() / "workspaces" / "___x");
  EXPECT_EQ(cursor_cli_workspace_path("\xC3\xA9"), root() / "workspaces" / "__");
  fs::path first = cursor_cli_workspace_path("   ");
  EXPECT_EQ(first.filename().string().size(), 32u);
  EXPECT_NE(first, cursor_cli_workspace_path("   "));
}

TEST_F(CursorCliTest, SessionsFileKeepsOneRowPerSessionAndCannotBeForged) {
  const fs::path sessions = root() / "sessions.tsv";
  fs::create_directories(root());
  // Starts from a file with a line lacking its fields, a row with a foreign workspace and an empty
  // line. Recording must leave all three as they are.
  write_file(sessions, "torn\nother\tOther\t/x\t\n\n");
  record_cursor_cli_session("a", "First", root() / "workspaces" / "a", "");
  record_cursor_cli_session("b", "Second", root() / "workspaces" / "b", "/ctx");
  record_cursor_cli_session("a", "Again", root() / "workspaces" / "a", "");
  const std::string ws = (root() / "workspaces").string();
  // Recording "a" a second time drops its old row and appends the new one, so "b" now stands
  // before it.
  EXPECT_EQ(read_file(sessions), "torn\nother\tOther\t/x\t\n\nb\tSecond\t" + ws +
                                     "/b\t/ctx\na\tAgain\t" + ws + "/a\t\n");
  EXPECT_EQ(find_cursor_cli_session_workspace(" a "), root() / "workspaces" / "a");
  EXPECT_FALSE(find_cursor_cli_session_workspace("torn"));
  // A recorded folder outside the data root's workspaces counts as no row.
  EXPECT_FALSE(find_cursor_cli_session_workspace("other"));

  // A name with TAB and line feeds stays one row and forges no workspace.
  record_cursor_cli_session("evil", "x\t/etc\nforged\t/tmp/forged\t",
                            root() / "workspaces" / "evil", "");
  std::string text = read_file(sessions);
  // Six line feeds: the three starting lines plus b, a and evil. A line feed kept from the name
  // would raise the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  EXPECT_EQ(text.find("\nforged"), std::string::npos);
  EXPECT_FALSE(find_cursor_cli_session_workspace("forged"));
  EXPECT_EQ(find_cursor_cli_session_workspace("evil"), root() / "workspaces" / "evil");

  // A hand-edited row pointing outside: the send uses the workspace named after the id.
  write_file(sessions, "h\tHand\t/tmp/elsewhere/../../etc\n" + ws + "/../../x\n");
  DeliveryResult sent = send_to_cursor_cli_provider(send_request("cursor_cli:session:h", "hi"));
  EXPECT_TRUE(sent.accepted) << sent.error;
  EXPECT_EQ(runs().back()["cwd"], (root() / "workspaces" / "h").string());
}

// The writer needs sessions.tsv.lock. When it cannot get it within the given wait, here 30 ms, it
// gives up without writing, so a busy lock costs a row but never blocks the caller for long.
TEST_F(CursorCliTest, RecordingWithoutTheLockIsDropped) {
  fs::create_directories(root());
  // Takes the lock the way another writer would. The folder is made first because the lock file
  // lives in it.
  platform::FileLock held = platform::FileLock::try_acquire(root() / "sessions.tsv.lock");
  ASSERT_TRUE(held.held());
  record_cursor_cli_session("a", "A", root() / "workspaces" / "a", "",
                            std::chrono::milliseconds(30));
  EXPECT_FALSE(fs::exists(root() / "sessions.tsv"));
  // The same call succeeds once the lock is free, which shows that the lock alone caused the drop
  // above.
  held.release();
  record_cursor_cli_session("a", "A", root() / "workspaces" / "a", "",
                            std::chrono::milliseconds(30));
  EXPECT_TRUE(fs::exists(root() / "sessions.tsv"));
}

// Recording rewrites the file, so two writers without a shared lock could overwrite each other's
// rows. Separate processes are used because the lock has to hold between processes, not just
// between threads.
TEST_F(CursorCliTest, ConcurrentRecordersLoseNoRow) {
  constexpr int kProcesses = 8;
  constexpr int kEach = 10;
  // Sized up front so that each thread fills its own slot and the vector never grows while threads
  // run.
  std::vector<std::unique_ptr<BoundedProcessResult>> results(kProcesses);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProcesses; ++p) {
    // The index p is copied because the loop changes it while threads are running; results can be
    // a reference since all threads are joined before it goes away.
    threads.emplace_back([&, p] {
      results[p] = std::make_unique<BoundedProcessResult>(
          run_process(fixture_program("cursor_session_recorder").string(),
                      {"p" + std::to_string(p), std::to_string(kEach)}));
    });
  }
  for (std::thread& t : threads) t.join();
  for (auto& r : results) ASSERT_EQ(r->exit_code, 0) << r->output;
  std::istringstream in(read_file(root() / "sessions.tsv"));
  std::set<std::string> ids;
  // The first field is the id, and the set counts a repeated id once. With 8 processes of 10 rows
  // each, a single lost row leaves fewer than 80.
  for (std::string line; std::getline(in, line);) ids.insert(split_string(line, '\t')[0]);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProcesses * kEach));
}

// The request names a provider and a new name but no session, and is refused with fixed texts.
// Callers see these texts, so a change of wording has to be made here as well.
TEST(CursorCliRename, AlwaysRefused) {
  RenameRequest request;
  request.target.provider = "cursor_cli";
  request.new_name = "Whatever";
  RenameResult result = rename_cursor_cli_provider(request);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.state, "failed");
  EXPECT_EQ(result.method_used, "cursor_agent_cli_rename_not_implemented");
  EXPECT_EQ(result.error, "provider 'cursor_cli' rename is not implemented in Tamrel yet");
  EXPECT_EQ(result.evidence,
            "Cursor Agent CLI direct rename contract has not been proven; Tamrel stores display "
            "names for created cursor_cli sessions");
}

}  // namespace
}  // namespace tamrel
