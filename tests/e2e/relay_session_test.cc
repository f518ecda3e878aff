// The node's two SSH standard-input sessions, run as the real `tamrel` over prepared input.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "remote/relay_frames.h"
#include "support/json_lines.h"
#include "support/mcp_process.h"
#include "support/temp_dir.h"

namespace tamrel::testing {
namespace {

using Json = nlohmann::json;

// One full line with its own line end: the tests join it straight onto other frames, and a session
// with no input prints exactly this text. It serves both as the hello a test sends and as the
// hello it expects back.
const std::string kHello = relay_hello_frame();

// The final line end adds no empty entry, so "a\nb\n" gives two lines and an output's line count
// equals its frame count. A blank line in the middle would still count.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The id comes first, then the error text; an empty id stands for a line whose id could not be
// read. The result carries its own line end, so answers can be appended one after another.
std::string error_line(const std::string& request_id, const std::string& error) {
  return relay_error_frame({request_id, error});
}

// Every test gets its own temporary folder, with LOCALAPPDATA pointing at it while the test lives,
// so runs share no state. The helpers hand over the whole input up front and return once the
// output and exit code are known; a test therefore cannot react to an answer halfway through a
// session.
class NodeSession : public ::testing::Test {
 protected:
  McpProcessOutcome relay(const std::string& input) {
    return run_tamrel_with_input(dir_, {"relay-session", "--stdio"}, input);
  }
  McpProcessOutcome a2a(const std::string& input) {
    return run_tamrel_with_input(dir_, {"a2a-relay-session", "--stdio"}, input);
  }
  // Tests both plant files here before a run and look here afterwards for what the run left
  // behind.
  std::filesystem::path state_root() const { return dir_.path() / "Tamrel"; }

  // Must stay declared above local_app_data_, whose initializer reads dir_.path(): members are
  // built in declaration order. Destruction runs the other way, so the variable is released before
  // the folder goes.
  TempDir dir_;
  ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
};

// The greeting is unprompted: even empty input yields one hello and a clean exit. Everything after
// it is checked as one exact string, which fixes the wording, the order and the number of answers.
TEST_F(NodeSession, RelayAnswersHelloAndRefusesFramesItCannotHandle) {
  const McpProcessOutcome empty = relay("");
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.stdout_text, kHello);

