/*
 * Drives the JSON-RPC endpoint from request text to response text: helpers build a body, the
 * fixture hands it to an in-process server state, and the tests read back ids, results, error
 * codes and Tamrel's own local codes. The stored task lines act as a second witness, since an
 * accepted send adds a line and a refusal must add none. The protocol version travels beside the
 * body, and leaving it empty selects the 0.3 behaviour. Pushes end in the fixture's recording
 * poster, so a test has to wait for them before it reads what was posted.
 */
#include "a2a/server/jsonrpc.h"

#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "a2a/server/client_registry.h"
#include "a2a/tasks/agent_cards.h"
#include "a2a/tasks/task_store.h"
#include "foundation/digest.h"
#include "support/a2a_fixtures.h"

namespace tamrel {
namespace {

using nlohmann::json;
using testing::body_json;
using testing::local_code;
using testing::sendable_agent;
using testing::stored_task;

// The id can be any JSON value, including null, which is written out as a member. Params are
// written even when null, so a test that needs them absent has to build its body by hand.
std::string request(const json& id, const std::string& method, const json& params) {
  json body = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  // A discarded value stands for "no id". Testing for null here would make a request with an
  // explicit null id impossible to build.
  if (!id.is_discarded()) body["id"] = id;
  return body.dump();
}

// A notification: no "id" member.
std::string notification(const std::string& method, const json& params) {
  // The discarded type cannot come from parsed JSON text, so it does not collide with an id a test
  // might want to send.
  return request(json(json::value_t::discarded), method, params);
}

// Returns a parsed object rather than text, so tests can add a task id, a configuration or other
// parts before it is serialized. The target name matches the agent the fixture registers.
json send_params(const std::string& text) {
  return json::parse(testing::send_body(text, {{"targetAgent", "Reviewer"}}));
}

TEST(JsonRpcHelpers, IdsAndMembers) {
  // An empty quoted string counts as an id, and blanks around a number are tolerated, as " 12 "
  // shows.
  for (const char* valid : {"null", "\"x\"", "\"\"", "0", "-3", " 12 "}) {
    EXPECT_TRUE(is_valid_jsonrpc_id_text(valid)) << valid;
  }
  // A sign needs at least one digit after it, and a lone quote cannot serve as both the opening
  // and the closing one. Fractions and exponents are refused even where the value is whole, as in
  // 1e3.
  for (const char* invalid : {"", "-", "1.5", "1e3", "true", "[]", "{}", "\"", "--1"}) {
    EXPECT_FALSE(is_valid_jsonrpc_id_text(invalid)) << invalid;
  }
  // Three things must hold together: version 2.0, a string method and no id member. The following
  // lines break one each; an id of null still makes it a request that expects an answer.
  EXPECT_TRUE(is_jsonrpc_notification(R"({"jsonrpc":"2.0","method":"x"})"));
  EXPECT_FALSE(is_jsonrpc_notification(R"({"jsonrpc":"2.0","method":"x","id":null})"));
  EXPECT_FALSE(is_jsonrpc_notification(R"({"jsonrpc":"1.0","method":"x"})"));
  EXPECT_FALSE(is_jsonrpc_notification(R"({"jsonrpc":"2.0","method":5})"));
  // One streaming name from each protocol version. False covers two different cases below, a
  // method that is implemented and a name that is not known at all.
  EXPECT_TRUE(is_unimplemented_jsonrpc_method("message/stream"));
  EXPECT_TRUE(is_unimplemented_jsonrpc_method("SubscribeToTask"));
  EXPECT_FALSE(is_unimplemented_jsonrpc_method("SendMessage"));
  EXPECT_FALSE(is_unimplemented_jsonrpc_method("nothing"));
  // A blank first member does not win: " " trims to nothing, so the second key is read and its " t
  // " comes back as "t".
  EXPECT_EQ(json_first_string_field(R"({"taskId":" ","task_id":" t "})", "taskId", "task_id"), "t");
  // Falls through to the second key because the first is absent, then trims. A non-string such as
  // true comes back as its JSON text, and only the absence of both gives no value.
  EXPECT_EQ(json_either_field_text(R"({"b":" 7 "})", "a", "b"), "7");
  EXPECT_EQ(json_either_field_text(R"({"a":true})", "a", "b"), "true");
  EXPECT_EQ(json_either_field_text(R"({})", "a", "b"), std::nullopt);
}

// Gives each test a server state with one sendable agent, a poster that records instead of
// sending, and a resolver that needs no network.
class A2aJsonRpc : public ::testing::Test {
 protected:
  // Members are initialized before this body runs, so the reviewer record is complete when it is
  // registered here, although it is declared after the server.
  A2aJsonRpc() {
    testing::add_agents({reviewer});
    server.options.push_poster = [this](const std::string& url, const std::string& body,
                                        const HttpHeaders&) {
      // Pushes may arrive from delivery threads. Both vectors grow under the one lock, so an index
      // in one list refers to the same push in the other.
      const std::lock_guard lock(posted_mutex);
      posted.push_back(url);
      posted_bodies.push_back(body);
      HttpClientResult result;
      result.status_code = 204;
      return result;
    };
    // Every host name resolves to loopback, so callback checks do not depend on the machine's DNS.
    server.options.dns_resolver = [](const std::string&) {
      return A2aDnsResolveResult{{"127.0.0.1"}, ""};
    };
  }

  // The poster is the fixture's: no push may reach it once the fixture goes.
  ~A2aJsonRpc() override { EXPECT_TRUE(server.wait_for_pushes()); }

  // Asserts status 200 and a JSON content type for every call, refusals included. A body made only
  // of notifications answers 204 with nothing to parse, so such tests call the server directly.
  json rpc(const std::string& body, const std::string& version = "") const {
    const HttpResponse response = server.rpc(body, version);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/json");
    return body_json(response);
  }

  // Declared first and therefore destroyed last: the mutex and vectors that the poster writes to
  // are gone before the server is. That is why the destructor waits for outstanding pushes.
  testing::A2aServerState server;
  const AgentRecord reviewer = sendable_agent("Reviewer", "codex_cli", "s-1");
  std::mutex posted_mutex;
  std::vector<std::string> posted;
  std::vector<std::string> posted_bodies;
};

TEST_F(A2aJsonRpc, SendMessageInBothVersions) {
  // In 1.0 the task sits under result.task and its state uses the long upper-case name. The 0.3
  // answer further down is the task object itself, marked by its kind, with a lower-case state.
  json answer = rpc(request(1, "SendMessage", send_params("hello")), "1.0");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["result"]["task"]["status"]["state"], "TASK_STATE_WORKING");

