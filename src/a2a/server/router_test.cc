/*
 * Checks how A2A requests are parsed, refused, routed and paged. The first tests call the path,
 * query, version and content type helpers directly; the fixture's tests send whole requests to a
 * server state that knows one agent and compare status, content type and error code. The paging
 * tests run the same steps over HTTP+JSON and JSON-RPC, since a refusal is an HTTP error status in
 * the one and a status 200 with an error object in the other. Within a paging case the order
 * counts: tasks are stored, the first page is read, one task is changed, and the remaining pages
 * follow the token.
 */
#include "a2a/server/router.h"

#include <cctype>

#include <gtest/gtest.h>

#include "a2a/server/client_registry.h"
#include "a2a/tasks/agent_cards.h"
#include "foundation/digest.h"
#include "foundation/state_paths.h"
#include "support/a2a_fixtures.h"

namespace tamrel {
namespace {

using testing::sendable_agent;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char may hold for bytes above 127.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Replaces each occurrence from left to right. The search resumes behind the inserted text, so a
// replacement that contains the searched text is not replaced again. The searched text must not be
// empty: an empty string is found at every position and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(A2aRouterPaths, Normalisation) {
  // Removing the prefix leaves nothing here, and the empty path becomes "/", which is the same
  // path a request for the root has.
  EXPECT_EQ(normalize_a2a_path("/a2a"), "/");
  EXPECT_EQ(normalize_a2a_path("/a2a/v1/tasks?x=1"), "/tasks");
  EXPECT_EQ(normalize_a2a_path("/v1/tasks"), "/tasks");
  // The prefixes are tried in one fixed order, "/a2a" and then "/v1". Here only "/v1" stands in
  // front, and the "/a2a" it uncovers stays, so the path matches no route later on.
  EXPECT_EQ(normalize_a2a_path("/v1/a2a/tasks"), "/a2a/tasks");
  EXPECT_EQ(normalize_a2a_path("/A2A/tasks"), "/A2A/tasks");
  // %76 is the letter v, so decoding before the prefix check would turn this into "/v1/tasks" and
  // strip it. The path is compared as it was sent.
  EXPECT_EQ(normalize_a2a_path("/a2a/%761/tasks"), "/%761/tasks");