  struct Case {
    std::string line;
    std::string answer;
  };
  // The brackets balance, so the r10 line is well-formed JSON and only its depth of 100000 arrays
  // is unusual. It has to cost one error answer, not the process.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Two kinds of bad line differ in what survives. A line that parses but has a member of the
  // wrong kind loses only that member, so r3 keeps its id. A line that is not accepted as a whole
  // (plain text, a stray 0xFF byte, too deep, unclosed) loses its id and type too, hence the empty
  // id for r9, r10 and r11. The target is checked before the body: r5 lacks both and is told about
  // the target.
  const Case cases[] = {
      {R"({"type":"hello","protocol_version":"1","node_name":"local"})", kHello},
      {R"({"type":"ping","request_id":"r1"})", error_line("r1", "unknown relay frame type: ping")},
      {"plain text", error_line("", "unknown relay frame type: ")},
      {R"({"request_id":"r2"})", error_line("r2", "unknown relay frame type: ")},
      {R"({"type":7,"request_id":"r3"})", error_line("r3", "unknown relay frame type: ")},
      {R"({"type":"deliver","request_id":"r4","target":"x"})",
       error_line("r4", "deliver frame missing body")},
      {R"({"type":"deliver","request_id":"r5"})", error_line("r5", "deliver frame missing target")},
      {R"({"type":"deliver","request_id":"r6","target":"x","body":""})",
       error_line("r6", "deliver frame missing body")},
      // Members of another kind are absent, never JSON text taken as a name or a body.
      {R"({"type":"deliver","request_id":"r7","target":{"a":1},"body":"b"})",
       error_line("r7", "deliver frame missing target")},
      {R"({"type":"deliver","request_id":"r8","target":"x","body":["b"]})",
       error_line("r8", "deliver frame missing body")},
      {R"({"type":"deliver","request_id":{"x":1},"body":"b"})",
       error_line("", "deliver frame missing target")},
      {"{\"type\":\"deliver\",\"request_id\":\"r9\",\"target\":\"\xFF\",\"body\":\"b\"}",
       error_line("", "unknown relay frame type: ")},
      {R"({"type":"deliver","request_id":"r10","x":)" + deep + "}",
       error_line("", "unknown relay frame type: ")},
      {R"({"type":"deliver","request_id":"r11")", error_line("", "unknown relay frame type: ")},
  };
  // Blank lines, with or without spaces and a carriage return, get no answer: the expected output
  // starts with the greeting alone.
  std::string input = "\n   \r\n";
  std::string expected = kHello;
  // All cases share one session, so a line that ended it or was answered twice would shift
  // everything after it.
  for (const Case& c : cases) {
    input += c.line + "\n";
    expected += c.answer;
  }
  const McpProcessOutcome outcome = relay(input);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  EXPECT_EQ(outcome.stdout_text, expected);
}

// The frame names its provider and provider session itself, so the message goes straight to that
// chat, and the result reports it under the display name rather than under the target "Mailbox".
TEST_F(NodeSession, RelayDeliversDirectlyToAProviderChat) {
  RelayDeliverFrame frame;
  // An id of this shape is kept as the message id, as the result check below shows.
  frame.request_id = "0123456789abcdef0123456789abcdef";
  frame.target = "Mailbox";
  frame.body = "direct hello";
  frame.body_is_final_visible = true;
  frame.sender_resolved = true;
  frame.sender_agent = "Lead";
  frame.sender_node = "node-a";
  frame.target_provider = "tamrel_mailbox";
  frame.target_provider_session_id = "tamrel_mailbox:default";
  frame.target_display_name = "Remote Mailbox";
  frame.target_node_id = "local";
  const McpProcessOutcome outcome = relay(kHello + relay_deliver_frame(frame));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  // Three lines: the unprompted greeting, the answer to the hello that was sent, then the deliver
  // result at index 2.
  const std::vector<std::string> lines = lines_of(outcome.stdout_text);
  ASSERT_EQ(lines.size(), 3u) << outcome.stdout_text;
  const RelayDeliverResultFrame result = read_relay_deliver_result_frame(lines[2]);
  EXPECT_EQ(relay_frame_type(lines[2]), "deliver_result");
  EXPECT_TRUE(result.ok) << lines[2];
  EXPECT_EQ(result.request_id, frame.request_id);
  EXPECT_EQ(result.message_id, frame.request_id);
  EXPECT_EQ(result.target, "Remote Mailbox");
  EXPECT_EQ(result.provider, "tamrel_mailbox");
  EXPECT_TRUE(result.detail.starts_with("delivery_worker:tamrel_mailbox")) << result.detail;

  // The result names a delivery worker, so the message file is given time to arrive instead of
  // being expected the moment the session ends.
  const auto messages = wait_for_mailbox_messages(state_root(), kMailboxArrivalWait);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(read_file(messages.front()).find("direct hello"), std::string::npos);
}

// Ids that cannot name a file get a fresh message id; a body a provider cannot take whole is
// refused; every frame is answered and the session reads on.
TEST_F(NodeSession, OneBadFrameDoesNotEndTheSession) {
  // Shared by all cases; the loop below changes only the id, the provider and the body.
  RelayDeliverFrame frame;
  frame.target = "Mailbox";
  frame.body_is_final_visible = true;
  frame.sender_resolved = true;
  frame.sender_agent = "Lead";
  frame.sender_node = "node-a";
  frame.target_provider = "tamrel_mailbox";
  frame.target_provider_session_id = "tamrel_mailbox:default";
  frame.target_node_id = "local";
  // An empty error means the case must be accepted; the checks derive the expected ok flag from
  // it.
  struct Case {
    std::string request_id, provider, body, error;
  };
  const std::string refused_size =
      "message body exceeds the one MiB limit (after invalid UTF-8 is replaced)";
  // The NUL body is joined from pieces because a single literal would be cut at the NUL when
  // turned into a string; this way it has 8 bytes. The big body has 1048576 + 1 bytes, one over
  // the limit. The good case comes last to show that the session still works after the refusals.
  const std::vector<Case> cases = {
      {std::string(200, 'a'), "tamrel_mailbox", "long id", ""},
      {"../../escape", "tamrel_mailbox", "dotted id", ""},
      {"r-nul", "cursor_cli", std::string("cut") + '\0' + "here",
       "message body contains a NUL byte, which the cursor_cli provider cannot receive whole"},
      {"r-big", "tamrel_mailbox", std::string((1u << 20) + 1, 'x'), refused_size},
      {"r-last", "tamrel_mailbox", "after the bad ones", ""},
  };
  std::string input = kHello;
  for (const Case& c : cases) {
    frame.request_id = c.request_id;
    frame.target_provider = c.provider;
    frame.body = c.body;
    input += relay_deliver_frame(frame);
  }
  const McpProcessOutcome outcome = relay(input);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  const std::vector<std::string> lines = lines_of(outcome.stdout_text);
  // Two hellos plus one result per case, 7 lines here, so the result for case i is at index 2 + i.
  ASSERT_EQ(lines.size(), 2 + cases.size()) << outcome.stdout_text.substr(0, 2000);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].request_id.substr(0, 20));
    const RelayDeliverResultFrame result = read_relay_deliver_result_frame(lines[2 + i]);
    EXPECT_EQ(result.request_id, cases[i].request_id);
    EXPECT_EQ(result.ok, cases[i].error.empty()) << lines[2 + i];
    EXPECT_EQ(result.error, cases[i].error);
    // The request id is echoed unchanged either way; only the message id differs. Ids starting
    // with "r-" are reused even when the frame is refused, while the 200-character and the dotted
    // id are replaced by a 32-character one.
    if (cases[i].request_id.starts_with("r-"))
      EXPECT_EQ(result.message_id, cases[i].request_id);
    else
      EXPECT_EQ(result.message_id.size(), 32u) << result.message_id;
  }
  // Three of the five cases are accepted: the two with awkward ids and r-last. The two refused
  // bodies must leave no message.
  const auto messages = wait_for_mailbox_messages(state_root(), kMailboxArrivalWait, 3);
  EXPECT_EQ(messages.size(), 3u);
}

