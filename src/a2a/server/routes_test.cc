/*
 * Checks the request readers by direct calls, then drives the routes through a server fixture that
 * runs them against stored tasks, a delivery log and a push queue. Reader tests need no fixture;
 * route tests store tasks, send a request, and compare the answer with the lines the server wrote.
 * Pushes run beside the answers, so a test calls wait_for_pushes before it looks at what was
 * posted. The same request is often made with and without a version header, because the header
 * decides between the 1.0 and 0.3 forms of an answer.
 */
#include "a2a/server/routes.h"

#include <gtest/gtest.h>

#include <mutex>

#include "a2a/tasks/agent_cards.h"
#include "a2a/tasks/push_queue.h"
#include "a2a/tasks/task_store.h"
#include "support/a2a_fixtures.h"
#include "support/json_lines.h"
#include "support/loopback_server.h"
#include "support/silent_listener.h"

namespace tamrel {
namespace {

using nlohmann::json;
using testing::body_json;
using testing::local_code;
using testing::send_body;
using testing::sendable_agent;
using testing::stored_task;

// Passed as the request headers, this names version 1.0. Without it, reads on the plain paths
// answer in the 0.3 form, while a send answers in the form of its body.
const std::map<std::string, std::string> kVersion10 = {{"a2a-version", "1.0"}};

// The readers trim spaces around a value but not within it, and report a mismatch by their return
// value alone.
TEST(A2aRouteReaders, PathsAndIntegers) {
  // The spaces around an id are dropped, so " t1 " in the path yields "t1"; the same holds for the
  // configuration id below.
  A2aPushConfigPath path = parse_push_config_path("/tasks/ t1 /pushNotificationConfigs");
  EXPECT_TRUE(path.collection);
  EXPECT_EQ(path.task_id, "t1");
  path = parse_push_config_path("/tasks/t1/pushNotificationConfigs/ c1 ");
  EXPECT_TRUE(path.item);
  EXPECT_EQ(path.config_id, "c1");
  // In turn: an empty configuration id, a segment too many, a task id that is blank once trimmed,
  // a longer last segment and a wrong first segment. Each must leave both flags false, so that the
  // path falls through to other routes.
  for (const char* no :
       {"/tasks/t1/pushNotificationConfigs/", "/tasks/t1/pushNotificationConfigs/x/y",
        "/tasks/ /pushNotificationConfigs", "/tasks/t1/pushNotificationConfigsX",
        "/task/t1/pushNotificationConfigs"}) {
    SCOPED_TRACE(no);
    path = parse_push_config_path(no);
    EXPECT_FALSE(path.collection || path.item);
  }
  EXPECT_EQ(task_id_from_path("/tasks/abc:cancel"), "abc");
  EXPECT_EQ(task_id_from_path("/tasks/abc:subscribe"), "abc");
  // With nothing before the suffix there is no id to cut it from, so the suffix itself comes back
  // as the id.
  EXPECT_EQ(task_id_from_path("/tasks/:cancel"), ":cancel");
  EXPECT_EQ(task_id_from_path("/other/abc"), "");

  // -1 lies outside the accepted range of 1 to 100, so finding it after a call proves that the
  // reader wrote nothing.
  int64_t value = -1;
  EXPECT_TRUE(parse_bounded_int(" 100 ", 1, 100, value));
  EXPECT_EQ(value, 100);
  // The bounds are inclusive, so 0 and 101 are the nearest refusals. "1 0" fails on its inner
  // space although " 100 " passes, and the last text has 20 digits where the largest int64_t has
  // 19, so overflow must be refused, not wrapped.
  for (const char* bad : {"", "0", "101", "-1", "+5", "1.5", "1 0", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    value = -1;
    EXPECT_FALSE(parse_bounded_int(bad, 1, 100, value));
    EXPECT_EQ(value, -1);
  }
}

// Both list readers return an error text, or nullopt on success, and fill the query they are
// given. The HTTP reader takes text values; the JSON-RPC reader also takes typed ones.
TEST(A2aRouteReaders, ListQueries) {
  struct Case {
    std::string query;
    std::string error;
  };
  // Shared by the HTTP cases and the JSON-RPC check at the end, since both bindings must word this
  // error alike.
  const std::string page = "pageSize must be an integer from 1 through 100.";
  // An absent pageSize is fine but an empty one is an error. Names and the boolean words ignore
  // case, and "+" decodes to a space that is then trimmed. 2147483648 is one more than a 32-bit
  // int holds. In the last row both values are bad and pageSize is the one reported.
  const Case cases[] = {
      {"", ""},
      {"pageSize=0", page},
      {"pageSize=101", page},
      {"pageSize=-1", page},
      {"pageSize=1.5", page},
      {"pageSize=", page},
      {"PAGESIZE=100&includeArtifacts=TRUE", ""},
      {"includeArtifacts=+false+", ""},
      {"includeArtifacts=1", "includeArtifacts must be true or false."},
      {"includeArtifacts=yes", "includeArtifacts must be true or false."},
      {"historyLength=2147483648", "historyLength must be a non-negative integer."},
      {"pageSize=0&historyLength=x", page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpRequest request;
    request.target = "/tasks?" + c.query;
    // A fresh query for each case keeps values read from an earlier one out of the next.
    A2aListTasksQuery query = init_list_tasks_query();
    EXPECT_EQ(list_tasks_query_from_http(request, query).value_or(""), c.error);
  }
  HttpRequest request;
  request.target = "/tasks";
  // Here the query string sits in its own field instead of after "?" in the target; the reader
  // must accept both. "%20c1%20" decodes to " c1 " and is trimmed to "c1".
  request.query = "PageSize=7&contextId=%20c1%20&includeArtifacts=true";
  A2aListTasksQuery query = init_list_tasks_query();
  ASSERT_FALSE(list_tasks_query_from_http(request, query));
  EXPECT_EQ(query.pageSize, 7);
  EXPECT_EQ(query.contextId, "c1");
  EXPECT_TRUE(query.includeArtifacts);

  query = init_list_tasks_query();
  // The JSON-RPC reader takes snake_case names beside camelCase ones, and a number written as a
  // string: "9" becomes 9. A historyLength of 0 is a real value and must not be taken for an
  // absent one.
  ASSERT_FALSE(list_tasks_query_from_jsonrpc_params(
      R"({"page_size":"9","historyLength":0,"include_artifacts":true,"status":" working "})",
      query));
  EXPECT_EQ(query.pageSize, 9);
  EXPECT_EQ(query.historyLength, 0);
  EXPECT_TRUE(query.includeArtifacts);
  EXPECT_EQ(query.status, "working");
  // 2.0 is a floating-point number in JSON, so it is refused although its value is whole.
  EXPECT_EQ(list_tasks_query_from_jsonrpc_params(R"({"pageSize":2.0})", query), page);
}

// The calls share one params object, so the fields left by one call are the input of the next.
TEST(A2aRouteReaders, ScopedSendBinding) {
  const AgentRecord agent = sendable_agent("Reviewer", "codex_cli", "s-1");
  const std::string id = exposed_a2a_agent_id(agent);
  A2aSendParams params;
  // Differs from "Reviewer" in case, outer spaces and an added word, and still names the
  // endpoint's agent.
  params.target_agent = " reviewer AGENT ";
  EXPECT_EQ(bind_send_to_scoped_agent(params, agent), std::nullopt);
  // A successful binding writes the agent's id and empties the name, which leaves the id as the
  // one statement of the target.
  EXPECT_EQ(params.target_agent_id, id);
  EXPECT_EQ(params.target_agent, "");
  // The name is empty after the first binding, so this refusal can come from the id alone.
  params.target_agent_id = "tamrel.other";
  EXPECT_EQ(bind_send_to_scoped_agent(params, agent),
            "Agent-scoped endpoint targetId does not match the endpoint agent.");
  // The id has to be cleared first, or its mismatch would be reported before the name is looked
  // at.
  params.target_agent_id = "";
  params.target_agent = "Builder";
  EXPECT_EQ(bind_send_to_scoped_agent(params, agent),
            "Agent-scoped endpoint targetAgent does not match the endpoint agent.");
}

// Holds a server with two sendable agents and replaces the outside world of the pushes: posts are
// recorded and host names resolve to loopback. Tests that need a real connection set push_poster
// to null themselves.
class A2aHttpRoutes : public ::testing::Test {
 protected:
  A2aHttpRoutes() {
    // Two agents are registered on purpose: with more than one, a send that names no target has no
    // default to fall back on.
    testing::add_agents({reviewer, builder});
    // Records the url and body of a push and answers 204, so the delivery counts as done and is
    // not retried. Pushes run beside the request, hence the lock.
    server.options.push_poster = [this](const std::string& url, const std::string& body,
                                        const HttpHeaders&) {
      const std::lock_guard lock(posted_mutex);
      posted.push_back(url + " " + body);
      HttpClientResult result;
      result.status_code = 204;
      return result;
    };
    server.options.dns_resolver = [](const std::string&) {
      return A2aDnsResolveResult{{"127.0.0.1"}, ""};
    };
  }

  // The poster is the fixture's: no push may reach it once the fixture goes.
  ~A2aHttpRoutes() override { EXPECT_TRUE(server.wait_for_pushes()); }

  // Without headers the request names no version, and the server has to judge the form by the body
  // or the path.
  HttpResponse post(const std::string& target, const std::string& body,
                    std::map<std::string, std::string> headers = {}) {
    return server.call("POST", target, body, std::move(headers));
  }

  // Parses the stored lines afresh on each call, in the order they were written. A change to a
  // task adds a line instead of replacing one, so a task can appear more than once and back() is
  // the latest state written.
  std::vector<A2aTaskRecord> tasks() const {
    std::vector<A2aTaskRecord> records;
    for (const std::string& line : server.task_lines())
      records.push_back(*parse_a2a_task_record(line));
    return records;
  }

  testing::A2aServerState server;
  const AgentRecord reviewer = sendable_agent("Reviewer", "codex_cli", "s-1");
  const AgentRecord builder = sendable_agent("Builder", "claude_code_cli", "s-2");
  // Members are destroyed in reverse order, so the record of posts and this mutex go before the
  // server does. That is why the destructor body waits for the pushes while both still exist.
  std::mutex posted_mutex;
  std::vector<std::string> posted;
};

// Sends once in each form and follows both through the answer, the stored task and the delivery
// log.
TEST_F(A2aHttpRoutes, SendMessageBecomesATaskAndOneSend) {
  const HttpResponse v10 =
      post("/a2a/v1/message:send",
           send_body("hello", {{"targetAgent", "Reviewer"}, {"contextId", "ctx-1"}}), kVersion10);
  ASSERT_EQ(v10.status, 200) << v10.body;
  EXPECT_EQ(v10.content_type, "application/a2a+json");
  const json task10 = body_json(v10)["task"];
  EXPECT_EQ(task10["status"]["state"], "TASK_STATE_WORKING");
  EXPECT_EQ(task10["contextId"], "ctx-1");
  EXPECT_EQ(task10["history"].size(), 1u);

  // The lower-case role marks this body as 0.3, and the target is given by id instead of by name.
  // The context id is the same as above, yet the send must still open a task of its own.
  const HttpResponse v03 =
      post("/message:send",
           send_body("again", {{"targetId", exposed_a2a_agent_id(builder)}, {"contextId", "ctx-1"}},
                     {{"role", "user"}}));
  ASSERT_EQ(v03.status, 200) << v03.body;
  const json task03 = body_json(v03)["task"];
  EXPECT_EQ(task03["status"]["state"], "working");
  EXPECT_EQ(task03["kind"], "task");

  const std::vector<A2aTaskRecord> stored = tasks();
  ASSERT_EQ(stored.size(), 2u);
  // The bodies above name no requester; these values belong to the caller that the server state
  // presents.
  EXPECT_EQ(stored[0].requester_agent, "Lead");
  EXPECT_EQ(stored[0].requester_client_id, "inline-token");
  EXPECT_EQ(stored[0].target_provider_session_id, "s-1");
  EXPECT_EQ(stored[1].target_agent, "Builder");
  // Each send gets its own message id; the context id travels to the pipeline as its test id.
  EXPECT_EQ(stored[0].message_id.size(), 32u);
  EXPECT_NE(stored[0].message_id, stored[1].message_id);
  int entries = 0;
  for (const json& line : testing::read_json_lines(server.workflow.state.delivery_log())) {
    // A delivery logs more than one stage, so counting the accepted entries gives one per send:
    // two here.
    if (line.value("stage", "") != "accepted") continue;
    ++entries;
    EXPECT_EQ(line.value("test_id", ""), "ctx-1");
  }
  EXPECT_EQ(entries, 2);
}

// Without a named version the answer takes the form the body was written in; a named version
// that contradicts the body is refused before anything is delivered, never answered in a form
// the client cannot read (it would send again).
TEST_F(A2aHttpRoutes, TheVersionOfASendIsDecidedBeforeDelivery) {
  // Both bodies carry the same text to the same agent, so any difference between the answers comes
  // from the version and the form.
  const std::string v10 = send_body("hello", {{"targetAgent", "Reviewer"}});
  const std::string v03 = send_body(
      "hello", {{"targetAgent", "Reviewer"}},
      {{"role", "user"}, {"kind", "message"}, {"parts", {{{"kind", "text"}, {"text", "hello"}}}}});
  struct Case {
    std::string name, target;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string form;  // of the answer; empty: refused
  };
  // A blank version counts as none and 1.0.3 counts as 1.0. The version can also stand in the
  // query, where it contradicts a body just as the header does. Five rows are delivered and three
  // are refused.
  const Case cases[] = {
      {"1.0 body, no version", "/a2a/message:send", {}, v10, "1.0"},
      {"1.0 body, blank version", "/a2a/message:send", {{"a2a-version", " "}}, v10, "1.0"},
      {"1.0 body, patch version", "/a2a/message:send", {{"a2a-version", "1.0.3"}}, v10, "1.0"},
      {"0.3 body, no version", "/a2a/message:send", {}, v03, "0.3"},
      {"0.3 body, 0.3 named", "/message:send", {{"a2a-version", "0.3"}}, v03, "0.3"},
      {"1.0 body, 0.3 named", "/a2a/message:send", {{"a2a-version", "0.3"}}, v10, ""},
      {"0.3 body, 1.0 named", "/a2a/message:send", kVersion10, v03, ""},
      {"0.3 body, 1.0 in the query", "/a2a/message:send?a2a-version=1.0", {}, v03, ""},
  };
  // Counts the rows that should have created a task, so a refusal can be checked to have added
  // none.
  std::size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = post(c.target, c.body, c.headers);
    if (c.form.empty()) {
      EXPECT_EQ(response.status, 400) << response.body;
      EXPECT_EQ(local_code(response), "VersionNotSupportedError");
      EXPECT_EQ(tasks().size(), delivered);
      continue;
    }
    ++delivered;
    ASSERT_EQ(response.status, 200) << response.body;
    const json task = body_json(response)["task"];
    // The form shows in three places: the spelling of the state, the presence of "kind" and the
    // spelling of the role.
    if (c.form == "1.0") {
      EXPECT_EQ(task["status"]["state"], "TASK_STATE_WORKING");
      EXPECT_FALSE(task.contains("kind"));
      EXPECT_EQ(task["history"][0]["role"], "ROLE_USER");
    } else {
      EXPECT_EQ(task["status"]["state"], "working");
      EXPECT_EQ(task["kind"], "task");
      EXPECT_EQ(task["history"][0]["role"], "user");
    }
  }
  EXPECT_EQ(tasks().size(), delivered);
  int accepted = 0;
  for (const json& line : testing::read_json_lines(server.workflow.state.delivery_log()))
    accepted += line.value("stage", "") == "accepted";
  // The delivery log must agree with the stored tasks at five accepted sends, so a refusal left no
  // trace there either.
  EXPECT_EQ(accepted, static_cast<int>(delivered));
}

// A text part keeps what it says of its text, in the stored line and in every answer.
TEST_F(A2aHttpRoutes, TextPartsKeepTheirMediaTypeAndMetadata) {
  // The second part has a number as media type and a string as metadata. Such wrongly typed
  // members are dropped and the text is kept; the send is not refused for them.
  const json parts = {
      {{"text", "# Plan"}, {"mediaType", "text/markdown"}, {"metadata", {{"k", 1}}}},
      {{"text", "plain"}, {"mediaType", 7}, {"metadata", "not an object"}}};
  const HttpResponse sent =
      post("/a2a/message:send", send_body("x", {{"targetAgent", "Reviewer"}}, {{"parts", parts}}),
           kVersion10);
  ASSERT_EQ(sent.status, 200) << sent.body;
  // Compared as a whole JSON value, so a member too many, such as "kind" in the 1.0 form, fails as
  // surely as one missing.
  const json kept = {{"text", "# Plan"}, {"mediaType", "text/markdown"}, {"metadata", {{"k", 1}}}};
  EXPECT_EQ(body_json(sent)["task"]["history"][0]["parts"][0], kept);
  EXPECT_EQ(body_json(sent)["task"]["history"][0]["parts"][1], json({{"text", "plain"}}));
  ASSERT_EQ(tasks().size(), 1u);
  EXPECT_EQ(tasks()[0].history[0]["parts"][0], kept);

  const std::string id = body_json(sent)["task"]["id"];
  const HttpResponse read = server.call("GET", "/tasks/" + id, "", kVersion10);
  EXPECT_EQ(body_json(read)["history"][0]["parts"][0], kept);
  // A 0.3 text part has metadata and no media type.
  const HttpResponse read03 = server.call("GET", "/tasks/" + id);
  EXPECT_EQ(body_json(read03)["history"][0]["parts"][0],
            json({{"kind", "text"}, {"text", "# Plan"}, {"metadata", {{"k", 1}}}}));
}

// Separates two outcomes: a malformed or ambiguous send is refused and stores nothing, while a
// well-formed send that cannot be delivered is answered with 200 and stored as a rejected task.
TEST_F(A2aHttpRoutes, RefusedAndRejectedSends) {
  // Two sendable agents and no target named: no default.
  HttpResponse response = post("/message:send", send_body("hello"));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(local_code(response), "TAMREL_A2A_SEND_INVALID");
  EXPECT_EQ(body_json(response)["error"]["message"],
            "A2A send requires a target agent because multiple sendable A2A agents are "
            "registered.");
  response = post("/message:send", send_body("hello", {}, {{"role", "agent"}}));
  EXPECT_EQ(local_code(response), "TAMREL_A2A_SEND_INVALID");
  // The only part has a url and no text, which is a content type the server does not take: 415
  // instead of 400.
  response =
      post("/message:send", R"({"message":{"messageId":"m","role":"user","parts":[{"url":"x"}]}})");
  EXPECT_EQ(response.status, 415);
  EXPECT_EQ(local_code(response), "ContentTypeNotSupportedError");
  EXPECT_TRUE(server.task_lines().empty());

  // An unknown target id, and a caller bound to no sender, become rejected tasks.
  response = post("/message:send", send_body("hello", {{"targetId", "tamrel.nobody"}}));
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(body_json(response)["task"]["status"]["state"], "TASK_STATE_REJECTED");
  // This changes the fixture's caller for the rest of the test, so the case of the unknown target
  // has to run before it.
  server.options.preset_principal.allowed_sender = "";
  response = post("/message:send", send_body("hello", {{"targetAgent", "Reviewer"}}));
  ASSERT_EQ(response.status, 200);
  const std::vector<A2aTaskRecord> stored = tasks();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].error_code, "TAMREL_A2A_TARGET_NOT_FOUND");
  EXPECT_EQ(stored[1].error_code, "TAMREL_A2A_SENDER_REQUIRED");
  // Both rejected tasks are stored with their error code, but neither reached the delivery
  // pipeline.
  EXPECT_TRUE(testing::read_json_lines(server.workflow.state.delivery_log()).empty());
}

TEST_F(A2aHttpRoutes, TaskIdsAreNeverShadowed) {
  // A taskId in the second argument of send_body asks for a new task under that id. Follow-ups
  // pass it in the third, beside the role and parts of the message, and there it refers to an
  // existing task.
  const std::string body = send_body("hello", {{"targetAgent", "Reviewer"}, {"taskId", "t-1"}});
  ASSERT_EQ(post("/message:send", body).status, 200);
  const HttpResponse again = post("/message:send", body);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(local_code(again), "TAMREL_A2A_DUPLICATE_TASK_ID");
  EXPECT_EQ(body_json(again)["error"]["message"],
            "A2A task id already exists and will not be shadowed.");
  EXPECT_EQ(server.task_lines().size(), 1u);
}

// A message that refers to a task inherits its context and target. It may repeat neither with a
// different value, and the task must exist, be unfinished and still have a reachable agent.
TEST_F(A2aHttpRoutes, FollowUpMessages) {
  server.store_task(stored_task("open", "TASK_STATE_WORKING", reviewer));
  server.store_task(stored_task("done", "TASK_STATE_COMPLETED", reviewer));
  // "Gone" is not among the agents the fixture registers, so the task is found but its target is
  // not.
  server.store_task(
      stored_task("orphan", "TASK_STATE_WORKING", sendable_agent("Gone", "cursor", "s-9")));
  struct Case {
    std::string task_id;
    json extra;
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"missing", json::object(), 404, "TaskNotFoundError", "Task not found"},
      {"done", json::object(), 400, "UnsupportedOperationError",
       "Messages cannot be sent to a terminal task."},
      {"open",
       {{"contextId", "elsewhere"}},
       400,
       "TAMREL_A2A_CONTEXT_MISMATCH",
       "Message contextId does not match task contextId."},
      {"open",
       {{"targetAgent", "Builder"}},
       400,
       "TAMREL_A2A_TARGET_MISMATCH",
       "Referenced task target cannot be changed."},
      {"orphan", json::object(), 404, "TaskNotFoundError",
       "Referenced task target is no longer available."},
  };
  // Counted after the tasks are stored, so the five refusals must leave the number unchanged.
  const size_t lines = server.task_lines().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const HttpResponse response =
        post("/message:send", send_body("more", c.extra, {{"taskId", c.task_id}}));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(local_code(response), c.code);
    EXPECT_EQ(body_json(response)["error"]["message"], c.message);
  }
  EXPECT_EQ(server.task_lines().size(), lines);

  const HttpResponse continued =
      post("/message:send", send_body("more", {}, {{"taskId", "open"}}), kVersion10);
  ASSERT_EQ(continued.status, 200) << continued.body;
  const json task = body_json(continued)["task"];
  EXPECT_EQ(task["id"], "open");
  // The message named no context; this one comes from the stored task, as does the target checked
  // below, although two agents are sendable.
  EXPECT_EQ(task["contextId"], "ctx-open");
  EXPECT_EQ(task["history"].size(), 2u);
  EXPECT_EQ(tasks().back().target_agent, "Reviewer");

  // A task first sent to the built-in mailbox by name takes its follow-up there too.
  const HttpResponse first =
      post("/message:send", send_body("to the mailbox", {{"targetAgent", "mailbox"}}), kVersion10);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string mail_id = body_json(first)["task"]["id"];
  EXPECT_EQ(tasks().back().target_provider_session_id, "tamrel_mailbox:default");
  const HttpResponse again =
      post("/message:send", send_body("again", {}, {{"taskId", mail_id}, {"messageId", "m-2"}}),
           kVersion10);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(body_json(again)["task"]["id"], mail_id);
  EXPECT_EQ(body_json(again)["task"]["history"].size(), 2u);
  EXPECT_EQ(tasks().back().target_provider_session_id, "tamrel_mailbox:default");
}