  answer = rpc(request("s", "message/send", send_params("again")));
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(answer["id"], "s");
  EXPECT_EQ(answer["result"]["kind"], "task");
  EXPECT_EQ(answer["result"]["status"]["state"], "working");
  // One line per accepted send so far; the later counts in this test build on this number.
  EXPECT_EQ(server.task_lines().size(), 2u);

  // A notification runs the send and answers nothing.
  const HttpResponse silent = server.rpc(notification("message/send", send_params("quiet")));
  EXPECT_EQ(silent.status, 204);
  EXPECT_EQ(silent.body, "");
  // The response carries no trace of the send, so the third line is the proof that it ran.
  EXPECT_EQ(server.task_lines().size(), 3u);

  // The client picks the task id here. The first send claims "t-9" and adds the fourth line; the
  // identical second one must be refused instead of overwriting or hiding that task.
  const std::string taken =
      testing::send_body("dup", {{"targetAgent", "Reviewer"}, {"taskId", "t-9"}});
  ASSERT_TRUE(rpc(request(2, "message/send", json::parse(taken))).contains("result"));
  answer = rpc(request(3, "message/send", json::parse(taken)));
  EXPECT_EQ(answer["error"]["code"], -32602);
  EXPECT_EQ(answer["error"]["message"], "A2A task id already exists and will not be shadowed.");
  EXPECT_EQ(local_code(answer), "TAMREL_A2A_DUPLICATE_TASK_ID");

  struct Case {
    json params;
    int code;
    std::string local;
  };
  // A null params entry means the member is left out, which has its own local code, distinct from
  // params of the wrong type. The last case has two faults, an unknown target and the taken id
  // "t-9"; the duplicate is what gets reported, so that check decides first.
  const Case cases[] = {
      {json(), -32602, "TAMREL_A2A_PARAMS_REQUIRED"},
      {json::array(), -32602, "TAMREL_A2A_PARAMS_INVALID"},
      {"text", -32602, "TAMREL_A2A_PARAMS_INVALID"},
      {{{"message", {{"messageId", "m"}, {"role", "user"}, {"parts", {{{"url", "x"}}}}}}},
       -32005,
       "ContentTypeNotSupportedError"},
      {{{"message", {{"messageId", "m"}, {"role", "agent"}, {"parts", {{{"text", "x"}}}}}}},
       -32602,
       "TAMREL_A2A_SEND_INVALID"},
      {{{"message", {{"messageId", "m"}, {"role", "user"}, {"parts", {{{"text", "x"}}}}}},
        {"targetId", "tamrel.nobody"},
        {"taskId", "t-9"}},
       -32602,
       "TAMREL_A2A_DUPLICATE_TASK_ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    // Built without the request helper, which would write "params":null where the first case needs
    // the member to be missing.
    json body = {{"jsonrpc", "2.0"}, {"id", 4}, {"method", "message/send"}};
    if (!c.params.is_null()) body["params"] = c.params;
    answer = rpc(body.dump());
    EXPECT_EQ(answer["error"]["code"], c.code);
    EXPECT_EQ(local_code(answer), c.local);
  }
  // Three sends plus the one that claimed "t-9" make four; the six refused cases add nothing.
  EXPECT_EQ(server.task_lines().size(), 4u);
}

// Sends to a provider's own endpoint create a new agent session instead of addressing an existing
// agent. The fake create result has to be in place before each send that is expected to succeed.
TEST_F(A2aJsonRpc, SendMessageToAProviderFactory) {
  // The create's preflight validates the initial body with the real worker, synchronously.
  testing::ScopedEnv worker("TAMREL_EXE", testing::tamrel_program().string());
  testing::add_agents({sendable_agent("Lead", "opencode_cli", "s-lead")});
  server.workflow.fake_create("codex_cli", testing::accepted_create("codex_cli", "th-1", "New"));
  // Only the first call passes this header. The later ones go without it and therefore use the 0.3
  // method name and get the 0.3 result shape.
  const std::map<std::string, std::string> v10 = {{"a2a-version", "1.0"}};
  const std::string endpoint = "/providers/tamrel.provider.codex_cli/rpc";
  json answer = body_json(
      server.call("POST", endpoint, request(1, "SendMessage", send_params("start")), v10));
  EXPECT_EQ(answer["result"]["task"]["status"]["state"], "TASK_STATE_COMPLETED") << answer.dump();
  server.workflow.fake_create("codex_cli", testing::accepted_create("codex_cli", "th-2", "Two"));
  json params = send_params("again");
  // A client-chosen id makes the next call, with the same params, a duplicate. The create is faked
  // once for the two calls, as the second must not reach it.
  params["taskId"] = "made-2";
  answer = body_json(server.call("POST", endpoint, request(2, "message/send", params)));
  EXPECT_EQ(answer["result"]["kind"], "task") << answer.dump();
  answer = body_json(server.call("POST", endpoint, request(3, "message/send", params)));
  EXPECT_EQ(answer["error"]["code"], -32602);
  EXPECT_EQ(local_code(answer), "TAMREL_A2A_DUPLICATE_TASK_ID");
  answer = body_json(server.call("POST", endpoint, request(4, "message/send", json::array())));
  EXPECT_EQ(local_code(answer), "TAMREL_A2A_PARAMS_INVALID");
  // Four calls but two creates: the duplicate id and the array params are both turned away before
  // the workflow is asked to create anything.
  EXPECT_EQ(server.workflow.creates.size(), 2u);
  EXPECT_EQ(server.task_lines().size(), 2u);
}

TEST_F(A2aJsonRpc, Batches) {
  server.store_task(stored_task("t1", "TASK_STATE_WORKING", reviewer));
  // An empty batch is answered by one error object with a null id, not by an empty array.
  json answer = rpc("[]");
  EXPECT_TRUE(answer["id"].is_null());
  EXPECT_EQ(answer["error"]["code"], -32600);
  EXPECT_EQ(local_code(answer), "TAMREL_A2A_JSONRPC_INVALID_BATCH");

  const std::string get = request(1, "tasks/get", {{"id", "t1"}});
  const std::string missing = request(2, "tasks/get", {{"id", "nope"}});
  // Five members go in: a hit, a bare number, a miss, a streaming call with an id, and a streaming
  // call without one. One bad member must not stop the others.
  answer = rpc("[" + get + ", 1 ," + missing + "," +
               R"({"jsonrpc":"2.0","id":7,"method":"message/stream"},)" +
               R"({"jsonrpc":"2.0","method":"tasks/resubscribe"}])");
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  // The member without an id is a notification and gets no answer, not even for an unsupported
  // method, so five members give four answers in the order they were sent.
  ASSERT_EQ(answer.size(), 4u);
  EXPECT_EQ(answer[0]["id"], 1);
  EXPECT_EQ(answer[0]["result"]["id"], "t1");
  EXPECT_TRUE(answer[1]["id"].is_null());
  EXPECT_EQ(local_code(answer[1]), "TAMREL_A2A_JSONRPC_INVALID_REQUEST");
  EXPECT_EQ(answer[2]["error"]["code"], -32001);
  EXPECT_EQ(answer[3]["id"], 7);
  // Same code as a streaming call sent alone, but with a message of its own that names the batch
  // as the reason.
  EXPECT_EQ(answer[3]["error"]["code"], -32004);
  EXPECT_EQ(answer[3]["error"]["message"],
            "Streaming methods are not allowed in a JSON-RPC batch.");

  // Only notifications: they run, in order, and the answer is empty.
  const HttpResponse silent = server.rpc("[" + notification("message/send", send_params("one")) +
                                         "," + notification("tasks/cancel", {{"id", "t1"}}) + "]");
  EXPECT_EQ(silent.status, 204);
  EXPECT_EQ(silent.body, "");
  const std::vector<std::string> lines = server.task_lines();
  // The stored task, the send and the cancel make three lines. A cancel appends a new record for
  // "t1" instead of rewriting the old one, and its place at the end shows that the members ran in
  // order.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(parse_a2a_task_record(lines.back())->state, "TASK_STATE_CANCELED");
}

// Checks which fault is reported and which id comes back with it. An id of an allowed type is
// echoed even when the rest of the envelope is invalid; one of another type is answered as null.
TEST_F(A2aJsonRpc, EnvelopeAndVersionGate) {
  struct Case {
    std::string body;
    std::string version;
    int code;
    std::string message;
    json id;
  };
  const std::string not_for = "Method is not available for A2A protocol version ";
  const std::string invalid = "Request payload validation error";
  const std::string streaming = "Streaming is not implemented by this A2A interface.";
  // Version 1.0 of the envelope without an id still gets an error, as it does not qualify as a
  // notification. The version gate comes before the streaming check: SendStreamingMessage is "not
  // implemented" under 1.0 but "not available" under 0.3. The push methods differ by one letter,
  // the plural Configs belonging to 1.0 and the singular Config to 0.3. A name known to neither
  // version is simply not found.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1.5,"method":"tasks/get"})", "", -32600, invalid, nullptr},
      {R"({"jsonrpc":"2.0","id":true,"method":"tasks/get"})", "", -32600, invalid, nullptr},
      {R"({"jsonrpc":"2.0","id":[],"method":"tasks/get"})", "", -32600, invalid, nullptr},
      {R"({"jsonrpc":"2.0","id":{},"method":"tasks/get"})", "", -32600, invalid, nullptr},
      // An integer beyond 64 bits is an integer id like any other (its digits are checked in
      // WideIntegerIdsAreEchoedAsSent).
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"tasks/get"})", "", -32602,
       "Invalid params", 18446744073709551616.0},
      {R"({"jsonrpc":"1.0","method":"tasks/get"})", "", -32600, invalid, nullptr},
      {R"({"jsonrpc":"1.0","id":"a","method":"tasks/get"})", "", -32600, invalid, "a"},
      {R"({"jsonrpc":"2.0","id":-3,"method":5})", "", -32600, invalid, -3},
      {R"({"jsonrpc":"2.0","id":1,"method":"SendStreamingMessage"})", "1.0", -32004, streaming, 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"SendStreamingMessage"})", "", -32601, not_for + "0.3",
       1},
      {R"({"jsonrpc":"2.0","id":1,"method":"SendMessage"})", "", -32601, not_for + "0.3", 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"message/send"})", "1.0", -32601, not_for + "1.0", 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"tasks/pushNotificationConfigs/get"})", "0.3", -32601,
       not_for + "0.3", 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"tasks/pushNotificationConfig/get"})", "1.0", -32601,
       not_for + "1.0", 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"tasks/nothing"})", "1.0", -32601, "Method not found",
       1},
      {R"({"jsonrpc":"2.0","id":1,"method":"tasks/get","params":{"id":" "}})", "", -32602,
       "Invalid params", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const json answer = rpc(c.body, c.version);
    EXPECT_EQ(answer["error"]["code"], c.code);
    EXPECT_EQ(answer["error"]["message"], c.message);
    // The wide id is compared as a floating-point number here, which cannot tell neighbouring
    // integers apart.
    EXPECT_EQ(answer["id"], c.id);
  }
}

