/*
 * Plays the remote agent with scripted loopback servers and checks an exchange from its sides: the
 * bytes that reached the peer, the delivery result handed to the caller, and the task versions
 * written to the log. A test scripts the answers, builds a request whose target carries the peer's
 * URL and the row's settings as aliases, sends it, then reads back the peer's requests and the
 * log's last line. The state root is redirected through the environment to a temporary folder,
 * which has to happen before the send. The environment also switches the follow-up off for sends
 * with default options; tests of the follow-up pass options of their own.
 */
#include "remote/a2a_message_send.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>

#include "a2a/server/server_options.h"
#include "a2a/tasks/push_config.h"
#include "a2a/tasks/task_lifecycle.h"
#include "a2a/tasks/task_store.h"
#include "api/a2a_delivery_links.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/provider_dispatch.h"
#include "support/a2a_fixtures.h"
#include "support/json_lines.h"
#include "support/loopback_server.h"
#include "support/send_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace tamrel {
namespace {

using Json = nlohmann::json;
using testing::http_response;
using testing::LoopbackServer;
using testing::ReceivedConnection;
using testing::ScopedEnv;

// The service URL travels in provider_session_id, and settings such as binding, version, tenant
// and authentication travel as "name=value" aliases, so a test changes the target's behaviour
// through these two arguments alone. The quotes in the body make each expected JSON text show that
// the message is escaped.
DeliveryRequest request_to(const std::string& service_url, std::vector<std::string> aliases) {
  DeliveryRequest request;
  request.message_id = "msg-1";
  request.final_visible_body = "hello \"there\"";
  request.sender.resolved = true;
  request.sender.sender_agent = "Console";
  request.sender.sender_node = "local";
  request.sender.sender_source = "cli";
  request.target.agent_id = "a2a:remote-helper:4e2a9c01d7bf";
  request.target.display_name = "Remote Helper";
  request.target.provider = "a2a";
  request.target.provider_session_id = service_url;
  request.target.node_id = "external";
  request.target.aliases = std::move(aliases);
  return request;
}

// Every line of the header, joined as HTTP joins repeated fields.
std::string header_value(const std::string& request, const std::string& name) {
  // The head is cut off before the search, so that a body line with a colon in it cannot pass for
  // a header.
  const std::string head = request.substr(0, request.find("\r\n\r\n"));
  std::vector<std::string> values;
  for (const std::string& line : split_string(head, '\n')) {
    // The first colon splits name from value. The request line has one too: "POST
    // /a2a/message:send HTTP/1.1" yields the name "POST /a2a/message", which matches no header
    // asked for here. Splitting at '\n' leaves a '\r' at the end of the value, which the trim
    // removes.
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && equals_ignoring_ascii_case(line.substr(0, colon), name))
      values.push_back(trim_ascii(line.substr(colon + 1)));
  }
  // A header that was not sent gives an empty string, which the tests use to show its absence. A
  // header sent twice gives both values, so a test that expects one value also shows that there
  // was one line.
  return join_strings(values, ", ");
}

// Ends before the first CRLF, so the method, the path as it was encoded, and the HTTP version are
// compared together.
std::string request_line(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

std::string request_body(const std::string& request) {
  // Needs a complete request: the blank line that ends the head must be there, and the 4 skips its
  // two CRLFs.
  return request.substr(request.find("\r\n\r\n") + 4);
}

// Answers requests in turn from a list; the last answer repeats.
class ScriptedPeer {
 public:
  // The list must hold at least one answer, since the handler reads its front without asking. An
  // answer is the raw text of an HTTP response; an empty string closes the connection without one.
  explicit ScriptedPeer(std::deque<std::string> answers,
                        std::optional<testing::LoopbackTls> tls = std::nullopt)
      : answers_(std::move(answers)),
        server_(
            [this](const std::string&) -> std::optional<std::string> {
              // The send blocks the test's thread until it has its answer, so the handler runs on
              // another one, and the list it changes is kept under the lock.
              std::lock_guard lock(mutex_);
              std::string answer = answers_.front();
              // The last answer is left in place. With {404, 200} the first request gets 404 and
              // the second and all later ones get 200, so a script need not know how often an
              // agent is asked; the tests count the requests instead.
              if (answers_.size() > 1) answers_.pop_front();
              return answer;
            },
            tls) {}
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<ReceivedConnection> requests() const { return server_.connections(); }

 private:
  // The order of the members matters. The server comes last, so the mutex and the answers its
  // handler uses exist before it can take a request, and they outlive it when the peer is
  // destroyed.
  std::mutex mutex_;
  std::deque<std::string> answers_;
  LoopbackServer server_;
};

// Gives each test a state root of its own. The body of the destructor runs before the members are
// destroyed, so the wait for pushes still sees the folder and the variables in place.
class A2aMessageSend : public ::testing::Test {
 protected:
  // The hand-off's pushes end before the state root goes.
  ~A2aMessageSend() override { EXPECT_TRUE(testing::wait_for_beside_pushes()); }
  // Declared before the variables because the state root takes its path from it; on the way out
  // the variables are restored first and the folder goes last.
  testing::TempDir temp;
  ScopedEnv state{"LOCALAPPDATA", temp.path().string()};
  // The peers here answer one script; the follow-up of unfinished tasks has tests of its own.
  ScopedEnv no_follow_up{"TAMREL_A2A_TASK_FOLLOW_UP_MS", "0"};
  // Spelled out by hand instead of asking outbound_a2a_task_log_path(), so the tests also hold the
  // log to its place below the state root.
  std::filesystem::path task_log() const { return temp / "Tamrel" / "a2a" / "tasks.jsonl"; }
  // One JSON object per line, oldest first. A task that changes is appended again as a new
  // version, so back() is its latest one. A log that does not exist reads as empty, and back()
  // must not be called then.
  std::vector<Json> tasks() const {
    return std::filesystem::exists(task_log()) ? testing::read_json_lines(task_log())
                                               : std::vector<Json>{};
  }
};

TEST(A2aSendUrls, SendUrlRootUrlAndVersion) {
  struct Case {
    const char* url;
    const char* send;
    const char* root;
  };
  // The send URL is trimmed of blanks and closing slashes, and a URL that already ends in
  // "/message:send" stays as it is. The root URL is stricter: only the exact ending "/a2a" has
  // one. "/a2a//" and "/A2A" have a send URL but no root, so a 404 there is not tried again
  // elsewhere.
  const Case cases[] = {
      {"", "", ""},
      {"https://a.example/a2a", "https://a.example/a2a/message:send",
       "https://a.example/message:send"},
      {" https://a.example/a2a// ", "https://a.example/a2a/message:send", ""},
      {"https://a.example/v1/message:send", "https://a.example/v1/message:send", ""},
      {"https://a.example/A2A", "https://a.example/A2A/message:send", ""},
      {"https://", "https:///message:send", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a2a_message_send_url(c.url), c.send) << c.url;
    EXPECT_EQ(a2a_root_message_send_url(c.url), c.root) << c.url;
  }
  // 0.3 agents serve HTTP+JSON under "/v1" of their card's URL.
  const std::tuple<const char*, const char*, const char*> versioned[] = {
      {"https://a.example/rest", "0.3", "https://a.example/rest/v1/message:send"},
      {"https://a.example/rest/", "0.3", "https://a.example/rest/v1/message:send"},
      {"https://a.example/rest/v1", "0.3", "https://a.example/rest/v1/message:send"},
      {"https://a.example/v1/message:send", "0.3", "https://a.example/v1/message:send"},
      {"https://a.example/rest", "1.0", "https://a.example/rest/message:send"},
      {"", "0.3", ""},
  };
  // Under 0.3 "/rest" becomes "/rest/v1/message:send", while "/rest/v1" gets no second "/v1" and a
  // full send URL is left alone. Under 1.0 the same "/rest" gets no "/v1" at all, and an empty URL
  // stays empty for the caller to refuse.
  for (const auto& [url, version, send] : versioned) {
    EXPECT_EQ(a2a_http_json_send_url(url, version), send) << url << " " << version;
  }
  // The alias may be written with or without "a2a:", in other letter case and with blanks around
  // the value. "0.3.14" counts as 0.3, but "0.3." has no digits after the dot, "0.3.1a" has a
  // letter and "0.30" is another number, so these fall back to "1.0", as do a missing alias and an
  // unknown "1.1".
  const std::pair<std::vector<std::string>, const char*> versions[] = {
      {{}, "1.0"},
      {{"a2a:protocol-version=0.3"}, "0.3"},
      {{"a2a:protocol-version= 0.3.0 "}, "0.3"},
      {{"Protocol-Version=0.3.14"}, "0.3"},
      {{"a2a:protocol-version=0.3."}, "1.0"},
      {{"a2a:protocol-version=0.3.1a"}, "1.0"},
      {{"a2a:protocol-version=0.30"}, "1.0"},
      {{"a2a:protocol-version=1.1"}, "1.0"},
  };
  for (const auto& [aliases, version] : versions) {
    AgentRecord row;
    row.aliases = aliases;
    EXPECT_EQ(a2a_target_protocol_version(row), version) << (aliases.empty() ? "" : aliases[0]);
  }
}

// The bodies are compared as text where the whole form matters, so the order of the keys is held
// as well; where only a few fields differ they are parsed and looked up.
TEST(A2aSendBody, BothBindingsAndVersions) {
  const DeliveryRequest request = request_to("https://a.example", {});
  // The same metadata closes the body on both bindings and versions. The sender appears twice, as
  // sender and as requester, because the request names nobody else as the one who asked.
  const std::string metadata =
      R"("metadata":{"tamrelSenderId":"Console","tamrelSenderNode":"local",)"
      R"("tamrelSenderSource":"cli","tamrelRequesterAgent":"Console",)"
      R"("tamrelRequesterNode":"local","tamrelRequesterSource":"cli","tamrelMessageId":"msg-1",)"
      R"("tamrelRegistryAgentId":"a2a:remote-helper:4e2a9c01d7bf",)"
      R"("tamrelTargetAgent":"Remote Helper","tamrelTargetProviderSessionId":"https://a.example",)"
      R"("tamrelTargetNode":"external"})";
  // A tenant with any content goes out as given, blanks included: " acme " stays " acme ". One of
  // blanks only, as in the next check, leaves the field out.
  EXPECT_EQ(build_outbound_a2a_message_body(request, "HTTP+JSON", "1.0", " acme "),
            R"({"tenant":" acme ","message":{"messageId":"msg-1","role":"ROLE_USER",)"
            R"("parts":[{"text":"hello \"there\""}]},)" +
                metadata + "}");
  // The binding is matched without regard to blanks and letter case. JSON-RPC 0.3 has its own
  // names for the same things: the method "message/send", the role "user" and a "kind" on each
  // part. The message id doubles as the JSON-RPC id, by which the answer is later matched.
  EXPECT_EQ(
      build_outbound_a2a_message_body(request, " jsonrpc ", "0.3", "  "),
      R"({"jsonrpc":"2.0","id":"msg-1","method":"message/send","params":{"message":)"
      R"({"messageId":"msg-1","role":"user","parts":[{"kind":"text","text":"hello \"there\""}]},)" +
          metadata + "}}");
  // Version 1.0 on the same binding: another method name, the role in its enum form and no "kind"
  // on the part. An agent of one version would not know the other's names.
  const Json rpc10 = Json::parse(build_outbound_a2a_message_body(request, "JSONRPC", "1.0", ""));
  EXPECT_EQ(rpc10["method"], "SendMessage");
  EXPECT_EQ(rpc10["params"]["message"]["role"], "ROLE_USER");
  EXPECT_FALSE(rpc10["params"]["message"]["parts"][0].contains("kind"));
  // 0.3 over HTTP+JSON: the protobuf JSON form, asking for the final answer.
  EXPECT_EQ(build_outbound_a2a_message_body(request, "HTTP+JSON", "0.3", ""),
            R"({"message":{"messageId":"msg-1","role":"ROLE_USER",)"
            R"("content":[{"text":"hello \"there\""}]},"configuration":{"blocking":true},)" +
                metadata + "}");

  DeliveryRequest odd = request;
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD (EF BF BD) while the text
  // around it and the closing newline stay. Parsing the body is a check in itself, as the parser
  // refuses invalid UTF-8.
  odd.final_visible_body = std::string("bad \xff byte\n");
  odd.message_id.clear();
  const Json repaired = Json::parse(build_outbound_a2a_message_body(odd, "JSONRPC", "1.0", ""));
  EXPECT_EQ(repaired["params"]["message"]["parts"][0]["text"], "bad \xEF\xBF\xBD byte\n");
  // The body does not make up an id for an empty one. The task record does, which has its own test
  // further down.
  EXPECT_EQ(repaired["id"], "");
  EXPECT_EQ(repaired["params"]["message"]["messageId"], "");
}

