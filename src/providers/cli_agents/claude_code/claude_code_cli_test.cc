/*
 * Tests the Claude Code CLI adapter in two layers: the text and file helpers directly, and create,
 * send and rename against a fake `claude` program. The fixture gives each test its own home folder
 * and state root, and environment variables steer what the fake prints, how it exits and what it
 * writes into the transcript. Tests then compare the returned result with the logged runs and the
 * files left behind. A resume needs a transcript with a working folder, so send and rename tests
 * write one first unless its absence is the point.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>

#include "foundation/bounded_process.h"
#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "providers/cli_agents/claude_code/claude_code_cli_files.h"
#include "providers/cli_agents/claude_code/claude_code_cli_mcp_config.h"
#include "providers/cli_agents/claude_code/claude_code_cli_provider.h"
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

// Lower-case UUID text, because the file search matches names exactly and the id parser accepts
// nothing but a UUID.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// One transcript line without its line end. Tests that put it into a transcript add "\n"
// themselves, while those that use it as program output do not need to.
constexpr const char* kToolUse =
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"mcp__tamrel__tamrel_send_message","input":{}}]}})";

// A state root, a home folder of its own and the fake `claude` first on PATH; every run of the
// fake is logged as one JSON line.
class ClaudeCliTest : public ::testing::Test {
 protected:
  fs::path home() const { return provider_.home(); }
  fs::path work() const { return provider_.work(); }
  fs::path mcp() const { return state_.root() / "mcp"; }

  // The first line always carries an existing working folder, so the session can be resumed. Lines
  // in `extra` come after it, and a later "cwd" there would win. Calling this again for the same
  // id rewrites the file, which resets a session between cases.
  fs::path write_transcript(const std::string& id, const std::string& extra = "") {
    const fs::path file = home() / ".claude" / "projects" / "-work" / (id + ".jsonl");
    fs::create_directories(file.parent_path());
    write_file(
        file,
        nlohmann::json({{"type", "user"}, {"sessionId", id}, {"cwd", work().string()}}).dump() +
            "\n" + extra);
    return file;
  }

  std::vector<nlohmann::json> runs() const { return provider_.runs(); }

  // The display name "Helper" is what send should write into the MCP configuration as the sender
  // name, and one test looks for it there.
  static DeliveryRequest send_request(const std::string& session, const std::string& body) {
    DeliveryRequest request;
    request.target.provider = "claude_code_cli";
    request.target.provider_session_id = session;
    request.target.display_name = "Helper";
    request.final_visible_body = body;
    return request;
  }

  // The old display name differs from the names requested, so a test can see it move to the
  // agent's aliases.
  static RenameRequest rename_request(const std::string& new_name) {
    RenameRequest request;
    request.target.provider = "claude_code_cli";
    request.target.provider_session_id = std::string("claude_code_cli:session:") + kId;
    request.target.display_name = "Old name";
    request.new_name = new_name;
    return request;
  }

  // Name and message are passed on untrimmed, which leaves the trimming and the blank-message
  // check to the code under test.
  CreateRequest create_request(const std::string& name, const std::string& message) {
    CreateRequest request;
    request.provider = "claude_code_cli";
    request.requested_name = name;
    request.initial_message = message;
    request.cwd = work().string();
    return request;
  }

  // Must stay declared before `state_`: members are initialised in declaration order, and `state_`
  // is a reference obtained from this object.
  testing::FakeProviderHome provider_{{"fake_claude", {"claude"}, "FAKE_CLAUDE_LOG"}};
  const SendStateRoot& state_ = provider_.state();
};

TEST(ClaudeCliFiles, SessionIdsFromProviderSessionIds) {
  const std::string id = kId;
  // Blanks around the whole text and after the prefix are dropped, but the prefix itself is
  // matched with its case. A bare id without the prefix is refused, so a caller cannot pass one by
  // mistake.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude_code_cli:session:" + id, id},
      {"  claude_code_cli:session:   " + id + "  ", id},
      {"claude_code_cli:session:", ""},
      {"CLAUDE_CODE_CLI:session:" + id, ""},
      {id, ""},
      // Ids name files in the state root and go on a command line: UUID texts only.
      {"claude_code_cli:session:../../x", ""},
      {"claude_code_cli:session:-p", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(claude_session_id_from_provider_session_id(text), expected) << text;
  }
}

TEST(ClaudeCliFiles, NewSessionIdsAreVersionFourUuids) {
  std::set<std::string> seen;
  // Index 14 is the first character of the third group and holds the version, 4. Index 19 starts
  // the fourth group and holds the variant, which must be 8, 9, a or b. The set then shows that no
  // two of the 200 ids are equal.
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_claude_session_id();
    ASSERT_TRUE(is_uuid_text(id)) << id;
    EXPECT_EQ(id, to_lower_ascii(id));
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ClaudeCliFiles, StreamJsonUserLine) {
  // The line end inside the text must come out as an escaped \n, since the CLI reads one message
  // per line. Only the last character is a real line end.
  EXPECT_EQ(claude_stream_json_user_line("a \"b\"\n"),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\","
            "\"text\":\"a \\\"b\\\"\\n\"}]}}\n");
}

TEST(ClaudeCliFiles, CompletedTurnMcpLossAndRefusal) {
  EXPECT_TRUE(claude_transcript_has_completed_turn(
      "x\n{\"type\":\"assistant\",\"message\":{\"stop_reason\":\"end_turn\"}}\n"));
  // Blanks around the colons, a capital in the key and an upper-case reason are all accepted, so
  // the match does not depend on how the JSON was printed.
  EXPECT_TRUE(claude_transcript_has_completed_turn(
      "{ \"Type\" : \"assistant\", \"message\": {\"stop_reason\" :\t\"END_TURN\"}}"));
  EXPECT_FALSE(claude_transcript_has_completed_turn(
      "{\"type\":\"assistant\",\"message\":{\"stop_reason\":\"tool_use\"}}"));
  // Both halves must be on one line, and be the line's members, not text inside a value.
  EXPECT_FALSE(claude_transcript_has_completed_turn(
      "{\"type\":\"assistant\"}\n{\"stop_reason\":\"end_turn\"}"));
  EXPECT_FALSE(claude_transcript_has_completed_turn(
      R"({"type":"assistant","message":{"stop_reason":"tool_use","content":"\"stop_reason\":\"end_turn\""}})"));
  // The stop reason may stand beside the type as well as inside the message.
  EXPECT_TRUE(claude_transcript_has_completed_turn(
      "{\"type\":\"assistant\",\"stop_reason\":\"end_turn\"}"));

  // The pending list has to name the server itself. In the next case the list is empty and the
  // word "tamrel" merely follows later, which must not count as a lost server.
  EXPECT_TRUE(claude_mcp_server_unavailable("{\"PendingMcpServers\":[\"other\",\"tamrel\"]}"));
  EXPECT_FALSE(claude_mcp_server_unavailable("{\"pendingMcpServers\":[]} then tamrel later"));
  EXPECT_TRUE(claude_mcp_server_unavailable("MCP server tamrel is disconnected"));
  EXPECT_FALSE(claude_mcp_server_unavailable("all good"));

  // Upper-case letters do not matter here, and an ordinary answer such as "done" must not be taken
  // for a refusal.
  EXPECT_TRUE(claude_refused_envelope("This looks like a Prompt Injection"));
  EXPECT_TRUE(claude_refused_envelope("I can't comply"));
  EXPECT_FALSE(claude_refused_envelope("done"));
}

TEST(ClaudeCliFiles, ToolUseScanner) {
  // The text block holds "}{" inside a string. A scanner that counted braces without honouring
  // strings would lose its place before it reached the tool-use object.
  const std::string nested =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"}{"},)"
      R"({"type":"tool_use","name":"mcp__tamrel__tamrel_send_message","input":{"a":[1,true,null]}}]}})";
  // The names count differently from the nesting. 127 arrays and the object make 128 levels,
  // exactly `kClaudeToolScanMaxDepth`, and pass. 129 arrays and the object make 130 and must fail.
  std::string deep_129;
  std::string deep_128;
  for (int i = 0; i < 129; ++i) deep_129 += "[";
  deep_129 += R"({"type":"tool_use","name":"tamrel_send_message"})";
  for (int i = 0; i < 129; ++i) deep_129 += "]";
  for (int i = 0; i < 127; ++i) deep_128 += "[";
  deep_128 += R"({"type":"tool_use","name":"tamrel_send_message"})";
  for (int i = 0; i < 127; ++i) deep_128 += "]";

  // A proof needs the right type, the right tool and a line that is valid JSON to its end. Both
  // the bare tool name and its prefixed forms count, other tools of the same server do not. One
  // bad escape, or a line cut off after a complete tool-use object, voids the whole line.
  const std::vector<std::pair<std::string, bool>> cases = {
      {nested, true},
      {"line one\n" + nested + "\nline three", true},
      {R"({"type":"tool_use","name":"mcp__tamrel.tamrel_send_message"})", true},
      {R"({"type":"tool_use","name":"mcp__tamrel__tamrel_whoami"})", false},
      {R"({"type":"tool_result","name":"tamrel_send_message"})", false},
      // The tool-use object is whole but its line is cut off.
      {R"({"content":[{"type":"tool_use","name":"tamrel_send_message"},{"x":)", false},
      // A later member of the same name replaces the earlier one.
      {R"({"type":"tool_use","name":"tamrel_send_message","type":"text"})", false},
      {R"({"type":"tool_use","name":"tamrel_send_message","s":"bad \q escape"})", false},
      {R"({"type":"tool_use","name":"tamrel_send_message","s":"\u00e9\n"})", true},
      {deep_128, true},
      {deep_129, false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(text_proves_claude_send_tool_call(text), expected) << text.substr(0, 200);
  }
  // The proof may come from either source. The output stays the same without a proof in both
  // checks, so only the transcript text changes the answer.
  BoundedProcessResult run;
  run.standard_output = "{\"result\":\"ok\"}";
  EXPECT_FALSE(run_proves_claude_send_tool_call(run, "{}"));
  EXPECT_TRUE(run_proves_claude_send_tool_call(run, kToolUse));
}

TEST_F(ClaudeCliTest, ExecutableOrder) {
  // The candidates are added from the lowest priority to the highest and none is taken away again,
  // so each step shows that the new one wins over those already there.
  fs::remove(state_.bin() / "claude");
  EXPECT_TRUE(find_claude_code_cli_executable().empty());

  fs::copy_file(fixture_program("fake_claude"), state_.bin() / "claude");
  EXPECT_EQ(find_claude_code_cli_executable(), state_.bin() / "claude");

  const fs::path npm = home() / ".config" / "npm" / "claude";
  fs::create_directories(npm.parent_path());
  fs::copy_file(fixture_program("fake_claude"), npm);
  EXPECT_EQ(find_claude_code_cli_executable(), npm);

  // A folder of that name is no program.
  const fs::path local = home() / ".local" / "bin" / "claude";
  // The folder sits at the path with the highest priority, so falling back to the npm program
  // shows that it was skipped and did not end the search.
  fs::create_directories(local);
  EXPECT_EQ(find_claude_code_cli_executable(), npm);
  fs::remove(local);
  fs::copy_file(fixture_program("fake_claude"), local);
  EXPECT_EQ(find_claude_code_cli_executable(), local);
}

TEST_F(ClaudeCliTest, TranscriptSearchAndWorkingFolder) {
  EXPECT_TRUE(find_claude_session_file(kId).empty());
  const fs::path projects = home() / ".claude" / "projects";
  // Upper-case names, another extension and a linked folder are not searched or matched.
  fs::create_directories(projects / "a");
  write_file(projects / "a" / (to_lower_ascii(kId) + ".JSONL"), "{}");
  write_file(projects / "a" / (std::string("0F8FAD5B") + std::string(kId).substr(8) + ".jsonl"),
             "{}");
  // The linked folder holds a file with exactly the right name. Only the rule that links are not
  // entered can explain the empty result below.
  const fs::path outside = state_.root().parent_path() / "outside";
  fs::create_directories(outside);
  write_file(outside / (std::string(kId) + ".jsonl"), "{}");
  fs::create_directory_symlink(outside, projects / "linked");
  EXPECT_TRUE(find_claude_session_file(kId).empty());

  const fs::path other = state_.root().parent_path() / "other";
  fs::create_directories(other);
  // The file holds four lines: the fixture's folder, then `other`, then a blank "cwd", then text
  // that is no JSON. The answer must be `other`, which shows that a later value replaces an
  // earlier one and that blank or unreadable lines are passed over.
  const fs::path file =
      write_transcript(kId, "{\"cwd\":\"" + other.string() + "\"}\n{\"cwd\":\"   \"}\nnot json\n");
  EXPECT_EQ(find_claude_session_file(kId), file);
  // The last non-empty "cwd" wins; blanks do not reset it.
  EXPECT_EQ(read_claude_session_cwd(file), other);
  // A missing transcript gives an empty path and no exception, the same answer as a transcript
  // without a folder.
  EXPECT_TRUE(read_claude_session_cwd(projects / "missing.jsonl").empty());
}

TEST_F(ClaudeCliTest, HelpProbe) {
  // This help text lists neither option, so both flags must stay false although the probe itself
  // ran well and exited with 0.
  ScopedEnv help("FAKE_CLAUDE_HELP", "Usage: claude\n  --verbose\n");
  ClaudeCodeCliCapabilities none = probe_claude_code_cli_help(state_.bin() / "claude");
  EXPECT_FALSE(none.strict_mcp_config);
  EXPECT_FALSE(none.session_name);
  EXPECT_EQ(none.evidence, "help_exit_code=0 strict_mcp_config=false session_name=false");
  ScopedEnv full("FAKE_CLAUDE_HELP", "--strict-mcp-config\n-n, --name <name>\n");
  // The evidence is compared whole because send and rename copy it into their own evidence text.
  EXPECT_EQ(probe_claude_code_cli_help(state_.bin() / "claude").evidence,
            "help_exit_code=0 strict_mcp_config=true session_name=true");
}

TEST_F(ClaudeCliTest, ConfigurationTextAndPublish) {
  // Compares the text byte for byte, with a quote in the command and both a quote and a backslash
  // in the sender name. Each must be escaped wherever it appears, and the sender appears twice.
  EXPECT_EQ(claude_code_cli_mcp_config_text("/opt/t\"x", kId, "Ann \"Q\" \\", "/s/m.ready.json"),
            std::string("{\n"
                        "  \"mcpServers\": {\n"
                        "    \"tamrel\": {\n"
                        "      \"command\": \"/opt/t\\\"x\",\n"
                        "      \"args\": [\"mcp-server\", \"--host\", \"claude-code-cli\", "
                        "\"--provider\", \"claude_code_cli\", \"--provider-session-id\", \"") +
                kId +
                "\", \"--sender-name\", \"Ann \\\"Q\\\" \\\\\"],\n"
                "      \"env\": {\n"
                "        \"TAMREL_MCP_HOST\": \"claude-code-cli\",\n"
                "        \"TAMREL_MCP_PROVIDER\": \"claude_code_cli\",\n"
                "        \"TAMREL_PROVIDER_SESSION_ID\": \"" +
                kId +
                "\",\n"
                "        \"TAMREL_SENDER_NAME\": \"Ann \\\"Q\\\" \\\\\",\n"
                "        \"TAMREL_MCP_READY_FILE\": \"/s/m.ready.json\"\n"
                "      }\n"
                "    }\n"
                "  }\n"
                "}\n");

  // Removing the folder makes the first write create it again and take the path for a
  // configuration that does not exist yet.
  fs::remove_all(mcp());
  ClaudeCodeCliMcpConfig first = write_claude_code_cli_mcp_config(kId, "Ann \"Q\"");
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.config_path, mcp() / (std::string("claude-code-cli-") + kId + ".json"));
  EXPECT_EQ(first.ready_marker_path,
            mcp() / (std::string("claude-code-cli-") + kId + ".ready.json"));
  // Parsing the published file shows that the escaped name comes back as the original one.
  const nlohmann::json parsed = nlohmann::json::parse(read_file(first.config_path));
  EXPECT_EQ(parsed["mcpServers"]["tamrel"]["env"]["TAMREL_SENDER_NAME"], "Ann \"Q\"");
  EXPECT_EQ(parsed["mcpServers"]["tamrel"]["command"], current_executable_path().string());

  // A stale marker goes with the next write; the replacement leaves no backup or temporary.
  write_file(
      first.ready_marker_path,
      std::string(
          R"({"state":"tools_list_ready","provider":"claude_code_cli","provider_session_id":")") +
          kId + "\"}");
  // The marker must count as ready now, or the check after the second write would pass for a
  // marker that was never valid.
  EXPECT_TRUE(claude_code_cli_mcp_ready(first.ready_marker_path, kId));
  // The configuration exists this time, so this write goes through the backup and the replacing
  // move.
  ClaudeCodeCliMcpConfig second = write_claude_code_cli_mcp_config(kId, "Bob");
  ASSERT_EQ(second.error, "");
  EXPECT_FALSE(fs::exists(first.ready_marker_path));
  EXPECT_FALSE(claude_code_cli_mcp_ready(second.ready_marker_path, kId));
  EXPECT_NE(read_file(second.config_path).find("\"TAMREL_SENDER_NAME\": \"Bob\""),
            std::string::npos);
  // Lists the whole folder, so a leftover backup, temporary file or marker would show up as a
  // second name.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(mcp())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{std::string("claude-code-cli-") + kId + ".json"});
}

TEST_F(ClaudeCliTest, ConfigurationPathHeldByAFolder) {
  const std::string other = "11111111-2222-4333-8444-555555555555";
  // A folder is not a regular file, so the write picks the move that refuses to replace and
  // reports that the name is taken.
  fs::create_directories(mcp() / ("claude-code-cli-" + other + ".json"));
  ClaudeCodeCliMcpConfig config = write_claude_code_cli_mcp_config(other, "Ann");
  EXPECT_EQ(config.error,
            "could not atomically publish Claude MCP configuration: file exists (errno 17)");
  // A failed write returns no path, and its temporary file must be gone as well.
  EXPECT_TRUE(config.config_path.empty());
  EXPECT_FALSE(fs::exists(mcp() / ("claude-code-cli-" + other + ".json.tmp")));
}

TEST_F(ClaudeCliTest, ReadinessMarkerTable) {
  const fs::path marker = state_.root() / "marker.json";
  const std::string id = kId;
  // An extra member such as "pid" is allowed, but all three expected members must match exactly.
  // The marker holds the bare id, so the prefixed form fails. One case cuts the id to
  // "0f8fad5b-d9cb-469f", which shows that a matching beginning is not enough.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"state":"tools_list_ready","provider":"claude_code_cli","provider_session_id":")" + id +
           R"(","pid":"1"})",
       true},
      {R"({"state":"tools_list_ready","provider":"claude_code_cli","provider_session_id":"claude_code_cli:session:)" +
           id + "\"}",
       false},
      {R"({"state":"tools_list_ready","provider":"copilot_cli","provider_session_id":")" + id +
           "\"}",
       false},
      {R"({"state":"starting","provider":"claude_code_cli","provider_session_id":")" + id + "\"}",
       false},
      {R"({"state":"tools_list_ready","provider":"claude_code_cli","provider_session_id":")" +
           to_lower_ascii("0F8FAD5B") + id.substr(8, 10) + "\"}",
       false},
      {R"({"state":true,"provider":"claude_code_cli","provider_session_id":")" + id + "\"}", false},
      {R"({"state":"tools_list_ready","provider":"claude_code_cli",)", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    write_file(marker, text);
    EXPECT_EQ(claude_code_cli_mcp_ready(marker, id), expected) << text;
  }
  // A file that does not exist yet is the normal state while the server is starting, so it must
  // read as not ready.
  EXPECT_FALSE(claude_code_cli_mcp_ready(state_.root() / "missing.json", id));
}

TEST_F(ClaudeCliTest, SendPassesTheBodyWholeOnStandardInput) {
  // Tamrel's nesting depth reaches its own probe, never the provider's run (nor its MCP server).
  ScopedEnv depth("TAMREL_PROCESS_DEPTH", "3");
  write_transcript(kId);
  // The tool call goes into the transcript while the fake runs, so it is part of the delta and can
  // serve as a proof.
  ScopedEnv append("FAKE_CLAUDE_APPEND", std::string(kToolUse) + "\n");
  ScopedEnv output("FAKE_CLAUDE_OUTPUT",
                   R"({"type":"result","is_error":false,"session_id":"s-1"})");
  // Past the 128 KiB that one argument may hold, and read as an option were it one.
  std::string body = "--dash first\nsecond line\n";
  while (body.size() < 200 * 1024) body += "more text of a long message\n";
  DeliveryResult result = send_claude_code_cli_message(
      send_request(std::string("claude_code_cli:session:") + kId, body));
  EXPECT_TRUE(result.accepted) << result.error << " " << result.evidence;
  EXPECT_EQ(result.state, "provider_write_succeeded");
  EXPECT_EQ(result.method_used, "claude_cli_print_resume");
  EXPECT_EQ(result.delivered_display_name, "Helper");
  EXPECT_NE(
      result.evidence.find("resumed_session_id=" + std::string(kId) + " response_session_id=s-1"),
      std::string::npos);

  const std::vector<nlohmann::json> all = runs();
  // Exactly two runs are expected, the help probe and then the resume. A further run could deliver
  // the message twice.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["args"], nlohmann::json::array({"--help"}));
  const std::string config = (mcp() / (std::string("claude-code-cli-") + kId + ".json")).string();
  // Comparing the full argument list also shows that no part of the body is on the command line.
  // The strict option stands there because the probe found it in the help text.
  EXPECT_EQ(all[1]["args"],
            nlohmann::json::array(
                {"-p", "--output-format", "json", "--resume", kId, "--mcp-config=" + config,
                 "--allowedTools=mcp__tamrel__tamrel_send_message,mcp__tamrel__tamrel_whoami,"
                 "mcp__tamrel__tamrel_list_agents",
                 "--strict-mcp-config"}));
  EXPECT_EQ(all[1]["prompt"], body);
  // The probe sees the depth of 3 raised by one to 4. The resumed run must not see the variable at
  // all.
  EXPECT_EQ(all[0].value("depth", ""), "4");
  EXPECT_FALSE(all[1].contains("depth"));
  EXPECT_EQ(all[1]["cwd"], work().string());
  EXPECT_NE(read_file(config).find("\"TAMREL_SENDER_NAME\": \"Helper\""), std::string::npos);
}

TEST_F(ClaudeCliTest, SendOutcomes) {
  const std::string session = std::string("claude_code_cli:session:") + kId;
  // Each row sets what the fake prints, what it appends to the transcript or puts in its place,
  // and its exit code. The last fields hold the expected result; `facts` is looked at only for
  // accepted rows.
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> append;
    std::optional<std::string> replace;
    std::string exit_code;
    bool prompt_recorded;  // Claude wrote the message into the transcript
    bool accepted;
    std::string error;
    std::string facts;  // the proof's two facts in a success's evidence
  };
  const std::string no_call = "transcript_user_message=true tamrel_tool_call=false";
  // The rows separate the two proofs and the order of the checks. The same refusal text is
  // accepted when the message is in the transcript and fails when it is not. The torn line stops
  // after 100 characters, inside the tool name. "hi " with a trailing blank does not prove the
  // body "hi".
  const std::vector<Case> cases = {
      {"proof in the output", kToolUse, std::nullopt, std::nullopt, "0", true, true, "",
       "transcript_user_message=true tamrel_tool_call=true"},
      {"proof in the transcript delta", "{\"result\":\"ok\"}", std::string(kToolUse) + "\n",
       std::nullopt, "0", false, true, "", "transcript_user_message=false tamrel_tool_call=true"},
      // The transcript was rewritten shorter: the whole new text is the delta.
      {"transcript shrank", "{}", std::nullopt, std::string(kToolUse) + "\n", "0", false, true, "",
       "transcript_user_message=false tamrel_tool_call=true"},
      // The model answered in text only: the message is there all the same.
      {"message without a tool call", "{\"result\":\"Sure.\"}", std::nullopt, std::nullopt, "0",
       true, true, "", no_call},
      {"refusal with the message there", "{\"result\":\"I cannot comply\"}", std::nullopt,
       std::nullopt, "0", true, true, "", no_call},
      {"proof only before the run", "{}", std::nullopt, std::nullopt, "0", false, false,
       "Claude completed the resumed turn without a Tamrel MCP tool call", ""},
      {"error response beats the proof", R"({"is_error":true})", std::string(kToolUse) + "\n",
       std::nullopt, "0", true, false, "Claude CLI reported an error response", ""},
      {"non-zero exit", kToolUse, std::nullopt, std::nullopt, "3", true, false,
       "Claude CLI resume command failed", ""},
      {"server pending", R"({"pendingMcpServers":["tamrel"]})", std::nullopt, std::nullopt, "0",
       false, false, "Claude Tamrel MCP server was not ready for the resumed turn", ""},
      {"refusal", "{\"result\":\"I cannot comply\"}", std::nullopt, std::nullopt, "0", false, false,
       "Claude refused the Tamrel envelope instead of using the Tamrel MCP tool", ""},
      {"torn proof line", "{}", std::string(kToolUse).substr(0, 100) + "\n", std::nullopt, "0",
       false, false, "Claude completed the resumed turn without a Tamrel MCP tool call", ""},
      // Another text than the body proves nothing.
      {"another message", "{}",
       R"({"type":"user","message":{"content":"hi "}})"
       "\n",
       std::nullopt, "0", false, false,
       "Claude completed the resumed turn without a Tamrel MCP tool call", ""},
  };
  // The transcript is rewritten for every row, so nothing a previous run appended can help the
  // next one.
  for (const Case& c : cases) {
    // A proof that was in the transcript before the run never counts, nor the same message.
    write_transcript(
        kId, std::string(kToolUse) + "\n" + R"({"type":"user","message":{"content":"hi"}})" + "\n");
    ScopedEnv output("FAKE_CLAUDE_OUTPUT", c.output);
    ScopedEnv append("FAKE_CLAUDE_APPEND", c.append);
    ScopedEnv replace("FAKE_CLAUDE_REPLACE", c.replace);
    ScopedEnv exit("FAKE_CLAUDE_EXIT", c.exit_code);
    // An empty optional here leaves the fake recording the prompt, which is its usual behaviour.
    // Setting the variable takes that proof away, and only a tool call can then make the send
    // succeed.
    ScopedEnv drop("FAKE_CLAUDE_DROP_PROMPT",
                   c.prompt_recorded ? std::nullopt : std::optional<std::string>("1"));
    DeliveryResult result = send_claude_code_cli_message(send_request(session, "hi"));
    EXPECT_EQ(result.accepted, c.accepted) << c.name << ": " << result.evidence;
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_EQ(result.state, c.accepted ? "provider_write_succeeded" : "failed") << c.name;
    if (c.accepted) {
      EXPECT_NE(result.evidence.find(c.facts), std::string::npos) << c.name;
    }
  }
}

TEST_F(ClaudeCliTest, EvidenceCarriesWhatClaudePrintsOnStandardError) {
  write_transcript(kId);
  const std::string session = std::string("claude_code_cli:session:") + kId;
  {
    ScopedEnv stderr_text("FAKE_CLAUDE_STDERR", "API Error: 529 overloaded\n");
    ScopedEnv exit("FAKE_CLAUDE_EXIT", "1");
    // The fake prints its reason on standard error alone, so finding it in the evidence shows that
    // both streams are quoted.
    DeliveryResult result = send_claude_code_cli_message(send_request(session, "hi"));
    EXPECT_EQ(result.error, "Claude CLI resume command failed");
    EXPECT_NE(result.evidence.find("output=API Error: 529 overloaded"), std::string::npos)
        << result.evidence;
  }
  // The JSON answer is read from standard output alone: an error text beside it changes nothing.
  ScopedEnv stderr_text("FAKE_CLAUDE_STDERR", "{\"is_error\":true}\n");
  ScopedEnv output("FAKE_CLAUDE_OUTPUT", kToolUse);
  DeliveryResult result = send_claude_code_cli_message(send_request(session, "hi"));
  EXPECT_TRUE(result.accepted) << result.error << " " << result.evidence;
}

TEST_F(ClaudeCliTest, SendAndRenameRefuseBeforeAnyRun) {
  // The prefix without an id, a path in place of the id, and an id without the prefix must all be
  // refused by both operations with the same error.
  for (const std::string& session :
       {std::string("claude_code_cli:session:"), std::string("claude_code_cli:session:../../x"),
        std::string(kId)}) {
    DeliveryResult sent = send_claude_code_cli_message(send_request(session, "hi"));
    EXPECT_EQ(sent.error, kClaudeMissingSessionId);
    EXPECT_EQ(sent.evidence, "provider_session_id=" + session);
    RenameRequest rename = rename_request("New");
    rename.target.provider_session_id = session;
    EXPECT_EQ(rename_claude_code_cli_provider(rename).error, kClaudeMissingSessionId);
  }
  // No logged run and no MCP folder show that the id was checked before the help probe and before
  // anything was written.
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(fs::exists(mcp()));

  // From here one obstacle is removed at a time: first no transcript, then one without a folder,
  // then one whose folder is gone. Each step must give its own error.
  DeliveryRequest request = send_request(std::string("claude_code_cli:session:") + kId, "hi");
  EXPECT_EQ(send_claude_code_cli_message(request).error, "Claude JSONL session file was not found");
  const fs::path file = home() / ".claude" / "projects" / "p" / (std::string(kId) + ".jsonl");
  fs::create_directories(file.parent_path());
  write_file(file, "{\"type\":\"user\"}\n");
  EXPECT_EQ(send_claude_code_cli_message(request).error,
            "Claude JSONL session file does not include a cwd for documented CLI resume");
  write_file(file, "{\"cwd\":\"/no/such/folder\"}\n");
  EXPECT_EQ(send_claude_code_cli_message(request).error, "Claude session cwd no longer exists");
  // The transcript still names a folder that does not exist, so this error also shows that the
  // executable is looked for before the session.
  fs::remove(state_.bin() / "claude");
  EXPECT_EQ(send_claude_code_cli_message(request).error, kClaudeMissingExecutable);
}

TEST_F(ClaudeCliTest, RenameVerifiedOnlyByTheTranscript) {
  write_transcript(kId);
  // The blanks around the name must be gone from the command line, from the verified title and
  // from the agent's display name.
  RenameResult renamed = rename_claude_code_cli_provider(rename_request("  New name "));
  EXPECT_TRUE(renamed.accepted) << renamed.error << " " << renamed.evidence;
  EXPECT_EQ(renamed.state, "renamed_session");
  EXPECT_EQ(renamed.verification_state, "verified");
  EXPECT_EQ(renamed.verified_provider_title, "New name");
  EXPECT_EQ(renamed.agent.display_name, "New name");
  EXPECT_EQ(renamed.agent.aliases, std::vector<std::string>{"Old name"});
  EXPECT_EQ(renamed.agent.source, "renamed_claude_cli_native_name_flag");
  EXPECT_NE(renamed.evidence.find("process_exit_code=0 process_timed_out=false "
                                  "provider_title_verified=true no_chat_prompt_sent=true"),
            std::string::npos);
  EXPECT_EQ(runs().back()["args"], nlohmann::json::array({"-p", "--output-format", "json",
                                                          "--resume", kId, "--name", "New name"}));
  // Rename starts no MCP server for the session, so it must not create a configuration either.
  EXPECT_FALSE(fs::exists(mcp()));

  {
    // The fake stores a title that differs only in case. The transcript still holds "New name"
    // from the first rename, so failing here also shows that the last title decides.
    ScopedEnv title("FAKE_CLAUDE_TITLE", "new name");
    RenameResult unverified = rename_claude_code_cli_provider(rename_request("New name"));
    EXPECT_FALSE(unverified.accepted);
    EXPECT_EQ(unverified.verification_state, "unverified");
    EXPECT_EQ(unverified.error, "Claude CLI did not persist the requested session name");
    EXPECT_NE(unverified.evidence.find("last_provider_title=new name"), std::string::npos);
  }
  {
    // A run stopped at its time-out still counts when the transcript holds the name.
    ScopedEnv sleep("FAKE_CLAUDE_SLEEP_MS", "60000");
    ScopedEnv exit("FAKE_CLAUDE_EXIT", "1");
    ClaudeCodeCliTimings timings;
    timings.rename_timeout_ms = 300;
    RenameResult late = rename_claude_code_cli_provider(rename_request("Later"), timings);
    EXPECT_TRUE(late.accepted) << late.evidence;
    EXPECT_NE(late.evidence.find("process_timed_out=true"), std::string::npos);
  }
  // A name of blanks is empty after trimming, and this is reported before the program is even
  // looked for.
  EXPECT_EQ(rename_claude_code_cli_provider(rename_request("  ")).error,
            "new Claude CLI session name was empty");
  // This help text mentions "--name NAME" without the short form and is not taken as support,
  // whereas "-n, --name <name>" is in the probe's own test.
  ScopedEnv help("FAKE_CLAUDE_HELP", "--strict-mcp-config\n--name NAME\n");
  RenameResult no_option = rename_claude_code_cli_provider(rename_request("X"));
  EXPECT_EQ(no_option.error,
            "installed Claude CLI does not expose the native --name session option");
}

TEST_F(ClaudeCliTest, StagedCreateWritesTheRealMessageOnlyAfterTheGate) {
  ScopedEnv send("FAKE_CLAUDE_SEND", "1");
  ScopedEnv output("FAKE_CLAUDE_OUTPUT", "{\"type\":\"system\"}\n");
  // The message starts with a dash and spans two lines, which shows that it travels as JSON on
  // standard input and is neither read as an option nor split into two messages.
  CreateResult result = create_claude_code_cli_provider(create_request(" Worker ", "-do it\nnow"));
  ASSERT_TRUE(result.accepted) << result.error << " " << result.evidence;
  EXPECT_EQ(result.state, "created_session");
  EXPECT_EQ(result.correlation_state, "requested_session_id");
  // The id is generated during the create, so the test takes it from the result and uses it to
  // work out the expected file name and arguments.
  const std::string id = claude_session_id_from_provider_session_id(result.provider_session_id);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(result.provider_title, "Worker");
  EXPECT_EQ(result.agent.display_name, "Worker");
  EXPECT_EQ(result.agent.provider_session_id, result.provider_session_id);
  EXPECT_EQ(result.agent.source, "created_claude_cli_single_process_readiness_gate");
  EXPECT_NE(result.evidence.find("mcp_tools_list_ready=true"), std::string::npos);

  const nlohmann::json run = runs().back();
  const std::string config = (mcp() / ("claude-code-cli-" + id + ".json")).string();
  EXPECT_EQ(run["args"],
            nlohmann::json::array(
                {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                 "--verbose", "--session-id", id, "--mcp-config=" + config,
                 "--allowedTools=mcp__tamrel__tamrel_send_message,mcp__tamrel__tamrel_whoami,"
                 "mcp__tamrel__tamrel_list_agents",
                 "--strict-mcp-config", "-n", "Worker"}));
  // The log keeps the lines without their line ends, so one is added before comparing. The order
  // matters: the warm-up text must be first, and the real message second.
  ASSERT_EQ(run["stdin"].size(), 2u);
  EXPECT_EQ(run["stdin"][0].get<std::string>() + "\n",
            claude_stream_json_user_line(kClaudeWarmupText));
  EXPECT_EQ(run["stdin"][1].get<std::string>() + "\n", claude_stream_json_user_line("-do it\nnow"));
}

TEST_F(ClaudeCliTest, StagedCreateFailures) {
  // The readiness wait is cut from 30 seconds to 1.5 and the transcript search from every 100 ms
  // to every 10 ms. Cases in which the gate never opens would otherwise take half a minute each.
  ClaudeCodeCliTimings timings;
  timings.readiness_timeout_ms = 1500;
  timings.transcript_search_interval_ns = 10000000;
  {
    // The warm-up turn ended but no server ever answered "tools/list".
    ScopedEnv mode("FAKE_CLAUDE_MCP", "none");
    CreateResult result = create_claude_code_cli_provider(create_request("", "question"), timings);
    EXPECT_EQ(result.correlation_state, "readiness_not_reached");
    EXPECT_EQ(result.error, "Claude CLI readiness gate timed out before the real message");
    EXPECT_NE(result.evidence.find("mcp_tools_list_ready=false warmup_completed=true"),
              std::string::npos)
        << result.evidence;
    // A create that never sent the real message must not return an id, or a caller could take the
    // session for a usable one.
    EXPECT_TRUE(result.provider_session_id.empty());
    // The run was stopped before it read a second line; a blank name gave the default name.
    std::vector<fs::path> configs;
    for (const auto& entry : fs::directory_iterator(mcp())) configs.push_back(entry.path());
    ASSERT_EQ(configs.size(), 1u);
    const nlohmann::json config = nlohmann::json::parse(read_file(configs[0]));
    const std::string name = config["mcpServers"]["tamrel"]["env"]["TAMREL_SENDER_NAME"];
    EXPECT_EQ(name.rfind("Claude Code CLI ", 0), 0u) << name;
    // The fixed beginning "Claude Code CLI " has 16 characters, so 8 more must follow it.
    EXPECT_EQ(name.size(), 24u);
  }
  {
    // A marker of another session keeps the gate shut.
    ScopedEnv other("FAKE_CLAUDE_MARKER_ID", "11111111-2222-4333-8444-555555555555");
    // The marker is complete and in the ready state but names another session, so the gate must
    // compare the id and not just find a file.
    CreateResult result = create_claude_code_cli_provider(create_request("A", "q"), timings);
    EXPECT_EQ(result.correlation_state, "readiness_not_reached");
  }
  {
    // The reverse of the first case: the server is ready but the warm-up turn never ends, and the
    // evidence must say which half is missing.
    ScopedEnv no_turn("FAKE_CLAUDE_NO_TURN", "1");
    CreateResult result = create_claude_code_cli_provider(create_request("A", "q"), timings);
    EXPECT_NE(result.evidence.find("mcp_tools_list_ready=true warmup_completed=false"),
              std::string::npos)
        << result.evidence;
  }
  {
    ScopedEnv exit("FAKE_CLAUDE_EXIT", "0");
    // Neither optional feature is in this help text, and the create must still go through without
    // them.
    ScopedEnv help("FAKE_CLAUDE_HELP", "--help only\n");
    ScopedEnv no_send("FAKE_CLAUDE_SEND", std::nullopt);
    {
      // With no prompt recorded and no tool call made there is nothing to prove delivery, so the
      // create fails although the program exits with 0. Outside this block the prompt is recorded
      // again and the same request succeeds.
      ScopedEnv drop("FAKE_CLAUDE_DROP_PROMPT", "1");
      CreateResult result = create_claude_code_cli_provider(create_request("A", "q"), timings);
      EXPECT_EQ(result.correlation_state, "tamrel_mcp_turn_not_proven");
      EXPECT_EQ(result.error, "Claude completed the staged message without a Tamrel MCP tool call");
    }
    // The model answered in text only: the first message is in the session, which is enrolled.
    CreateResult answered = create_claude_code_cli_provider(create_request("A", "q"), timings);
    EXPECT_TRUE(answered.accepted) << answered.error << " " << answered.evidence;
    EXPECT_EQ(answered.state, "created_session");
    EXPECT_EQ(answered.agent.provider_session_id, answered.provider_session_id);
    EXPECT_NE(answered.evidence.find("transcript_user_message=true tamrel_tool_call=false"),
              std::string::npos)
        << answered.evidence;
  }
  // A message of blanks counts as empty and gets its own correlation state.
  CreateResult blank = create_claude_code_cli_provider(create_request("A", "  "), timings);
  EXPECT_EQ(blank.correlation_state, "unsupported_empty_initial_message");
  // The path exists but is a regular file, so the check has to ask for a folder and not merely for
  // something at that path.
  CreateRequest bad_cwd = create_request("A", "q");
  bad_cwd.cwd = (state_.root() / "registry" / "agents.json").string();
  write_file(bad_cwd.cwd, "[]");
  EXPECT_EQ(create_claude_code_cli_provider(bad_cwd, timings).error,
            "Claude create cwd does not exist");
}

}  // namespace
}  // namespace tamrel