// Reads, lists and cancels tasks and fetches the extended card, mixing both versions to check that
// member spellings and result shapes follow the rules of each.
TEST_F(A2aJsonRpc, TaskOperations) {
  server.store_task(stored_task("open", "TASK_STATE_WORKING", reviewer));
  server.store_task(stored_task("done", "TASK_STATE_COMPLETED", reviewer));
  server.store_task(stored_task("gone", "TASK_STATE_CANCELED", reviewer));
  A2aTaskRecord foreign = stored_task("theirs", "TASK_STATE_WORKING", reviewer);
  // A different requester makes this task foreign to the caller, although it sits in the same
  // store.
  foreign.requester_client_id = "other";
  server.store_task(foreign);

  // Zero is a valid history length; the refused values below are of the wrong type or out of
  // range.
  json answer = rpc(request(1, "GetTask", {{"id", "open"}, {"historyLength", 0}}), "1.0");
  EXPECT_EQ(answer["result"]["id"], "open");
  // A string, a negative number, a float that happens to be whole, and 2147483648, which is one
  // more than a signed 32-bit integer holds. The snake_case spelling of the member goes through
  // the same check.
  for (const json& bad : {json("2"), json(-1), json(2.0), json(2147483648LL)}) {
    SCOPED_TRACE(bad.dump());
    answer = rpc(request(1, "tasks/get", {{"id", "open"}, {"history_length", bad}}));
    EXPECT_EQ(local_code(answer), "TAMREL_A2A_HISTORY_LENGTH_INVALID");
  }
  // The history length is invalid too, yet the answer is "not found". Ownership is settled first,
  // so a foreign task looks the same as one that does not exist.
  answer = rpc(request(1, "tasks/get", {{"id", "theirs"}, {"historyLength", "x"}}));
  EXPECT_EQ(answer["error"]["code"], -32001);
  EXPECT_EQ(local_code(answer), "TASK_NOT_FOUND");

  // The caller owns three tasks, so two results show that the page size was applied.
  answer = rpc(request(2, "ListTasks", {{"page_size", 2}}), "1.0");
  EXPECT_EQ(answer["result"]["tasks"].size(), 2u);
  answer = rpc(request(2, "tasks/list", {{"pageSize", 0}}));
  EXPECT_EQ(answer["error"]["message"],
            "Invalid parameters: pageSize must be an integer from 1 through 100.");
  EXPECT_EQ(local_code(answer), "TAMREL_A2A_LIST_INVALID");

  // A completed task cannot be canceled any more and gives an error, while a task that is already
  // canceled, tried next, is returned as a success.
  answer = rpc(request(3, "tasks/cancel", {{"id", "done"}}));
  EXPECT_EQ(answer["error"]["code"], -32002);
  // Counted after the refused cancel. Repeating a cancel must leave the count unchanged, and the
  // first real cancel of "open" must raise it by exactly one.
  const size_t lines = server.task_lines().size();
  answer = rpc(request(3, "tasks/cancel", {{"id", "gone"}}));
  EXPECT_EQ(answer["result"]["status"]["state"], "canceled");
  EXPECT_EQ(server.task_lines().size(), lines);
  answer = rpc(request(3, "CancelTask", {{"id", "open"}, {"reason", "enough"}}), "1.0");
  EXPECT_EQ(answer["result"]["status"]["state"], "TASK_STATE_CANCELED");
  EXPECT_EQ(server.task_lines().size(), lines + 1);

  // The two card forms exclude each other's members: 1.0 lists supportedInterfaces and drops url
  // and additionalInterfaces, and 0.3 has url without supportedInterfaces.
  answer = rpc(request(4, "GetExtendedAgentCard", json::object()), "1.0");
  EXPECT_TRUE(answer["result"].contains("skills")) << answer.dump().substr(0, 200);
  EXPECT_TRUE(answer["result"].contains("supportedInterfaces"));
  EXPECT_FALSE(answer["result"].contains("additionalInterfaces"));
  EXPECT_FALSE(answer["result"].contains("url"));
  answer = rpc(request(5, "agent/getAuthenticatedExtendedCard", json::object()));
  EXPECT_TRUE(answer["result"].contains("url")) << answer.dump().substr(0, 200);
  EXPECT_FALSE(answer["result"].contains("supportedInterfaces"));
}