  // The id must be closed by a slash and must not be empty. Without the closing slash
  // "/agents/abc" is an ordinary path, which the request table below sees answered as an unknown
  // route.
  EXPECT_FALSE(parse_agent_scoped_path("/agents/abc").present);
  EXPECT_FALSE(parse_agent_scoped_path("/agents//x").present);
  A2aScopedPath scoped = parse_agent_scoped_path("/agents/abc/");
  EXPECT_TRUE(scoped.present);
  EXPECT_EQ(scoped.id, "abc");
  EXPECT_EQ(scoped.rest, "/");
  // The encoded slash %2F does not end the id, and the blanks around it stay, so an id is compared
  // exactly as sent. The query is ignored when the card path is recognised.
  scoped = parse_agent_scoped_path("/agents/ a%2Fb /.well-known/agent.json?q=1");
  EXPECT_EQ(scoped.id, " a%2Fb ");
  EXPECT_TRUE(scoped.card);
  // The card flag is read before the rest is normalised.
  EXPECT_FALSE(parse_agent_scoped_path("/agents/abc/a2a/agent-card").card);
  EXPECT_TRUE(parse_provider_scoped_path("/providers/p/agent-card").card);
  // Each parser accepts its own prefix only, so a path cannot count as agent and provider scope at
  // once.
  EXPECT_FALSE(parse_provider_scoped_path("/agents/p/agent-card").present);
}

TEST(A2aRouterPaths, QueryParameters) {
  // One target holds the decoding cases: "a+b" is the key "a b", and "%41%2b+c" decodes to A, a
  // plus sign, a blank and c. A lone "%" is no complete escape and stays as it is.
  const std::string target = "/tasks?PAGESIZE=5&a+b=%41%2b+c&lone=%&flag&empty=";
  EXPECT_EQ(query_parameter(target, "pageSize"), "5");
  EXPECT_EQ(query_parameter(target, "a b"), "A+ c");
  EXPECT_EQ(query_parameter(target, "lone"), "%");
  // A name without "=" counts as present with an empty value, unlike a missing name, which gives
  // nullopt. Callers that check numbers depend on the difference: an empty value is an error
  // there, a missing one keeps the default.
  EXPECT_EQ(query_parameter(target, "flag"), "");
  EXPECT_EQ(query_parameter(target, "empty"), "");
  EXPECT_EQ(query_parameter(target, "missing"), std::nullopt);
  EXPECT_EQ(query_parameter("/tasks?", "x"), std::nullopt);
  // With a repeated name the first value counts.
  EXPECT_EQ(query_parameter("/tasks?x=1&x=2", "x"), "1");
}

TEST(A2aRouterPaths, VersionAndContentType) {
  HttpRequest request;
  request.target = "/tasks?a2a-version=1.0";
  EXPECT_EQ(requested_a2a_version(request), "1.0");
  // The header name still matches with a trailing blank and other letter case. Its blank value
  // hides the 1.0 in the query and falls back to 0.3, so a header that is present settles the
  // version even when it says nothing.
  request.headers["A2A-Version "] = "  ";
  EXPECT_EQ(requested_a2a_version(request), "0.3");
  request.headers = {{"a2a-version", " 1.0 "}};
  EXPECT_EQ(requested_a2a_version(request), "1.0");
  EXPECT_EQ(unsupported_a2a_version(request), std::nullopt);
  // The query may travel apart from the path.
  HttpRequest split;
  split.target = "/tasks";
  // The returned value is the refused version as the client wrote it, which the error message
  // repeats; nullopt means the version is served.
  split.query = "A2A-Version=v1";
  EXPECT_EQ(unsupported_a2a_version(split), "v1");

  struct Case {
    std::string type;
    bool accepted;
  };
  // Only the part before ";" is compared, in any letter case. A comma does not end the type, so
  // "application/json, text/plain" is one unknown type, while "application/json;q=1, text/xml" in
  // the request table is cut at the semicolon and accepted. "+json" alone fails because nothing
  // stands before the suffix.
  const Case cases[] = {
      {"", true},
      {"application/json", true},
      {"Application/A2A+JSON; charset=utf-8", true},
      {"application/vnd.example+json", true},
      {"+json", false},
      {"application/xml", false},
      {"text/plain", false},
      {"application/json, text/plain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    HttpRequest typed;
    // The empty case sends no header at all, so it covers a missing Content-Type and not one that
    // is present but empty.
    if (!c.type.empty()) typed.headers["content-type"] = c.type;
    EXPECT_EQ(is_a2a_json_content_type(typed), c.accepted);
  }
}

// Gives each test a server state with one agent, the reviewer. The members are built in the order
// they are declared and the constructor body runs after them, so the server state is in place
// before the agent is added. The id used in targets is the exposed one, computed from the record.
class A2aRouter : public ::testing::Test {
 protected:
  A2aRouter() {
    testing::add_agents({reviewer});
    agent_id = exposed_a2a_agent_id(reviewer);
  }
  testing::A2aServerState server;
  const AgentRecord reviewer = sendable_agent("Reviewer", "codex_cli", "s-1");
  std::string agent_id;
};

TEST_F(A2aRouter, RequestTable) {
  const std::string none;  // no Authorization header
  // An id of 8192 characters must end in the same plain "not found" as a short unknown one, for
  // agents and tasks alike.
  const std::string big_id(8192, 'x');
  // One request and what it must give. The target may hold {agent} or {AGENT}, filled in by the
  // loop, and an empty code means that the answer carries no error code.
  struct Case {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
    std::string content_type;
    std::string code;
  };
  const std::string a2a_json = "application/a2a+json";
  const std::string json = "application/json";
  // An empty authorization value means no credentials. Leaving the header out is something else:
  // "GET /tasks" with no headers gives 200 and with this map 401, so the helper adds a valid token
  // when a row names none.
  const std::map<std::string, std::string> anonymous = {{"authorization", ""}};
  // The expected codes also fix the order of the checks. "[]" without credentials gives 400, not
  // 401, because the body shape is checked first, while a blank body passes that check and gets
  // 401. A body "{}" passes both checks and is refused only by the send operation. Moving a check
  // in the router therefore shows up as a different code here.
  const Case cases[] = {
      // Public cards, before anything else but the version.
      {"GET", "/a2a/.well-known/agent-card.json", anonymous, "", 200, json, ""},
      {"get ", "/v1/agent-card", anonymous, "", 200, json, ""},
      {"GET", "/.well-known/agent.json", anonymous, "", 200, json, ""},
      {"GET",
       "/.well-known/agent-card.json",
       {{"a2a-version", "2.0"}},
       "",
       400,
       json,
       "VersionNotSupportedError"},
      // A patch version is its Major.Minor; another Major.Minor is not served.
      {"GET", "/tasks", {{"a2a-version", "0.3.0"}}, "", 200, a2a_json, ""},
      {"GET", "/tasks", {{"a2a-version", "1.0.1"}}, "", 200, a2a_json, ""},
      {"GET", "/tasks?A2A-Version=1.0.17", {}, "", 200, a2a_json, ""},
      {"GET", "/tasks", {{"a2a-version", "1.0.x"}}, "", 400, json, "VersionNotSupportedError"},
      {"GET", "/tasks", {{"a2a-version", "1.0."}}, "", 400, json, "VersionNotSupportedError"},
      {"GET", "/tasks", {{"a2a-version", "1.1"}}, "", 400, json, "VersionNotSupportedError"},
      {"GET", "/tasks", {{"a2a-version", "1.1.0"}}, "", 400, json, "VersionNotSupportedError"},
      {"GET", "/tasks", {{"a2a-version", "2.0"}}, "", 400, json, "VersionNotSupportedError"},
      {"GET", "/tasks", {{"a2a-version", "2"}}, "", 400, json, "VersionNotSupportedError"},
      {"GET", "/tasks", {{"a2a-version", "1.0, 1.0"}}, "", 400, json, "VersionNotSupportedError"},
      {"GET", "/tasks", {{"a2a-version", " "}}, "", 200, a2a_json, ""},
      {"GET", "/tasks?A2A-Version=1.1", {}, "", 400, json, "VersionNotSupportedError"},
      // Content type and body shape come before authentication.
      {"POST",
       "/message:send",
       {{"content-type", "application/a2a+json; charset=utf-8"}, {"authorization", ""}},
       "[]",
       400,
       json,
       "TAMREL_A2A_JSON_PARSE_ERROR"},
      {"POST",
       "/message:send",
       {{"content-type", "application/vnd.acme+json"}},
       "[]",
       400,
       json,
       "TAMREL_A2A_JSON_PARSE_ERROR"},
      {"POST",
       "/message:send",
       {{"content-type", "application/xml"}},
       "<a/>",
       415,
       json,
       "ContentTypeNotSupportedError"},
      {"POST",
       "/message:send",
       {{"content-type", "application/json;q=1, text/xml"}},
       "{}",
       400,
       json,
       "TAMREL_A2A_SEND_INVALID"},
      {"POST",
       "/message:send",
       {{"content-type", "text/xml, application/json"}},
       "{}",
       415,
       json,
       "ContentTypeNotSupportedError"},
      {"POST", "/tasks/abc:cancel", anonymous, "  ", 401, json, "TAMREL_A2A_AUTH_REQUIRED"},
      {"POST", "/tasks/abc:cancel", anonymous, "[1]", 400, json, "TAMREL_A2A_JSON_PARSE_ERROR"},
      {"POST", "/tasks/abc/pushNotificationConfigs", anonymous, "7", 400, json,
       "TAMREL_A2A_JSON_PARSE_ERROR"},
      // Authentication.
      {"GET", "/tasks", anonymous, "", 401, json, "TAMREL_A2A_AUTH_REQUIRED"},
      {"GET",
       "/tasks",
       {{"authorization", "Bearer wrong"}},
       "",
       401,
       json,
       "TAMREL_A2A_AUTH_INVALID"},
      {"GET", "/agents/{agent}/agent-card", anonymous, "", 401, json, "TAMREL_A2A_AUTH_REQUIRED"},
      // Scopes of agents and provider factories.
      {"GET", "/agents/{agent}/agent-card", {}, "", 200, json, ""},
      {"GET", "/agents/{agent}/.well-known/agent.json", {}, "", 200, json, ""},
      {"GET", "/agents/{AGENT}/agent-card", {}, "", 404, json, "TAMREL_A2A_AGENT_NOT_FOUND"},
      {"GET", "/agents/abc", {}, "", 404, json, "TAMREL_A2A_ROUTE_NOT_FOUND"},
      {"GET", "/agents/abc/", {}, "", 404, json, "TAMREL_A2A_AGENT_NOT_FOUND"},
      {"GET", "/agents/{agent}/a2a/agent-card", {}, "", 404, json, "TAMREL_A2A_ROUTE_NOT_FOUND"},
      {"GET", "/agents/{agent}/agents", {}, "", 200, a2a_json, ""},
      {"GET", "/agents/{agent}/extendedAgentCard", {}, "", 200, json, ""},
      {"GET", "/agents/{agent}/v1/tasks", {}, "", 200, a2a_json, ""},
      {"GET", "/agents/..%2F..%2Fetc/agent-card", {}, "", 404, json, "TAMREL_A2A_AGENT_NOT_FOUND"},
      {"GET", "/agents/" + big_id + "/agent-card", {}, "", 404, json, "TAMREL_A2A_AGENT_NOT_FOUND"},
      {"GET", "/providers/tamrel.provider.codex_cli/agent-card", {}, "", 200, json, ""},
      {"GET",
       "/providers/tamrel.provider.CODEX_CLI/agent-card",
       {},
       "",
       404,
       json,
       "TAMREL_A2A_PROVIDER_NOT_FOUND"},
      {"GET",
       "/providers/codex_cli/agent-card",
       {},
       "",
       404,
       json,
       "TAMREL_A2A_PROVIDER_NOT_FOUND"},
      // Discovery, extended card and the route table.
      {"GET", "/a2a/providers", {}, "", 200, a2a_json, ""},
      {"GET", "/a2a/v1/agents", {}, "", 200, a2a_json, ""},
      {"GET", "/extendedAgentCard", {}, "", 200, json, ""},
      {"GET", "/a2a/v1/tasks", {}, "", 200, a2a_json, ""},
      {"GET", "/v1/a2a/tasks", {}, "", 404, json, "TAMREL_A2A_ROUTE_NOT_FOUND"},
      {"GET", "//tasks", {}, "", 404, json, "TAMREL_A2A_ROUTE_NOT_FOUND"},
      {"PUT", "/tasks", {}, "", 404, json, "TAMREL_A2A_ROUTE_NOT_FOUND"},
      {"GET", "/message:stream", {}, "", 404, json, "TAMREL_A2A_ROUTE_NOT_FOUND"},
      {"GET", "/tasks/../tasks", {}, "", 404, json, "TASK_NOT_FOUND"},
      {"GET", "/tasks//x", {}, "", 404, json, "TASK_NOT_FOUND"},
      {"GET", "/tasks/%2F..%2Fx", {}, "", 404, json, "TASK_NOT_FOUND"},
      {"GET", "/tasks/" + big_id, {}, "", 404, json, "TASK_NOT_FOUND"},
      {"POST", "/message:stream", {}, "{}", 501, json, "UnsupportedOperationError"},
      {"GET", "/tasks/abc:subscribe", {}, "", 501, json, "UnsupportedOperationError"},
      // JSON-RPC endpoints answer their refusals in JSON-RPC form.
      {"POST",
       "/rpc",
       {{"content-type", "text/plain"}},
       R"({"id":"q"})",
       200,
       json,
       "ContentTypeNotSupportedError"},
      {"POST",
       "/a2a/jsonrpc",
       {{"a2a-version", "2"}},
       R"({"id":3})",
       200,
       json,
       "VersionNotSupportedError"},
      {"POST", "/a2a", anonymous, "{", 200, json, "TAMREL_A2A_JSON_PARSE_ERROR"},
      {"POST",
       "/rpc",
       {{"a2a-version", "1.1"}},
       R"({"jsonrpc":"2.0","id":4,"method":"ListTasks","params":{}})",
       200,
       json,
       "VersionNotSupportedError"},
      // 1.0.2 reaches the JSON-RPC layer as 1.0, where ListTasks is a method.
      {"POST",
       "/rpc",
       {{"a2a-version", "1.0.2"}},
       R"({"jsonrpc":"2.0","id":4,"method":"ListTasks","params":{}})",
       200,
       json,
       ""},
  };
  for (const Case& c : cases) {
    // {agent} becomes the exposed id and {AGENT} the same id in capitals. The second must give
    // 404, since ids are compared with regard to letter case. Both placeholders are replaced
    // separately because the search is case-sensitive too.
    const std::string target =
        replaced(replaced(c.target, "{agent}", agent_id), "{AGENT}", upper(agent_id));
    // The cut to 80 characters keeps the rows with the 8192-character id from flooding a failure
    // message.
    SCOPED_TRACE(c.method + " " + target.substr(0, 80));
    std::map<std::string, std::string> headers = c.headers;
    // POST rows that say nothing about the type are sent as JSON, so they test what the row is
    // about. The map lookup is case-sensitive, so a row that sets its own type has to spell the
    // key in lower case.
    if (!headers.contains("content-type") && c.method == "POST") {
      headers["content-type"] = "application/json";
    }
    const HttpResponse response = server.call(c.method, target, c.body, headers);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(response.content_type, c.content_type);
    // The code is read from either answer form, so JSON-RPC refusals with status 200 sit in the
    // same table as HTTP errors.
    EXPECT_EQ(testing::local_code(response), c.code);
  }
  // None of these wrote a task.
  EXPECT_TRUE(server.task_lines().empty());
}

// A refusal for headers comes before the JSON-RPC method is run, yet the client still has to match
// the answer to its call. The id is therefore taken from the body when the body can be read, and
// is null when it cannot.
TEST_F(A2aRouter, JsonRpcRefusalsCarryTheRequestId) {
  const HttpResponse typed =
      server.call("POST", "/rpc", R"({"id":"q"})", {{"content-type", "text/plain"}});
  EXPECT_EQ(testing::body_json(typed)["id"], "q");
  EXPECT_EQ(testing::body_json(typed)["error"]["code"], -32005);
  // The body breaks off after the id's colon, so there is no id to return, and the wrong content
  // type is still answered with a JSON-RPC object.
  const HttpResponse not_json =
      server.call("POST", "/rpc", "{\"id\":", {{"content-type", "text/plain"}});
  EXPECT_TRUE(testing::body_json(not_json)["id"].is_null());
  const HttpResponse version =
      server.call("POST", "/a2a/jsonrpc", R"({"id":3})", {{"a2a-version", "2"}});
  EXPECT_EQ(testing::body_json(version)["id"], 3);
  EXPECT_EQ(testing::body_json(version)["error"]["code"], -32009);
  EXPECT_EQ(testing::body_json(version)["error"]["message"],
            "A2A protocol version is not supported by this interface: 2");
}

TEST_F(A2aRouter, ScopesAndAuthenticationSettings) {
  // A client that may read tasks only.
  A2aClientRecord reader;
  // The registry keeps the token's SHA-256 and not the token; the client sends the plain
  // "reader-token" as its bearer token, and the two must belong together.
  reader.token_sha256 = sha256_hex("reader-token");
  reader.client_id = "reader";
  reader.allowed_sender = "Reader";
  reader.scopes = {"task.read"};
  write_a2a_client_registry(a2a_clients_file_path(), {reader});
  const std::map<std::string, std::string> as_reader = {{"authorization", "Bearer reader-token"}};
  struct Case {
    std::string method;
    std::string target;
    std::string message;
  };
  const Case cases[] = {
      {"GET", "/providers", "A2A token is not allowed to discover provider factories."},
      {"GET", "/agents", "A2A token is not allowed to discover agents."},
      {"GET", "/extendedAgentCard", "A2A token is not allowed to read agent cards."},
      {"POST", "/message:send", "A2A token is not allowed to send messages."},
      {"POST", "/providers/tamrel.provider.codex_cli/message:send",
       "A2A token is not allowed to create agents."},
      {"POST", "/tasks/x:cancel", "A2A token is not allowed to cancel tasks."},
      {"GET", "/tasks/x/pushNotificationConfigs",
       "A2A token is not allowed to manage task push notification configs."},
  };
  // POST rows carry a complete send body, so the content checks pass and the scope is the only
  // thing left to refuse. Task "x" was never stored, yet the answer is 403 and not 404: the scope
  // is checked before the lookup, so a client without it does not learn whether a task exists.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse denied = server.call(
        c.method, c.target, c.method == "POST" ? testing::send_body("hi") : "", as_reader);
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(testing::local_code(denied), "TAMREL_A2A_SCOPE_DENIED");
    EXPECT_EQ(testing::body_json(denied)["error"]["message"], c.message);
  }
  // The control for the rows above: the same token is accepted where its one scope is enough, so
  // the 403 answers come from missing scopes and not from a failed login.
  EXPECT_EQ(server.call("GET", "/tasks", "", as_reader).status, 200);
  // The per-agent card needs a caller but no scope.
  EXPECT_EQ(server.call("GET", "/agents/" + agent_id + "/agent-card", "", as_reader).status, 200);

