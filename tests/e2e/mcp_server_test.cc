// Drives the real `tamrel mcp-server` process over its standard input and output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "mcp/framing.h"
#include "platform/process.h"
#include "support/mcp_process.h"
#include "support/send_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel::testing {
namespace {

// Starts the server program as a child process, feeds it prepared input and compares its exit
// code, its output streams and the files it leaves behind with literal expectations. In most tests
// the fixture points the program at a temporary state directory, the test builds the whole
// conversation as one string, and the call returns the outcome once the process has ended. Logs,
// registry and marker files are therefore read after the run, and runs within one test share the
// same directory. One test spawns the process itself, because it has to look at the log while the
// server is still alive. Pings need care throughout, since their answers may overtake those of
// other requests.
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";

// A ping is answered as soon as it is read, so its answer may come before those of requests read
// earlier: checks that every expected pong came once and that the other answers kept their order.
void expect_answers_with_pongs_anywhere(std::string output, const std::string& others,
                                        const std::vector<std::string>& pongs) {
  // Each expected pong is cut out of the copy once, so a second copy of it stays behind and fails
  // the final comparison. The order of the pongs among themselves is not checked. The callers'
  // strings hold the whole id up to its comma, so the pong for id 1 does not match inside the one
  // for id 10.
  for (const std::string& pong : pongs) {
    const std::size_t at = output.find(pong);
    ASSERT_NE(at, std::string::npos) << pong;
    output.erase(at, pong.size());
  }
  EXPECT_EQ(output, others);
}

// Every test gets its own empty state directory, so registry entries and log lines from one test
// cannot show up in another.
class McpServerProcess : public ::testing::Test {
 protected:
  // Puts the subcommand first and the extra flags after it. The input is handed over complete, so
  // the server meets the end of its input after the last message unless it stops earlier.
  McpProcessOutcome serve(const std::string& input, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"mcp-server"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tamrel_with_input(dir_, args, input);
  }
  std::filesystem::path state_root() const { return dir_.path() / "Tamrel"; }