// Walks one configuration through create, list, get and delete in the flat 1.0 form, where the url
// and id sit beside the task id.
TEST_F(A2aJsonRpc, PushConfigurations) {
  server.store_task(stored_task("t1", "TASK_STATE_WORKING", reviewer));
  json answer = rpc(request(1, "CreateTaskPushNotificationConfig",
                            {{"taskId", "t1"}, {"id", "c1"}, {"url", "http://127.0.0.1:9/cb"}}),
                    "1.0");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(answer["result"]["id"], "c1");
  answer = rpc(request(2, "tasks/pushNotificationConfigs/list", {{"task_id", "t1"}}), "1.0");
  EXPECT_EQ(answer["result"]["configs"].size(), 1u);
  answer =
      rpc(request(3, "GetTaskPushNotificationConfig", {{"taskId", "t1"}, {"id", "c1"}}), "1.0");
  EXPECT_EQ(answer["result"]["url"], "http://127.0.0.1:9/cb");
  // In 1.0 the configuration id is mandatory for a get. The 0.3 get falls back to the task's id
  // instead.
  answer = rpc(request(4, "GetTaskPushNotificationConfig", {{"taskId", "t1"}}), "1.0");
  EXPECT_EQ(local_code(answer), "TAMREL_A2A_PUSH_CONFIG_ID_REQUIRED");
  // Both the task and the url are bad; the missing task is reported, so it is looked up before the
  // configuration is judged.
  answer =
      rpc(request(5, "CreateTaskPushNotificationConfig", {{"taskId", "t2"}, {"url", "x"}}), "1.0");
  EXPECT_EQ(local_code(answer), "TASK_NOT_FOUND");
  answer =
      rpc(request(6, "DeleteTaskPushNotificationConfig", {{"taskId", "t1"}, {"id", "c1"}}), "1.0");
  // A successful delete answers an empty object. Deleting the same configuration again is an
  // error, so a delete is not repeatable without notice.
  EXPECT_EQ(answer["result"], json::object());
  answer =
      rpc(request(7, "DeleteTaskPushNotificationConfig", {{"taskId", "t1"}, {"id", "c1"}}), "1.0");
  EXPECT_EQ(answer["error"]["code"], -32001);
  // The wait comes first, or an empty list could just mean that a push had not arrived yet.
  // Registering a callback on a task that is still working posts nothing, unlike on a finished
  // task.
  ASSERT_TRUE(server.wait_for_pushes());
  EXPECT_TRUE(posted.empty());
}