// Covers the three ways to address a scoped endpoint: with another agent's id, with its own
// agent's name, and with no target.
TEST_F(A2aHttpRoutes, AgentScopedSend) {
  const std::string scoped = "/agents/" + exposed_a2a_agent_id(reviewer) + "/message:send";
  HttpResponse response =
      post(scoped, send_body("hi", {{"targetId", exposed_a2a_agent_id(builder)}}));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(local_code(response), "TAMREL_A2A_SCOPED_TARGET_MISMATCH");
  response = post(scoped, send_body("hi", {{"targetAgent", "  REVIEWER "}}));
  ASSERT_EQ(response.status, 200) << response.body;
  // No target named: the endpoint's agent, although two agents are sendable.
  response = post(scoped, send_body("hi"));
  ASSERT_EQ(response.status, 200) << response.body;
  for (const A2aTaskRecord& task : tasks()) EXPECT_EQ(task.target_agent, "Reviewer");
}

// Reads and lists show a caller its own tasks, and the bounds of historyLength and pageSize are
// checked on the routes themselves.
TEST_F(A2aHttpRoutes, ReadAndListTasks) {
  server.store_task(stored_task("mine", "TASK_STATE_WORKING", reviewer));
  A2aTaskRecord foreign = stored_task("theirs", "TASK_STATE_WORKING", reviewer);
  // stored_task gives a record that belongs to the test's caller; both requester fields are
  // changed to make it someone else's.
  foreign.requester_client_id = "other";
  foreign.requester_agent = "Other";
  server.store_task(foreign);

  // A task of another requester is answered like one that does not exist, so the answer does not
  // reveal that the id is taken.
  EXPECT_EQ(server.call("GET", "/tasks/theirs").status, 404);
  // The suffix is cut from the id and the method is GET, so this reads the task "mine" and cancels
  // nothing. A historyLength of 0 asks for an empty history, not for the default.
  HttpResponse response = server.call("GET", "/tasks/mine:cancel?historyLength=0", "", kVersion10);
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(body_json(response)["id"], "mine");
  EXPECT_TRUE(body_json(response)["history"].empty());
  EXPECT_EQ(server.call("GET", "/tasks/mine?historyLength=2147483647").status, 200);
  response = server.call("GET", "/tasks/mine?historyLength=2147483648");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(local_code(response), "TAMREL_A2A_HISTORY_LENGTH_INVALID");

  response = server.call("GET", "/tasks", "", kVersion10);
  ASSERT_EQ(response.status, 200);
  ASSERT_EQ(body_json(response)["tasks"].size(), 1u);
  EXPECT_EQ(body_json(response)["tasks"][0]["id"], "mine");
  // The scope prefix does not narrow the list.
  const HttpResponse scoped =
      server.call("GET", "/agents/" + exposed_a2a_agent_id(builder) + "/tasks", "", kVersion10);
  // The listed task targets Reviewer while the prefix names Builder, so a list narrowed by the
  // prefix would be empty and the bodies would differ.
  EXPECT_EQ(scoped.body, response.body);
  response = server.call("GET", "/tasks?pageSize=0");
  EXPECT_EQ(local_code(response), "TAMREL_A2A_LIST_INVALID");
  response = server.call("GET", "/tasks?pageToken=nope");
  EXPECT_EQ(local_code(response), "TAMREL_A2A_PAGE_TOKEN_INVALID");
}