  // Without required authentication every scope check passes, for anyone.
  server.options.require_auth = false;
  const std::map<std::string, std::string> anonymous = {{"authorization", ""}};
  EXPECT_EQ(server.call("GET", "/agents", "", anonymous).status, 200);
  EXPECT_EQ(server.call("GET", "/agents", "", as_reader).status, 200);
}

// Stopped before the request came in.
std::stop_token stopped_token() {
  // The token shares its state with the source, and a stop that was requested cannot be taken
  // back. A second call requests it again without effect and returns an equally stopped token.
  static std::stop_source source;
  source.request_stop();
  return source.get_token();
}

// Calls the entry function itself because the stop token is one of its arguments. The target is
// the public card, which needs no credentials, and the second call shows it answers 200, so the
// 503 can come only from the token.
TEST(A2aRouterStop, StopIsLookedAtOnlyOnEntry) {
  testing::A2aServerState server;
  HttpRequest request;
  request.method = "GET";
  request.target = "/.well-known/agent-card.json";
  const HttpResponse stopped = handle_a2a_request(
      request, agents_registry_path(), events_log_path(), server.options, stopped_token());
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(testing::local_code(stopped), "TAMREL_A2A_SERVER_STOPPING");
  // An empty token never stops a request.
  EXPECT_EQ(
      handle_a2a_request(request, agents_registry_path(), events_log_path(), server.options).status,
      200);
}

}  // namespace
}  // namespace tamrel