// The 0.3 methods nest the configuration and name the task "id".
TEST_F(A2aJsonRpc, PushConfigurationsInTheirZeroThreeForm) {
  server.store_task(stored_task("t1", "TASK_STATE_WORKING", reviewer));
  // Fills in every member the 0.3 form uses here, so that the comparisons below catch one that is
  // lost, renamed or added on the way in or out.
  const json with_id = {{"url", "http://127.0.0.1:9/a"},
                        {"token", "tok-a"},
                        {"id", "c1"},
                        {"authentication", {{"schemes", {"Bearer"}}, {"credentials", "secret"}}}};
  json answer = rpc(request(1, "tasks/pushNotificationConfig/set",
                            {{"taskId", "t1"}, {"pushNotificationConfig", with_id}}));
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(answer["result"], (json{{"taskId", "t1"}, {"pushNotificationConfig", with_id}}));
  // Without an id the configuration takes the task's, which a get without one finds.
  answer = rpc(
      request(2, "tasks/pushNotificationConfig/set",
              {{"taskId", "t1"}, {"pushNotificationConfig", {{"url", "http://127.0.0.1:9/b"}}}}));
  // This configuration is stored under the id "t1" beside "c1", it does not replace it; the list
  // further down finds both.
  EXPECT_EQ(answer["result"]["pushNotificationConfig"]["id"], "t1") << answer.dump();
  answer = rpc(request(3, "tasks/pushNotificationConfig/get", {{"id", "t1"}}));
  EXPECT_EQ(answer["result"]["pushNotificationConfig"]["url"], "http://127.0.0.1:9/b");
  // With an explicit id the first configuration is found again, unchanged by the second set.
  answer = rpc(request(4, "tasks/pushNotificationConfig/get",
                       {{"id", "t1"}, {"pushNotificationConfigId", "c1"}}));
  EXPECT_EQ(answer["result"], (json{{"taskId", "t1"}, {"pushNotificationConfig", with_id}}));
  answer = rpc(request(5, "tasks/pushNotificationConfig/list", {{"id", "t1"}}));
  // The 0.3 list is a bare array of wrapped entries, where 1.0 puts the entries under "configs".
  ASSERT_TRUE(answer["result"].is_array()) << answer.dump();
  EXPECT_EQ(answer["result"].size(), 2u);
  EXPECT_EQ(answer["result"][0]["taskId"], "t1");
  answer = rpc(request(6, "tasks/pushNotificationConfig/delete",
                       {{"id", "t1"}, {"pushNotificationConfigId", "c1"}}));
  // Both halves are needed. Indexing a missing member of a mutable JSON object inserts null, so
  // the null check alone would also accept an error answer.
  EXPECT_TRUE(answer.contains("result") && answer["result"].is_null()) << answer.dump();
  EXPECT_EQ(rpc(request(7, "tasks/pushNotificationConfig/list", {{"id", "t1"}}))["result"].size(),
            1u);

  // Refusals keep their codes.
  struct Case {
    std::string method;
    json params;
    int code;
    std::string local;
  };
  // The get of "c1" relies on the delete above having run. The other refusals cover a missing
  // configuration, a plain http callback outside loopback, a scheme without credentials, an
  // unknown task, and ids left out. Delete has no fallback to the task's id, so it cannot remove
  // the default configuration by omission.
  const Case cases[] = {
      {"tasks/pushNotificationConfig/set",
       {{"taskId", "t1"}},
       -32602,
       "TAMREL_A2A_PUSH_CONFIG_INVALID"},
      {"tasks/pushNotificationConfig/set",
       {{"taskId", "t1"}, {"pushNotificationConfig", {{"url", "http://203.0.113.9/x"}}}},
       -32602,
       "TAMREL_A2A_PUSH_CONFIG_INVALID"},
      {"tasks/pushNotificationConfig/set",
       {{"taskId", "t1"},
        {"pushNotificationConfig",
         {{"url", "http://127.0.0.1:9/c"}, {"authentication", {{"schemes", {"Bearer"}}}}}}},
       -32602,
       "TAMREL_A2A_PUSH_CONFIG_INVALID"},
      {"tasks/pushNotificationConfig/set",
       {{"taskId", "nope"}, {"pushNotificationConfig", {{"url", "http://127.0.0.1:9/c"}}}},
       -32001,
       "TASK_NOT_FOUND"},
      {"tasks/pushNotificationConfig/get",
       {{"id", "t1"}, {"pushNotificationConfigId", "c1"}},
       -32001,
       "TASK_NOT_FOUND"},
      {"tasks/pushNotificationConfig/list", json::object(), -32602, "TAMREL_A2A_TASK_ID_REQUIRED"},
      {"tasks/pushNotificationConfig/delete",
       {{"id", "t1"}},
       -32602,
       "TAMREL_A2A_PUSH_CONFIG_ID_REQUIRED"},
  };
  for (const Case& c : cases) {
    answer = rpc(request(8, c.method, c.params));
    EXPECT_EQ(answer["error"]["code"], c.code) << c.params.dump() << answer.dump();
    EXPECT_EQ(local_code(answer), c.local) << c.params.dump();
  }
  ASSERT_TRUE(server.wait_for_pushes());
  EXPECT_TRUE(posted.empty());
}