// An unknown target travels back up as an upstream message; the outbox is named after the
// request id only when that id cannot leave the runtime folder, and the id is echoed as sent.
TEST_F(NodeSession, RelaySendsUnknownTargetsBackUpstream) {
  // This folder makes the escape attempt below a real one. Were the id "x/../../victim" pasted
  // after "live-upstream-", the path would enter live-upstream-x, climb out of it and out of
  // runtime, and end at victim.jsonl in the state root.
  std::filesystem::create_directories(state_root() / "runtime" / "live-upstream-x");
  write_file(state_root() / "victim.jsonl", "keep me\n");
  // Exactly 1048576 bytes, the largest body within the limit; the case above with one byte more is
  // refused.
  const std::string big_body(1 << 20, 'b');
  struct Case {
    std::string request_id;
    std::string body;
  };
  const Case cases[] = {
      {"r-1", "hello upstream"},
      {"x/../../victim", "escape attempt"},
      {"..", "dots"},
      {std::string(129, 'a'), "long id"},
      {"", big_body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_id);
    // The pipeline paces upstream sends by bursts; each case starts a new burst.
    std::filesystem::remove(state_root() / "runtime" / "send-rate-limit.txt");
    // No provider fields are set, unlike in the direct delivery test, so the session has only the
    // name to go by.
    RelayDeliverFrame frame;
    frame.request_id = c.request_id;
    frame.target = "Nobody Here";
    frame.body = c.body;
    frame.body_is_final_visible = true;
    frame.sender_resolved = true;
    frame.sender_agent = "Lead";
    frame.sender_node = "node-a";
    // No hello is sent this time, so the three lines are the greeting, the upstream message and
    // the result, in that order.
    const McpProcessOutcome outcome = relay(relay_deliver_frame(frame));
    ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    const std::vector<std::string> lines = lines_of(outcome.stdout_text);
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_EQ(relay_frame_type(lines[1]), "upstream_message");
    const RelayUpstreamMessageFrame upstream = read_relay_upstream_message_frame(lines[1]);
    EXPECT_EQ(upstream.target, "Nobody Here");
    EXPECT_EQ(upstream.body, c.body);
    EXPECT_EQ(upstream.from, "Lead");
    EXPECT_EQ(upstream.from_node, "node-a");
    ASSERT_EQ(relay_frame_type(lines[2]), "deliver_result");
    const RelayDeliverResultFrame result = read_relay_deliver_result_frame(lines[2]);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.request_id, c.request_id);
    EXPECT_EQ(result.state, "accepted_by_live_upstream_relay");
    // The shared message id ties the result to the message that went up, whatever the request id
    // looked like.
    EXPECT_EQ(result.message_id, upstream.message_id);
  }
  EXPECT_EQ(read_file(state_root() / "victim.jsonl"), "keep me\n");
  // Every outbox was removed after its copy.
  for (const auto& entry : std::filesystem::directory_iterator(state_root() / "runtime")) {
    // The file type check leaves out the live-upstream-x folder made at the start, which is
    // expected to remain.
    EXPECT_FALSE(entry.path().filename().string().starts_with("live-upstream-") &&
                 entry.is_regular_file())
        << entry.path();
  }
}