// Cancelling an open task adds one line and pushes; a completed task refuses with 409; a task
// already cancelled answers 200 again without a new line or push.
TEST_F(A2aHttpRoutes, CancelTasks) {
  server.store_task(stored_task("open", "TASK_STATE_WORKING", reviewer));
  server.store_task(stored_task("done", "TASK_STATE_COMPLETED", reviewer));
  server.store_task(stored_task("gone", "TASK_STATE_CANCELED", reviewer));
  // The url is not contacted, because the fixture's poster takes the post.
  for (const char* id : {"open", "gone"}) {
    ASSERT_EQ(post("/tasks/" + std::string(id) + "/pushNotificationConfigs",
                   R"({"id":"c1","url":"http://127.0.0.1:9/cb"})")
                  .status,
              200);
  }
  // The configuration on the cancelled task delivered its final state beside the answer.
  ASSERT_TRUE(server.wait_for_pushes());
  EXPECT_FALSE(posted.empty());
  // Removes the push caused by adding the configurations, so what is counted later belongs to the
  // cancel. The wait above makes it possible to touch the list without the lock.
  posted.clear();
  const size_t lines = server.task_lines().size();

  HttpResponse response = post("/tasks/open:cancel", R"({"metadata":{"reason":"not needed"}})");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(body_json(response)["status"]["state"], "canceled");
  // The reason in the request's metadata becomes the message of the last event on the stored task.
  EXPECT_EQ(tasks().back().events.back().message, "not needed");
  ASSERT_TRUE(server.wait_for_pushes());
  const size_t pushes = posted.size();
  EXPECT_GT(pushes, 0u);

  response = post("/tasks/done:cancel", "");
  EXPECT_EQ(response.status, 409);
  EXPECT_EQ(local_code(response), "TAMREL_A2A_TASK_NOT_CANCELABLE");
  response = post("/tasks/gone:cancel", "");
  EXPECT_EQ(response.status, 200);
  ASSERT_TRUE(server.wait_for_pushes());
  EXPECT_EQ(posted.size(), pushes);
  EXPECT_EQ(local_code(post("/tasks/nothing:cancel", "")), "TASK_NOT_FOUND");
  // Four cancels were sent and one of them changed a task, hence one more line.
  EXPECT_EQ(server.task_lines().size(), lines + 1);
}

// A subscriber that accepts the cancel's push and never answers does not hold the cancel: its
// answer comes while the push is held, and the deliveries end as their attempts say.
TEST_F(A2aHttpRoutes, ACancelIsAnsweredWhileItsReceiverHoldsThePush) {
  testing::SilentListener receiver;
  // Without the recording poster the push goes out over a real connection, which the listener
  // accepts and leaves unanswered.
  server.options.push_poster = nullptr;
  server.options.push_retry_delay_ms = 10;
  // Only the release below ends the first attempt, however slow the machine.
  server.options.push_timeouts.receive = std::chrono::minutes(10);
  server.store_task(stored_task("open", "TASK_STATE_WORKING", reviewer));
  ASSERT_EQ(post("/tasks/open/pushNotificationConfigs",
                 json{{"id", "c1"}, {"url", receiver.url("http", "/cb")}}.dump())
                .status,
            200);
  const HttpResponse response = post("/tasks/open:cancel", "");
  ASSERT_EQ(response.status, 200) << response.body;
  // Bytes at the listener prove that the push has begun. Without this wait the missing log below
  // could just mean that nothing had been sent yet.
  ASSERT_TRUE(receiver.wait_for_bytes(std::chrono::seconds(30)));
  const std::filesystem::path attempts = push_delivery_log_path(server.options);
  // An attempt is logged when it ends, so no log file exists while the first one is still waiting
  // for its answer.
  EXPECT_FALSE(std::filesystem::exists(attempts)) << "answered while the push is held";
  receiver.release();
  ASSERT_TRUE(server.wait_for_pushes());
  const std::vector<PushDeliveryRecord> queue =
      load_push_deliveries(push_pending_path(server.options));
  ASSERT_FALSE(queue.empty());
  for (const PushDeliveryRecord& record : queue) {
    // No attempt gets an answer, so each delivery uses up its retries, 10 ms apart, and is set
    // aside with its attempt count at the maximum.
    EXPECT_EQ(record.state, "dead_letter");
    EXPECT_EQ(record.attempt, server.options.push_max_attempts);
  }
}

TEST_F(A2aHttpRoutes, PushConfigurations) {
  server.store_task(stored_task("t1", "TASK_STATE_WORKING", reviewer));
  const std::string collection = "/tasks/t1/pushNotificationConfigs";
  HttpResponse response =
      post(collection, R"({"id":"c1","url":"http://127.0.0.1:9/cb","token":"secret"})");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(body_json(response)["url"], "http://127.0.0.1:9/cb");

  response = server.call("GET", collection);
  ASSERT_EQ(response.status, 200);
  EXPECT_NE(response.body.find("\"c1\""), std::string::npos);
  EXPECT_EQ(server.call("GET", collection + "/c1").status, 200);
  // Another caller's token gets the same answer as a missing task, though the configuration was
  // just read with the first caller.
  EXPECT_EQ(local_code(
                server.call("GET", collection + "/c1", "",
                            {{"authorization", std::string("Bearer ") + testing::kA2aOtherToken}})),
            "TASK_NOT_FOUND");

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string code;
  };
  // The rows run in order on one configuration: c1 must still exist when it is deleted and be gone
  // when it is read after that. A known path with a method it does not take is answered as an
  // unknown route, not as a missing task.
  const Case cases[] = {
      {"POST", collection, R"({"taskId":"t2","url":"http://127.0.0.1:9/cb"})", 400,
       "TAMREL_A2A_TASK_ID_MISMATCH"},
      {"POST", collection, R"({"url":"http://example.com/cb"})", 400,
       "TAMREL_A2A_PUSH_CONFIG_INVALID"},
      {"POST", "/tasks/none/pushNotificationConfigs", R"({"url":"http://127.0.0.1:9/cb"})", 404,
       "TASK_NOT_FOUND"},
      {"DELETE", collection, "", 404, "TAMREL_A2A_ROUTE_NOT_FOUND"},
      {"POST", collection + "/c1", "{}", 404, "TAMREL_A2A_ROUTE_NOT_FOUND"},
      {"DELETE", collection + "/unknown", "", 404, "TASK_NOT_FOUND"},
      {"DELETE", collection + "/c1", "", 200, ""},
      {"GET", collection + "/c1", "", 404, "TASK_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    response = server.call(c.method, c.target, c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(local_code(response), c.code);
  }
  // An exact match on the empty list also shows that the refused posts above stored no
  // configuration.
  EXPECT_EQ(server.call("GET", collection).body, R"({"configs":[],"nextPageToken":""})");
}

// 0.3 clients call the binding under "/v1" without a version and in the protobuf JSON form:
// parts under "content", push configurations nested and named by their path.
TEST_F(A2aHttpRoutes, ZeroThreeHttpJsonBinding) {
  const json message = {{"messageId", "m-03"},
                        {"role", "ROLE_USER"},
                        {"content", json::array({{{"text", "hello over 0.3"}}})}};
  const json body = {{"message", message},
                     {"configuration", {{"acceptedOutputModes", json::array()}}},
                     {"metadata", {{"targetAgent", "Reviewer"}}}};
  HttpResponse response = post("/a2a/v1/message:send", body.dump());
  ASSERT_EQ(response.status, 200) << response.body;
  const json task = body_json(response)["task"];
  // This form mixes the others: the state is spelled in capitals and "kind" is absent as in 1.0,
  // but the parts stand under "content".
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_WORKING");
  EXPECT_FALSE(task.contains("kind"));
  ASSERT_EQ(task["history"].size(), 1u);
  EXPECT_EQ(task["history"][0]["content"][0]["text"], "hello over 0.3");
  EXPECT_FALSE(task["history"][0].contains("parts"));
  const std::string id = task["id"];

  response = server.call("GET", "/a2a/v1/tasks/" + id);
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(body_json(response)["history"][0]["content"][0]["text"], "hello over 0.3");

  const std::string collection = "/a2a/v1/tasks/" + id + "/pushNotificationConfigs";
  // The name repeats the path, with the task id in the middle and the configuration id at the end,
  // so the same value must come back from the create, the read and the list.
  const json config = {{"name", "tasks/" + id + "/pushNotificationConfigs/c1"},
                       {"pushNotificationConfig",
                        {{"id", "c1"},
                         {"url", "http://127.0.0.1:9/cb"},
                         {"token", "tok"},
                         {"authentication", {{"schemes", {"Bearer"}}, {"credentials", "cred"}}}}}};
  response = post(collection, config.dump());
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(body_json(response), config);
  response = server.call("GET", collection + "/c1");
  EXPECT_EQ(body_json(response), config) << response.body;
  response = server.call("GET", collection);
  // The list in this form has no "nextPageToken", which the plain path does return, empty, when
  // there are no more pages.
  EXPECT_EQ(body_json(response), (json{{"configs", {config}}})) << response.body;
  EXPECT_EQ(server.call("DELETE", collection + "/c1").status, 200);
  response = post("/a2a/v1/tasks/" + id + ":cancel", "");
  ASSERT_EQ(response.status, 200) << response.body;
  // This form spells the state with a double L, unlike the "canceled" of the plain 0.3 answer.
  EXPECT_EQ(body_json(response)["status"]["state"], "TASK_STATE_CANCELLED");

  response = server.call("GET", "/a2a/v1/card");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(body_json(response)["url"], server.options.base_url);
  EXPECT_FALSE(body_json(response).contains("supportedInterfaces"));

  // The same paths with the 1.0 version keep the 1.0 form; "/card" is no 1.0 route.
  response = server.call("GET", "/a2a/v1/tasks/" + id, "", kVersion10);
  // The task was stored from a body with "content", yet it reads back with "parts": the form is
  // chosen when answering, and the version header outweighs the "/v1" path.
  EXPECT_EQ(body_json(response)["history"][0]["parts"][0]["text"], "hello over 0.3");
  EXPECT_EQ(server.call("GET", "/a2a/v1/card", "", kVersion10).status, 404);
  // A 0.3 body refused keeps the HTTP+JSON error.
  response = post("/a2a/v1/message:send", R"({"message":{"messageId":"m","role":"ROLE_USER"}})");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(local_code(response), "TAMREL_A2A_SEND_INVALID");
}

TEST_F(A2aHttpRoutes, ConfigurationOnAFinishedTaskIsDelivered) {
  testing::LoopbackServer receiver([](const std::string&) -> std::optional<std::string> {
    return testing::http_response(204, "");
  });
  server.options.push_poster = nullptr;
  server.options.dns_resolver = nullptr;
  // The task is finished before the configuration exists, so no later change of state could
  // trigger a push; adding the configuration has to do it.
  server.store_task(stored_task("done", "TASK_STATE_COMPLETED", reviewer));
  const std::string body = json{{"id", "c1"}, {"url", receiver.url("/cb")}}.dump();
  const HttpResponse response = post("/tasks/done/pushNotificationConfigs", body);
  ASSERT_EQ(response.status, 200) << response.body;
  // One fan-out, posted beside the answer. The configuration names no version, so it is a 0.3
  // one: the receiver gets the 0.3 Task object itself.
  ASSERT_TRUE(server.wait_for_pushes());
  const std::vector<testing::ReceivedConnection> connections = receiver.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].request.starts_with("POST /cb HTTP/1.1"));
  EXPECT_NE(connections[0].request.find("\"kind\":\"task\""), std::string::npos);
  EXPECT_NE(connections[0].request.find("\"state\":\"completed\""), std::string::npos);
}