// A 0.3 client states its output modes as an empty list and nests its push configuration.
TEST_F(A2aJsonRpc, ZeroThreeSendDefaults) {
  json params = send_params("hello");
  // An empty mode list means no restriction; were it read as "accepts nothing", this send would
  // fail. The list that names only JSON at the end of the test is refused.
  params["configuration"] = {
      {"acceptedOutputModes", json::array()},
      {"blocking", true},
      {"pushNotificationConfig", {{"url", "http://127.0.0.1:9/cb"}, {"token", "tok"}}}};
  json answer = rpc(request(1, "message/send", params));
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  // The params carry no task id, so the id the server chose has to be taken from the answer to
  // look up the configuration the send stored.
  const std::string task_id = answer["result"]["id"];
  answer = rpc(request(2, "tasks/pushNotificationConfig/list", {{"id", task_id}}));
  ASSERT_EQ(answer["result"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["result"][0]["pushNotificationConfig"]["url"], "http://127.0.0.1:9/cb");
  EXPECT_EQ(answer["result"][0]["pushNotificationConfig"]["token"], "tok");
  // A 0.3 receiver gets the 0.3 task object itself, not the 1.0 stream envelopes.
  ASSERT_TRUE(server.wait_for_pushes());
  // The vectors are read without the lock, which is sound only because the wait above has already
  // returned true.
  ASSERT_EQ(posted.size(), 1u) << "the working task reaches the stored callback once";
  const json pushed = json::parse(posted_bodies[0]);
  EXPECT_EQ(pushed["kind"], "task") << pushed.dump();
  EXPECT_EQ(pushed["id"], task_id);
  EXPECT_EQ(pushed["status"]["state"], "working");
  EXPECT_FALSE(pushed.contains("task"));

  // Its configuration meets the same checks as the 1.0 one: refused, nothing stored.
  params["configuration"]["pushNotificationConfig"]["url"] = "ftp://127.0.0.1/cb";
  // Taken before the refused send, so the equal count afterwards shows that the callback is
  // checked before a task is written.
  const std::size_t tasks = server.task_lines().size();
  answer = rpc(request(3, "message/send", params));
  EXPECT_EQ(local_code(answer), "TAMREL_A2A_PUSH_CONFIG_INVALID") << answer.dump();
  EXPECT_EQ(server.task_lines().size(), tasks);
  // Replaces the whole configuration, which also removes the bad callback, so the refusal that
  // follows can only come from the output modes.
  params["configuration"] = {{"acceptedOutputModes", {"application/json"}}};
  EXPECT_EQ(rpc(request(4, "message/send", params))["error"]["code"], -32005);
}

// A configuration receives the bodies of the protocol line it was made on: 0.3 the Task object
// (lower-case states, "kind"), 1.0 the stream envelopes.
TEST_F(A2aJsonRpc, PushBodiesFollowTheConfigurationsProtocolLine) {
  server.store_task(stored_task("done", "TASK_STATE_COMPLETED", reviewer));
  server.store_task(stored_task("gone", "TASK_STATE_CANCELED", reviewer));
  struct Case {
    std::string task, method, version, state;
    json params;
  };
  // Both tasks are already finished, so registering a callback triggers a push at once. The third
  // case reuses "done", which by then also holds the 0.3 callback of the first; the checks demand
  // pure 1.0 bodies, so the older callback must not be posted to again.
  const Case cases[] = {
      {"done",
       "tasks/pushNotificationConfig/set",
       "",
       "completed",
       {{"taskId", "done"}, {"pushNotificationConfig", {{"url", "http://127.0.0.1:9/a"}}}}},
      {"gone",
       "tasks/pushNotificationConfig/set",
       "0.3",
       "canceled",
       {{"taskId", "gone"}, {"pushNotificationConfig", {{"url", "http://127.0.0.1:9/b"}}}}},
      {"done",
       "CreateTaskPushNotificationConfig",
       "1.0",
       "TASK_STATE_COMPLETED",
       {{"taskId", "done"}, {"id", "c10"}, {"url", "http://127.0.0.1:9/c"}}},
  };
  for (const Case& c : cases) {
    // Drops the bodies of the previous case. The wait in that round has ended its deliveries, so a
    // late one cannot slip into this round's checks.
    posted_bodies.clear();
    const json answer = rpc(request(1, c.method, c.params), c.version);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    ASSERT_TRUE(server.wait_for_pushes());
    ASSERT_FALSE(posted_bodies.empty()) << c.method;
    for (const std::string& text : posted_bodies) {
      const json body = json::parse(text);
      // A 1.0 callback may receive several posts, each of them one kind of envelope. A 0.3
      // callback gets exactly one post that holds the whole task.
      if (c.version == "1.0") {
        EXPECT_TRUE(body.contains("task") || body.contains("statusUpdate") ||
                    body.contains("artifactUpdate"))
            << text;
        EXPECT_FALSE(body.contains("kind")) << text;
        continue;
      }
      EXPECT_EQ(posted_bodies.size(), 1u) << c.method;
      EXPECT_EQ(body["kind"], "task") << text;
      EXPECT_EQ(body["id"], c.task);
      EXPECT_EQ(body["status"]["state"], c.state) << text;
      // Roles must be in the plain 0.3 spelling too; checking the state alone would miss a history
      // left in the 1.0 form. A body without a history passes.
      for (const json& entry : body.value("history", json::array())) {
        EXPECT_TRUE(entry["role"] == "user" || entry["role"] == "agent") << text;
      }
    }
  }
}

// Every text part is delivered, joined by line feeds, and kept whole in the history; a body over
// the one MiB limit once joined, or a file part, is refused before any task exists.
TEST_F(A2aJsonRpc, TextPartsAreDeliveredWholeAndOversizedSendsMakeNoTask) {
  // Replaces the parts outright, so the "x" given to the body builder never reaches the server.
  auto params_with_parts = [](const json& parts, const std::string& target) {
    json params = json::parse(testing::send_body("x", {{"targetAgent", target}}));
    params["message"]["parts"] = parts;
    return params;
  };
  // Runs everything once per version, the empty one being 0.3, because the limits and messages
  // must not depend on the method name used.
  for (const std::string version : {"", "1.0"}) {
    SCOPED_TRACE(version.empty() ? "0.3" : version);
    const std::string method = version.empty() ? "message/send" : "SendMessage";
    json answer = rpc(
        request(
            1, method,
            params_with_parts(json::array({{{"text", "first"}}, {{"text", "second"}}}), "mailbox")),
        version);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    // Levels out the two result shapes: 1.0 wraps the task, 0.3 returns it directly.
    const json task =
        answer["result"].contains("task") ? answer["result"]["task"] : answer["result"];
    // The newest history entry is the message just sent. Delivery joins the parts into one text,
    // but the history must still hold them as two.
    const json parts = task["history"].back()["parts"];
    ASSERT_EQ(parts.size(), 2u) << task.dump();
    EXPECT_EQ(parts[0]["text"], "first");
    EXPECT_EQ(parts[1]["text"], "second");

    const std::size_t tasks = server.task_lines().size();
    // Each half is 524288 bytes. Two of them make exactly 1048576, which alone would fit, and the
    // joining line feed brings the total to 1048577, one byte over.
    const std::string half(1048576 / 2, 'a');
    struct Refusal {
      json parts;
      int code;
      std::string message;
    };
    // The second entry is far over the limit in a single part and must still get the same orderly
    // refusal. In the third, parts are counted from one in the message, and the text part before
    // the file is not sent on its own.
    const Refusal refusals[] = {
        {json::array({{{"text", half}}, {{"text", half}}}), -32602,
         "message body exceeds the one MiB limit"},
        {json::array({{{"text", std::string(5 * 1048576, 'b')}}}), -32602,
         "message body exceeds the one MiB limit"},
        {json::array({{{"text", "see the file"}}, {{"url", "https://example.com/f.txt"}}}), -32005,
         "A2A send currently supports text parts only. Part 2 is a file part."},
    };
    for (const Refusal& r : refusals) {
      const std::string body = request(2, method, params_with_parts(r.parts, "mailbox"));
      answer = rpc(body, version);
      EXPECT_EQ(answer["error"]["code"], r.code) << answer.dump().substr(0, 300);
      EXPECT_EQ(answer["error"]["message"], r.message);
      EXPECT_EQ(answer["id"], 2);
      // Nothing of the body is echoed back.
      EXPECT_LT(answer.dump().size(), 2000u);
    }
    EXPECT_EQ(server.task_lines().size(), tasks);
  }
}

// Integer ids beyond 64 bits come back with their digits, alone and in a batch.
TEST_F(A2aJsonRpc, WideIntegerIdsAreEchoedAsSent) {
  // The values are 2^63, 2^64 + 1, one below the smallest signed 64-bit integer, and a number of
  // thirty digits.
  for (const std::string id : {"9223372036854775808", "18446744073709551617",
                               "-9223372036854775809", "123456789012345678901234567890"}) {
    const std::string single =
        R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"GetTask","params":{"id":"nope"}})";
    HttpResponse response = server.rpc(single, "1.0");
    // Compares raw text, because parsing the answer would turn the widest ids into floating-point
    // numbers and hide lost digits. Position 0 means the answer begins with the id as it was sent.
    EXPECT_EQ(response.body.find(R"({"jsonrpc":"2.0","id":)" + id + ","), 0u) << response.body;
    // The wide id comes first and last with an ordinary 7 between them, which shows that each
    // answer keeps its own id and that they are not mixed up.
    const std::string batch = "[" + single + R"(,{"jsonrpc":"2.0","id":7,"method":"nothing"},)" +
                              R"({"jsonrpc":"2.0","id":)" + id +
                              R"(,"method":"SendStreamingMessage"}])";
    response = server.rpc(batch, "1.0");
    const json answers = body_json(response);
    ASSERT_EQ(answers.size(), 3u) << response.body;
    // The opening bracket ties this match to the first answer. The later search starts at "},{",
    // and as the second answer has id 7, it can only match the third.
    EXPECT_NE(response.body.find(R"([{"jsonrpc":"2.0","id":)" + id + ","), std::string::npos)
        << response.body;
    EXPECT_EQ(answers[1]["id"], 7);
    EXPECT_NE(response.body.find(R"(},{"jsonrpc":"2.0","id":)" + id + ","), std::string::npos)
        << response.body;
  }
  // A float id is not an integer and stays refused as before.
  const json answer = rpc(R"({"jsonrpc":"2.0","id":1.5,"method":"GetTask","params":{}})", "1.0");
  EXPECT_TRUE(answer["id"].is_null());
}