  // The directory is declared before the variable that holds its path: members are initialized in
  // this order and destroyed in reverse, so the path exists when the environment is set, and the
  // environment is restored before the directory object goes.
  TempDir dir_;
  ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
};

TEST_F(McpServerProcess, RepliesUseTheFramingOfTheirRequest) {
  const std::string framed_pong = frame_mcp_message(kPong);
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The literal lengths belong to kPing, which is 40 bytes long. In the case with two lengths the
  // first claims 99 bytes, more than the input holds, so a server that took it would see a body
  // cut short and answer nothing. A cut or empty body is a quiet end: no reply, no error text,
  // exit code 0.
  const Case cases[] = {
      {"line", std::string(kPing) + "\n", std::string(kPong) + "\n"},
      {"framed", frame_mcp_message(kPing), framed_pong},
      {"lower-case header", "content-length: 40\r\n\r\n" + std::string(kPing), framed_pong},
      {"CR LF and byte-order mark", "\xEF\xBB\xBF" + std::string(kPing) + "\r\n",
       std::string(kPong) + "\n"},
      {"blank lines first", "\n  \r\n\n" + std::string(kPing) + "\n", std::string(kPong) + "\n"},
      {"last length wins, other headers ignored",
       "Content-Length: 99\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n" +
           std::string(kPing),
       framed_pong},
      {"framed then line", frame_mcp_message(kPing) + kPing + "\n", framed_pong + kPong + "\n"},
      {"header value with a letter is a line, not JSON", "Content-Length: 4x\n",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
       "\n"},
      {"body cut short", "Content-Length: 10\r\n\r\nabcd", ""},
      {"empty framed body", "Content-Length: 0\r\n\r\n", ""},
  };
  // A fresh process runs for each case, so the framing of one case cannot influence the reply to
  // the next.
  for (const Case& c : cases) {
    const McpProcessOutcome outcome = serve(c.input);
    EXPECT_EQ(outcome.exit_code, 0) << c.name;
    EXPECT_EQ(outcome.stdout_text, c.expected) << c.name;
    EXPECT_EQ(outcome.stderr_text, "") << c.name;
  }
  // The expected framed replies are built with the project's own framing function, so this literal
  // pins its format independently: kPong has 36 bytes, and the header line with its CR LF has 20.
  EXPECT_EQ(framed_pong.substr(0, 20), "Content-Length: 36\r\n");
}

TEST_F(McpServerProcess, BrokenLengthsEndTheServer) {
  // 16777217 is one more than the 16777216 bytes (16 MiB) that are allowed. The declared number
  // alone ends the server, although the body sent is just two bytes.
  const McpProcessOutcome oversized = serve("Content-Length: 16777217\r\n\r\n{}");
  EXPECT_EQ(oversized.exit_code, 1);
  EXPECT_EQ(oversized.stdout_text, "");
  EXPECT_EQ(oversized.stderr_text,
            "Tamrel MCP input error: MCP Content-Length exceeds supported limit: 16777217\n");

  // 18446744073709551616 is 2 to the 64th, one more than an unsigned 64-bit integer can hold. It
  // has to be reported as an overflow and not wrap round to 0, which would pass as an empty body.
  const McpProcessOutcome overflow = serve("Content-Length: 18446744073709551616\r\n\r\n");
  EXPECT_EQ(overflow.exit_code, 1);
  EXPECT_EQ(overflow.stderr_text, "Tamrel MCP input error: MCP Content-Length overflow\n");

  // The largest body is accepted: all spaces, so it is skipped without a reply.
  const McpProcessOutcome largest =
      serve("Content-Length: 16777216\r\n\r\n" + std::string(16777216, ' ') + kPing + "\n");
  EXPECT_EQ(largest.exit_code, 0);
  // The single pong, in line framing, shows that the server got past the large body and went on
  // reading normally.
  EXPECT_EQ(largest.stdout_text, std::string(kPong) + "\n");
}

// Deep documents of each shape in each place a request carries JSON: the server does not read
// them, so each gets a parse error without an id, and the next request is answered.
constexpr const char* kDeepParseError =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

TEST_F(McpServerProcess, DeepDocumentsGetAParseErrorAndTheNextRequestIsAnswered) {
  // Builds a value nested to the given depth around the number 1. Shape 'a' is all arrays, 'o' all
  // objects, and 'm' alternates, starting with an object: 'm' with two levels gives {"k":[1]}.
  const auto deep = [](char shape, std::size_t levels) {
    std::string text;
    // An object level costs six bytes, five to open and one to close, and an array level two, so
    // this reservation covers every shape and the text grows without reallocation.
    text.reserve(levels * 6 + 8);
    for (std::size_t i = 0; i < levels; ++i) {
      const bool array = shape == 'a' || (shape == 'm' && i % 2 == 1);
      text += array ? "[" : R"({"k":)";
    }
    text += "1";
    // Closes from the innermost level outwards. The index has to run backwards so that the parity
    // test picks the same bracket kind that was opened at that level.
    for (std::size_t i = levels; i-- > 0;) {
      const bool array = shape == 'a' || (shape == 'm' && i % 2 == 1);
      text += array ? ']' : '}';
    }
    return text;
  };
  // Puts the value where the id, the params, the tool arguments or the metadata would stand. The
  // last three requests carry id 9, yet the expected error has a null id, because a document that
  // is not read yields no id.
  const auto place = [](int where, const std::string& value) {
    switch (where) {
      case 0:
        return R"({"jsonrpc":"2.0","id":)" + value + R"(,"method":"ping"})";
      case 1:
        return R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":)" + value + "}";
      case 2:
        return R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"tamrel_whoami",)"
               R"("arguments":)" +
               value + "}}";
      default:
        return R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"tamrel_whoami",)"
               R"("_meta":)" +
               value + "}}";
    }
  };
  std::string input;
  std::string expected;
  std::vector<std::string> pongs;
  int next = 0;
  // Three depths, three shapes and four places make 36 requests. Even the largest value, a million
  // object levels, is about 6 MB and so stays below the 16 MiB message limit: it is the depth that
  // gets refused, not the size.
  for (std::size_t levels : {std::size_t{600}, std::size_t{100000}, std::size_t{1000000}}) {
    for (char shape : {'a', 'o', 'm'}) {
      const std::string value = deep(shape, levels);
      for (int where = 0; where < 4; ++where) {
        const std::string id = std::to_string(++next);
        const std::string request = place(where, value);
        // Line and framed alike; the parse error comes back in the request's framing.
        input += next % 2 ? request + "\n" : frame_mcp_message(request);
        expected +=
            next % 2 ? std::string(kDeepParseError) + "\n" : frame_mcp_message(kDeepParseError);
        input += R"({"jsonrpc":"2.0","id":)" + id +
                 R"(,"method":"ping"})"
                 "\n";
        // The pong ends in a newline even when the request before it was framed, because the ping
        // itself is sent as a line.
        pongs.push_back(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})" + "\n");
      }
    }
  }
  const McpProcessOutcome outcome = serve(input);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.stderr_text, "");
  expect_answers_with_pongs_anywhere(outcome.stdout_text, expected, pongs);
}