TEST_F(A2aMessageSend, HttpJsonVersion10HeadersBodyAndTaskRecord) {
  ScriptedPeer peer({http_response(
      200, R"({"message":{"messageId":"r1","role":"ROLE_AGENT","parts":[{"text":"ok"}]}})")});
  // "JSON-RPC" with a hyphen is not a spelling of the JSONRPC binding, so the send falls back to
  // HTTP+JSON, as the method and the path below show. The closing slash of "/a2a/" is dropped for
  // the endpoint and also rules out the retry at the root.
  const DeliveryRequest request =
      request_to(peer.url("/a2a/"), {"a2a:tenant=acme", "a2a:protocol-binding=JSON-RPC"});
  const DeliveryResult result = send_a2a_message(request);

  EXPECT_EQ(result.provider, "a2a");
  EXPECT_EQ(result.state, "accepted_by_provider");
  EXPECT_TRUE(result.accepted);
  EXPECT_FALSE(result.degraded);
  EXPECT_EQ(result.method_used, "a2a_http_json_message_send");
  EXPECT_EQ(result.error, "");
  // The session id is the service URL exactly as the row has it, with its slash, and not the
  // endpoint the request went to; the endpoint is found in the evidence.
  EXPECT_EQ(result.delivered_session_id, peer.url("/a2a/"));
  EXPECT_EQ(result.delivered_display_name, "Remote Helper");
  EXPECT_TRUE(result.evidence.starts_with("url=" + peer.url("/a2a/message:send") +
                                          " status=200 body={\"message\""))
      << result.evidence;
  EXPECT_TRUE(result.evidence.ends_with(" auth=none task_log=" + task_log().string()))
      << result.evidence;

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);  // "/a2a/" has no root retry, and 200 needs none
  const std::string& sent = requests[0].request;
  EXPECT_EQ(request_line(sent), "POST /a2a/message:send HTTP/1.1");
  EXPECT_EQ(header_value(sent, "A2A-Version"), "1.0");
  EXPECT_EQ(header_value(sent, "Content-Type"), "application/a2a+json");
  // The HTTP client always sends its own Accept line first.
  EXPECT_EQ(header_value(sent, "Accept"), "application/json, application/a2a+json");
  EXPECT_EQ(header_value(sent, "Authorization"), "");
  const Json body = Json::parse(request_body(sent));
  EXPECT_EQ(body["tenant"], "acme");
  EXPECT_EQ(body["message"]["parts"][0]["text"], "hello \"there\"");

  // One send with a final answer leaves one line: the record is written after the answer, with the
  // start of the send as its first event, not once before and once after.
  const std::vector<Json> lines = tasks();
  ASSERT_EQ(lines.size(), 1u);
  const Json& task = lines[0];
  // The record is filed under the message's own id. The answer names no context, so the context id
  // falls back to the same value.
  EXPECT_EQ(task["id"], "msg-1");
  EXPECT_EQ(task["contextId"], "msg-1");
  // A message answer ends the exchange; its text is the task's reply.
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_COMPLETED");
  EXPECT_EQ(task["artifacts"][0]["parts"][0]["text"], "ok");
  const Json& meta = task["metadata"];
  EXPECT_EQ(meta["tamrelReplyBody"], "ok");
  EXPECT_EQ(meta["tamrelReplyMessageId"], "r1");
  // A message is not a task, so there is no remote id that could be asked after. Later asks depend
  // on this field, so it must be absent rather than invented.
  EXPECT_FALSE(meta.contains("tamrelRemoteTaskId"));
  EXPECT_EQ(meta["tamrelTargetAgent"], "Remote Helper");
  EXPECT_EQ(meta["tamrelTargetProvider"], "a2a");
  EXPECT_EQ(meta["tamrelTargetProviderSessionId"], peer.url("/a2a/"));
  EXPECT_EQ(meta["tamrelRequesterAgent"], "Console");
  EXPECT_EQ(meta["tamrelMessageId"], "msg-1");
  ASSERT_EQ(meta["tamrelEvents"].size(), 2u);
  EXPECT_EQ(meta["tamrelEvents"][0]["state"], "TASK_STATE_SUBMITTED");
  EXPECT_EQ(meta["tamrelEvents"][0]["code"], "external_a2a_http_send_started");
  EXPECT_EQ(meta["tamrelEvents"][0]["message"],
            "Tamrel sent an outbound A2A message to " + peer.url("/a2a/message:send"));
  EXPECT_EQ(meta["tamrelEvents"][1]["code"], "external_a2a_http_response_accepted");
  // The status carries the time of the last event, so the two cannot tell different stories about
  // when the exchange ended.
  EXPECT_EQ(task["status"]["timestamp"], meta["tamrelEvents"][1]["timestamp"]);
}

TEST_F(A2aMessageSend, JsonRpcVersion03AnswerThatIsItselfATask) {
  ScriptedPeer peer(
      {http_response(200, R"({"jsonrpc":"2.0","id":"msg-1","result":{"kind":"task","id":"t-9",)"
                          R"("contextId":"ctx-9","status":{"state":"completed"}}})")});
  // JSON-RPC posts to the service URL itself: "/rpc" gets no "/message:send". The binding is again
  // matched without regard to letter case.
  const DeliveryResult result = send_a2a_message(
      request_to(peer.url("/rpc"), {"a2a:protocol-version=0.3", "a2a:protocol-binding=jsonRPC"}));
  EXPECT_EQ(result.state, "accepted_by_provider");
  EXPECT_EQ(result.method_used, "a2a_jsonrpc_send_message");
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& sent = requests[0].request;
  EXPECT_EQ(request_line(sent), "POST /rpc HTTP/1.1");
  EXPECT_EQ(header_value(sent, "A2A-Version"), "0.3");
  EXPECT_EQ(header_value(sent, "Accept"), "application/json");  // one line, the type once
  EXPECT_EQ(header_value(sent, "Content-Type"), "application/json");
  const Json body = Json::parse(request_body(sent));
  EXPECT_EQ(body["method"], "message/send");
  EXPECT_EQ(body["id"], "msg-1");

  const std::vector<Json> lines = tasks();
  ASSERT_EQ(lines.size(), 1u);
  // The 0.3 state "completed" is stored in its 1.0 form, so readers of the log meet one spelling
  // only.
  EXPECT_EQ(lines[0]["status"]["state"], "TASK_STATE_COMPLETED");
  EXPECT_EQ(lines[0]["contextId"], "ctx-9");
  // The two ids are kept apart: the record keeps the message's id, while the agent's "t-9" goes to
  // the metadata and is the id a later GetTask has to name. The context id, in contrast, is taken
  // over from the agent.
  EXPECT_EQ(lines[0]["id"], "msg-1");
  EXPECT_EQ(lines[0]["metadata"]["tamrelRemoteTaskId"], "t-9");
}