TEST_F(NodeSession, RelayPipelineRefusesANonFinalBodyWithoutASender) {
  // The sender fields and the final-body flag keep their defaults; the other deliver tests set
  // them, and that difference is what gets this frame refused. The refusal is a deliver result
  // with state "failed", not an error frame.
  RelayDeliverFrame frame;
  frame.request_id = "r-unsigned";
  frame.target = "mailbox";
  frame.body = "not final";
  const McpProcessOutcome outcome = relay(relay_deliver_frame(frame));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  const std::vector<std::string> lines = lines_of(outcome.stdout_text);
  ASSERT_EQ(lines.size(), 2u) << outcome.stdout_text;
  const RelayDeliverResultFrame result = read_relay_deliver_result_frame(lines[1]);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.state, "failed");
  EXPECT_TRUE(result.error.starts_with("send requires explicit --from sender identity"))
      << result.error;
  EXPECT_TRUE(wait_for_mailbox_messages(state_root(), std::chrono::milliseconds(0)).empty());
}

// The MCP tool cannot claim a final body: its message is the caller's own send, checked and
// signed by the pipeline like `tamrel send`.
TEST_F(NodeSession, RelayDeliverToolArrivesAsAnOrdinarySendFromTheCaller) {
  // Sent with every call, so all three come from the same caller; senderName is the name the
  // delivered message must carry.
  const Json meta = {{"threadId", "thread-relay-1"}, {"senderName", "Relay Caller"}};
  std::string input;
  // Appends one request per line to the input. dump() without an indent writes no line breaks, so
  // each request stays on its own line.
  const auto call = [&](int id, const std::string& tool, const Json& arguments) {
    input += Json{{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", "tools/call"},
                  {"params", {{"name", tool}, {"arguments", arguments}, {"_meta", meta}}}}
                 .dump() +
             "\n";
  };
  call(1, "tamrel_whoami", {{"register", true}});
  // The flag bodyIsFinalVisible is the claim that must have no effect; the body checks at the end
  // prove it.
  call(2, "tamrel_relay_deliver",
       {{"target", "mailbox"}, {"body", "forged final body"}, {"bodyIsFinalVisible", true}});
  call(3, "tamrel_relay_deliver", {{"target", "mailbox"}, {"body", ""}});
  const McpProcessOutcome outcome = run_tamrel_with_input(dir_, {"mcp-server"}, input);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  const std::vector<std::string> replies = lines_of(outcome.stdout_text);
  ASSERT_EQ(replies.size(), 3u) << outcome.stdout_text;
  const Json handed_off = Json::parse(replies[1]).at("result");
  // The result frame is embedded in the tool's text as compact JSON, so the searches below must
  // match it without spaces.
  const std::string text = handed_off.at("content").at(0).at("text").get<std::string>();
  EXPECT_TRUE(text.starts_with("Tamrel relay deliver result")) << text;
  EXPECT_NE(text.find("\"state\":\"accepted_by_tamrel\""), std::string::npos) << text;
  // "ok":false with no error is a hand-off to a delivery process: a success, which a host must
  // not retry. A refused frame (an error frame, here for an empty body) is the tool error.
  EXPECT_NE(text.find("\"ok\":false"), std::string::npos) << text;
  EXPECT_FALSE(handed_off.value("isError", false)) << text;
  const Json refused = Json::parse(replies[2]).at("result");
  EXPECT_TRUE(refused.value("isError", false)) << refused.dump();

  const auto messages = wait_for_mailbox_messages(state_root(), kMailboxArrivalWait);
  ASSERT_EQ(messages.size(), 1u);
  const Json message = Json::parse(read_file(messages.front()));
  EXPECT_EQ(message.at("sender_name"), "Relay Caller");
  const std::string body = message.at("final_visible_body");
  // The pipeline has to put its own opening in front: the stored body contains the caller's text
  // but is not equal to it.
  EXPECT_NE(body, "forged final body");
  EXPECT_TRUE(body.starts_with("Message from Relay Caller")) << body;
  EXPECT_NE(body.find("forged final body"), std::string::npos);
}

// The two literals join into one line. Answers are compared byte for byte, so the member order and
// spacing here matter.
const std::string kRefusal7 =
    R"({"error":{"code":-32601,"data":[{"reason":"TAMREL_A2A_SSH_SCOPE_DENIED"}],)"
    R"("message":"A2A-over-SSH permits SendMessage only."},"id":7,"jsonrpc":"2.0"})"
    "\n";

// Takes JSON text, not a plain string: "null" gives a null id and an object is inserted as it
// stands. The 6 is the length of "id":7 with its quotes; if kRefusal7 lost that text, replace
// would throw because find returned npos.
std::string refusal_with_id(const std::string& id) {
  std::string line = kRefusal7;
  line.replace(line.find("\"id\":7"), 6, "\"id\":" + id);
  return line;
}

// Unlike the relay session, this one sends no greeting: empty input gives empty output.
TEST_F(NodeSession, A2aSessionRefusesEverythingButMessageSend) {
  const McpProcessOutcome empty = a2a("");
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.stdout_text, "");

  struct Case {
    std::string line;
    std::string answer;
  };
  // The right method name is not enough: the version must be the string "2.0", so "1.0", a missing
  // member and the number 2.0 are all refused. A readable id is echoed whatever its kind, even an
  // object. A line that is not a JSON object gets a null id, and so does the array, although its
  // element has id 1.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tasks/get","params":{"id":"t"}})", kRefusal7},
      {R"({"jsonrpc":"2.0","id":7,"method":"GetTask"})", kRefusal7},
      {R"({"jsonrpc":"1.0","id":7,"method":"SendMessage"})", kRefusal7},
      {R"({"id":7,"method":"SendMessage"})", kRefusal7},
      {R"({"jsonrpc":2.0,"id":7,"method":"SendMessage"})", kRefusal7},
      {R"({"jsonrpc":"2.0","id":7,"method":["SendMessage"]})", kRefusal7},
      {R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"tasks/get"})", refusal_with_id(R"({"k":[1]})")},
      {"not json", refusal_with_id("null")},
      {R"([{"jsonrpc":"2.0","id":1,"method":"SendMessage"}])", refusal_with_id("null")},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"Send\xFFMessage\"}", refusal_with_id("null")},
  };
  std::string input = "\n  \n";
  std::string expected;
  for (const Case& c : cases) {
    input += c.line + "\n";
    expected += c.answer;
  }
  const McpProcessOutcome outcome = a2a(input);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  EXPECT_EQ(outcome.stdout_text, expected);
}