TEST_F(A2aHttpRoutes, CreateThroughAProviderFactory) {
  // The create's preflight validates the initial body with the real worker, synchronously.
  testing::ScopedEnv worker("TAMREL_EXE", testing::tamrel_program().string());
  testing::add_agents({sendable_agent("Lead", "opencode_cli", "s-lead")});
  // Scripts the provider's answer, so no real session is started, and records each create for the
  // count at the end.
  server.workflow.fake_create("codex_cli",
                              testing::accepted_create("codex_cli", "thread-1", "New"));
  const std::string target = "/providers/tamrel.provider.codex_cli/message:send";
  const HttpResponse response = post(target, send_body("start", {{"taskId", "c-1"}}), kVersion10);
  ASSERT_EQ(response.status, 200) << response.body;
  const json task = body_json(response)["task"];
  EXPECT_EQ(task["id"], "c-1");
  // The task ends with the create itself, so it is already completed in the answer and takes a
  // single stored line.
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_COMPLETED");
  EXPECT_EQ(server.task_lines().size(), 1u);
  // A task id that is taken is refused before the provider is asked.
  const HttpResponse again = post(target, send_body("start", {{"taskId", "c-1"}}));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(local_code(again), "TAMREL_A2A_DUPLICATE_TASK_ID");
  // Still one create after two posts: the duplicate id was refused before a second session could
  // be opened.
  EXPECT_EQ(server.workflow.creates.size(), 1u);
  EXPECT_EQ(server.task_lines().size(), 1u);
}

}  // namespace
}  // namespace tamrel