// The 1.0 AgentCard and AgentSkill have no "metadata": a per-agent extended card leaves it out
// in 1.0, and keeps Tamrel's members in the 0.3 form and on the public card.
TEST_F(A2aJsonRpc, PerAgentExtendedCardsCarryNoMetadataIn10) {
  const std::string base = "/a2a/agents/" + exposed_a2a_agent_id(reviewer);
  // Metadata can sit on the card or on any of its skills, so one leftover at either level counts
  // as found.
  auto has_metadata = [](const json& card) {
    bool found = card.contains("metadata");
    for (const json& skill : card.value("skills", json::array())) {
      found = found || skill.contains("metadata");
    }
    return found;
  };
  struct Case {
    std::string name, method, target, body, version;
    bool metadata;
  };
  // The same agent's card is fetched four ways. Only the two 1.0 routes must come without
  // metadata.
  const Case cases[] = {
      {"1.0 JSON-RPC", "POST", base + "/a2a", request(1, "GetExtendedAgentCard", json::object()),
       "1.0", false},
      {"1.0 HTTP+JSON", "GET", base + "/extendedAgentCard", "", "1.0", false},
      {"0.3 JSON-RPC", "POST", base + "/a2a",
       request(1, "agent/getAuthenticatedExtendedCard", json::object()), "0.3", true},
      {"public card", "GET", base + "/.well-known/agent-card.json", "", "", true},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> headers = {{"content-type", "application/json"}};
    if (!c.version.empty()) headers["a2a-version"] = c.version;
    const HttpResponse response = server.call(c.method, c.target, c.body, headers);
    ASSERT_EQ(response.status, 200) << c.name << "\n" << response.body.substr(0, 300);
    const json answer = body_json(response);
    // JSON-RPC puts the card under result, while the GET routes answer with the card itself.
    const json card = c.method == "POST" ? answer["result"] : answer;
    // Without this check an error answer would count as a card without metadata, and the 1.0 cases
    // would pass for the wrong reason.
    ASSERT_TRUE(card.contains("skills")) << c.name << "\n" << answer.dump().substr(0, 300);
    EXPECT_EQ(has_metadata(card), c.metadata) << c.name;
  }
}