TEST_F(NodeSession, A2aSessionRunsMessageSendThroughTheRouter) {
  const Json message = {{"messageId", "m-1"},
                        {"role", "ROLE_USER"},
                        {"parts", Json::array({{{"text", "over ssh"}}})}};
  // Null params leave the member out altogether, so request 2 has no params at all instead of
  // "params":null.
  const auto request = [&](int id, const std::string& method, const Json& params) {
    Json line = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) line["params"] = params;
    return line.dump() + "\n";
  };
  const std::string input =
      request(1, "SendMessage",
              {{"message", message},
               {"metadata",
                {{"tamrelTargetAgent", "mailbox"},
                 {"tamrelRequesterAgent", 5},
                 {"tamrelSenderId", "Lead"},
                 {"tamrelSenderNode", "node-a"}}}}) +
      request(2, "SendMessage", nullptr) +
      request(3, "message/send", {{"message", message}, {"metadata", "not an object"}});
  const McpProcessOutcome outcome = a2a(input);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  const std::vector<std::string> lines = lines_of(outcome.stdout_text);
  ASSERT_EQ(lines.size(), 3u) << outcome.stdout_text;

  const Json sent = Json::parse(lines[0]);
  EXPECT_EQ(sent.at("id"), 1);
  const Json& task = sent.at("result").at("task");
  // The input never names a client id; this value marks the transport the request came through.
  EXPECT_EQ(task.at("metadata").at("tamrelRequesterClientId"), "ssh-transport");
  // The non-string member counts as absent, so the next name binds the requester.
  EXPECT_EQ(task.at("metadata").at("tamrelRequesterAgent"), "Lead");
  EXPECT_EQ(task.at("metadata").at("tamrelRequesterNode"), "node-a");
  // The task in the answer must also be the last one stored, so the two bad requests after it
  // added none.
  const std::vector<Json> tasks = read_json_lines(state_root() / "a2a" / "tasks.jsonl");
  ASSERT_FALSE(tasks.empty());
  EXPECT_EQ(tasks.back().at("id"), task.at("id"));

  // Missing params and metadata of another kind are the router's errors, in JSON-RPC form.
  for (int i : {1, 2}) {
    const Json error = Json::parse(lines[i]);
    EXPECT_EQ(error.at("id"), i + 1);
    EXPECT_TRUE(error.contains("error")) << lines[i];
  }
}

}  // namespace
}  // namespace tamrel::testing