// 0.3 agents answer HTTP+JSON in the protobuf JSON form too: 201, the task under "task" with
// "TASK_STATE_…" states, or the message under "message".
TEST_F(A2aMessageSend, HttpJsonVersion03SpeaksTheProtobufJsonForm) {
  // The reply text sits in the status message under "content" here, not under "parts"; it must be
  // found in either place to reach tamrelReplyBody.
  const std::string task_answer =
      R"({"task":{"id":"t-3","contextId":"ctx-3","status":{"state":"TASK_STATE_COMPLETED",)"
      R"("message":{"messageId":"r","role":"ROLE_AGENT","content":[{"text":"received"}]}}}})";
  ScriptedPeer peer({http_response(201, task_answer)});
  const DeliveryResult result = send_a2a_message(
      request_to(peer.url("/rest"), {"a2a:protocol-version=0.3.0", "a2a:tenant=acme"}));
  EXPECT_EQ(result.state, "accepted_by_provider") << result.evidence;
  EXPECT_EQ(result.method_used, "a2a_http_json_message_send");
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& sent = requests[0].request;
  // The binding is not named in the aliases, so HTTP+JSON is used, and version 0.3 puts the route
  // under "/v1" of the service URL.
  EXPECT_EQ(request_line(sent), "POST /rest/v1/message:send HTTP/1.1");
  EXPECT_EQ(header_value(sent, "A2A-Version"), "0.3");
  EXPECT_EQ(header_value(sent, "Content-Type"), "application/json");
  EXPECT_EQ(header_value(sent, "Accept"), "application/json");  // one line, the type once
  const Json body = Json::parse(request_body(sent));
  EXPECT_EQ(body["tenant"], "acme");
  EXPECT_EQ(body["message"]["role"], "ROLE_USER");
  EXPECT_EQ(body["message"]["content"], Json::parse(R"([{"text":"hello \"there\""}])"));
  EXPECT_EQ(body["metadata"]["tamrelMessageId"], "msg-1");
  ASSERT_EQ(tasks().size(), 1u);
  EXPECT_EQ(tasks()[0]["status"]["state"], "TASK_STATE_COMPLETED");
  EXPECT_EQ(tasks()[0]["contextId"], "ctx-3");
  EXPECT_EQ(tasks()[0]["metadata"]["tamrelRemoteTaskId"], "t-3");
  EXPECT_EQ(tasks()[0]["metadata"]["tamrelReplyBody"], "received");

  struct Case {
    std::string name;
    std::string answer;
    std::string state;
    std::string error;
    std::string task_state;
    std::string task_code;
  };
  // The delivery result and the task record answer different questions. A failed or rejected task
  // makes both fail. "Input required" counts as delivered, since the agent has the message and
  // only waits for more. A refusal by HTTP status fails with the status in the error and a code of
  // its own.
  const Case cases[] = {
      {"failed",
       http_response(201, R"({"task":{"id":"t","status":{"state":"TASK_STATE_FAILED"}}})"),
       "failed", "A2A agent answered with task state TASK_STATE_FAILED", "TASK_STATE_FAILED",
       "TAMREL_EXTERNAL_A2A_TASK_FAILED"},
      {"rejected",
       http_response(201, R"({"task":{"id":"t","status":{"state":"TASK_STATE_REJECTED"}}})"),
       "failed", "A2A agent answered with task state TASK_STATE_REJECTED", "TASK_STATE_REJECTED",
       "TAMREL_EXTERNAL_A2A_TASK_FAILED"},
      {"input required",
       http_response(201, R"({"task":{"id":"t","status":{"state":"TASK_STATE_INPUT_REQUIRED"}}})"),
       "accepted_by_provider", "", "TASK_STATE_INPUT_REQUIRED", ""},
      {"message",
       http_response(201, R"({"message":{"messageId":"r","role":"ROLE_AGENT",)"
                          R"("content":[{"text":"ok"}]}})"),
       "accepted_by_provider", "", "TASK_STATE_COMPLETED", ""},
      // The SDK's refusals carry code and message at the top level, beside an error status.
      {"refused", http_response(400, R"({"code":-32602,"message":"Invalid role: -1"})"), "failed",
       "A2A endpoint returned HTTP status 400", "TASK_STATE_FAILED",
       "TAMREL_EXTERNAL_A2A_HTTP_STATUS"},
  };
  for (const Case& c : cases) {
    ScriptedPeer answering({c.answer});
    DeliveryRequest request = request_to(answering.url("/rest"), {"protocol-version=0.3"});
    // The log grows over the cases. Using the case's name as message id, and so as record id,
    // shows that the last line belongs to this send and not to the one before.
    request.message_id = c.name;
    const DeliveryResult answered = send_a2a_message(request);
    EXPECT_EQ(answered.state, c.state) << c.name;
    EXPECT_EQ(answered.error, c.error) << c.name;
    const Json task = tasks().back();
    EXPECT_EQ(task["id"], c.name);
    EXPECT_EQ(task["status"]["state"], c.task_state) << c.name;
    // The default "" stands for a record without an error code, which is what the accepted cases
    // must have.
    EXPECT_EQ(task["metadata"].value("tamrelErrorCode", ""), c.task_code) << c.name;
  }
}

TEST_F(A2aMessageSend, NotFoundAtTheA2aPathIsRetriedOnceAtTheRoot) {
  {
    ScriptedPeer peer({http_response(404, "no"), http_response(200, R"({"task":{"id":"t"}})")});
    // Both flags start as true, so the checks below also show that the send writes them on success
    // and does not leave the caller's old values standing.
    bool unavailable = true;
    bool fallback = true;
    const DeliveryResult result = send_outbound_a2a_message(
        request_to(peer.url("/a2a"), {}), std::nullopt, {}, &unavailable, &fallback);
    EXPECT_EQ(result.state, "accepted_by_provider");
    EXPECT_FALSE(unavailable);
    EXPECT_FALSE(fallback);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(request_line(requests[0].request), "POST /a2a/message:send HTTP/1.1");
    EXPECT_EQ(request_line(requests[1].request), "POST /message:send HTTP/1.1");
    // The retry repeats the body unchanged, message id included, so an agent that did see the
    // first request can recognise the second.
    EXPECT_EQ(request_body(requests[0].request), request_body(requests[1].request));
    EXPECT_TRUE(result.evidence.starts_with("url=" + peer.url("/message:send") + " status=200"));
    // The first event names the address that answered, not the one tried first. A later ask reads
    // from it whether the send went to the fallback address, so a wrong one here would send
    // GetTask to a path the agent does not serve.
    EXPECT_EQ(tasks().back()["metadata"]["tamrelEvents"][0]["message"],
              "Tamrel sent an outbound A2A message to " + peer.url("/message:send"));
  }
  {
    // The retry keeps the request's content type (a legacy 0.3 card's service URL ends in "/a2a").
    ScriptedPeer peer({http_response(404, "no"), http_response(201, R"({"task":{"id":"t"}})")});
    send_a2a_message(request_to(peer.url("/a2a"), {"a2a:protocol-version=0.3"}));
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(header_value(requests[1].request, "Content-Type"), "application/json");
  }
  {
    // A retry that fails too leaves the first answer.
    ScriptedPeer peer({http_response(405, "no"), http_response(500, "down")});
    // Traced: "/a2a/message:send" gives 405, the root gives 500. The 405 is what gets reported,
    // and the transport flag follows from it. Had the 500 been kept, the flag would be false and
    // the caller would not try another transport.
    bool unavailable = false;
    const DeliveryResult result =
        send_outbound_a2a_message(request_to(peer.url("/a2a"), {}), std::nullopt, {}, &unavailable);
    EXPECT_EQ(result.state, "failed");
    EXPECT_EQ(result.error, "A2A endpoint returned HTTP status 405");
    EXPECT_TRUE(unavailable);
    EXPECT_EQ(peer.requests().size(), 2u);
    EXPECT_EQ(tasks().back()["metadata"]["tamrelErrorCode"], "TAMREL_EXTERNAL_A2A_HTTP_STATUS");
  }
  {
    // JSON-RPC never retries; neither does a URL that does not end in "/a2a".
    ScriptedPeer peer({http_response(404, "no")});
    send_a2a_message(request_to(peer.url("/a2a"), {"a2a:protocol-binding=jsonrpc"}));
    send_a2a_message(request_to(peer.url("/agent"), {}));
    // Two sends and two requests in all, so each was answered with 404 and left at that.
    EXPECT_EQ(peer.requests().size(), 2u);
  }
}

TEST_F(A2aMessageSend, StatusFlagsForTheTransportThatCalls) {
  // The first flag says that another transport may be tried, the second that the target answered
  // 401. Only 404, 405 and 501 mean that the route is not there. With 500 or 403 the agent exists
  // and has spoken, so neither flag is set.
  const std::pair<int, std::pair<bool, bool>> cases[] = {
      {401, {false, true}}, {404, {true, false}},  {405, {true, false}},
      {501, {true, false}}, {500, {false, false}}, {403, {false, false}},
  };
  for (const auto& [status, flags] : cases) {
    ScriptedPeer peer({http_response(status, "")});
    // Each flag starts as the opposite of what is expected, so a send that forgot to write it
    // would fail the test for true and for false alike.
    bool unavailable = !flags.first;
    bool fallback = !flags.second;
    const DeliveryResult result = send_outbound_a2a_message(
        request_to(peer.url("/x"), {}), std::nullopt, {}, &unavailable, &fallback);
    EXPECT_EQ(result.error, "A2A endpoint returned HTTP status " + std::to_string(status));
    EXPECT_EQ(unavailable, flags.first) << status;
    EXPECT_EQ(fallback, flags.second) << status;
  }
  // Nothing listens: a client error, neither flag, and the exchange is still recorded.
  std::string closed_url;
  { closed_url = ScriptedPeer({http_response(200, "{}")}).url("/x"); }
  // The peer that lent its URL was a temporary and is gone by now, so nothing listens on its port.
  // Both flags start as true and must be cleared.
  bool unavailable = true;
  bool fallback = true;
  const DeliveryResult refused = send_outbound_a2a_message(request_to(closed_url, {}), std::nullopt,
                                                           {}, &unavailable, &fallback);
  EXPECT_EQ(refused.state, "failed");
  EXPECT_TRUE(refused.error.starts_with("HTTP request to ")) << refused.error;
  // Without an answer the evidence keeps its form, with status 0 and an empty body, so whoever
  // reads it needs no special case.
  EXPECT_TRUE(refused.evidence.starts_with("url=" + a2a_message_send_url(closed_url) +
                                           " status=0 body= auth=none task_log="))
      << refused.evidence;
  EXPECT_FALSE(unavailable);
  EXPECT_FALSE(fallback);
  // This code differs from the one for a request that went out and got no answer. Here no
  // connection was made, so the agent cannot have the message and a failure is the true result.
  EXPECT_EQ(tasks().back()["metadata"]["tamrelErrorCode"], "TAMREL_EXTERNAL_A2A_HTTP_ERROR");
  EXPECT_EQ(tasks().back()["metadata"]["tamrelErrorMessage"], refused.error);
}

