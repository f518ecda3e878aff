/*
 * Feeds JSON-RPC text to the MCP request handler inside the test process and compares its replies,
 * along with the argument lists and standard input that the tools pass to the command runner. A
 * test usually goes through call(), which wraps the arguments in a tools/call request, and
 * handle(), which captures the reply. Commands land in the fixture's recorder, which answers with
 * a preset output and exit code. Set those presets before the call they should affect, and clear
 * runs_ when a check counts commands, since the record otherwise grows through the whole test.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mcp/cli_run.h"
#include "mcp/framing.h"
#include "mcp/request.h"
#include "mcp/tools.h"
#include "support/temp_dir.h"
#include "support/test_seams.h"

namespace tamrel {
namespace {

using Json = nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

// Handles one request in-process and returns what it wrote; the commands the tools run are
// recorded instead of run.
class McpTools : public ::testing::Test {
 protected:
  McpTools() {
    // The lambda holds this and fills the fixture's vectors, so it must not outlive the fixture.
    set_cli_command_runner_for_testing([this](const std::vector<std::string>& args) {
      runs_.push_back(args);
      // Reads standard input to its end, which is how message bodies and relay frames arrive.
      // Empty input is recorded too, so inputs_[i] belongs to runs_[i].
      std::string input(std::istreambuf_iterator<char>(std::cin), {});
      inputs_.push_back(input);
      // The preset text goes to std::cout, as a real command's output would. Replies must still
      // parse as one JSON document, so the tool has to collect this text into its result instead
      // of letting it reach the reply stream directly.
      std::cout << command_stdout_;
      return command_exit_code_;
    });
  }
  // Drops the recorder, which would otherwise point at a destroyed fixture when the next command
  // runs.
  ~McpTools() override { set_cli_command_runner_for_testing(nullptr); }

  // Returns the raw reply with its trailing newline, or an empty string when the handler stays
  // silent. Tests use it directly when exact bytes or silence matter.
  std::string handle(const std::string& request) {
    std::ostringstream out;
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    // Unframed output is the JSON text and a newline, which the exact comparisons below rely on.
    set_current_request_framed(false);
    handle_mcp_request(request, config_);
    // The old buffer goes back before out is destroyed; std::cout would otherwise keep writing
    // into a dead stream.
    std::cout.rdbuf(saved);
    return out.str();
  }
  // A null meta leaves _meta out altogether, which is how tests play a host that gives no sender
  // identity.
  Json call(const std::string& tool, const Json& arguments, const Json& meta = nullptr) {
    Json params = {{"name", tool}, {"arguments", arguments}};
    if (!meta.is_null()) params["_meta"] = meta;
    const Json request = {
        {"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"}, {"params", params}};
    // Parsing throws on an empty reply, so requests without an id have to go through handle()
    // instead.
    return Json::parse(handle(request.dump()));
  }
  // Works for tool results, including those with isError. A JSON-RPC error reply has no result
  // member, so at() throws and the test fails.
  static std::string text_of(const Json& reply) {
    return reply.at("result").at("content").at(0).at("text").get<std::string>();
  }

  // Declared before the environment overrides because they read its path while being built.
  // Members are destroyed in reverse order, so the folder also outlasts them.
  TempDir dir_;
  ScopedEnv state_{"LOCALAPPDATA", dir_.path().string()};
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv profile_{"USERPROFILE", std::nullopt};
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};
  McpHostConfig config_;
  std::vector<std::vector<std::string>> runs_;
  std::vector<std::string> inputs_;
  std::string command_stdout_;
  // One preset serves every command of a call. In a tool that registers the sender first, a
  // nonzero code therefore already fails the registration.
  int command_exit_code_ = 0;
};

TEST_F(McpTools, ToolsListIsTheFixedTable) {
  const std::string list = mcp_tools_list_json();
  // The byte count pins the whole text, so changing even one character count in a description
  // fails here. An intended change to the table needs this number updated, and the tool count
  // below if a tool is added or removed.
  EXPECT_EQ(list.size(), 5983u);
  // ordered_json keeps members as written. Plain Json sorts its keys, so the check for the last
  // property would test the alphabet instead of the table.
  const nlohmann::ordered_json tools = nlohmann::ordered_json::parse(list).at("tools");
  ASSERT_EQ(tools.size(), 14u);
  for (const auto& tool : tools) {
    EXPECT_EQ(tool.at("inputSchema").at("properties").items().begin().key().empty(), false);
    std::string last;
    // Each pass overwrites the name, which leaves the property that was written last.
    for (const auto& [name, value] : tool.at("inputSchema").at("properties").items()) last = name;
    EXPECT_EQ(last, "tamrelPath") << tool.at("name");
  }
  EXPECT_TRUE(list.starts_with(
      R"({"tools":[{"name":"tamrel_whoami","title":"Tamrel Who Am I","description":"Return the current host session identity as seen by Tamrel.","inputSchema":{"type":"object","properties":{"register":{"type":"boolean","default":false},"tamrelPath":{"type":"string","description":"Optional absolute path to tamrel. The native MCP server normally runs inside tamrel and does not need this."}}}},)"));
  EXPECT_NE(list.find(R"("delaySeconds":{"type":"integer","default":0})"), std::string::npos);
  EXPECT_NE(list.find(R"("provider":{"type":"string","default":"all"})"), std::string::npos);
  EXPECT_NE(list.find(R"("required":["target","body"]}}]})"), std::string::npos);
}

TEST_F(McpTools, InitializeNegotiatesTheVersion) {
  // A known version is trimmed and echoed: " 2024-11-05 " gives "2024-11-05". Anything else,
  // whether newer, older, cut short or empty, gets 2025-11-25. The case "2025-06-1" shows that a
  // mere prefix of a known version does not match.
  const std::pair<std::string, std::string> cases[] = {
      {" 2024-11-05 ", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"},   {"2099-01-01", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
      {"2025-06-1", "2025-11-25"},    {"", "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases) {
    const Json request = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "initialize"},
                          {"params", {{"protocolVersion", asked}}}};
    EXPECT_EQ(Json::parse(handle(request.dump())).at("result").at("protocolVersion"), answered)
        << asked;
  }
  const std::string text =
      handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":" "}})");
  // Compared as text because parsing would lose the member order. Only the start is pinned, as the
  // instructions run on after it.
  EXPECT_TRUE(text.starts_with(
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"Tamrel MCP","version":"0.1.0"},"instructions":"Use these tools for Tamrel operations from Codex. For sending, use tamrel_send_message only.)"))
      << text;
}

TEST_F(McpTools, ErrorsAndNotifications) {
  // The id comes back with its own type, here a string.
  EXPECT_EQ(handle(R"({"jsonrpc":"2.0","id":"p1","method":"ping"})"),
            "{\"jsonrpc\":\"2.0\",\"id\":\"p1\",\"result\":{}}\n");
  // An explicit null id still gets an answer, unlike the notification below, which has no id
  // member at all.
  EXPECT_EQ(handle(R"({"jsonrpc":"2.0","id":null,"method":"ping"})"),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n");
  // Method names are case-sensitive, and the unknown name is repeated as it was sent.
  EXPECT_EQ(handle(R"({"jsonrpc":"2.0","id":5,"method":"Ping"})"),
            "{\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-32601,\"message\":\"Method not "
            "found: Ping\"}}\n");
  EXPECT_EQ(handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "");
  // Broken text and batches have no id to answer to; the loop reads on after them.
  EXPECT_EQ(handle("not json"),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse "
            "error\"}}\n");
  // These are valid JSON but not a request object, hence -32600 rather than the parse error
  // -32700. A batch is refused even when the request inside it would be valid alone.
  for (const char* invalid : {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "[]", "7"}) {
    EXPECT_EQ(handle(invalid),
              "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":"
              "\"Invalid Request\"}}\n")
        << invalid;
  }
  EXPECT_EQ(call("Tamrel_Version", Json::object()).at("error").at("message"),
            "Unknown tool: Tamrel_Version");
  // A missing tool name is treated as an empty one, so nothing follows the colon in the message.
  EXPECT_EQ(Json::parse(handle(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{}})"))
                .at("error"),
            (Json{{"code", -32602}, {"message", "Unknown tool: "}}));
  // A tool call without an id runs but answers nothing.
  EXPECT_EQ(handle(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"tamrel_status"}})"),
            "");
  // The recorded command is the only sign that the silent call really ran.
  EXPECT_EQ(runs_.back(), (std::vector<std::string>{"status"}));
}

TEST_F(McpTools, ToolResultsCarryTheCommandOutcome) {
  struct Case {
    CliRunResult result;
    std::string text;
  };
  // Output is trimmed, and a stream that is blank after trimming gets no section: " \n\t" with "\n
  // " leaves just the label. Standard error gets a heading, and the exit code appears only when it
  // is not zero, negative codes included.
  const Case cases[] = {
      {{0, "tamrel 0.1.0\n", ""}, "Label\n\ntamrel 0.1.0"},
      {{0, "", ""}, "Label"},
      {{0, " \n\t", "\n "}, "Label"},
      {{1, "", "tamrel error: boom\n"}, "Label\n\nstderr:\ntamrel error: boom\n\nexit_code: 1"},
      {{-3, "out\n", ""}, "Label\n\nout\n\nexit_code: -3"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_cli_run_text("Label", c.result), c.text);
  EXPECT_EQ(mcp_text_tool_result("a\"b\nc"), R"({"content":[{"type":"text","text":"a\"b\nc"}]})");

  // With the recorder gone, the text has to come from the program's own version output, so this
  // line changes with the version number.
  set_cli_command_runner_for_testing(nullptr);
  const Json version = call("tamrel_version", Json::object());
  EXPECT_EQ(text_of(version), "Tamrel version\n\ntamrel 0.1.0");
}

TEST_F(McpTools, CommandToolsBuildTheirArgumentLists) {
  struct Case {
    std::string tool;
    Json arguments;
    std::vector<std::string> args;
  };
  // Optional strings are trimmed and left out when blank or null, so the provider "  " falls back
  // to "all". The json option defaults to true and null keeps the default, while false or "no"
  // drops the flag. A required value passes through as given: the empty name still yields --name
  // followed by "". A delay of "5" is accepted as text.
  const std::vector<Case> cases = {
      {"tamrel_list_agents", Json::object(), {"list", "agents"}},
      {"tamrel_discover", {{"provider", "  "}}, {"discover", "all", "--json"}},
      {"tamrel_discover",
       {{"json", false}, {"target", " x "}},
       {"discover", "all", "--target", "x"}},
      {"tamrel_discover", {{"json", "no"}}, {"discover", "all"}},
      {"tamrel_discover",
       {{"json", nullptr}, {"provider", "codex"}, {"node", nullptr}},
       {"discover", "codex", "--json"}},
      {"tamrel_rename_agent",
       {{"agent", "a"}, {"name", "b"}, {"delaySeconds", nullptr}},
       {"rename", "--agent", "a", "--name", "b"}},
      {"tamrel_rename_agent",
       {{"agent", "a"}, {"name", "b"}, {"delaySeconds", "5"}},
       {"rename", "--agent", "a", "--name", "b", "--delay-seconds", "5"}},
      {"tamrel_rename_agent",
       {{"agent", "a"}, {"name", ""}},
       {"rename", "--agent", "a", "--name", ""}},
      {"tamrel_node_add",
       {{"id", "n"}, {"host", "h"}, {"sshUser", "u"}, {"alias", " al "}},
       {"node", "add", "--id", "n", "--host", "h", "--ssh-user", "u", "--alias", "al"}},
      {"tamrel_registry_add_node",
       {{"id", "n"}, {"host", "h"}, {"user", "u"}, {"key", " "}},
       {"registry", "add-node", "--id", "n", "--host", "h", "--user", "u"}},
      {"tamrel_relay_deliver", {{"target", "t"}, {"body", "b"}}, {"relay-session", "--stdio"}},
  };
  for (const Case& c : cases) {
    // Clears the previous case's command so that the count below covers this call alone.
    runs_.clear();
    call(c.tool, c.arguments);
    // Stops the test here, because runs_[0] on an empty vector would be undefined.
    ASSERT_EQ(runs_.size(), 1u) << c.tool;
    EXPECT_EQ(runs_[0], c.args) << c.tool << c.arguments.dump();
  }
}

TEST_F(McpTools, RelayDeliverFrameIsAnOrdinarySendFromTheCaller) {
  // The strict word "yes" becomes true in the frame, whereas bodyIsFinalVisible is sent as true
  // and still comes out false: a caller cannot set that member. The sender comes from threadId in
  // the metadata, not from the arguments.
  call("tamrel_relay_deliver",
       {{"target", "t"},
        {"body", "say \"hi\"\nnow"},
        {"strict", "yes"},
        {"bodyIsFinalVisible", true}},
       {{"threadId", "t-1"}});
  const std::string frame = inputs_.back();
  // Without a requestId the tool makes one that starts with "mcp-". Its remainder varies, so the
  // frame is checked from both ends around it.
  EXPECT_TRUE(frame.starts_with(R"({"type":"deliver","protocol_version":"1","request_id":"mcp-)"));
  EXPECT_TRUE(frame.ends_with(
      R"(","target":"t","body":"say \"hi\"\nnow","strict":true,"body_is_final_visible":false,)"
      R"("sender_resolved":false,"sender_agent":"t-1","sender_node":"local","sender_source":""})"
      "\n"))
      << frame;
  // A given id is trimmed and used as it is. Without metadata the frame still goes out with an
  // empty sender, where tamrel_send_message would refuse.
  call("tamrel_relay_deliver", {{"target", "t"}, {"body", "b"}, {"requestId", " r1 "}});
  EXPECT_NE(inputs_.back().find(R"("request_id":"r1")"), std::string::npos);
  EXPECT_NE(inputs_.back().find(R"("sender_agent":"")"), std::string::npos);
}

TEST_F(McpTools, ArgumentsThatLookLikeOptionsAreRefused) {
  // Each case puts an option-like word where a value belongs. On a command line, "--to" after
  // --agent could be taken for an option instead of an agent's name.
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, Json>>{
           {"tamrel_rename_agent", {{"agent", "--to"}, {"name", "b"}}},
           {"tamrel_node_verify", {{"id", "--help"}}},
           {"tamrel_discover", {{"target", "--json"}}},
           {"tamrel_send_message", {{"to", "--stdin"}, {"body", "x"}}},
           {"tamrel_create_agent", {{"provider", "codex"}, {"name", "--cwd"}}},
       }) {
    runs_.clear();
    // The thread id rules out a missing sender identity as the reason for the refusal.
    const Json reply = call(tool, arguments, {{"threadId", "t-1"}});
    ASSERT_TRUE(reply.contains("error")) << tool;
    EXPECT_EQ(reply.at("error").at("code"), -32602);
    EXPECT_NE(reply.at("error").at("message").get<std::string>().find("Invalid argument"),
              std::string::npos);
    for (const auto& run : runs_) EXPECT_NE(run.front(), "send") << tool;
    // Registering the sender may come before the refusal, but the requested command must not run.
    // The empty check comes first because front() needs an element.
    EXPECT_TRUE(runs_.empty() || runs_.front().front() == "registry") << tool;
  }
}

TEST_F(McpTools, WhoAmI) {
  // Asking for registration without an identity gives a plain explanation and runs no command.
  EXPECT_EQ(text_of(call("tamrel_whoami", {{"register", true}})),
            "No Codex session id was provided in this MCP tool call.");
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(text_of(call("tamrel_whoami", Json::object(),
                         {{"threadId", "t-1"}, {"x-codex-turn-metadata", {{"turn_id", "u-2"}}}})),
            "Current Codex sender: t-1\nThread ID: t-1\nTurn ID: u-2");
  command_exit_code_ = 1;
  command_stdout_ = "nope\n";
  // A failed registration does not hide the identity: the reason, taken from the command's output
  // and trimmed, follows it. No turn id was given this time, so that line is missing.
  EXPECT_EQ(text_of(call("tamrel_whoami", {{"register", "yes"}}, {{"threadId", "t-1"}})),
            "Current Codex sender: t-1\nThread ID: t-1\n\nSender registration failed:\nnope");
  // The thread id serves as both name and session, and --raw-meta carries the call's metadata as
  // compact JSON.
  EXPECT_EQ(runs_.back(), (std::vector<std::string>{
                              "registry", "add-agent", "--name", "t-1", "--provider", "codex",
                              "--session", "t-1", "--node", "local", "--source",
                              "mcp_sender_identity", "--raw-meta", R"({"threadId":"t-1"})"}));
}

TEST_F(McpTools, CreateTool) {
  EXPECT_EQ(call("tamrel_create_agent", {{"name", "n"}}).at("error").at("message"),
            "provider must be a non-empty string.");
  EXPECT_EQ(call("tamrel_create_agent", {{"provider", "codex"}}).at("error").at("message"),
            "name must be a non-empty string.");
  // Without a body no identity is needed.
  call("tamrel_create_agent",
       {{"provider", "codex"}, {"name", "n"}, {"model", "  "}, {"body", "  "}});
  // The blank model is dropped, and a blank body adds neither --from nor --stdin. The next check
  // shows that the body's two spaces still reach standard input.
  EXPECT_EQ(runs_.back(),
            (std::vector<std::string>{"create", "--provider", "codex", "--name", "n"}));
  EXPECT_EQ(inputs_.back(), "  ");

  // From here the host counts as Cursor, which takes the sender from sessionId. A create with a
  // real body is refused without one.
  config_.host_kind = "cursor-cli";
  EXPECT_EQ(call("tamrel_create_agent", {{"provider", "codex"}, {"name", "n"}, {"body", "hi"}})
                .at("error")
                .at("message"),
            "Cursor CLI MCP metadata did not include cursor.sessionId; refusing to create with a "
            "no-session body.");

  runs_.clear();
  const Json reply = call("tamrel_create_agent",
                          {{"provider", "codex"}, {"name", "n"}, {"body", "hi"}, {"cwd", "/w"}},
                          {{"sessionId", "abc"}, {"senderName", "Planner"}});
  ASSERT_EQ(runs_.size(), 2u);
  // Registration must come first. It stores the session as "cursor_cli:session:abc" with "abc" as
  // the address, and the create below passes that address to --from, not the name Planner. In the
  // raw metadata senderName precedes sessionId because Json sorts its keys.
  EXPECT_EQ(runs_[0],
            (std::vector<std::string>{"registry", "add-agent", "--name", "Planner", "--provider",
                                      "cursor_cli", "--session", "cursor_cli:session:abc", "--node",
                                      "local", "--source", "mcp_sender_identity", "--raw-meta",
                                      R"({"senderName":"Planner","sessionId":"abc"})",
                                      "--sender-address", "abc"}));
  EXPECT_EQ(runs_[1],
            (std::vector<std::string>{"create", "--provider", "codex", "--name", "n", "--cwd", "/w",
                                      "--from", "abc", "--from-node", "local", "--stdin"}));
  // Both streams are empty and the exit code is 0, so only the label remains.
  EXPECT_EQ(text_of(reply), "Tamrel create result");
}

TEST_F(McpTools, SendTool) {
  // A missing sender is reported as a tool result with text, not as a JSON-RPC error, and no
  // command runs.
  EXPECT_EQ(text_of(call("tamrel_send_message", {{"to", "x"}, {"body", "b"}})),
            "error: Tamrel could not tell which chat is sending. Codex did not provide usable "
            "session ID metadata; refusing to send the message.")
      << "no sender identity";
  EXPECT_TRUE(runs_.empty());

  command_stdout_ = "Tamrel handoff receipt: MCP/CLI request accepted by Tamrel.\nMessage ID: m1\n";
  const Json reply =
      call("tamrel_send_message",
           {{"to", "  "}, {"body", "hello\n"}, {"strict", 1}, {"sourceContext", " ctx "}},
           {{"threadId", "t-1"}});
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(runs_[0].front(), "registry");
  // The blank target goes through unchanged, since only an empty or missing one counts as absent,
  // while sourceContext is trimmed. The number 1 is accepted as true for strict.
  EXPECT_EQ(runs_[1],
            (std::vector<std::string>{"send", "--to", "  ", "--from", "t-1", "--from-node", "local",
                                      "--source-context", "ctx", "--stdin", "--strict"}));
  // The body travels on standard input and keeps its final newline.
  EXPECT_EQ(inputs_[1], "hello\n");
  EXPECT_EQ(text_of(reply), "Tamrel MCP-to-Tamrel handoff receipt\n\n" +
                                std::string("Tamrel handoff receipt: MCP/CLI request accepted by "
                                            "Tamrel.\nMessage ID: m1"));
  // The log lies in the temporary folder because the fixture points the state and home variables
  // there.
  const std::string events = testing::read_file(dir_.path() / "Tamrel" / "logs" / "events.jsonl");
  EXPECT_NE(events.find(R"("event_type":"mcp_inbound_send_receipt")"), std::string::npos);
  EXPECT_NE(events.find(R"("identity_source":"mcp_call_meta")"), std::string::npos);

  runs_.clear();
  call("tamrel_send_message", {{"to", "x"}, {"body", "b"}, {"strict", "No"}},
       {{"threadId", "t-1"}});
  // "No" reads as false whatever its case. With --strict left out, --stdin is the last argument.
  EXPECT_EQ(runs_.back().back(), "--stdin");

  // `registry add-agent` says why on standard output.
  command_exit_code_ = 1;
  command_stdout_ = "Agent not added: --name is required.\n";
  const Json failed =
      call("tamrel_send_message", {{"to", "x"}, {"body", "b"}}, {{"threadId", "t"}});
  EXPECT_EQ(text_of(failed),
            "error: Tamrel could not register the sending chat: Agent not added: --name is "
            "required.");
  EXPECT_EQ(failed.at("result").at("isError"), true);
}

TEST_F(McpTools, SendToolNamesTheMissingArgument) {
  // An empty or null value counts as missing, and "to" is checked first, so a call with no
  // arguments names only that one.
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "error: the argument \"to\" is required."},
      {{{"body", "b"}}, "error: the argument \"to\" is required."},
      {{{"to", "x"}, {"body", ""}}, "error: the argument \"body\" is required."},
      {{{"to", "x"}, {"body", nullptr}}, "error: the argument \"body\" is required."},
  };
  for (const auto& [arguments, text] : cases) {
    const Json reply = call("tamrel_send_message", arguments, {{"threadId", "t-1"}});
    EXPECT_EQ(text_of(reply), text) << arguments.dump();
    EXPECT_EQ(reply.at("result").at("isError"), true);
  }
  // Never cleared in the loop, so this covers all the cases: a missing argument is found before
  // the sender is registered.
  EXPECT_TRUE(runs_.empty());
}

TEST_F(McpTools, ArgumentsOfTheWrongTypeAreRefused) {
  struct Case {
    std::string tool;
    Json arguments;
    std::string message;
  };
  // Conversions are lenient only for clear values. A strict of 1 passes elsewhere but 0.5 is no
  // boolean, and a delay of "5" passes while "5s" and 1.5 do not. Even tamrelPath is checked for
  // tamrel_status, and arguments that are an array are refused as a whole.
  const std::vector<Case> cases = {
      {"tamrel_whoami",
       {{"register", "not-a-boolean"}},
       "Invalid argument register: expected boolean."},
      {"tamrel_whoami", {{"register", 0.5}}, "Invalid argument register: expected boolean."},
      {"tamrel_send_message", {{"to", 5}, {"body", "b"}}, "Invalid argument to: expected string."},
      {"tamrel_send_message",
       {{"to", "x"}, {"body", {{"text", "b"}}}},
       "Invalid argument body: expected string."},
      {"tamrel_send_message",
       {{"to", "x"}, {"body", "b"}, {"strict", "sure"}},
       "Invalid argument strict: expected boolean."},
      {"tamrel_discover", {{"json", "maybe"}}, "Invalid argument json: expected boolean."},
      {"tamrel_rename_agent",
       {{"agent", "a"}, {"name", "b"}, {"delaySeconds", "5s"}},
       "Invalid argument delaySeconds: expected integer."},
      {"tamrel_rename_agent",
       {{"agent", "a"}, {"name", "b"}, {"delaySeconds", 1.5}},
       "Invalid argument delaySeconds: expected integer."},
      {"tamrel_node_verify", {{"id", Json::array({"n"})}}, "Invalid argument id: expected string."},
      {"tamrel_status", {{"tamrelPath", false}}, "Invalid argument tamrelPath: expected string."},
      {"tamrel_status", Json::array(), "Invalid arguments: expected a JSON object."},
  };
  for (const Case& c : cases) {
    runs_.clear();
    const Json reply = call(c.tool, c.arguments, {{"threadId", "t-1"}});
    ASSERT_TRUE(reply.contains("error")) << c.tool << c.arguments.dump();
    // A wrong type gives a JSON-RPC error with code -32602, whereas a missing argument to the send
    // tool gives a result marked isError.
    EXPECT_EQ(reply.at("error"), (Json{{"code", -32602}, {"message", c.message}}));
    // An identity was supplied, so an empty record shows that types are checked before any
    // registration.
    EXPECT_TRUE(runs_.empty()) << c.tool;
  }
  // Unknown members are the handler's business, and the lenient boolean words stay.
  call("tamrel_discover", {{"json", "YES"}, {"extra", 3}});
  EXPECT_EQ(runs_.back(), (std::vector<std::string>{"discover", "all", "--json"}));
}

TEST_F(McpTools, FailedToolsAreToolErrors) {
  // A missing isError member counts as false here; the separate contains() check below makes sure
  // success omits it instead of writing false.
  const auto is_error = [](const Json& reply) {
    return reply.at("result").value("isError", false);
  };
  EXPECT_FALSE(is_error(call("tamrel_node_verify", {{"id", "n"}})));
  EXPECT_FALSE(call("tamrel_node_verify", {{"id", "n"}}).at("result").contains("isError"));

  command_exit_code_ = 2;
  command_stdout_ = "no such node\n";
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, Json>>{
           {"tamrel_node_verify", {{"id", "n"}}},
           {"tamrel_node_add", {{"id", "n"}, {"host", "h"}, {"sshUser", "u"}}},
           {"tamrel_rename_agent", {{"agent", "a"}, {"name", "b"}}},
           {"tamrel_create_agent", {{"provider", "codex"}, {"name", "n"}}},
           {"tamrel_relay_deliver", {{"target", "t"}, {"body", "b"}}},
       }) {
    const Json reply = call(tool, arguments);
    EXPECT_TRUE(is_error(reply)) << tool;
    EXPECT_NE(text_of(reply).find("no such node\n\nexit_code: 2"), std::string::npos) << tool;
  }

  // The relay session answers a refused or failed frame and still exits 0.
  command_exit_code_ = 0;
  // With exit code 0 the verdict comes from the printed JSON lines. The hello line does not decide
  // it: a deliver_result with ok true is success, while ok false or a line of type error marks the
  // tool result as failed.
  const std::pair<std::string, bool> relay_outputs[] = {
      {R"({"type":"hello","protocol_version":"1"})"
       "\n"
       R"({"type":"deliver_result","request_id":"r","ok":true,"message_id":"m"})"
       "\n",
       false},
      {R"({"type":"error","request_id":"r","error":"deliver frame missing body"})"
       "\n",
       true},
      {R"({"type":"deliver_result","request_id":"r","ok":false,"error":"unknown target"})"
       "\n",
       true},
  };
  for (const auto& [output, failed] : relay_outputs) {
    command_stdout_ = output;
    EXPECT_EQ(is_error(call("tamrel_relay_deliver", {{"target", "t"}, {"body", "b"}})), failed)
        << output;
  }
}

}  // namespace
}  // namespace tamrel