// A client whose only scope is reading agents tries one method from each group of task operations
// and must be refused with the message for that group.
TEST_F(A2aJsonRpc, ScopeRefusals) {
  A2aClientRecord reader;
  // The registry holds the token's SHA-256 in hex, while the request presents the token itself;
  // the two must come from the same string.
  reader.token_sha256 = sha256_hex("reader-token");
  reader.client_id = "reader";
  reader.allowed_sender = "Reader";
  reader.scopes = {"agent.read"};
  write_a2a_client_registry(a2a_clients_file_path(), {reader});
  struct Case {
    std::string method;
    json params;
    std::string message;
  };
  // Task "t" does not exist. A denial instead of "not found" shows that the scope is checked
  // before the task is looked up.
  const Case cases[] = {
      {"message/send", send_params("x"), "A2A token is not allowed to send messages."},
      {"tasks/get", {{"id", "t"}}, "A2A token is not allowed to read tasks."},
      {"tasks/list", json::object(), "A2A token is not allowed to read tasks."},
      {"tasks/cancel", {{"id", "t"}}, "A2A token is not allowed to cancel tasks."},
      {"tasks/pushNotificationConfig/list",
       {{"taskId", "t"}},
       "A2A token is not allowed to manage task push notification configs."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Goes through the general call, since the fixture's rpc helper has no way to pass an
    // authorization header.
    const HttpResponse response = server.call("POST", "/rpc", request(9, c.method, c.params),
                                              {{"authorization", "Bearer reader-token"}});
    const json answer = body_json(response);
    EXPECT_EQ(answer["error"]["code"], -32099);
    EXPECT_EQ(answer["error"]["message"], c.message);
    EXPECT_EQ(local_code(answer), "TAMREL_A2A_SCOPE_DENIED");
  }
  EXPECT_TRUE(server.task_lines().empty());
}

// Feeds broken, mistyped, deeply nested and very wide bodies to both send routes. Each must end in
// parseable JSON without an exception, and no task may be written.
TEST_F(A2aJsonRpc, HostileBodies) {
  const std::string get = R"("method":"tasks/get","params":{"id":"x"})";
  // The brackets balance, so nesting depth is the only thing wrong with this text; it has to be
  // answered as a parse error and not exhaust the stack.
  std::string deep_array(100000, '[');
  deep_array += std::string(100000, ']');
  std::string deep_object;
  // Each round opens one more object. The matching run of closing braces is added where the case
  // is listed.
  for (int i = 0; i < 100000; ++i) deep_object += "{\"a\":";
  // Ten thousand members, each of them a bare number and so an invalid request of its own. It
  // tests the width of a batch as the others test depth.
  std::string wide = "[";
  for (int i = 0; i < 10000; ++i) wide += i == 0 ? "1" : ",1";
  wide += "]";
  struct Case {
    std::string label;
    std::string body;
    int code;  // 0: a well-formed answer is all that is asked
  };
  // The code shows how far a body got: -32700 means the text did not parse, -32600 that the
  // envelope was refused, -32602 that the params were. The two -32001 cases, the 2^64 id and the
  // repeated id member, pass all of these and fail only because task "x" does not exist. A params
  // string holding "{}" is not unpacked into an object.
  const Case cases[] = {
      {"not json", "hello", -32700},
      {"truncated", R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{)", -32700},
      {"top-level string", R"("message/send")", -32600},
      {"top-level number", "42", -32600},
      {"version 1.0", R"({"jsonrpc":"1.0","id":1,"method":"message/send"})", -32600},
      {"no version", R"({"id":1,"method":"message/send"})", -32600},
      {"id object", R"({"jsonrpc":"2.0","id":{"a":1},)" + get + "}", -32600},
      {"id array", R"({"jsonrpc":"2.0","id":[1],)" + get + "}", -32600},
      {"id fraction", R"({"jsonrpc":"2.0","id":0.5,)" + get + "}", -32600},
      {"id boolean", R"({"jsonrpc":"2.0","id":false,)" + get + "}", -32600},
      {"id 2^64", R"({"jsonrpc":"2.0","id":18446744073709551616,)" + get + "}", -32001},
      {"method number", R"({"jsonrpc":"2.0","id":1,"method":7})", -32600},
      {"method object", R"({"jsonrpc":"2.0","id":1,"method":{"m":1}})", -32600},
      {"params array", R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":[1]})", -32602},
      {"params string", R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":"{}"})",
       -32602},
      {"duplicate names", R"({"jsonrpc":"2.0","id":1,"id":2,)" + get + "}", -32001},
      {"byte-order mark", "\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1," + get + "}", 0},
      {"trailing bytes", R"({"jsonrpc":"2.0","id":1,)" + get + "} {}", -32700},
      {"invalid UTF-8",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"message/send\",\"params\":{\"message\":"
       "{\"messageId\":\"m\",\"role\":\"user\",\"parts\":[{\"text\":\"\xff\xfe\xc0\"}]},"
       "\"targetAgent\":\"Reviewer\"}}",
       -32700},
      {"wide batch", wide, 0},
      {"deep array", deep_array, -32700},
      {"deep object", deep_object + "1" + std::string(100000, '}'), -32700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpResponse response;
    // The response is declared outside the macro, as it is still needed after the assertion. An
    // escaping exception fails the case by its label.
    ASSERT_NO_THROW(response = server.rpc(c.body));
    EXPECT_EQ(response.status, 200);
    json answer;
    ASSERT_NO_THROW(answer = json::parse(response.body));
    if (c.code != 0) {
      EXPECT_EQ(answer["error"]["code"], c.code) << response.body.substr(0, 200);
    }
  }
  EXPECT_TRUE(server.task_lines().empty());

  // The same bodies on the HTTP+JSON send route: refused before anything is sent.
  for (const Case& c : cases) {
    SCOPED_TRACE("http " + c.label);
    HttpResponse response;
    ASSERT_NO_THROW(response = server.call("POST", "/message:send", c.body));
    // This route reports a refusal in the HTTP status, where JSON-RPC answers 200. Even the cases
    // with code 0 have to be refused here.
    EXPECT_GE(response.status, 400);
    EXPECT_TRUE(json::accept(response.body));
  }
  EXPECT_TRUE(server.task_lines().empty());
}

// Valid requests of both versions, with bytes flipped, cut, repeated and spliced: every case
// ends in a well-formed answer, and a refused one writes no task.
TEST_F(A2aJsonRpc, MutatedRequests) {
  // Gives the read requests a task to find, so that their unmutated parts lead into real lookups.
  server.store_task(stored_task("t1", "TASK_STATE_WORKING", reviewer));
  struct Base {
    std::string body;
    std::string version;
  };
  // Sends, gets and lists in both versions, so that splicing can also join the front of one
  // protocol's request to the tail of another's.
  const std::vector<Base> bases = {
      {request(1, "SendMessage", send_params("hello there")), "1.0"},
      {request("a", "message/send", send_params("hello there")), "0.3"},
      {request(2, "GetTask", {{"id", "t1"}, {"historyLength", 1}}), "1.0"},
      {request(3, "tasks/get", {{"id", "t1"}}), "0.3"},
      {request(4, "ListTasks", {{"pageSize", 5}, {"includeArtifacts", true}}), "1.0"},
      {request(5, "tasks/list", {{"status", "working"}}), "0.3"},
  };
  // A fixed seed repeats the same run on the same standard library, so a failing case can be
  // brought back.
  std::mt19937 random(20261217);
  // Yields 0 to n - 1. It must not be called with 0, where n - 1 would wrap around to the largest
  // size; the callers pass constants or the sizes of non-empty containers.
  auto below = [&random](size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(random);
  };
  // Bounded so the run stays short under the sanitizers: the few mutations that remain valid
  // sends each start a delivery worker.
  constexpr int kCases = 1000;
  for (int i = 0; i < kCases; ++i) {
    const Base& base = bases[below(bases.size())];
    std::string body = base.body;
    switch (below(4)) {
      case 0:
        // The mask runs from 1 to 255 and is never 0, so the chosen byte always changes.
        body[below(body.size())] ^= static_cast<char>(1 + below(255));
        break;
      case 1:
        // The new length is below the old one, so at least one byte is cut; the body may end up
        // empty.
        body.resize(below(body.size()));
        break;
      case 2: {
        const size_t from = below(body.size());
        // Repeats 1 to 16 bytes in place, fewer near the end. With "abcd", start 1 and length 2,
        // the result is "abcbcd".
        body.insert(from, body.substr(from, 1 + below(16)));
        break;
      }
      default: {
        const std::string& other = bases[below(bases.size())].body;
        const size_t from = below(other.size());
        // Joins a front part of this body to a tail of any base, possibly the same one. The
        // version stays that of the first, so a method of the other protocol can arrive under it.
        body = body.substr(0, below(body.size())) + other.substr(from);
        break;
      }
    }
    // Puts the mutated text into the failure message, which is the quickest way to reproduce a
    // single case.
    SCOPED_TRACE(body);
    // Counted afresh in each round, because a mutation that leaves a send valid adds a line for
    // the rounds after it.
    const size_t before = server.task_lines().size();
    HttpResponse response;
    ASSERT_NO_THROW(response = server.rpc(body, base.version));
    ASSERT_TRUE(response.status == 200 || response.status == 204);
    // A mutation that spoils the id member can turn a request into a notification, which has no
    // body to parse and may rightly have written a task.
    if (response.status == 204) continue;
    json answer;
    ASSERT_NO_THROW(answer = json::parse(response.body));
    // Only a single error object promises that nothing was written. An array is passed over, as
    // one of its members may have succeeded beside a refused one.
    if (answer.is_object() && answer.contains("error")) {
      ASSERT_EQ(server.task_lines().size(), before);
    }
  }
}

}  // namespace
}  // namespace tamrel