// Answers a peer may give, each read to a delivery result and a task record.
TEST_F(A2aMessageSend, AnswersFromPeers) {
  // About 200 kB, far below the 4 MiB limit, so the case tests the depth of the nesting and not
  // the size. It must end as an unreadable answer and not exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string name;
    std::string answer;
    std::string state;
    std::string error;
    std::string task_state;
    std::string task_code;
  };
  // An "error" member makes the answer a refusal whatever it holds, even null. When the status is
  // an error too, as with 500 and -32600, the text comes from the body but the record's code from
  // the status. A canceled task counts as delivered. A "submitted" one is recorded as working,
  // because the agent has not finished with it.
  const Case cases[] = {
      {"error null", http_response(200, R"({"error":null})"), "failed",
       "A2A JSON-RPC endpoint returned an error.", "TASK_STATE_FAILED",
       "TAMREL_EXTERNAL_A2A_JSONRPC_ERROR"},
      {"error string", http_response(200, R"({"error":"boom"})"), "failed",
       "A2A JSON-RPC endpoint returned an error.", "TASK_STATE_FAILED",
       "TAMREL_EXTERNAL_A2A_JSONRPC_ERROR"},
      {"error number", http_response(500, R"({"error":-32600})"), "failed",
       "A2A JSON-RPC endpoint returned an error.", "TASK_STATE_FAILED",
       "TAMREL_EXTERNAL_A2A_HTTP_STATUS"},
      {"error object",
       http_response(200, R"({"jsonrpc":"2.0","error":{"code":-1,"message":"no"}})"), "failed",
       "no", "TASK_STATE_FAILED", "TAMREL_EXTERNAL_A2A_JSONRPC_ERROR"},
      {"failed task",
       http_response(200, R"({"task":{"id":"t","status":{"state":"TASK_STATE_FAILED",)"
                          R"("message":{"role":"ROLE_AGENT","parts":[{"text":"out of disk"}]}}}})"),
       "failed", "A2A agent answered with task state TASK_STATE_FAILED: out of disk",
       "TASK_STATE_FAILED", "TAMREL_EXTERNAL_A2A_TASK_FAILED"},
      {"rejected task",
       http_response(200, R"({"id":"t","kind":"task","status":{"state":"rejected"}})"), "failed",
       "A2A agent answered with task state rejected", "TASK_STATE_REJECTED",
       "TAMREL_EXTERNAL_A2A_TASK_FAILED"},
      {"canceled task",
       http_response(200, R"({"task":{"id":"t","status":{"state":"TASK_STATE_CANCELED"}}})"),
       "accepted_by_provider", "", "TASK_STATE_CANCELED", ""},
      {"submitted task",
       http_response(200, R"({"task":{"id":"t","status":{"state":"submitted"}}})"),
       "accepted_by_provider", "", "TASK_STATE_WORKING", ""},
      {"status array", http_response(200, R"({"task":{"id":"t","status":["completed"]}})"),
       "accepted_by_provider", "", "TASK_STATE_WORKING", ""},
      // Taken, but nothing to ask after: the task does not say working for good.
      {"working task without an id",
       http_response(200, R"({"task":{"kind":"task","status":{"state":"working"}}})"),
       "accepted_by_provider", "", "TASK_STATE_FAILED", "TAMREL_EXTERNAL_A2A_TASK_UNREADABLE"},
      // Neither a task nor a message: nothing shows the agent took the message.
      {"empty object", http_response(200, "{}"), "failed",
       "A2A endpoint answer is neither a task nor a message.", "TASK_STATE_FAILED",
       "TAMREL_EXTERNAL_A2A_INVALID_RESPONSE"},
      {"status string", http_response(200, R"({"id":"t","status":" Completed "})"), "failed",
       "A2A endpoint answer is neither a task nor a message.", "TASK_STATE_FAILED",
       "TAMREL_EXTERNAL_A2A_INVALID_RESPONSE"},
      {"json-rpc envelope on http+json",
       http_response(200, R"({"result":{"task":{"id":"t","status":{"state":"working"}}}})"),
       "failed", "A2A endpoint answer is neither a task nor a message.", "TASK_STATE_FAILED",
       "TAMREL_EXTERNAL_A2A_INVALID_RESPONSE"},
      {"not json", http_response(200, "<html>ok</html>"), "failed",
       "A2A endpoint answer was not a JSON object.", "TASK_STATE_FAILED",
       "TAMREL_EXTERNAL_A2A_INVALID_RESPONSE"},
      {"nested too deep", http_response(200, "{\"result\":" + deep + "}"), "failed",
       "A2A endpoint answer was not a JSON object.", "TASK_STATE_FAILED",
       "TAMREL_EXTERNAL_A2A_INVALID_RESPONSE"},
      {"redirect", http_response(302, "", {"Location: http://127.0.0.1:1/elsewhere"}), "failed",
       "A2A endpoint returned HTTP status 302", "TASK_STATE_FAILED",
       "TAMREL_EXTERNAL_A2A_HTTP_STATUS"},
      // The agent took the request: not a failure a sender would repeat.
      {"too large", http_response(200, std::string(4194305, 'x')),
       "provider_handoff_started_unverified",
       "The agent's answer is too large to read (HTTP response body exceeds 4 MiB); it may have "
       "received the message.",
       "TASK_STATE_FAILED", "TAMREL_EXTERNAL_A2A_NO_ANSWER"},
  };
  // The shape decides what counts as a task. Under "task", a status that cannot be read still
  // means working; at the top level, a status that is a plain string makes the answer neither a
  // task nor a message. The oversized body is 4194305 bytes, one more than 4 MiB: the request was
  // taken by then, so the delivery is unverified and not failed.
  for (const Case& c : cases) {
    ScriptedPeer peer({c.answer});
    DeliveryRequest request = request_to(peer.url("/x"), {});
    request.message_id = c.name;
    const DeliveryResult result = send_a2a_message(request);
    EXPECT_EQ(result.state, c.state) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    // One request for each case: the redirect is not followed, a path other than "/a2a" is not
    // retried at the root, and unfinished tasks are not asked after with the follow-up switched
    // off.
    EXPECT_EQ(peer.requests().size(), 1u) << c.name;
    const Json task = tasks().back();
    EXPECT_EQ(task["id"], c.name);
    EXPECT_EQ(task["status"]["state"], c.task_state) << c.name;
    EXPECT_EQ(task["metadata"].value("tamrelErrorCode", ""), c.task_code) << c.name;
  }
}

// A JSON-RPC answer counts only when it answers this request with a task or a message.
TEST_F(A2aMessageSend, JsonRpcAnswersMustAnswerTheRequest) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;
    std::string task_state;
  };
  // The result is the same in most of the cases, a working task that would be accepted, so what
  // differs between them is the envelope around it.
  const std::string task = R"({"task":{"id":"r-7","status":{"state":"TASK_STATE_WORKING"}}})";
  // The id has to be the very string that was sent: "m-rp", a beginning of "m-rpc", does not pass,
  // nor does a number or a missing id. An answer that came without its envelope is refused for the
  // same reason, although its task alone would be fine on HTTP+JSON.
  const Case cases[] = {
      {"right id", R"({"jsonrpc":"2.0","id":"m-rpc","result":)" + task + "}", "",
       "TASK_STATE_WORKING"},
      {"other id", R"({"jsonrpc":"2.0","id":"m-other","result":)" + task + "}",
       "A2A JSON-RPC answer does not carry the request's id.", "TASK_STATE_FAILED"},
      {"id prefix", R"({"jsonrpc":"2.0","id":"m-rp","result":)" + task + "}",
       "A2A JSON-RPC answer does not carry the request's id.", "TASK_STATE_FAILED"},
      {"numeric id", R"({"jsonrpc":"2.0","id":7,"result":)" + task + "}",
       "A2A JSON-RPC answer does not carry the request's id.", "TASK_STATE_FAILED"},
      {"no id", R"({"jsonrpc":"2.0","result":)" + task + "}",
       "A2A JSON-RPC answer does not carry the request's id.", "TASK_STATE_FAILED"},
      {"no result", R"({"jsonrpc":"2.0","id":"m-rpc"})",
       "A2A JSON-RPC answer carries no result object.", "TASK_STATE_FAILED"},
      {"empty result", R"({"jsonrpc":"2.0","id":"m-rpc","result":{}})",
       "A2A endpoint answer is neither a task nor a message.", "TASK_STATE_FAILED"},
      {"bare answer", task, "A2A JSON-RPC answer does not carry the request's id.",
       "TASK_STATE_FAILED"},
      {"0.3 message",
       R"({"jsonrpc":"2.0","id":"m-rpc","result":{"kind":"message","messageId":"a-1",)"
       R"("role":"agent","parts":[{"kind":"text","text":"done"},{"kind":"text","text":"here"}]}})",
       "", "TASK_STATE_COMPLETED"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({http_response(200, c.body)});
    DeliveryRequest request = request_to(peer.url("/rpc"), {"a2a:protocol-binding=jsonrpc"});
    request.message_id = "m-rpc";
    const DeliveryResult result = send_a2a_message(request);
    EXPECT_EQ(result.error, c.error) << c.name;
    // The error text and the accepted flag must agree: a result is accepted exactly when its error
    // is empty.
    EXPECT_EQ(result.accepted, c.error.empty()) << c.name;
    EXPECT_EQ(tasks().back()["status"]["state"], c.task_state) << c.name;
  }
  // The last case was the 0.3 message, so this is its record. Its two text parts are joined with a
  // newline, and the reply's sender is the target's display name, not the role "agent" from the
  // answer.
  const Json last = tasks().back();
  EXPECT_EQ(last["metadata"]["tamrelReplyBody"], "done\nhere");
  EXPECT_EQ(last["metadata"]["tamrelReplyMessageId"], "a-1");
  EXPECT_EQ(last["metadata"]["tamrelReplySenderAgent"], "Remote Helper");
  // The artifacts of a working task are its reply so far, and the remote id stays.
  ScriptedPeer peer({http_response(
      200, R"({"jsonrpc":"2.0","id":"m-art","result":{"task":{"id":"r-8","status":)"
           R"({"state":"TASK_STATE_WORKING"},"artifacts":[{"artifactId":"x","parts":[{"text":)"
           R"("partial"}]}]}}})")});
  DeliveryRequest request = request_to(peer.url("/rpc"), {"a2a:protocol-binding=jsonrpc"});
  request.message_id = "m-art";
  EXPECT_TRUE(send_a2a_message(request).accepted);
  EXPECT_EQ(tasks().back()["metadata"]["tamrelRemoteTaskId"], "r-8");
  // A reply is stored even while the task is working. A reader must go by the state, not by the
  // presence of a reply, to know whether the agent is done.
  EXPECT_EQ(tasks().back()["metadata"]["tamrelReplyBody"], "partial");
  EXPECT_EQ(tasks().back()["status"]["state"], "TASK_STATE_WORKING");
}

TEST_F(A2aMessageSend, InvalidUtf8InTheAnswerIsKeptRepairedInTheTaskRecord) {
  // 0xC3 opens a two-byte character, but 0x28 is a plain "(" and cannot continue it. So only the
  // first byte is replaced and the bracket stays, which the text expected in the log shows.
  ScriptedPeer peer({http_response(500, "bad \xC3\x28 answer")});
  const DeliveryResult result = send_a2a_message(request_to(peer.url("/x"), {}));
  EXPECT_EQ(result.state, "failed");
  // The evidence keeps the peer's bytes untouched. The repair belongs to the record, whose line
  // must be valid UTF-8 or it could not be parsed again.
  EXPECT_NE(result.evidence.find("body=bad \xC3\x28 answer"), std::string::npos);
  const std::string line = testing::read_file(task_log());
  EXPECT_TRUE(utf8_is_valid(line));
  // The whole file is parsed as one object, which works because this send left exactly one line.
  EXPECT_EQ(Json::parse(line)["metadata"]["tamrelEvents"][1]["message"],
            "External A2A HTTP status 500 body=bad \xEF\xBF\xBD( answer");
}