// A client matches answers by id: integers beyond 64 bits come back with their own digits, in
// results and in refusals alike.
TEST_F(McpServerProcess, WideIntegerIdsComeBackAsSent) {
  std::string input;
  std::string expected;
  std::vector<std::string> pongs;
  // The values sit at the edges of the 64-bit types: 2 to the 63rd, 2 to the 64th plus 1, one
  // below the signed minimum, and the unsigned maximum. The messages are put together as text
  // because nlohmann::json turns integers wider than 64 bits into doubles, which would lose digits
  // before the server saw them.
  for (const std::string id : {"9223372036854775808", "18446744073709551617",
                               "-9223372036854775809", "18446744073709551615"}) {
    input += R"({"jsonrpc":"2.0","id":)" + id +
             R"(,"method":"ping"})"
             "\n";
    pongs.push_back(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})" + "\n");
    input += R"({"jsonrpc":"2.0","id":)" + id +
             R"(,"method":"no/such"})"
             "\n";
    expected += R"({"jsonrpc":"2.0","id":)" + id +
                R"(,"error":{"code":-32601,"message":"Method not found: no/such"}})"
                "\n";
  }
  const McpProcessOutcome outcome = serve(input);
  EXPECT_EQ(outcome.exit_code, 0);
  expect_answers_with_pongs_anywhere(outcome.stdout_text, expected, pongs);
}

TEST_F(McpServerProcess, LinesPastTheLimitEndTheServer) {
  // 17 MiB lies just above the limit of 16 MiB and 100 MiB far above it. The closing x keeps the
  // line from being blank, since blank lines are skipped.
  for (std::size_t bytes : {std::size_t{17} << 20, std::size_t{100} << 20}) {
    const McpProcessOutcome outcome =
        serve(std::string(kPing) + "\n" + std::string(bytes, ' ') + "x\n" + kPing + "\n");
    EXPECT_EQ(outcome.exit_code, 1) << bytes;
    // One pong and not two: the request before the long line is answered, while the one after it
    // is not, because the server ends instead of looking for the next line.
    EXPECT_EQ(outcome.stdout_text, std::string(kPong) + "\n") << bytes;
    EXPECT_EQ(outcome.stderr_text,
              "Tamrel MCP input error: MCP message line exceeds supported limit: 16777216\n");
    const std::vector<std::string> events = mcp_log_events(state_root());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "input_error");
  }
}