namespace tamrel {
namespace {

// One ListTasks page as either binding answers it.
struct ListedPage {
  std::vector<std::string> ids;
  // Empty on the last page, which ends the paging loops below.
  std::string next_token;
  bool refused = false;  // the page token was refused as invalid parameters
};

// Reads one page of at most two tasks over the chosen binding. An empty status, time or token
// leaves the parameter out instead of sending it blank. Any failure returns a page without ids or
// next token, and refused is set only when both the error code of the binding and the page token
// code fit, so another failure is not mistaken for a refused token.
ListedPage list_page(const testing::A2aServerState& server, bool jsonrpc, const std::string& status,
                     const std::string& after, const std::string& token) {
  nlohmann::json body;
  ListedPage page;
  if (jsonrpc) {
    nlohmann::json params = {{"pageSize", 2}};
    if (!status.empty()) params["status"] = status;
    if (!after.empty()) params["statusTimestampAfter"] = after;
    if (!token.empty()) params["pageToken"] = token;
    const HttpResponse response = server.rpc(
        nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ListTasks"}, {"params", params}}
            .dump(),
        "1.0");
    const nlohmann::json answer = testing::body_json(response);
    if (answer.contains("error")) {
      page.refused = answer["error"]["code"] == -32602 &&
                     testing::local_code(answer) == "TAMREL_A2A_PAGE_TOKEN_INVALID";
      return page;
    }
    body = answer["result"];
  } else {
    // The values are appended without encoding, and the server form-decodes them, so they must not
    // contain "&", "+" or "%".
    std::string target = "/tasks?pageSize=2";
    if (!status.empty()) target += "&status=" + status;
    if (!after.empty()) target += "&statusTimestampAfter=" + after;
    if (!token.empty()) target += "&pageToken=" + token;
    // Version 1.0 is asked for as in the JSON-RPC branch. Without the header the request would
    // count as 0.3, and the two bindings would not be compared on equal terms.
    const HttpResponse response = server.call("GET", target, "", {{"a2a-version", "1.0"}});
    if (response.status != 200) {
      page.refused = response.status == 400 &&
                     testing::local_code(response) == "TAMREL_A2A_PAGE_TOKEN_INVALID";
      return page;
    }
    body = testing::body_json(response);
  }
  for (const auto& task : body["tasks"]) page.ids.push_back(task["id"]);
  // A missing nextPageToken would make this conversion throw, so the last page too has to carry
  // the field, as an empty string.
  page.next_token = body["nextPageToken"];
  return page;
}

// While a client pages through its tasks, another changes them: every task that was there when
// the listing began is listed exactly once, unless it changed and moved ahead of the page, where
// a listing from the start time finds it.
TEST(A2aListTasksPaging, PagesHoldWhileTasksChange) {
  const AgentRecord reviewer = sendable_agent("Reviewer", "codex_cli", "s-1");
  // The second in which the listing starts. Four tasks bear the same time stamp, so time alone
  // cannot order them or mark where a page ended.
  const std::string begun = "2026-01-01T00:00:05Z";
  struct Case {
    std::string name;
    std::string status;   // the listing's filter
    std::string changed;  // changed after the first page: "last" is its last task
    std::string new_state;
    std::string new_timestamp;     // the change's time stamp
    bool bare_token = false;       // the next page asked for by the last task's id
    std::vector<std::string> ids;  // the whole pass
  };
  // t1 (oldest) .. t6 (newest); t3..t6 share the listing's start second.
  const std::vector<std::string> all = {"t6", "t5", "t4", "t3", "t2", "t1"};
  // The first page holds t6 and t5, so "last" is t5. Changing t5 moves it forward or out of the
  // filter, but the next page must still begin at t4: the token has to keep the old place and not
  // look it up in the changed task. Changing t2 or t3 before its page is reached moves it ahead,
  // so it drops out of this pass. That holds for t3 within the same second as well, where the task
  // written last comes first.
  const Case cases[] = {
      {"token's task cancelled", "", "last", "TASK_STATE_CANCELED", "2026-01-01T00:00:09Z", false,
       all},
      {"token's task changed in the same second", "", "last", "TASK_STATE_CANCELED", begun, false,
       all},
      {"task not reached yet cancelled",
       "",
       "t2",
       "TASK_STATE_CANCELED",
       "2026-01-01T00:00:09Z",
       false,
       {"t6", "t5", "t4", "t3", "t1"}},
      {"task not reached yet changed in the same second",
       "",
       "t3",
       "TASK_STATE_CANCELED",
       begun,
       false,
       {"t6", "t5", "t4", "t2", "t1"}},
      {"filtered, token's task completes", "working", "last", "TASK_STATE_COMPLETED",
       "2026-01-01T00:00:09Z", false, all},
      {"filtered, a task not reached completes",
       "working",
       "t1",
       "TASK_STATE_COMPLETED",
       "2026-01-01T00:00:09Z",
       false,
       {"t6", "t5", "t4", "t3", "t2"}},
      {"bare task id as token", "", "", "", "", true, all},
  };
  for (const bool jsonrpc : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(jsonrpc ? "JSON-RPC: " : "HTTP+JSON: ") + c.name);
      // Each case gets a new state, because the change is written to the stored tasks and would
      // carry over into the next case.
      testing::A2aServerState server;
      std::map<std::string, A2aTaskRecord> tasks;
      for (int i = 1; i <= 6; ++i) {
        const std::string id = "t" + std::to_string(i);
        A2aTaskRecord task = testing::stored_task(id, "TASK_STATE_WORKING", reviewer);
        // t1 gets second 1, t2 second 2 and t3 to t6 second 5. Storing them in this order makes t6
        // the newest of the four with equal time stamps.
        task.updated_at = i <= 2 ? "2026-01-01T00:00:0" + std::to_string(i) + "Z" : begun;
        server.store_task(task);
        tasks[id] = task;
      }
      std::vector<std::string> listed;
      ListedPage page = list_page(server, jsonrpc, c.status, "", "");
      ASSERT_FALSE(page.refused);
      listed = page.ids;
      // "last" is known only once the first page has been read; an empty name leaves the tasks
      // unchanged.
      const std::string changed = c.changed == "last" ? page.ids.back() : c.changed;
      if (!changed.empty()) {
        // Works on a copy of the record as first stored, with the same id, so storing it is a
        // change of that task and not a new one.
        A2aTaskRecord task = tasks[changed];
        task.state = c.new_state;
        task.updated_at = c.new_timestamp;
        server.store_task(task);
      }
      // Only the first step may use the bare id. The following pages go on with the tokens the
      // server returns, so the loop covers the change from one kind to the other.
      std::string token = c.bare_token ? page.ids.back() : page.next_token;
      while (!token.empty()) {
        page = list_page(server, jsonrpc, c.status, "", token);
        ASSERT_FALSE(page.refused) << token;
        listed.insert(listed.end(), page.ids.begin(), page.ids.end());
        token = page.next_token;
      }
      EXPECT_EQ(listed, c.ids);
      // What moved ahead of the pages is what changed since the listing began.
      if (listed != all) {
        std::vector<std::string> since;
        // The first page is asked for with an empty token, so the end is tested after reading and
        // not before. The listing has no status filter, since the changed task may have left it,
        // and its start time must be inclusive: t3 changes in exactly that second and has to be
        // found.
        for (token = "";;) {
          page = list_page(server, jsonrpc, "", begun, token);
          since.insert(since.end(), page.ids.begin(), page.ids.end());
          if ((token = page.next_token).empty()) break;
        }
        EXPECT_NE(std::find(since.begin(), since.end(), changed), since.end());
      }
    }
  }
}