TEST_F(A2aMessageSend, RefusedBeforeAnyRequestLeavesNoTaskRecord) {
  ScriptedPeer peer({http_response(200, "{}")});
  // A URL of blanks counts as none. There is no address to name, so the evidence is empty, whereas
  // the refusal below gives the URL and the reason.
  const DeliveryResult missing = send_a2a_message(request_to("  ", {}));
  EXPECT_EQ(missing.state, "failed");
  EXPECT_EQ(missing.method_used, "a2a_http_json_message_send");
  EXPECT_EQ(missing.error,
            "A2A provider registry row is missing service URL in provider_session_id.");
  EXPECT_EQ(missing.evidence, "");

  const DeliveryResult plain = send_a2a_message(
      request_to(peer.url("/a2a"), {"a2a:auth-scheme=http-bearer", "a2a:protocol-binding=jsonrpc",
                                    "a2a:bearer-token-env=TAMREL_A2A_TARGET_TOKEN"}));
  EXPECT_EQ(plain.error, "A2A credentials will not be sent to a non-HTTPS service URL.");
  // The row asks for JSON-RPC, yet the refusal carries the HTTP+JSON method name. Code that reads
  // method_used must not take it for the binding of a send that was refused before it went out.
  EXPECT_EQ(plain.method_used, "a2a_http_json_message_send");
  EXPECT_EQ(plain.evidence, "url=" + peer.url("/a2a") +
                                " A2A credentials will not be sent to a non-HTTPS "
                                "service URL.");
  EXPECT_EQ(plain.delivered_display_name, "Remote Helper");

  bool unavailable = false;
  // A token of blanks counts as no token. Since nothing was sent, the flag tells the caller that
  // another transport may be tried without risk of a second delivery.
  const DeliveryResult blank =
      send_outbound_a2a_message_to_node(request_to(peer.url("/a2a"), {}), "   ", {}, &unavailable);
  EXPECT_EQ(blank.error, "A2A node transport requires a durable bearer token.");
  EXPECT_TRUE(unavailable);
  EXPECT_EQ(send_outbound_a2a_message_to_node(request_to(peer.url("/a2a"), {}), "tok", {}).error,
            "A2A credentials will not be sent to a non-HTTPS service URL.");

  // Both halves matter: no byte reached the peer, so no credential did either, and the log was not
  // even created, since there was no exchange to record.
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(task_log()));
}

// Adds a peer with TLS, which a send with credentials needs, as these are refused for a plain HTTP
// URL. The base part is built first, so the temporary folder exists when the members here take
// paths below it, and the PKI gets the same folder that the configuration variable names.
class A2aMessageSendTls : public A2aMessageSend {
 protected:
  ScopedEnv config{"XDG_CONFIG_HOME", (temp / "config").string()};
  testing::TrustedLoopbackPki pki{temp / "config"};
};

TEST_F(A2aMessageSendTls, BearerFromTheTargetVariableAndHeadersExtrasCannotReplace) {
  // The alias holds the name of a variable, not the token, so the secret stays out of the registry
  // row. The blanks around the value must not reach the header.
  ScopedEnv token("TAMREL_A2A_TARGET_TOKEN", " row-secret ");
  ScriptedPeer peer({http_response(200, R"({"task":{"id":"t","status":{"state":"working"}}})")},
                    testing::LoopbackTls{&pki.server, nullptr});
  const DeliveryResult bearer = send_a2a_message(
      request_to(peer.url("/a2a"),
                 {"a2a:auth-scheme=http-bearer", "a2a:bearer-token-env=TAMREL_A2A_TARGET_TOKEN"}));
  EXPECT_EQ(bearer.state, "accepted_by_provider") << bearer.error;
  // The evidence names the kind of authentication used but must not hold the token, as the next
  // check makes sure.
  EXPECT_TRUE(bearer.evidence.find(" auth=target_bound_bearer task_log=") != std::string::npos)
      << bearer.evidence;
  EXPECT_EQ(bearer.evidence.find("row-secret"), std::string::npos);

  // The node form ignores the row's authentication aliases.
  const DeliveryResult node = send_outbound_a2a_message_to_node(
      request_to(peer.url("/a2a"), {"a2a:auth-scheme=api-key"}), " node-token ",
      {{"X-Tamrel-Request-Id", "req-1"},
       {"A2A-Version", "9"},
       {"Accept", "text/plain"},
       {"Authorization", "Bearer other"},
       {"authorization", "Bearer lower"}});
  EXPECT_EQ(node.state, "accepted_by_provider") << node.error;
  EXPECT_TRUE(node.evidence.find(" auth=explicit_node_bearer task_log=") != std::string::npos);

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(header_value(requests[0].request, "Authorization"), "Bearer row-secret");
  const std::string& sent = requests[1].request;
  // Two extra Authorization headers were given, and as map keys the two spellings are different
  // entries. Both have to be dropped: header_value ignores letter case and joins repeats, so one
  // that slipped through would show up here as "Bearer node-token, Bearer other".
  EXPECT_EQ(header_value(sent, "Authorization"), "Bearer node-token");
  EXPECT_EQ(header_value(sent, "A2A-Version"), "1.0");
  EXPECT_EQ(header_value(sent, "Accept"), "application/json, application/a2a+json");
  // Extra headers that clash with none of the send's own go out as given. A2A-Version and Accept
  // above keep the send's values, as the agent reads the body by them.
  EXPECT_EQ(header_value(sent, "X-Tamrel-Request-Id"), "req-1");
}

TEST_F(A2aMessageSend, UnwritableTaskLogKeepsTheAcceptedResult) {
  // A folder in the log's place: file modes do not stop a write by root.
  std::filesystem::create_directories(task_log());
  ScriptedPeer peer({http_response(200, R"({"task":{"id":"t"}})"), http_response(500, "")});
  // The message is already delivered when the log turns out to be unwritable. Reporting a failure
  // would make a sender repeat it, so the result stays accepted with an empty error, and the
  // trouble shows only in the degraded flag and the evidence.
  const DeliveryResult accepted = send_a2a_message(request_to(peer.url("/x"), {}));
  EXPECT_EQ(accepted.state, "accepted_by_provider");
  EXPECT_TRUE(accepted.accepted);
  EXPECT_TRUE(accepted.degraded);
  EXPECT_EQ(accepted.error, "");
  EXPECT_NE(accepted.evidence.find(" auth=none task_log_persist_failed=true task_log_error="
                                   "could not write A2A task log: " +
                                   task_log().string()),
            std::string::npos)
      << accepted.evidence;
  const DeliveryResult failed = send_a2a_message(request_to(peer.url("/x"), {}));
  EXPECT_EQ(failed.error, "A2A endpoint returned HTTP status 500");
  // A log failure must not hide the real one either: the error is still the HTTP status, and
  // degraded is set beside it.
  EXPECT_TRUE(failed.degraded);
}

TEST_F(A2aMessageSend, EmptyMessageIdGetsARandomTaskId) {
  ScriptedPeer peer({http_response(200, R"({"task":{"id":"t","status":{"state":"working"}}})")});
  DeliveryRequest request = request_to(peer.url("/x"), {});
  // A single blank counts as an empty id for the record, which must have a key of its own in the
  // log, and so gets 32 random hex digits. A blank sender node becomes "local" in the same way.
  request.message_id = " ";
  request.sender.sender_node = " ";
  EXPECT_TRUE(send_a2a_message(request).accepted);
  const Json task = tasks().back();
  const std::string id = task["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(task["metadata"]["tamrelMessageId"], id);
  EXPECT_EQ(task["metadata"]["tamrelRequesterNode"], "local");
  // The body keeps the blank id as it was given, so here the id in the log and the one the agent
  // saw differ; in sends with a real id they are the same.
  EXPECT_EQ(Json::parse(request_body(peer.requests()[0].request))["message"]["messageId"], " ");
}

TEST_F(A2aMessageSend, TheDispatchSendsRowsOfProviderA2aWithTheirRegistrySettings) {
  ScriptedPeer peer({http_response(
      200,
      R"({"jsonrpc":"2.0","id":"msg-d","result":{"kind":"task","id":"t","status":{"state":"working"}}})")});
  // Two rows for one peer: the first names the URL the request uses, the second an older one.
  // Which settings a send gets depends on whether its URL matches the row's.
  AgentRecord row = testing::sendable_agent("Remote Helper", "a2a", peer.url("/x"));
  AgentRecord moved = testing::sendable_agent("Moved Helper", "a2a", peer.url("/old"));
  row.aliases = {"Remote Helper", "a2a:protocol-binding=JSONRPC", "a2a:protocol-version=0.3"};
  moved.aliases = {"Moved Helper", "a2a:protocol-binding=JSONRPC"};
  testing::add_agents({row, moved});

  // The delivery worker's target carries no aliases.
  DeliveryRequest request;
  request.message_id = "msg-d";
  request.final_visible_body = "via dispatch";
  request.target = row;
  // Without aliases on the target, the JSON-RPC binding and version 0.3 can only come from the
  // registry. If the lookup did not happen, the send would fall back to HTTP+JSON and the method
  // below would differ.
  request.target.aliases.clear();
  const DeliveryResult result = dispatch_provider_send(request);
  EXPECT_EQ(result.state, "accepted_by_provider") << result.error << result.evidence;
  EXPECT_EQ(result.method_used, "a2a_jsonrpc_send_message");

  // A row that no longer names the request's URL lends it nothing.
  request.target = moved;
  request.target.aliases.clear();
  // The row names "/old" and the request "/x", so the row's binding is not applied and the default
  // is used. The scripted answer is a JSON-RPC envelope and does not fit that binding, so only the
  // method and the path are checked here.
  request.target.provider_session_id = peer.url("/x");
  EXPECT_EQ(dispatch_provider_send(request).method_used, "a2a_http_json_message_send");

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Json::parse(request_body(requests[0].request))["method"], "message/send");
  EXPECT_EQ(request_line(requests[1].request), "POST /x/message:send HTTP/1.1");
}