// A host may put credentials into "_meta"; only the members that name the caller are kept, so
// none of it reaches a log or the registry.
TEST_F(McpServerProcess, CredentialsInMetaNeverReachALog) {
  const std::string session = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  // The three secrets share one prefix, so a single search finds them all, including the one
  // nested inside "headers".
  const nlohmann::json meta = {{"claude.sessionId", session},
                               {"senderName", "Reviewer"},
                               {"authorization", "Bearer SECRET-TOKEN-1"},
                               {"token", "SECRET-TOKEN-2"},
                               {"headers", {{"Authorization", "SECRET-TOKEN-3"}}}};
  std::string input;
  int id = 0;
  for (const char* tool : {"tamrel_whoami", "tamrel_send_message", "tamrel_create_agent"}) {
    // Metadata can arrive beside the arguments or inside them. Both places are tried for each of
    // the three tools, which makes six calls.
    for (bool in_arguments : {false, true}) {
      nlohmann::json params = {{"name", tool},
                               {"arguments", {{"register", true}, {"to", "nobody-here"}}}};
      if (in_arguments) {
        params["arguments"]["_meta"] = meta;
      } else {
        params["_meta"] = meta;
      }
      input +=
          nlohmann::json{
              {"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"}, {"params", params}}
              .dump() +
          "\n";
    }
  }
  const McpProcessOutcome outcome =
      serve(input, {"--host", "claude-code-cli", "--provider", "claude_code_cli"});
  EXPECT_EQ(outcome.exit_code, 0);
  std::string events;
  // Walks the whole state directory and not just the known logs, so a file added later is covered
  // without a change here.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(state_root())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = read_file(entry.path());
    EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos) << entry.path();
    // The metadata is stored as JSON text inside a JSON string, hence the backslashes in the two
    // searches below. Those searches also show that the metadata was recorded at all; without them
    // the test would pass on an empty log.
    if (entry.path().filename() == "events.jsonl") events = text;
  }
  // The identity members are still recorded.
  EXPECT_NE(events.find(R"(\"claude.sessionId\":\")" + session), std::string::npos) << events;
  EXPECT_NE(events.find(R"(\"senderName\":\"Reviewer\")"), std::string::npos) << events;
}

// A user's own Claude Code session runs the installed entry, which names no session: the
// session is in the server's environment and the call's "_meta" holds no id.
TEST_F(McpServerProcess, ClaudeCodeSessionOfTheUserIsKnownFromTheEnvironment) {
  const std::string session = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The arguments suit both tools that are called. The metadata has a tool use id and a progress
  // token but no session, so an identity can come only from elsewhere.
  const auto call = [](int id, const char* tool) {
    const nlohmann::json params = {
        {"name", tool},
        {"arguments", {{"to", "nobody-here"}, {"body", "hello"}}},
        {"_meta", {{"claudecode/toolUseId", "toolu_01"}, {"progressToken", id}}}};
    return nlohmann::json{
               {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}
               .dump() +
           "\n";
  };
  const std::vector<std::string> entry = {"--host", "claude-code-cli", "--provider",
                                          "claude_code_cli"};
  // Collects the text of each reply in output order. A protocol error has no "result", so at()
  // throws and the test fails instead of passing over it.
  const auto texts = [](const std::string& output) {
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      found.push_back(nlohmann::json::parse(line)
                          .at("result")
                          .at("content")
                          .at(0)
                          .at("text")
                          .get<std::string>());
    }
    return found;
  };
  {
    // The variable is set for this block only. The name expected below, "Claude Code CLI
    // 0f8fad5b", ends in the first eight characters of this session id.
    ScopedEnv claude("CLAUDE_CODE_SESSION_ID", session);
    const std::vector<std::string> answers =
        texts(serve(call(1, "tamrel_whoami"), entry).stdout_text);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0],
              "Current Claude Code CLI sender: Claude Code CLI 0f8fad5b\nSession ID: "
              "claude_code_cli:session:" +
                  session);
  }
  // Without this, a test run started from inside a Claude Code session could hand its own id to
  // the server, and the call would no longer be anonymous.
  ScopedEnv no_claude("CLAUDE_CODE_SESSION_ID", std::nullopt);
  const std::vector<std::string> answers =
      texts(serve(call(1, "tamrel_whoami") + call(2, "tamrel_send_message"), entry).stdout_text);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], "No Claude Code CLI session id was provided in this MCP tool call.");
  EXPECT_NE(answers[1], "error");
  EXPECT_NE(answers[1].find("could not tell which chat is sending"), std::string::npos)
      << answers[1];
}