TEST(A2aListTasksPaging, ForeignAndAlteredTokensAreRefused) {
  const AgentRecord reviewer = sendable_agent("Reviewer", "codex_cli", "s-1");
  testing::A2aServerState server;
  // Three tasks and a page size of two leave one task over, so the first page is sure to return a
  // token.
  for (int i = 1; i <= 3; ++i) {
    server.store_task(
        testing::stored_task("t" + std::to_string(i), "TASK_STATE_WORKING", reviewer));
  }
  for (const bool jsonrpc : {false, true}) {
    SCOPED_TRACE(jsonrpc ? "JSON-RPC" : "HTTP+JSON");
    const std::string token = list_page(server, jsonrpc, "", "", "").next_token;
    ASSERT_FALSE(token.empty());
    // The unaltered token is accepted first; otherwise the refusals below could have some other
    // cause.
    EXPECT_FALSE(list_page(server, jsonrpc, "", "", token).refused);
    std::string altered = token;
    // Puts in 'A', or 'B' where an 'A' already stands, so the altered token differs from the real
    // one in exactly one character whatever its content is.
    altered[token.size() / 2] = altered[token.size() / 2] == 'A' ? 'B' : 'A';
    const std::string refused[] = {
        altered,
        token.substr(0, token.size() - 1),
        "nope",
    };
    for (const std::string& bad : refused) {
      EXPECT_TRUE(list_page(server, jsonrpc, "", "", bad).refused) << bad;
    }
    // The token of the unfiltered listing is not one of the working tasks' listing.
    EXPECT_TRUE(list_page(server, jsonrpc, "working", "", token).refused);
    // A bare task id says nothing about a filter, so unlike a page token it is accepted in the
    // filtered listing too.
    EXPECT_FALSE(list_page(server, jsonrpc, "working", "", "t2").refused);
  }
}

}  // namespace
}  // namespace tamrel