// An agent that answers before it has finished (a 0.3 agent's "submitted") is asked with
// GetTask on the same binding until its task is final.
TEST_F(A2aMessageSend, AnUnfinishedTaskIsFollowedToItsEnd) {
  // Built directly and not through default_a2a_outbound_send_options(), so the fixture's variable,
  // which sets the follow-up to 0, has no effect on these sends.
  A2aOutboundSendOptions fast;
  fast.follow_up_interval = std::chrono::milliseconds(1);
  struct Case {
    std::string name;
    std::vector<std::string> aliases;
    std::deque<std::string> answers;
    std::string follow_up_line;
  };
  // GetTask goes out under an id of its own, the message id with "-get-task" added. The scripted
  // answer has to carry it, because an answer with another id is not taken for this request's.
  const std::string get_id = R"("id":"msg-1-get-task")";
  // The task id has a blank in it on purpose: it must be written as "%20" in the path of a GET but
  // stay a plain blank in a JSON-RPC body. HTTP+JSON asks with a GET below the versioned base,
  // JSON-RPC with a POST to the same URL as the send.
  const Case cases[] = {
      {"0.3 HTTP+JSON",
       {"a2a:protocol-version=0.3"},
       {http_response(201, R"({"task":{"id":"t 9","status":{"state":"TASK_STATE_SUBMITTED"}}})"),
        http_response(200, R"({"id":"t 9","status":{"state":"TASK_STATE_WORKING"}})"),
        http_response(200, R"({"id":"t 9","status":{"state":"TASK_STATE_COMPLETED"},)"
                           R"("artifacts":[{"artifactId":"a","parts":[{"text":"done"}]}]})")},
       "GET /rest/v1/tasks/t%209 HTTP/1.1"},
      {"1.0 JSON-RPC",
       {"a2a:protocol-binding=JSONRPC"},
       {http_response(200, R"({"jsonrpc":"2.0","id":"msg-1","result":{"task":{"id":"t 9",)"
                           R"("status":{"state":"TASK_STATE_SUBMITTED"}}}})"),
        http_response(200, "{\"jsonrpc\":\"2.0\"," + get_id +
                               R"(,"result":{"id":"t 9","status":{"state":"TASK_STATE_COMPLETED",)"
                               R"("message":{"role":"ROLE_AGENT","parts":[{"text":"done"}]}}}})")},
       "POST /rest HTTP/1.1"},
      {"0.3 JSON-RPC",
       {"a2a:protocol-version=0.3", "a2a:protocol-binding=jsonrpc"},
       {http_response(200, R"({"jsonrpc":"2.0","id":"msg-1","result":{"kind":"task","id":"t 9",)"
                           R"("status":{"state":"submitted"}}})"),
        http_response(200,
                      "{\"jsonrpc\":\"2.0\"," + get_id +
                          R"(,"result":{"kind":"task","id":"t 9","status":{"state":"completed",)"
                          R"("message":{"kind":"message","role":"agent",)"
                          R"("parts":[{"kind":"text","text":"done"}]}}}})")},
       "POST /rest HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.answers);
    const DeliveryResult result = send_outbound_a2a_message(
        request_to(peer.url("/rest"), c.aliases), std::nullopt, {}, nullptr, nullptr, fast);
    EXPECT_EQ(result.state, "accepted_by_provider") << result.error;
    const auto requests = peer.requests();
    // The first case has three answers, the send, one "working" and the end, so the loop must ask
    // twice. The others end with their first ask.
    ASSERT_EQ(requests.size(), c.answers.size() == 3 ? 3u : 2u);
    EXPECT_EQ(request_line(requests[1].request), c.follow_up_line);
    if (c.follow_up_line.starts_with("POST")) {
      const Json asked = Json::parse(request_body(requests[1].request));
      // The method name follows the protocol version, as it does for the send itself.
      EXPECT_EQ(asked["method"], c.name.starts_with("0.3") ? "tasks/get" : "GetTask");
      EXPECT_EQ(asked["params"]["id"], "t 9");
    } else {
      const Json sent = Json::parse(request_body(requests[0].request));
      EXPECT_EQ(sent["configuration"]["blocking"], true);
    }
    const Json task = tasks().back();
    EXPECT_EQ(task["status"]["state"], "TASK_STATE_COMPLETED") << task.dump();
    // The text comes from the artifacts in the first case and from the status message in the other
    // two; both must end up as the same reply.
    EXPECT_EQ(task["metadata"]["tamrelReplyBody"], "done");
    EXPECT_EQ(task["metadata"]["tamrelRemoteTaskId"], "t 9");
  }
}

// Every send is handed on once it is done with its task: settled by the agent (at once or by a
// follow-up), still working when Tamrel stops asking, or refused before any request (a task that
// is not written to the log).
TEST_F(A2aMessageSend, EveryTaskOfASendIsHandedOn) {
  // Copies of what the hand-off was given, since its arguments are references and may be gone once
  // the call returns.
  struct HandedOff {
    std::filesystem::path log;
    std::string source;
    A2aTaskRecord task;
  };
  std::vector<HandedOff> handed;
  A2aOutboundSendOptions fast;
  fast.follow_up_interval = std::chrono::milliseconds(1);
  // The returned note is appended to the delivery's evidence as " task_hand_off=noted". The lambda
  // writes to `handed` by reference, so the list has to outlive each send that uses these options.
  fast.task_hand_off = [&](const std::filesystem::path& log, const DeliveryRequest& request,
                           const A2aTaskRecord& outbound) {
    handed.push_back({log, request.source_context, outbound});
    return std::string("noted");
  };
  const auto task_answer = [](const std::string& state) {
    return http_response(200, R"({"task":{"id":"t1","status":{"state":")" + state + R"("}}})");
  };
  struct Case {
    std::string name;
    std::deque<std::string> answers;
    std::vector<std::string> aliases;
    std::chrono::milliseconds follow_up;
    std::string handed_state;
    std::string handed_error;  // the start of the handed task's error message
    bool logged;
  };
  // The cases cover the ways a send can be done with its task: settled by the first answer,
  // settled by a follow-up, waiting for input, given up while working because the bound is 0, and
  // refused before any request. The refused one is handed on as failed although no log line
  // exists, or whoever waits for it would hear nothing.
  const Case cases[] = {
      {"completed at once",
       {task_answer("TASK_STATE_COMPLETED")},
       {},
       fast.follow_up_bound,
       "TASK_STATE_COMPLETED",
       "",
       true},
      {"failed by the follow-up",
       {task_answer("TASK_STATE_WORKING"),
        http_response(200, R"({"id":"t1","status":{"state":"TASK_STATE_FAILED"}})")},
       {},
       fast.follow_up_bound,
       "TASK_STATE_FAILED",
       "A2A agent answered with task state TASK_STATE_FAILED",
       true},
      {"input required",
       {task_answer("TASK_STATE_INPUT_REQUIRED")},
       {},
       fast.follow_up_bound,
       "TASK_STATE_INPUT_REQUIRED",
       "",
       true},
      {"still working, not asked",
       {task_answer("TASK_STATE_WORKING")},
       {},
       std::chrono::milliseconds(0),
       "TASK_STATE_WORKING",
       "",
       true},
      {"credentials refused before any request",
       {task_answer("TASK_STATE_COMPLETED")},
       {"a2a:auth-scheme=http-bearer", "a2a:bearer-token-env=TAMREL_TEST_UNSET_TOKEN"},
       fast.follow_up_bound,
       "TASK_STATE_FAILED",
       "The message was not sent to the agent: A2A credentials will not be sent to a non-HTTPS "
       "service URL.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handed.clear();
    // Removed for each case so that the number of lines counts this send's versions alone.
    // Removing a log that does not exist is no error.
    std::filesystem::remove(task_log());
    ScriptedPeer peer(c.answers);
    DeliveryRequest request = request_to(peer.url("/rest"), c.aliases);
    request.source_context = "a2a_gateway";
    A2aOutboundSendOptions options = fast;
    options.follow_up_bound = c.follow_up;
    const DeliveryResult result =
        send_outbound_a2a_message(request, std::nullopt, {}, nullptr, nullptr, options);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].log, task_log());
    EXPECT_EQ(handed[0].source, "a2a_gateway");
    EXPECT_EQ(handed[0].task.state, c.handed_state);
    EXPECT_EQ(handed[0].task.message_id, "msg-1");
    EXPECT_EQ(handed[0].task.error_message.substr(0, c.handed_error.size()), c.handed_error);
    EXPECT_NE(result.evidence.find(" task_hand_off=noted"), std::string::npos) << result.evidence;
    // One line for the send, a second when a follow-up changed the task, none when nothing went
    // out. "Failed by the follow-up" has two answers and so leaves two versions.
    EXPECT_EQ(tasks().size(), c.logged ? (c.answers.size() > 1 ? 2u : 1u) : 0u);
    EXPECT_EQ(peer.requests().empty(), !c.logged);
  }

  // A row without a service URL is refused in the same way.
  handed.clear();
  DeliveryRequest nowhere = request_to(" ", {});
  nowhere.source_context = "a2a_gateway";
  EXPECT_FALSE(
      send_outbound_a2a_message(nowhere, std::nullopt, {}, nullptr, nullptr, fast).accepted);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].task.error_message,
            "The message was not sent to the agent: A2A provider registry row is missing service "
            "URL in provider_session_id.");
  // A node's send waits on its agent's reply: nothing is handed on.
  handed.clear();
  ScriptedPeer node(std::deque<std::string>{task_answer("TASK_STATE_COMPLETED")});
  // The options still hold the hand-off that was called for each send above; what differs is the
  // node token, and with it nothing may be handed on.
  send_outbound_a2a_message(request_to(node.url("/rest"), {}), std::string("token"), {}, nullptr,
                            nullptr, fast);
  EXPECT_TRUE(handed.empty());
}

// The delivery process's hand-off: the gateway task of the message ends as the agent's task
// did, with the agent's artifact, and its push subscriber hears of it.
TEST_F(A2aMessageSend, TheGatewayTaskEndsWithTheAgentsAnswerAndIsPushed) {
  ScopedEnv config{"XDG_CONFIG_HOME", (temp / "config").string()};
  // Has to come before default_a2a_outbound_send_options() is called below, as the options take
  // the process's hand-off at that moment and would not notice one set later.
  link_a2a_gateway_to_deliveries(std::chrono::milliseconds(0));
  // The link holds for the whole process. The guard takes it back even when a failed ASSERT leaves
  // the test early, so later tests do not run with this one's hand-off.
  struct Reset {
    ~Reset() { unlink_a2a_gateway_from_deliveries(); }
  } reset;
  LoopbackServer receiver([](const std::string&) { return http_response(200, "{}"); });
  ScriptedPeer peer(std::deque<std::string>{
      http_response(200, R"({"task":{"id":"t1","status":{"state":"TASK_STATE_WORKING"}}})"),
      http_response(200, R"({"id":"t1","status":{"state":"TASK_STATE_COMPLETED"},)"
                         R"("artifacts":[{"artifactId":"a","parts":[{"text":"the report"}]}]})")});
  DeliveryRequest request = request_to(peer.url("/rest"), {});
  // Marks the message as one that came through the gateway; the send at the end of the test goes
  // without it.
  request.source_context = "a2a_gateway";

  // The caller's task has its own id and shares the message id and the target with the send. These
  // are what it can be found by, since the outbound record knows nothing of "gateway-task".
  A2aTaskRecord gateway;
  gateway.id = "gateway-task";
  gateway.context_id = "ctx";
  gateway.message_id = request.message_id;
  gateway.target_agent = request.target.display_name;
  gateway.target_provider = "a2a";
  gateway.target_provider_session_id = request.target.provider_session_id;
  gateway.requester_agent = "Lead";
  gateway.state = "TASK_STATE_WORKING";
  append_task_event(gateway, gateway.state, "accepted_by_tamrel", "handed off");
  // Both the task and the push subscription must be stored before the send: the hand-off runs
  // inside it and works on what is stored by then.
  append_a2a_task_log(task_log(), gateway);
  A2aPushConfigRecord push;
  push.taskId = gateway.id;
  push.id = "push-1";
  push.url = receiver.url("/push");
  push.protocolVersion = "1.0";
  append_push_config_record(push_config_log_path(construct_a2a_server_options()), push);

  A2aOutboundSendOptions options = default_a2a_outbound_send_options();
  // The defaults carry the fixture's bound of 0, with which the task would be handed on as still
  // working. A real bound lets the follow-up fetch the completed state first.
  options.follow_up_bound = std::chrono::minutes(1);
  options.follow_up_interval = std::chrono::milliseconds(1);
  const DeliveryResult result =
      send_outbound_a2a_message(request, std::nullopt, {}, nullptr, nullptr, options);
  EXPECT_NE(result.evidence.find(" task_hand_off=gateway-task:TASK_STATE_COMPLETED"),
            std::string::npos)
      << result.evidence;
  // Reads the task the way the gateway would answer its caller, so the test covers what a client
  // sees and not only what the log holds.
  const Json task = Json::parse(a2a_task_response_json(*find_a2a_task(task_log(), "gateway-task"),
                                                       std::nullopt, true, "1.0"));
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_COMPLETED");
  EXPECT_EQ(task["artifacts"][0]["parts"][0]["text"], "the report") << task.dump();
  EXPECT_EQ(task["metadata"]["tamrelReplySenderAgent"], "Remote Helper");
  // The push runs beside the send and may arrive after it has returned, so the test waits for the
  // connection instead of counting at once.
  const auto pushes = receiver.wait_for_connections(1);
  ASSERT_FALSE(pushes.empty());
  EXPECT_NE(request_body(pushes[0].request).find("gateway-task"), std::string::npos);
  std::vector<Json> answered;
  for (const Json& event : testing::read_json_lines(events_log_path()))
    if (event.value("event_type", "") == "a2a_gateway_task_answered") answered.push_back(event);
  // Exactly one event: the gateway task was answered once, not once for each version of the
  // outbound task. The event's values are text, hence "true" and "0".
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]["task_id"], "gateway-task");
  EXPECT_EQ(answered[0]["a2a_answered_new_task_state"], "true");
  EXPECT_NE(answered[0]["a2a_push_queued"], "0");

  // A send that no gateway made hands nothing on.
  ScriptedPeer other(std::deque<std::string>{
      http_response(200, R"({"task":{"id":"t2","status":{"state":"TASK_STATE_COMPLETED"}}})")});
  // The options still carry the hand-off, but this request has no gateway as its source and an id
  // of its own, so no note may appear in the evidence.
  DeliveryRequest plain = request_to(other.url("/rest"), {});
  plain.message_id = "msg-2";
  EXPECT_EQ(send_outbound_a2a_message(plain, std::nullopt, {}, nullptr, nullptr, options)
                .evidence.find("task_hand_off="),
            std::string::npos);
}

