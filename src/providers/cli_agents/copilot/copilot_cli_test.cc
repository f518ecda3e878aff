/*
 * Exercises the Copilot CLI adapter against a fake `copilot` program and a home folder made for
 * the test. The fixture writes session folders, builds requests and reads back the log of runs, so
 * tests can check both the returned records and the exact command lines. FAKE_COPILOT_*
 * environment variables steer the fake into failures such as a changed prompt, a missing session
 * or a nonzero exit. Parsing helpers are tested without the fixture, and the last two tests cover
 * session discovery and the MCP caller identity, which read the same session folders.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "discovery/copilot_discovery.h"
#include "foundation/text.h"
#include "foundation/text_scanners.h"
#include "mcp/caller_identity.h"
#include "mcp/provider_state.h"
#include "providers/cli_agents/copilot/copilot_cli_provider.h"
#include "providers/cli_agents/copilot/copilot_cli_session.h"
#include "support/fake_provider_home.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::fixture_program;
using testing::read_file;
using testing::ScopedEnv;
using testing::SendStateRoot;
using testing::write_file;

// Has to be well-formed UUID text, since other ids are turned away before any folder is looked at.
constexpr const char* kId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A state root, a home folder of its own and the fake `copilot` first on PATH; every run of the
// fake is logged as one JSON line.
class CopilotCliTest : public ::testing::Test {
 protected:
  fs::path home() const { return provider_.home(); }
  fs::path work() const { return provider_.work(); }
  // Must match the place where the code under test looks for sessions below the home folder.
  fs::path sessions() const { return home() / ".copilot" / "session-state"; }
  fs::path mcp() const { return state_.root() / "mcp"; }

  // Calling it again for the same id replaces workspace.yaml. An events.jsonl from an earlier call
  // stays unless new events are given.
  fs::path make_session(const std::string& id, const std::string& yaml,
                        const std::string& events = "") {
    const fs::path folder = sessions() / id;
    fs::create_directories(folder);
    write_file(folder / "workspace.yaml", yaml);
    if (!events.empty()) write_file(folder / "events.jsonl", events);
    return folder;
  }

  std::vector<nlohmann::json> runs() const { return provider_.runs(); }

  // The working directory defaults to one that exists, so a request passes the cwd check unless a
  // test changes it.
  CreateRequest create_request(const std::string& name, const std::string& message) {
    CreateRequest request;
    request.provider = "copilot_cli";
    request.requested_name = name;
    request.initial_message = message;
    request.cwd = work().string();
    return request;
  }

  // Takes the full provider session id, prefix included, so that tests can pass malformed ones.
  static DeliveryRequest send_request(const std::string& session, const std::string& body) {
    DeliveryRequest request;
    request.target.provider = "copilot_cli";
    request.target.provider_session_id = session;
    request.target.display_name = "Pilot";
    request.final_visible_body = body;
    return request;
  }

  testing::FakeProviderHome provider_{{"fake_copilot", {"copilot"}, "FAKE_COPILOT_LOG"}};
  // Must stay below provider_: members are initialized in declaration order, and this reference is
  // taken from it.
  const SendStateRoot& state_ = provider_.state();
};

// dump() escapes line breaks inside the content, so an event always fills exactly one line. The
// caller adds the line end.
std::string user_message(const std::string& content) {
  return nlohmann::json({{"type", "user.message"}, {"data", {{"content", content}}}}).dump();
}

TEST(CopilotCliSession, SessionIdsAndTitles) {
  const std::string id = kId;
  // Pairs an input with the expected id, where empty means refused. A bare UUID is refused too,
  // because the prefix is required.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"copilot_cli:session:" + id, id},
      {"  copilot_cli:session:  " + id + " ", id},
      {"copilot_cli:session:", ""},
      {"COPILOT_CLI:session:" + id, ""},
      {id, ""},
      // The id is joined to folder and file names: UUID texts only.
      {"copilot_cli:session:../../../etc", ""},
      {"copilot_cli:session:abc", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(copilot_session_id_from_provider_session_id(text), expected) << text;
  }
  // A text shorter than eight characters is used whole, without padding or an error.
  EXPECT_EQ(copilot_cli_default_title("abcde"), "Copilot CLI abcde");
  EXPECT_EQ(copilot_cli_default_title(id), "Copilot CLI 7c9e6679");
}

TEST(CopilotCliSession, YamlValuesIncludingBlockScalars) {
  // One sample holds a plain, a quoted, a literal, a folded and an empty value. The line order
  // matters, because the block scalar checks below address lines by index.
  const std::string yaml =
      "id: abc\n"
      "Name: \"Quoted \\\"title\\\"\"\n"
      "summary: |-\n"
      "  first line\n"
      "    indented\n"
      "\n"
      "  last\n"
      "folded: >\n"
      "  one\n"
      "  two\n"
      "\n"
      "  three\n"
      "kept: |+\n"
      "  x\n"
      "\n"
      "cwd:\n"
      "other: 1\n";
  // The key matches in spite of its capital letter in the sample, and the escaped quotes come back
  // as plain ones.
  EXPECT_EQ(find_yaml_key_value(yaml, "name"), "Quoted \"title\"");
  // The block's own indentation of two spaces is removed; the deeper line keeps the two it has
  // beyond that.
  EXPECT_EQ(find_yaml_key_value(yaml, "summary"), "first line\n  indented\n\nlast");
  // Folding joins neighbouring lines with a space and turns the blank line into one line break.
  // The final line break that the block reader returns for the same text is absent here.
  EXPECT_EQ(find_yaml_key_value(yaml, "folded"), "one two\nthree");
  // The unindented line after the empty `cwd:` is a key of its own and must not be taken as its
  // value.
  EXPECT_EQ(find_yaml_key_value(yaml, "cwd"), "");
  EXPECT_EQ(find_yaml_key_value(yaml, "missing"), "");
  const std::vector<std::string> lines = split_string(yaml, '\n');
  // The index is zero-based and names the line with the block header: 12 is `kept:` and 7 is
  // `folded:`. The `|+` form keeps the trailing blank line, hence two line breaks.
  EXPECT_EQ(read_yaml_block_scalar(lines, 12, "|+"), std::optional<std::string>("x\n\n"));
  EXPECT_EQ(read_yaml_block_scalar(lines, 7, ">"), std::optional<std::string>("one two\nthree\n"));
  // A value that is no block header gives no result, which is distinct from an empty text.
  EXPECT_EQ(read_yaml_block_scalar(lines, 0, "abc"), std::nullopt);

  // Every reader of workspace.yaml reads a "|-" name as its text.
  const std::string cli = "id: x\nname: |-\n  Line one\n  Line two\nclient_name: github/cli\n";
  EXPECT_EQ(yaml_name_value(cli), "Line one\nLine two");
  EXPECT_EQ(read_yaml_top_level_scalar(cli, "name"), "Line one\nLine two");
}

TEST_F(CopilotCliTest, PromptCountIsExact) {
  // Mixes lines that must count with near misses: a prompt with an extra line break, another event
  // type, a line cut off in the middle, and data that is a string and not an object.
  const std::string events = user_message("hello") + "\n" + user_message("hello") + "\n" +
                             user_message("hello\n") + "\n" + user_message("hello") + "\r\n" +
                             R"({"type":"assistant.message","data":{"content":"hello"}})" + "\n" +
                             R"({"type":"user.message","data":{"content":"hel)" + "\n" +
                             R"({"type":"user.message","data":"hello"})" + "\n";
  const fs::path folder = make_session(kId, "id: x\n", events);
  // The three hits are the two plain events and the one ending in `\r\n`, since a trailing
  // carriage return is only whitespace to the JSON parser.
  EXPECT_EQ(count_copilot_user_messages(folder, "hello"), 3u);
  EXPECT_EQ(count_copilot_user_messages(folder, "hello\n"), 1u);
  EXPECT_EQ(count_copilot_user_messages(folder, "Hello"), 0u);
  // A session folder that doesn't exist gives zero and no error.
  EXPECT_EQ(count_copilot_user_messages(sessions() / "none", "hello"), 0u);
}

TEST_F(CopilotCliTest, WaitForACreatedSession) {
  // Three attempts a millisecond apart keep the cases that are never found short.
  const CopilotSessionWait quick{3, std::chrono::milliseconds(1)};
  EXPECT_FALSE(wait_for_copilot_session_state(kId, quick).found);
  // The folder has the right name but its metadata names another session, so the wait must not
  // accept it.
  make_session(kId, "id: 11111111-2222-4333-8444-555555555555\nname: x\n");
  EXPECT_FALSE(wait_for_copilot_session_state(kId, quick).found);
  // Without an id in the file, the id of the folder is used. The extra spaces around the name
  // check the trimming.
  make_session(kId, "cwd: /tmp\nname:  Named \n");
  CopilotCreatedSessionState state = wait_for_copilot_session_state(kId, quick);
  EXPECT_TRUE(state.found);
  EXPECT_EQ(state.session_id, kId);
  EXPECT_EQ(state.workspace_name, "Named");
  EXPECT_EQ(state.session_folder, sessions() / kId);
  EXPECT_EQ(read_copilot_workspace_cwd(state.session_folder), std::optional<fs::path>("/tmp"));
}

TEST_F(CopilotCliTest, CreatePassesPromptAndNameWholeAndCountsThePrompt) {
  // Begins with a dash and spans two lines, so it would be read as an option or be split if it
  // were not passed in the joined form.
  const std::string prompt = "-x first\nsecond";
  CreateResult result = create_copilot_cli_provider(create_request("-Name Two", prompt));
  ASSERT_TRUE(result.accepted) << result.error << " " << result.evidence;
  EXPECT_EQ(result.state, "created_session");
  EXPECT_EQ(result.correlation_state, "requested_session_metadata_verified");
  // The id is generated during the create, so the test has to take it from the result before it
  // can check paths and arguments.
  const std::string id = copilot_session_id_from_provider_session_id(result.provider_session_id);
  ASSERT_FALSE(id.empty());
  // The "|-" block name is read as its text.
  EXPECT_EQ(result.provider_title, "-Name Two");
  EXPECT_EQ(result.agent.display_name, "-Name Two");
  EXPECT_EQ(result.agent.source, "created_copilot_cli");
  EXPECT_NE(result.evidence.find("prompt_integrity=verified_exact_user_message"),
            std::string::npos);

  const std::vector<nlohmann::json> all = runs();
  // One run is the `--version` probe and the other the create itself; a retry or a second probe
  // would break this count.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["args"], nlohmann::json::array({"--version"}));
  const std::string config = (mcp() / ("copilot-cli-" + id + ".json")).string();
  // The whole array is compared, so a new, missing or reordered argument fails here and this list
  // must change together with run_copilot_cli.
  EXPECT_EQ(
      all[1]["args"],
      nlohmann::json::array({"-C", work().string(), "--disable-builtin-mcps",
                             "--no-custom-instructions", "--allow-all-tools", "--output-format",
                             "json", "--additional-mcp-config", "@" + config,
                             "--available-tools=tamrel-tamrel_send_message,tamrel-tamrel_whoami,"
                             "tamrel-tamrel_list_agents",
                             "--session-id", id, "--name=-Name Two", "--prompt=" + prompt}));
  EXPECT_NE(read_file(config).find("\"args\": [\"mcp-server\", \"--host\", \"copilot-cli\", "
                                   "\"--provider\", \"copilot_cli\"],"),
            std::string::npos);

  // A blank name has to lead to the default title and to a command line without `--name`.
  CreateResult unnamed = create_copilot_cli_provider(create_request("  ", "q"));
  ASSERT_TRUE(unnamed.accepted);
  const std::string other =
      copilot_session_id_from_provider_session_id(unnamed.provider_session_id);
  EXPECT_EQ(unnamed.provider_title, "Copilot CLI " + other.substr(0, 8));
  const nlohmann::json unnamed_args = runs().back()["args"];
  for (const auto& arg : unnamed_args) {
    // rfind with position 0 returns 0 only when the argument starts with the text, so this refuses
    // `--name=...` as well as a bare `--name`.
    EXPECT_NE(arg.get<std::string>().rfind("--name", 0), 0u);
  }
}

TEST_F(CopilotCliTest, CreateFailures) {
  // Two short attempts keep the missing-session case from going through the default wait of
  // several seconds.
  const CopilotSessionWait quick{2, std::chrono::milliseconds(1)};
  {
    // The fake stores another text than it was given, so the session exists but no event equals
    // `asked`, whose length is the 5 in the evidence. The blocks keep an override to its own case.
    ScopedEnv changed("FAKE_COPILOT_STORED_PROMPT", "changed");
    CreateResult result = create_copilot_cli_provider(create_request("A", "asked"), quick);
    EXPECT_EQ(result.error, "prompt_transport_corrupted");
    EXPECT_NE(result.evidence.find("prompt_bytes=5 exact_prompt_count=0"), std::string::npos);
    // A session was created, but the caller must not get an id for one whose prompt didn't arrive
    // intact.
    EXPECT_TRUE(result.provider_session_id.empty());
  }
  {
    // The fake exits with zero but leaves no session folder, so the failure comes from the wait
    // and not from the exit code.
    ScopedEnv none("FAKE_COPILOT_NO_SESSION", "1");
    CreateResult result = create_copilot_cli_provider(create_request("A", "asked"), quick);
    EXPECT_EQ(result.correlation_state, "missing_requested_session_metadata");
  }
  {
    // A nonzero exit is reported before any wait for metadata, with the output put on one line.
    ScopedEnv failed("FAKE_COPILOT_EXIT", "9");
    ScopedEnv output("FAKE_COPILOT_OUTPUT", "bad\nthing");
    CreateResult result = create_copilot_cli_provider(create_request("A", "asked"), quick);
    EXPECT_EQ(result.correlation_state, "provider_rejected");
    EXPECT_NE(result.evidence.find("exit_code=9 "), std::string::npos);
    EXPECT_NE(result.evidence.find("output=bad thing"), std::string::npos);
  }
  // Names Copilot refuses are refused before any run, with Copilot's own reason.
  const std::size_t before_names = runs().size();
  // The explicit length 5 keeps the bytes after the NUL; built from the literal alone, the string
  // would stop at `nul` and be a valid name.
  for (const auto& [name, reason] : std::vector<std::pair<std::string, std::string>>{
           {"say \"hi\"", "Session name must not contain double quotes."},
           {"two\nlines", "Session name must not contain control characters."},
           {std::string("nul\0x", 5), "Session name must not contain control characters."},
           {"tab\there", "Session name must not contain control characters."},
       }) {
    CreateResult refused = create_copilot_cli_provider(create_request(name, "q"), quick);
    EXPECT_EQ(refused.error, reason) << name;
    EXPECT_EQ(refused.correlation_state, "invalid_session_name");
  }
  // An unchanged count shows that not even the `--version` probe ran for these names.
  EXPECT_EQ(runs().size(), before_names);
  EXPECT_EQ(create_copilot_cli_provider(create_request("A", " "), quick).correlation_state,
            "missing_initial_message");
  // The folder is named but never created, so only the cwd check can fail.
  CreateRequest no_cwd = create_request("A", "q");
  no_cwd.cwd = (work() / "gone").string();
  EXPECT_EQ(create_copilot_cli_provider(no_cwd, quick).correlation_state, "missing_cwd");
  {
    // A candidate that answers the probe with 1 is passed over, which leaves no program to use.
    ScopedEnv version("FAKE_COPILOT_VERSION_EXIT", "1");
    EXPECT_EQ(create_copilot_cli_provider(create_request("A", "q"), quick).correlation_state,
              "missing_executable");
  }
  // Comes last because the status file stays in place and gates all later creates and sends in
  // this test.
  fs::create_directories(state_.root() / "status");
  write_file(state_.root() / "status" / "copilot-cli-patch.json",
             R"({"provider":"copilot_cli","patch_status":"failed"})");
  CreateResult gated = create_copilot_cli_provider(create_request("A", "q"), quick);
  EXPECT_EQ(gated.correlation_state, "patch_status_gate");
  EXPECT_EQ(gated.error, "Copilot CLI metadata patch is unhealthy");
  // No session folder exists for this id, so getting the gate's method name also shows that the
  // gate is checked before the folder.
  DeliveryResult sent =
      send_copilot_cli_message(send_request(std::string("copilot_cli:session:") + kId, "hi"));
  EXPECT_EQ(sent.method_used, "copilot_cli_patch_status_gate");
}

TEST_F(CopilotCliTest, SendResumesAndProvesTheExactPrompt) {
  // Looks like an option and has a line break, to show that standard input carries it unchanged.
  const std::string body = "-p looks like an option\nand spans lines";
  // The log already holds this body once, so the send passes only if the count rises from 1 to 2.
  make_session(kId, "id: " + std::string(kId) + "\ncwd: " + work().string() + "\n",
               user_message(body) + "\n");
  const std::string session = std::string("copilot_cli:session:") + kId;
  DeliveryResult result = send_copilot_cli_message(send_request(session, body));
  EXPECT_TRUE(result.accepted) << result.error << " " << result.evidence;
  EXPECT_EQ(result.state, "provider_write_succeeded");
  EXPECT_EQ(result.delivered_session_id, session);
  const nlohmann::json args = runs().back()["args"];
  EXPECT_EQ(args.back(), std::string("--resume=") + kId);
  EXPECT_EQ(runs().back()["stdin"], body);
  // A resume must carry none of the options that belong to a create, nor the prompt as an
  // argument.
  for (const auto& arg : args) {
    EXPECT_NE(arg, "--session-id");
    EXPECT_NE(arg, "-p");
    EXPECT_NE(arg.get<std::string>().rfind("--name", 0), 0u);
    EXPECT_NE(arg.get<std::string>().rfind("--prompt", 0), 0u);
  }

  // Past the 128 KiB that one argument may hold.
  std::string large = "--dash first\n";
  while (large.size() < 200 * 1024) large += "more text of a long message\n";
  // The body is over 200 * 1024 = 204800 bytes, and the exact match shows that it arrived without
  // being cut.
  DeliveryResult whole = send_copilot_cli_message(send_request(session, large));
  EXPECT_TRUE(whole.accepted) << whole.error << " " << whole.evidence;
  EXPECT_NE(whole.evidence.find("prompt_bytes=" + std::to_string(large.size())), std::string::npos);

  // The log now holds the body twice, from the seeded event and the first send. The altered text
  // matches neither, so the count stays at 2 and the send fails although the CLI exits normally.
  ScopedEnv changed("FAKE_COPILOT_STORED_PROMPT", "altered");
  DeliveryResult corrupted = send_copilot_cli_message(send_request(session, body));
  EXPECT_FALSE(corrupted.accepted);
  EXPECT_EQ(corrupted.error, "prompt_transport_corrupted");
  EXPECT_NE(corrupted.evidence.find("exact_prompt_count_before=2 exact_prompt_count_after=2"),
            std::string::npos)
      << corrupted.evidence;
}

TEST_F(CopilotCliTest, SendRefusals) {
  const std::string session = std::string("copilot_cli:session:") + kId;
  // One id tries to climb out of the sessions folder, the other is a valid UUID without its
  // prefix; both must get the same refusal.
  for (const std::string& bad : {std::string("copilot_cli:session:../../x"), std::string(kId)}) {
    DeliveryResult result = send_copilot_cli_message(send_request(bad, "hi"));
    EXPECT_EQ(result.error, "Copilot provider session id is missing copilot_cli:session:<uuid>");
    EXPECT_EQ(result.evidence, "provider_session_id=" + bad);
  }
  // A refused id must leave no trace: no CLI run and no MCP configuration folder.
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(fs::exists(mcp()));

  // From here on the id is valid, and each step repairs the cause of the previous failure so that
  // the send gets one check further.
  EXPECT_EQ(send_copilot_cli_message(send_request(session, "hi")).error,
            "Copilot session-state directory was not found");
  make_session(kId, "id: x\nname: n\n");
  EXPECT_EQ(send_copilot_cli_message(send_request(session, "hi")).error,
            "Copilot workspace.yaml does not include a cwd for documented CLI resume");
  make_session(kId, "cwd: " + (work() / "gone").string() + "\n");
  EXPECT_EQ(send_copilot_cli_message(send_request(session, "hi")).error,
            "Copilot session cwd no longer exists");
  make_session(kId, "cwd: " + work().string() + "\n");
  // The session is complete now, so the run itself is reached and its exit code is what fails.
  ScopedEnv failed("FAKE_COPILOT_EXIT", "4");
  EXPECT_EQ(send_copilot_cli_message(send_request(session, "hi")).error,
            "Copilot CLI resume command failed");

  // The rename must be refused with the provider named in the error, and never be marked as
  // accepted.
  RenameRequest rename;
  rename.target.provider = "copilot_cli";
  rename.new_name = "x";
  RenameResult renamed = rename_copilot_cli_provider(rename);
  EXPECT_EQ(renamed.error, "provider 'copilot_cli' rename is not implemented in Tamrel yet");
  EXPECT_EQ(renamed.method_used, "copilot_cli_rename_not_implemented");
  EXPECT_FALSE(renamed.accepted);
}

// Both kinds of session lie in the same folder and client_name tells them apart: `github/cli`
// belongs to the CLI list and `vscode` to the editor list. One row in each shows that neither
// leaks into the other.
TEST_F(CopilotCliTest, CommandLineSessionsAreNeverVsCodeChats) {
  make_session(kId,
               "id: " + std::string(kId) + "\nclient_name: github/cli\nname: |-\n  Pilot chat\n");
  const std::string editor = "11111111-2222-4333-8444-555555555555";
  make_session(editor, "id: " + editor + "\nclient_name: vscode\nname: Editor chat\n");
  DiscoveryReport vscode = discover_vscode_copilot_backed_chats("");
  ASSERT_EQ(vscode.rows.size(), 1u);
  EXPECT_EQ(vscode.rows[0].display_name, "Editor chat");
  DiscoveryReport cli = discover_copilot_cli_sessions("");
  ASSERT_EQ(cli.rows.size(), 1u);
  EXPECT_EQ(cli.rows[0].display_name, "Pilot chat");
}

// Checks which source wins when several name the calling session. Only kId has a session folder;
// the other id is well-formed but has none.
TEST_F(CopilotCliTest, CallerFromTheCopilotSessionVariable) {
  make_session(kId, "id: " + std::string(kId) + "\nname: Pilot\n");
  McpHostConfig config;
  config.host_kind = "copilot-cli";
  config.provider = "copilot_cli";
  const std::string other = "11111111-2222-4333-8444-555555555555";
  // The call's own `_meta` holds only a progress token, while the one inside the arguments names
  // the other session, so the result shows which source was used.
  const std::string params = R"({"name":"tamrel_send_message","_meta":{"progressToken":3},)"
                             R"("arguments":{"_meta":{"sessionId":")" +
                             other + R"("}}})";

  config.copilot_agent_session_id = kId;
  McpCallerIdentity identity = resolve_mcp_caller_identity(config, params);
  EXPECT_EQ(identity.sender_session_id, std::string("copilot_cli:session:") + kId);
  // The source text records that the variable was confirmed by a session folder on disk.
  EXPECT_EQ(identity.identity_source, "copilot_agent_session_id+copilot_cli_session_state");

  // Without a call "_meta" the variable still comes before the arguments' "_meta".
  const std::string args_only = R"({"arguments":{"_meta":{"sessionId":")" + other + R"("}}})";
  EXPECT_EQ(resolve_mcp_caller_identity(config, args_only).sender_session_id,
            std::string("copilot_cli:session:") + kId);

  // A variable that is no UUID, or names no session folder, is passed over: the arguments'
  // "_meta" fills what the call's own lacks.
  for (const std::string& bad : {std::string("not-a-uuid"), other}) {
    config.copilot_agent_session_id = bad;
    identity = resolve_mcp_caller_identity(config, params);
    EXPECT_EQ(identity.sender_session_id, "copilot_cli:session:" + other) << bad;
    // In the second round the variable and the arguments hold the same id, so the id alone can't
    // show which was used; the identity source does.
    EXPECT_NE(identity.identity_source, "copilot_agent_session_id+copilot_cli_session_state");
  }
}

}  // namespace
}  // namespace tamrel