namespace tamrel {
namespace {

// A refusal for the request's headers answers its id as the body's own checks do: a string, a
// number or null comes back as sent, anything else is an invalid request with id null.
TEST(A2aHeaderRefusals, EchoOnlyValidIds) {
  testing::A2aServerState server;
  // Each entry breaks one header rule only. The first sends a valid content type so that just the
  // version fails; the second names no version, which counts as the supported 0.3.
  const struct {
    std::map<std::string, std::string> headers;
    int code;
  } refusals[] = {
      {{{"a2a-version", "2.0"}, {"content-type", "application/json"}}, -32009},
      {{{"content-type", "text/plain"}}, -32005},
  };
  // The ids are raw JSON text, put into the body unchanged. The 30-digit number fits no 64-bit
  // integer and must still come back digit for digit. 1.5 is among the refused ones, so of the
  // numbers only whole ones are echoed.
  const struct {
    std::string id;
    bool echoed;
  } ids[] = {
      {"[]", false},    {R"({"a":1})", false},
      {"true", false},  {"1.5", false},
      {R"("q")", true}, {"7", true},
      {"-3", true},     {"123456789012345678901234567890", true},
      {"null", true},
  };
  for (const auto& refusal : refusals) {
    for (const auto& c : ids) {
      SCOPED_TRACE(std::to_string(refusal.code) + " id " + c.id);
      const std::string body =
          R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":"ListTasks","params":{}})";
      const HttpResponse response = server.call("POST", "/a2a", body, refusal.headers);
      ASSERT_EQ(response.status, 200);
      const nlohmann::json answer = testing::body_json(response);
      if (c.echoed) {
        EXPECT_EQ(answer["error"]["code"], refusal.code);
        // Looks in the raw answer, because parsing would turn the 30-digit id into a rounded
        // floating-point number and hide lost digits. The search expects no blank after the colon.
        EXPECT_NE(response.body.find(R"("id":)" + c.id), std::string::npos) << response.body;
      } else {
        // The invalid id outranks the header refusal: the code is -32600 whichever header was
        // wrong.
        EXPECT_EQ(answer["error"]["code"], -32600);
        EXPECT_TRUE(answer["id"].is_null());
      }
    }
  }
}

}  // namespace
}  // namespace tamrel