// An agent still working when the bound passes leaves the task working there, with its id: not
// failed, so nobody sends the message again.
TEST_F(A2aMessageSend, ATaskStillWorkingAtTheBoundStaysWorking) {
  A2aOutboundSendOptions fast;
  // Waits start at 10 ms and double, so asks fall at about 10 and 30 ms and a next one at 70 ms
  // would be past the bound. The check below asks for just one, because a busy machine may fit
  // fewer.
  fast.follow_up_bound = std::chrono::milliseconds(40);
  fast.follow_up_interval = std::chrono::milliseconds(10);
  ScriptedPeer peer({http_response(201, R"({"task":{"id":"t-5","status":{"state":"working"}}})")});
  const DeliveryResult result = send_outbound_a2a_message(request_to(peer.url("/rest"), {}),
                                                          std::nullopt, {}, nullptr, nullptr, fast);
  EXPECT_EQ(result.state, "accepted_by_provider");
  EXPECT_GE(peer.requests().size(), 2u);
  const Json task = tasks().back();
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_WORKING");
  EXPECT_EQ(task["metadata"]["tamrelRemoteTaskId"], "t-5");
  // The last event tells why the asking ended, and the remote id stays in the record, so a later
  // ask can still find the task.
  EXPECT_EQ(task["metadata"]["tamrelEvents"].back()["code"], "external_a2a_task_still_working");
  EXPECT_FALSE(task["metadata"].contains("tamrelErrorCode"));
}