// Every send the pipeline refuses reaches the agent as a tool error carrying the refusal itself,
// as the command line prints it, never a bare "error".
TEST_F(McpServerProcess, EveryFailedSendCarriesTheRunsOwnText) {
  // Discovery looks below these directories, so they must lie in the temporary one. Otherwise
  // sessions of the person running the tests could be found, and the path check at the end of this
  // test would fail.
  ScopedEnv home("HOME", dir_.path().string());
  ScopedEnv codex_home("CODEX_HOME", (dir_.path() / "codex").string());
  // This record is known but marked as not sendable. Its last_error text must come back word for
  // word within the refusal.
  AgentRecord unproven = sendable_agent("Quiet Copilot", "copilot_cli",
                                        "copilot_cli:session:7c9e6679-7425-40de-944b-e07fc1f90ae7");
  unproven.sendable = false;
  unproven.last_error = "copilot CLI session has no enrollment proof";
  // The two records named Twin differ only in their session, which makes the name ambiguous.
  add_agents({sendable_agent("Caller", "codex", "t-caller"),
              sendable_agent("Twin", "codex_cli", "th-a"),
              sendable_agent("Twin", "codex_cli", "th-b"), unproven});
  struct Case {
    std::string to;
    std::string body;
    nlohmann::json meta;
    std::string text;
  };
  const nlohmann::json caller = {{"threadId", "t-caller"}, {"senderName", "Caller"}};
  // The pairing of the cases also fixes the order of the checks: Twin with a body of white space
  // is refused for the empty body, not for the ambiguous name, so the body is judged first. The
  // last case is refused for its sender, which claims the reserved mailbox name, although its
  // target exists.
  const std::vector<Case> cases = {
      {"Nobody Here", "hello", caller,
       "Message not accepted: target is not in registry after targeted discovery."},
      {"Twin", "hello", caller,
       "Message not accepted: target name is ambiguous; use an exact provider session id."},
      {"   ", "hello", caller, "Message not accepted: target is required"},
      {"Quiet Copilot", "hello", caller,
       "Message not accepted: target is known but not sendable: copilot CLI session has no "
       "enrollment proof"},
      {"Twin", " \n ", caller, "Message not accepted: message body is empty"},
      {"Caller",
       "hello",
       {{"threadId", "t-other"}, {"senderName", "Tamrel Mailbox"}},
       "Tamrel Mailbox is managed as one reserved built-in endpoint"},
  };
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const nlohmann::json params = {{"name", "tamrel_send_message"},
                                   {"arguments", {{"to", cases[i].to}, {"body", cases[i].body}}},
                                   {"_meta", cases[i].meta}};
    input +=
        nlohmann::json{
            {"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "tools/call"}, {"params", params}}
            .dump() +
        "\n";
  }
  const McpProcessOutcome outcome = serve(input, {"--host", "codex", "--provider", "codex"});
  std::map<std::size_t, nlohmann::json> results;
  std::istringstream lines(outcome.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json reply = nlohmann::json::parse(line);
    // Keyed by request id, so the checks do not depend on the order of the replies. A refusal must
    // be a tool result marked as an error; a JSON-RPC error would have no "result" and throw here.
    results[reply.at("id").get<std::size_t>()] = reply.at("result");
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Looking up a missing id yields a null value, which the next line reports together with the
    // whole output.
    const nlohmann::json& result = results[i + 1];
    ASSERT_TRUE(result.is_object()) << cases[i].to << "\n" << outcome.stdout_text;
    EXPECT_EQ(result.value("isError", false), true) << cases[i].to;
    const std::string text = result.at("content").at(0).at("text").get<std::string>();
    EXPECT_NE(text.find(cases[i].text), std::string::npos) << cases[i].to << "\n" << text;
  }
  // The server runs as the account whose state it is: a miss shows where discovery looked.
  const std::string nobody = results[1].at("content").at(0).at("text").get<std::string>();
  EXPECT_NE(nobody.find("; issues="), std::string::npos) << nobody;
  EXPECT_NE(nobody.find(dir_.path().string()), std::string::npos) << nobody;
  // The ambiguity names each candidate session once.
  const std::string twin = results[2].at("content").at(0).at("text").get<std::string>();
  EXPECT_NE(twin.find("th-a"), std::string::npos) << twin;
  EXPECT_NE(twin.find("th-b"), std::string::npos) << twin;
}

TEST_F(McpServerProcess, LogRecordsTheLifeOfTheServer) {
  // Empty input is the shortest life a server can have, so these five events are the frame around
  // every normal run.
  ASSERT_EQ(serve("").exit_code, 0);
  EXPECT_EQ(mcp_log_events(state_root()),
            (std::vector<std::string>{"process_entry", "host_config_resolved",
                                      "state_directories_ready", "stdin_closed", "process_exit"}));
  const nlohmann::json first = nlohmann::json::parse(
      mcp_log_text(state_root()).substr(0, mcp_log_text(state_root()).find('\n')));
  // The count covers the arguments after the program name, here just "mcp-server". The host is
  // still absent because it is resolved in the second event.
  EXPECT_EQ(first.at("detail"), "argc=1");
  EXPECT_FALSE(first.contains("host_kind"));

  // The second run would otherwise add to the same log, and the fixed line numbers used below
  // would point into the first run.
  std::filesystem::remove(state_root() / "logs" / "mcp-server.jsonl");
  ASSERT_EQ(serve(std::string(kPing) + "\n" +
                  R"({"jsonrpc":"2.0","id":"s","method":"nothing"})"
                  "\n" +
                  R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                  "\n")
                .exit_code,
            0);
  std::vector<nlohmann::json> lines;
  std::istringstream text(mcp_log_text(state_root()));
  for (std::string line; std::getline(text, line);) lines.push_back(nlohmann::json::parse(line));
  // Three start events, three for the ping, three for the unknown method, two for the notification
  // and the closed input make twelve, so index 11 is the highest one read. A notification gets no
  // response event.
  ASSERT_GE(lines.size(), 12u);
  // No flags were passed, so these are the defaults: Codex as host and provider, with no session
  // and no name.
  const nlohmann::json& config = lines[1];
  EXPECT_EQ(config.at("event"), "host_config_resolved");
  EXPECT_EQ(config.at("host_kind"), "codex");
  EXPECT_EQ(config.at("provider"), "codex");
  EXPECT_EQ(config.at("provider_session_id"), "");
  EXPECT_EQ(config.at("sender_name"), "");
  EXPECT_EQ(lines[3].at("event"), "message_received");
  EXPECT_EQ(lines[3].at("detail"), "bytes=40 framed=false");
  EXPECT_EQ(lines[4].at("event"), "request_received");
  EXPECT_EQ(lines[4].at("method"), "ping");
  EXPECT_EQ(lines[4].at("id_raw"), "1");
  EXPECT_EQ(lines[4].at("detail"), "bytes=40");
  EXPECT_EQ(lines[5].at("event"), "response_sent");
  EXPECT_FALSE(lines[5].contains("host_kind"));
  // The two bytes are the result "{}" alone, not the whole reply around it.
  EXPECT_EQ(lines[5].at("detail"), "kind=result bytes=2 framed=false");
  // The id is logged as its JSON text, so a string keeps its quotes and "s" stays distinct from a
  // bare number or null.
  EXPECT_EQ(lines[7].at("id_raw"), "\"s\"");
  EXPECT_EQ(lines[8].at("event"), "error_response_sent");
  EXPECT_EQ(lines[8].at("detail"), "code=-32601 message=Method not found: nothing");
  EXPECT_EQ(lines[9].at("event"), "message_received");
  EXPECT_EQ(lines[10].at("event"), "request_received");
  EXPECT_FALSE(lines[10].contains("id_raw"));
  EXPECT_EQ(lines[11].at("event"), "stdin_closed");
  EXPECT_NE(mcp_log_text(state_root()).find(R"("id_raw":"\"s\"")"), std::string::npos);
}

// A host that starts the server and says nothing, then ends it unheard, still finds the start
// in the log: lines are held back only for a message that is already there.
TEST_F(McpServerProcess, AHostThatSaysNothingFindsTheStartInTheLog) {
  // The test holds the write end until it returns and writes nothing to it. Closing it earlier
  // would signal the end of input, and the server would log that and exit.
  platform::PipeEnds input;
  ASSERT_EQ(platform::make_pipe(input), 0);
  platform::SpawnRequest request;
  request.executable = tamrel_program();
  request.arguments = {"mcp-server"};
  request.environment = platform::environment_entries();
  request.stdin_fd = input.read_end.get();
  const platform::SpawnOutcome started = platform::spawn(request);
  ASSERT_GT(started.pid, 0) << started.error;
  const std::vector<std::string> start = {"process_entry", "host_config_resolved",
                                          "state_directories_ready"};
  std::vector<std::string> events;
  // Polls every 10 milliseconds until exactly the three start events are there or the time runs
  // out. The last list read is kept, so a failure shows how far the server got.
  for (const auto deadline = std::chrono::steady_clock::now() + kMailboxArrivalWait;
       events != start && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (std::filesystem::exists(state_root() / "logs" / "mcp-server.jsonl"))
      events = mcp_log_events(state_root());
  }
  // No exit code yet means the process is still running, so the lines were written by a live
  // server and not flushed on its way out.
  EXPECT_TRUE(platform::exited_code(started.pid) == std::nullopt);
  platform::kill_tree(started.pid, 2000);
  // The child is stopped and collected before the events are compared, and the check above is not
  // fatal, so a failed expectation leaves no process behind.
  platform::reap(started.pid, true);
  EXPECT_EQ(events, start);
}

TEST_F(McpServerProcess, ReadinessMarkerAfterEveryToolsList) {
  // None of these parent directories exists, so the server has to create them before it can write
  // the marker.
  const std::filesystem::path marker = dir_.path() / "not" / "yet" / "ready.json";
  ScopedEnv ready("TAMREL_MCP_READY_FILE", marker.string());
  ScopedEnv session("TAMREL_PROVIDER_SESSION_ID", "chat-7");
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  const McpProcessOutcome outcome = serve(
      list + "\n" + list + "\n", {"--host", "claude-code-cli", "--provider", "claude_code_cli"});
  ASSERT_EQ(outcome.exit_code, 0);
  const auto newline = outcome.stdout_text.find('\n');
  // Cutting the output after its first newline leaves two halves that must be equal: the same
  // request gets the same tool list, byte for byte.
  EXPECT_EQ(outcome.stdout_text.substr(0, newline + 1), outcome.stdout_text.substr(newline + 1));
  const nlohmann::json document = nlohmann::json::parse(read_file(marker));
  EXPECT_EQ(document.at("state"), "tools_list_ready");
  EXPECT_EQ(document.at("provider"), "claude_code_cli");
  EXPECT_EQ(document.at("provider_session_id"), "chat-7");
  EXPECT_TRUE(document.contains("pid"));
  EXPECT_TRUE(document.contains("ready_at"));
  const std::string log = mcp_log_text(state_root());
  // Counts the log entries, because the marker file alone cannot tell one publication from two.
  // Two lists must give two entries, not just one for the first.
  size_t published = 0;
  for (size_t at = log.find("readiness_marker_published"); at != std::string::npos;
       at = log.find("readiness_marker_published", at + 1)) {
    ++published;
  }
  EXPECT_EQ(published, 2u);
}

TEST_F(McpServerProcess, SelfTestPassesAndLogsARealRun) {
  const McpProcessOutcome outcome =
      run_tamrel_with_input(dir_, {"mcp-self-test", "--host", "vscode"}, "");
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.stdout_text,
            "Tamrel MCP self-test passed.\nRequired tools: tamrel_whoami, tamrel_list_agents, "
            "tamrel_send_message, tamrel_create_agent, tamrel_version\n");
  // The self-test writes to the same log as the server, from entry to exit, and the host kind
  // found there shows that the flag took effect.
  const std::vector<std::string> events = mcp_log_events(state_root());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "process_entry");
  EXPECT_EQ(events.back(), "process_exit");
  EXPECT_NE(mcp_log_text(state_root()).find("\"host_kind\":\"vscode\""), std::string::npos);
}

}  // namespace
}  // namespace tamrel::testing