// The follow-up takes only the asked task's answer: another task's, or a busy agent's, is asked
// again; an answer that no later ask can mend (refused, unreadable, too large) ends the asking and
// fails the task with why, since the task would otherwise say working for good.
TEST_F(A2aMessageSend, TheFollowUpTakesOnlyAnAnswerOfTheAskedTask) {
  A2aOutboundSendOptions fast;
  // Ten minutes is far more than the scripts need, so a case can only end through an answer. One
  // that kept asking would show as a hang and not pass by running out of time.
  fast.follow_up_bound = std::chrono::minutes(10);
  fast.follow_up_interval = std::chrono::milliseconds(1);
  fast.follow_up_interval_bound = std::chrono::milliseconds(2);
  const std::string sent =
      http_response(201, R"({"task":{"id":"t-6","status":{"state":"working"}}})");
  const std::string done =
      http_response(200, R"({"id":"t-6","status":{"state":"TASK_STATE_COMPLETED"},)"
                         R"("artifacts":[{"artifactId":"a","parts":[{"text":"mine"}]}]})");
  const std::string someone_else =
      http_response(200, R"({"id":"someone-else","status":{"state":"TASK_STATE_COMPLETED"},)"
                         R"("artifacts":[{"artifactId":"a","parts":[{"text":"theirs"}]}]})");
  struct Case {
    std::string name;
    std::deque<std::string> answers;
    std::string state;
    std::string reply;
    std::string error;  // a part of the error message
  };
  // Answers fall into two groups. Someone else's task, 503 and 429 may be different next time, so
  // the asking goes on. A 404, a page of HTML or a body of 5 MiB against the limit of 4 MiB ends
  // it, and the task fails with the reason.
  const Case cases[] = {
      {"another task's answer, then its own",
       {sent, someone_else, http_response(200, R"({"id":"t-6","status":{"state":"working"}})"),
        someone_else, done},
       "TASK_STATE_COMPLETED",
       "mine",
       ""},
      {"busy, then done",
       {sent, http_response(503, ""), http_response(429, ""), done},
       "TASK_STATE_COMPLETED",
       "mine",
       ""},
      {"refused",
       {sent, http_response(404, "{}")},
       "TASK_STATE_FAILED",
       "",
       "it refused GetTask with HTTP status 404."},
      {"unreadable",
       {sent, http_response(200, "<html>maintenance</html>")},
       "TASK_STATE_FAILED",
       "",
       "A2A endpoint answer was not a JSON object."},
      {"too large to read",
       {sent, http_response(200, std::string(5 * 1024 * 1024, ' '))},
       "TASK_STATE_FAILED",
       "",
       "too large (HTTP response body exceeds 4 MiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(task_log());
    ScriptedPeer peer(c.answers);
    const DeliveryResult result = send_outbound_a2a_message(
        request_to(peer.url("/rest"), {}), std::nullopt, {}, nullptr, nullptr, fast);
    // The delivery stays accepted even where the task ends as failed: the agent did take the
    // message, and only its outcome cannot be learned.
    EXPECT_TRUE(result.accepted);
    // The last answer would be repeated if asked for, so an equal count shows that the asking
    // stopped right at it and not earlier or later.
    EXPECT_EQ(peer.requests().size(), c.answers.size());
    const Json task = tasks().back();
    EXPECT_EQ(task["status"]["state"], c.state) << task.dump();
    EXPECT_EQ(task["metadata"].value("tamrelReplyBody", ""), c.reply);
    if (c.error.empty()) {
      EXPECT_FALSE(task["metadata"].contains("tamrelErrorCode"));
      continue;
    }
    EXPECT_EQ(task["metadata"]["tamrelErrorCode"], "TAMREL_EXTERNAL_A2A_TASK_UNREADABLE");
    const std::string error = task["metadata"]["tamrelErrorMessage"];
    EXPECT_EQ(error.rfind("The agent took the message as task t-6, but its answer cannot be "
                          "read: ",
                          0),
              0u)
        << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }

  // Another task's answer until the bound passes is not taken; the task says so.
  std::filesystem::remove(task_log());
  ScriptedPeer stubborn({sent, someone_else});
  // The wrong answer repeats until the short bound ends the asking. The task must not take over
  // the other task's "theirs" as its reply, nor its completed state, and its last event names the
  // id that was answered.
  fast.follow_up_bound = std::chrono::milliseconds(30);
  send_outbound_a2a_message(request_to(stubborn.url("/rest"), {}), std::nullopt, {}, nullptr,
                            nullptr, fast);
  const Json task = tasks().back();
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_WORKING");
  EXPECT_FALSE(task["metadata"].contains("tamrelReplyBody"));
  const std::string last = task["metadata"]["tamrelEvents"].back()["message"];
  EXPECT_NE(last.find("it answered GetTask with task someone-else"), std::string::npos) << last;
}

// A later ask of a task still working goes, with the row's settings as they are now, to the
// row's own address (its fallback only when the send went there), whatever address the task
// names; it answers the task's next version only when the answer settles it.
TEST_F(A2aMessageSend, AnAskAgainGoesToTheRowsAddressAndTakesOnlyTheAskedTask) {
  // This peer would answer with a completed task at once, so asking the wrong address would show
  // as a settled task as well as a request recorded here.
  ScriptedPeer elsewhere({http_response(200, R"({"id":"t-9","status":{"state":"completed"}})")});
  // Served in this order to the asks below: still working, another task's answer, then the real
  // end. The last one repeats and also serves the ask at the fallback address.
  ScriptedPeer agent({http_response(200, R"({"id":"t-9","status":{"state":"TASK_STATE_WORKING"}})"),
                      http_response(200, R"({"id":"other","status":{"state":"completed"}})"),
                      http_response(200, R"({"id":"t-9","status":{"state":"completed"},)"
                                         R"("artifacts":[{"artifactId":"a","parts":[{"text":)"
                                         R"("late"}]}]})")});
  AgentRecord row = testing::sendable_agent("Remote Helper", "a2a", agent.url("/a2a"));
  testing::add_agents({row});
  A2aTaskRecord outbound;
  outbound.id = "msg-9";
  outbound.message_id = "msg-9";
  outbound.target_agent = "Remote Helper";
  outbound.target_provider = "a2a";
  outbound.target_provider_session_id = agent.url("/a2a");
  outbound.remote_task_id = "t-9";
  outbound.state = "TASK_STATE_WORKING";
  // The event points at an address that is not the row's. The ask must go by the row, or a record
  // could direct the agent's credentials to a place the registry does not name.
  append_task_event(outbound, "TASK_STATE_SUBMITTED", "external_a2a_http_send_started",
                    "Tamrel sent an outbound A2A message to " + elsewhere.url("/message:send"));
  EXPECT_FALSE(ask_again_for_outbound_a2a_task(outbound, {}));  // still working
  EXPECT_FALSE(ask_again_for_outbound_a2a_task(outbound, {}));  // another task's answer
  // The record passed in is not changed; the next version comes back to the caller. That is why
  // the same `outbound` can be asked for again further down.
  const std::optional<A2aTaskRecord> settled = ask_again_for_outbound_a2a_task(outbound, {});
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->state, "TASK_STATE_COMPLETED");
  EXPECT_EQ(settled->reply_body, "late");
  EXPECT_EQ(settled->reply_sender_agent, "Remote Helper");
  EXPECT_EQ(settled->events.back().code, "external_a2a_task_followed_up");
  EXPECT_TRUE(elsewhere.requests().empty());
  for (const ReceivedConnection& asked : agent.requests())
    EXPECT_EQ(request_line(asked.request), "GET /a2a/tasks/t-9 HTTP/1.1");

  // A send that went to the fallback address is asked there.
  outbound.events.front().message =
      "Tamrel sent an outbound A2A message to " + agent.url("/message:send");
  // The root address counts because it is the fallback that belongs to the row's own "/a2a" URL.
  // The path then loses that segment for GetTask too: "/tasks/t-9" instead of "/a2a/tasks/t-9".
  ASSERT_TRUE(ask_again_for_outbound_a2a_task(outbound, {}));
  EXPECT_EQ(request_line(agent.requests().back().request), "GET /tasks/t-9 HTTP/1.1");
  // An agent no row names any more is not asked.
  outbound.target_provider_session_id = elsewhere.url("/a2a");
  // The peer is up and would answer with a completed task, so the empty result comes from the
  // missing row and not from a failed connection.
  EXPECT_FALSE(ask_again_for_outbound_a2a_task(outbound, {}));
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The follow-up waits twice as long after each answer, up to its own bound: a long task is not
// asked after every few seconds for the whole bound.
TEST_F(A2aMessageSend, TheFollowUpBacksOff) {
  A2aOutboundSendOptions fast;
  fast.follow_up_bound = std::chrono::milliseconds(400);
  fast.follow_up_interval = std::chrono::milliseconds(10);
  fast.follow_up_interval_bound = std::chrono::milliseconds(80);
  ScriptedPeer peer(
      {http_response(201, R"({"task":{"id":"t-7","status":{"state":"working"}}})"),
       http_response(200, R"({"id":"t-7","status":{"state":"TASK_STATE_WORKING"}})")});
  send_outbound_a2a_message(request_to(peer.url("/rest"), {}), std::nullopt, {}, nullptr, nullptr,
                            fast);
  // Waits of 10, 20, 40, then 80 ms fit 7 asks into 400 ms (a busy machine fits fewer); a fixed
  // 10 ms would fit 40.
  const std::size_t asks = peer.requests().size() - 1;
  // The send is not counted as an ask. With no delays the asks fall at 10, 30, 70, 150, 230, 310
  // and 390 ms, and the next would come at 470. The lower limit of one keeps the test from passing
  // when no ask is made at all.
  EXPECT_GE(asks, 1u);
  EXPECT_LE(asks, 7u);
  EXPECT_EQ(tasks().back()["metadata"]["tamrelEvents"].back()["code"],
            "external_a2a_task_still_working");
}

// An agent that cannot be reached several follow-ups in a row is no longer asked, and the task
// says why; one answer in between starts the count again. The task stays working: the agent
// may still do the work, so nobody sends the message again.
TEST_F(A2aMessageSend, TheFollowUpStopsWhenTheAgentStaysOutOfReach) {
  A2aOutboundSendOptions fast;
  // Long enough that only the count of failures can end the asking.
  fast.follow_up_bound = std::chrono::minutes(10);
  fast.follow_up_interval = std::chrono::milliseconds(1);
  fast.follow_up_interval_bound = std::chrono::milliseconds(4);
  fast.follow_up_connection_failures = 3;
  const std::string working =
      http_response(200, R"({"id":"t-8","status":{"state":"TASK_STATE_WORKING"}})");
  const std::string gone;  // the connection closes without an answer
  // Traced: the send, two failures, one answer that sets the count back to 0, then three failures
  // that reach the limit, 1 + 2 + 1 + 3 = 7 requests. A count that was not set back would stop at
  // the fifth.
  ScriptedPeer peer({http_response(201, R"({"task":{"id":"t-8","status":{"state":"working"}}})"),
                     gone, gone, working, gone, gone, gone});
  const DeliveryResult result = send_outbound_a2a_message(request_to(peer.url("/rest"), {}),
                                                          std::nullopt, {}, nullptr, nullptr, fast);
  EXPECT_EQ(result.state, "accepted_by_provider");
  EXPECT_EQ(peer.requests().size(), 7u);
  const Json task = tasks().back();
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_WORKING");
  const Json& event = task["metadata"]["tamrelEvents"].back();
  EXPECT_EQ(event["code"], "external_a2a_task_unreachable");
  EXPECT_NE(event["message"].get<std::string>().find("could not be reached 3 times in a row"),
            std::string::npos)
      << event.dump();
  EXPECT_FALSE(task["metadata"].contains("tamrelErrorCode"));
}

// A request that went out without an answer that can be read is not a failure a sender would
// repeat: the delivery is unverified. Its task fails all the same, saying what happened and that
// the agent may have received the message, and its first event is the time the send began.
TEST_F(A2aMessageSend, ASendWithoutAReadableAnswerSaysWhatHappened) {
  // Guards the time of arrival, which the server's handler writes and the test reads.
  std::mutex mutex;
  std::string arrived_at;
  const auto arrived = [&] {
    const std::lock_guard lock(mutex);
    // Only the first request of a case sets the time, so a repeated one could not move it and
    // weaken the comparison at the end.
    if (arrived_at.empty()) arrived_at = utc_timestamp();
  };
  struct Case {
    std::string name;
    LoopbackServer::Handler answer;
    std::string error;  // the start of the error message
  };
  // Three ways to get nothing readable after the request was taken: no value leaves the client
  // waiting until its bound, an empty string closes the connection, and the last announces 100
  // bytes but sends 7. In each the agent has seen the message.
  const Case cases[] = {
      {"no answer within the receive bound",
       [&](const std::string&) -> std::optional<std::string> {
         arrived();
         return std::nullopt;
       },
       "No answer from the agent within 1 s; it may have received the message."},
      {"the connection closed at once",
       [&](const std::string&) -> std::optional<std::string> {
         arrived();
         return std::string();
       },
       "The agent closed the connection without an answer (no HTTP response from 127.0.0.1"},
      {"an answer cut off",
       [&](const std::string&) -> std::optional<std::string> {
         arrived();
         return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"task\"");
       },
       "The agent's answer broke off (the HTTP response from 127.0.0.1 ended before it was "
       "complete); it may have received the message."},
  };
  A2aOutboundSendOptions bounded;
  // One second keeps the silent case short, and it is the figure that the error text names as "1
  // s".
  bounded.receive_bound = std::chrono::milliseconds(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::lock_guard lock(mutex);
      arrived_at.clear();
    }
    std::filesystem::remove(task_log());
    LoopbackServer agent(c.answer);
    const DeliveryResult result = send_outbound_a2a_message(
        request_to(agent.url("/rest"), {}), std::nullopt, {}, nullptr, nullptr, bounded);
    EXPECT_TRUE(result.accepted);
    EXPECT_TRUE(result.degraded);
    // Accepted and degraded together: a sender does not repeat the message, but can see that its
    // delivery was not confirmed.
    EXPECT_EQ(result.state, "provider_handoff_started_unverified");
    EXPECT_EQ(result.error.substr(0, c.error.size()), c.error);
    EXPECT_NE(result.evidence.find("provider_delivery_unverified=true"), std::string::npos);
    const Json task = tasks().back();
    EXPECT_EQ(task["status"]["state"], "TASK_STATE_FAILED") << task.dump();
    EXPECT_EQ(task["metadata"]["tamrelErrorCode"], "TAMREL_EXTERNAL_A2A_NO_ANSWER");
    // The same sentence appears in the delivery result, in the metadata and in the status message,
    // so each reader gets the reason without having to combine them.
    EXPECT_EQ(task["metadata"]["tamrelErrorMessage"], result.error);
    EXPECT_EQ(task["status"]["message"]["parts"][0]["text"], result.error);
    const Json& events = task["metadata"]["tamrelEvents"];
    EXPECT_EQ(events.back()["code"], "external_a2a_no_answer");
    const std::lock_guard lock(mutex);
    // Timestamps of one format sort as text in the order of time. The first event may not be later
    // than the arrival at the agent, which would fail if the record took its start time only after
    // the wait was over.
    EXPECT_LE(events[0]["timestamp"].get<std::string>(), arrived_at);
  }

  // A connection refused before the request went out is a failure of its own.
  EXPECT_FALSE(is_unanswered_send_error(
      http_failure_text(platform::HttpFailure::send, ECONNREFUSED, "http://127.0.0.1:1/")));
  // The kind of failure is recognised from the error text alone, so the wording of
  // http_failure_text and this check have to change together. The three kinds here come after the
  // request went out; `send`, just above, does not.
  for (platform::HttpFailure failure : {platform::HttpFailure::receive, platform::HttpFailure::read,
                                        platform::HttpFailure::read_cut}) {
    EXPECT_TRUE(
        is_unanswered_send_error(http_failure_text(failure, ETIMEDOUT, "http://127.0.0.1:1/")));
  }
}

// The bounds can be shortened from outside, for delivery processes a test starts, never
// lengthened.
TEST(A2aOutboundSendOptions, EnvironmentOnlyShortensTheBounds) {
  {
    ScopedEnv receive("TAMREL_A2A_OUTBOUND_RECEIVE_MS", "2500");
    ScopedEnv follow("TAMREL_A2A_TASK_FOLLOW_UP_MS", "0");
    const A2aOutboundSendOptions options = default_a2a_outbound_send_options();
    EXPECT_EQ(options.receive_bound, std::chrono::milliseconds(2500));
    // Zero is a valid value and not an unset one: it switches the follow-up off, which the fixture
    // above relies on.
    EXPECT_EQ(options.follow_up_bound, std::chrono::milliseconds(0));
  }
  // Empty, negative, not a number, longer than the default, and a number with a letter behind it:
  // each leaves the default bound in place. In particular "12x" is not read as 12, which would cut
  // the waits to almost nothing.
  for (const char* text : {"", "-5", "abc", "99999999999", "12x"}) {
    ScopedEnv receive("TAMREL_A2A_OUTBOUND_RECEIVE_MS", text);
    ScopedEnv follow("TAMREL_A2A_TASK_FOLLOW_UP_MS", text);
    const A2aOutboundSendOptions options = default_a2a_outbound_send_options();
    EXPECT_EQ(options.receive_bound, kA2aOutboundReceiveBound) << text;
    EXPECT_EQ(options.follow_up_bound, kA2aTaskFollowUpBound) << text;
  }
}

}  // namespace
}  // namespace tamrel
