#include "api/a2a_edge.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "a2a/server/client_registry.h"
#include "a2a/tasks/task_store.h"
#include "api/access_tokens.h"
#include "api/request_gate.h"
#include "foundation/digest.h"
#include "foundation/http_client.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/local_ipc.h"
#include "platform/testing/platform_overrides.h"
#include "registry/node_registry.h"
#include "support/a2a_fixtures.h"
#include "support/api_env.h"
#include "support/api_server_thread.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

using testing::read_file;

TEST(A2aEdgeClassification, ScopesByPathAndMethod) {
  struct Case {
    std::string method, target, body;
    std::set<std::string> api, a2a;
    bool is_public = false;
  };
  const std::string send = R"({"jsonrpc":"2.0","id":1,"method":"SendMessage"})";
  const std::vector<Case> cases = {
      {"GET", "/.well-known/agent-card.json", "", {}, {}, true},
      {"GET", "/a2a/.well-known/agent-card.json", "", {}, {}, true},
      {"get", "/a2a/agent-card", "", {}, {}, true},
      {"POST",
       "/a2a",
       R"([{"method":"SendMessage"},{"method":"GetTask"},3])",
       {"agents.read", "messages.send"},
       {"agent.send", "task.read"}},
      {"POST", "/a2a/providers/codex/rpc", send, {"messages.send"}, {"agent.create"}},
      {"POST", "/a2a/agents/x/rpc", send, {"messages.send"}, {"agent.send"}},
      {"POST",
       "/a2a/rpc",
       R"({"method":"tasks/pushNotificationConfig/set"})",
       {"messages.send"},
       {"task.push"}},
      {"POST", "/a2a", "not json", {}, {}},
      {"GET", "/a2a/tasks/t1/pushNotificationConfigs", "", {"messages.send"}, {"task.push"}},
      {"POST", "/a2a/tasks/t1:cancel", "", {"messages.send"}, {"task.cancel"}},
      {"GET", "/a2a/tasks/t1", "", {"agents.read"}, {"task.read"}},
      {"GET", "/a2a/agents/x", "", {"agents.read"}, {"agent.read"}},
      {"DELETE", "/a2a/extendedAgentCard", "", {"agents.read"}, {"agent.read"}},
      {"POST", "/a2a/message:send", "{}", {"messages.send"}, {"agent.send"}},
      // The 0.3 HTTP+JSON paths carry "/v1" and the scopes of their 1.0 counterparts.
      {"POST", "/a2a/v1/message:send", "{}", {"messages.send"}, {"agent.send"}},
      {"GET", "/a2a/v1/card", "", {"agents.read"}, {"agent.read"}},
      {"GET", "/a2a/v1/tasks/t1", "", {"agents.read"}, {"task.read"}},
      {"POST", "/a2a/v1/tasks/t1:cancel", "", {"messages.send"}, {"task.cancel"}},
      {"DELETE",
       "/a2a/v1/tasks/t1/pushNotificationConfigs/c",
       "",
       {"messages.send"},
       {"task.push"}},
      {"POST", "/a2a/v1", send, {}, {}},
      {"GET", "/a2a/card", "", {}, {}},
  };
  for (const Case& c : cases) {
    A2aRouteScopes scopes = classify_a2a_request(c.method, c.target, c.body);
    EXPECT_EQ(scopes.required_api_scopes, c.api) << c.method << " " << c.target;
    EXPECT_EQ(scopes.granted_a2a_scopes, c.a2a) << c.method << " " << c.target;
    EXPECT_EQ(scopes.is_public, c.is_public) << c.target;
  }
}

TEST(A2aEdgeBaseUrl, OriginThenForwardedHeadersThenTheListener) {
  ApiOptions options;
  options.port = 8443;
  HttpRequest request;
  EXPECT_EQ(a2a_public_base_url(request, options), "http://127.0.0.1:8443/a2a");
  options.tls.server_certificate_thumbprint = "AB";
  EXPECT_EQ(a2a_public_base_url(request, options), "https://127.0.0.1:8443/a2a");
  request.from_trusted_proxy = true;
  request.headers["x-forwarded-proto"] = "HTTPS";
  request.headers["x-forwarded-host"] = "api.example";
  EXPECT_EQ(a2a_public_base_url(request, options), "https://api.example/a2a");
  options.canonical_external_origin = "https://public.example/";
  EXPECT_EQ(a2a_public_base_url(request, options), "https://public.example/a2a");
}

std::vector<std::string> bearer(const std::string& token) {
  return {"-H", "Authorization: Bearer " + token,
          "-H", "X-Tamrel-Request-Id: " + random_hex_id(),
          "-H", "X-Tamrel-Timestamp: " + std::to_string(current_unix_seconds())};
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

NodeRecord node(const std::string& id) {
  NodeRecord record;
  record.node_id = id;
  record.display_name = id + " node";
  return record;
}

TEST(A2aEdgeServer, CardIsPublicAndCallsNeedTheirScopes) {
  testing::ApiTestEnv env;
  ApiOptions options;
  options.port = 0;
  options.pairing_code = "tpc-12345678-12345678-12345678";
  testing::ApiServerThread server(options);
  testing::CurlResult card = testing::run_curl({server.url("/.well-known/agent-card.json")});
  EXPECT_EQ(card.status, 200) << card.output;
  EXPECT_NE(card.body.find("\"name\""), std::string::npos) << card.body;

  IssuedApiClient sender = issue_api_client(node("n1"), "test", "messages.send");
  testing::CurlResult batch = testing::run_curl(with(
      {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
       R"([{"jsonrpc":"2.0","id":1,"method":"SendMessage"},{"jsonrpc":"2.0","id":2,"method":"GetTask"}])",
       server.url("/a2a")},
      bearer(sender.access_token)));
  // A batch is no single JSON-RPC request: the HTTP+JSON error form.
  EXPECT_EQ(batch.status, 403);
  EXPECT_EQ(testing::local_code(nlohmann::json::parse(batch.body)), "TAMREL_A2A_SCOPE_DENIED")
      << batch.body;
  EXPECT_EQ(nlohmann::json::parse(batch.body)["error"]["message"],
            "access token lacks required A2A-compatible scope: agents.read");

  IssuedApiClient reader = issue_api_client(node("n1"), "test", "agents.read");
  testing::CurlResult listed = testing::run_curl(
      with({"-X", "POST", "-H", "Content-Type: application/json", "-H", "A2A-Version: 1.0",
            "--data-binary", R"({"jsonrpc":"2.0","id":7,"method":"ListTasks","params":{}})",
            server.url("/a2a")},
           bearer(reader.access_token)));
  EXPECT_EQ(listed.status, 200) << listed.output;
  EXPECT_EQ(json_field_dump(listed.body, "id"), "7") << listed.body;
  EXPECT_FALSE(json_field_dump(listed.body, "result").value_or("").empty()) << listed.body;

  // A relay has no A2A endpoint: the paths are ordinary routes there.
  ApiOptions relay_options = options;
  relay_options.relay_mode = true;
  testing::ApiServerThread relay(relay_options);
  EXPECT_EQ(testing::run_curl({relay.url("/.well-known/agent-card.json")}).status, 401);
}

// Standard A2A clients send the bearer token and nothing of the API's own headers; only API
// access tokens are accepted, and a request id that is sent is still checked.
TEST(A2aEdgeServer, StandardClientsAuthenticateWithTheApiTokenOnly) {
  testing::ApiTestEnv env;
  ApiOptions options;
  options.port = 0;
  options.pairing_code = "tpc-12345678-12345678-12345678";
  testing::ApiServerThread server(options);
  IssuedApiClient client = issue_api_client(node("n1"), "test", "agents.read,messages.send");
  // A token of the loopback A2A server's client registry, valid there.
  A2aClientRecord loopback;
  loopback.token_sha256 = sha256_hex("loopback-client-token");
  loopback.client_id = "loopback";
  loopback.allowed_sender = "Lead";
  loopback.scopes = {"task.read", "agent.send"};
  write_a2a_client_registry(a2a_clients_file_path(), {loopback});
  testing::write_file(a2a_token_file_path(), "local-a2a-token\n");

  const std::string list = R"({"jsonrpc":"2.0","id":7,"method":"ListTasks","params":{}})";
  const std::string stamp = std::to_string(current_unix_seconds());
  const std::string reused = random_hex_id();
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
    std::string challenge;  // WWW-Authenticate, when refused for credentials
    std::string error;      // the gate's refusal text
  };
  const std::vector<Case> cases = {
      {"bearer only", {"Authorization: Bearer " + client.access_token}, 200, "", ""},
      {"no credentials", {}, 401, "Bearer", ""},
      {"loopback registry token",
       {"Authorization: Bearer loopback-client-token"},
       401,
       "Bearer error=\"invalid_token\"",
       ""},
      {"loopback local token",
       {"Authorization: Bearer local-a2a-token"},
       401,
       "Bearer error=\"invalid_token\"",
       ""},
      {"prefix of the token",
       {"Authorization: Bearer " + client.access_token.substr(0, client.access_token.size() - 1)},
       401,
       "Bearer error=\"invalid_token\"",
       ""},
      {"request id first use",
       {"Authorization: Bearer " + client.access_token, "X-Tamrel-Request-Id: " + reused,
        "X-Tamrel-Timestamp: " + stamp},
       200,
       "",
       ""},
      {"request id replayed",
       {"Authorization: Bearer " + client.access_token, "X-Tamrel-Request-Id: " + reused,
        "X-Tamrel-Timestamp: " + stamp},
       409,
       "",
       "duplicate request id rejected"},
      {"request id without a time stamp",
       {"Authorization: Bearer " + client.access_token, "X-Tamrel-Request-Id: " + random_hex_id()},
       409,
       "",
       "X-Tamrel-Timestamp is required"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-X",
                                     "POST",
                                     "-H",
                                     "Content-Type: application/json",
                                     "-H",
                                     "A2A-Version: 1.0",
                                     "--data-binary",
                                     list};
    for (const std::string& header : c.headers) args.insert(args.end(), {"-H", header});
    args.push_back(server.url("/a2a"));
    const testing::CurlResult answer = testing::run_curl(args);
    EXPECT_EQ(answer.status, c.status) << c.name << "\n" << answer.output;
    if (!c.challenge.empty()) {
      EXPECT_NE(answer.headers.find("WWW-Authenticate: " + c.challenge + "\r"), std::string::npos)
          << c.name << "\n"
          << answer.headers;
      EXPECT_EQ(answer.body.find("no local bearer token"), std::string::npos) << c.name;
    }
    if (!c.error.empty()) {
      // In the JSON-RPC form of the request, with its id.
      const nlohmann::json refused = nlohmann::json::parse(answer.body);
      EXPECT_EQ(refused["id"], 7) << c.name;
      EXPECT_EQ(refused["error"]["message"], c.error) << c.name;
    }
    if (c.status == 200) {
      EXPECT_EQ(json_field_dump(answer.body, "id"), "7") << answer.body;
    }
  }

  // The API's own routes keep the request id rule.
  const testing::CurlResult own = testing::run_curl(
      {"-X", "POST", "-H", "Authorization: Bearer " + client.access_token, "--data-binary",
       R"({"to":"mailbox","body":"x"})", server.url("/v1/messages")});
  EXPECT_EQ(own.status, 401) << own.output;
  EXPECT_EQ(json_string_field(own.body, "error"), "X-Tamrel-Request-Id is required");
}

// The 0.3 SDK sends its own Accept beside its caller's: repeated list headers are one header.
// A repeat of a header that must be single is refused, in the A2A error form.
TEST(A2aEdgeServer, RepeatedListHeadersAreJoinedAndSingleOnesRefused) {
  testing::ApiTestEnv env;
  ApiOptions options;
  options.port = 0;
  options.pairing_code = "tpc-12345678-12345678-12345678";
  testing::ApiServerThread server(options);
  IssuedApiClient client = issue_api_client(node("n1"), "test", "agents.read");
  const std::string auth = "Authorization: Bearer " + client.access_token;
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"one Accept", {auth, "Accept: application/json"}, 200},
      {"two Accepts", {auth, "Accept: application/json", "Accept: */*"}, 200},
      {"two Authorizations", {auth, auth}, 400},
      {"two versions", {auth, "A2A-Version: 0.3"}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {
        "-X",
        "POST",
        "-H",
        "Content-Type: application/json",
        "-H",
        "A2A-Version: 1.0",
        "--data-binary",
        R"({"jsonrpc":"2.0","id":7,"method":"ListTasks","params":{}})"};
    for (const std::string& header : c.headers) args.insert(args.end(), {"-H", header});
    args.push_back(server.url("/a2a"));
    const testing::CurlResult answer = testing::run_curl(args);
    EXPECT_EQ(answer.status, c.status) << answer.output;
    const nlohmann::json body = nlohmann::json::parse(answer.body);
    if (c.status == 200) {
      EXPECT_EQ(body["id"], 7) << answer.body;
      continue;
    }
    EXPECT_EQ(body["error"]["message"], "duplicate HTTP headers are not accepted") << answer.body;
    EXPECT_EQ(testing::local_code(body), "TAMREL_HTTP_REQUEST_REFUSED");
  }
}

// What one client of the concurrent run did, each answer kept as the JSON-RPC result.
struct ClientRun {
  std::string token;
  std::vector<std::string> own;         // the ids of the tasks it created
  std::vector<nlohmann::json> answers;  // every task an answer held
  std::vector<nlohmann::json> reads;    // GetTask's, after the client's own changes
  nlohmann::json listed;
  bool took_shared = false;
  std::vector<std::string> faults;
};

// Many clients at once through the edge, whose requests run side by side: each sends, cancels
// (one task from two threads at once), reads and lists. Every task is stored once (an id that all
// clients name at once is taken by one of them), every answer is a version the log holds (the
// last one, as nobody else changes a client's tasks), and the log has no torn line.
TEST(A2aEdgeServer, ClientsSendCancelReadAndListAtOnce) {
  testing::ApiTestEnv env;
  testing::ScopedEnv worker{"TAMREL_EXE",
                            testing::fixture_program("fake_delivery_worker").string()};
  testing::ScopedEnv worker_mode{"TAMREL_FAKE_WORKER_MODE", "exit_0"};
  ApiOptions options;
  options.port = 0;
  options.pairing_code = "tpc-12345678-12345678-12345678";
  testing::ApiServerThread server(options);
  constexpr int kClients = 8;
  constexpr int kSends = 5;
  constexpr const char* kShared = "shared-task";

  const auto rpc = [&](const std::string& token, const std::string& method,
                       const nlohmann::json& params) {
    HttpRequestOptions direct;
    direct.direct_connection = true;
    const HttpClientResult result = http_post(
        server.url("/a2a"),
        nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}
            .dump(),
        {{"Authorization", "Bearer " + token}, {"A2A-Version", "1.0"}}, "application/json", direct);
    const nlohmann::json answer = nlohmann::json::parse(result.body, nullptr, false);
    return answer.is_object() ? answer : nlohmann::json{{"error", result.error + result.body}};
  };
  const auto message = [](const std::string& id) {
    return nlohmann::json{{"messageId", id},
                          {"role", "ROLE_USER"},
                          {"parts", nlohmann::json::array({{{"text", "hello " + id}}})}};
  };

  std::vector<ClientRun> runs(kClients);
  for (int c = 0; c < kClients; ++c) {
    runs[c].token =
        issue_api_client(node("n" + std::to_string(c)), "test", "agents.read,messages.send")
            .access_token;
  }
  std::latch start(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      ClientRun& run = runs[c];
      const auto task_of = [&](const nlohmann::json& answer, const char* what) {
        const nlohmann::json* result = answer.contains("result") ? &answer["result"] : nullptr;
        if (result && result->contains("task")) result = &(*result)["task"];
        if (!result || !result->is_object() || !result->contains("id")) {
          run.faults.push_back(std::string(what) + ": " + answer.dump());
          return nlohmann::json();
        }
        run.answers.push_back(*result);
        return *result;
      };
      const std::string prefix = "c" + std::to_string(c) + "-";
      start.arrive_and_wait();
      const nlohmann::json shared = rpc(run.token, "SendMessage",
                                        {{"taskId", kShared},
                                         {"message", message(prefix + "shared")},
                                         {"metadata", {{"targetAgent", "mailbox"}}}});
      if (shared.contains("result")) {
        run.took_shared = true;
        run.own.push_back(task_of(shared, "shared send").value("id", ""));
      } else if (shared["error"].value("message", "") !=
                 "A2A task id already exists and will not be shadowed.") {
        run.faults.push_back("shared send: " + shared.dump());
      }
      for (int i = 0; i < kSends; ++i) {
        const nlohmann::json sent = rpc(run.token, "SendMessage",
                                        {{"message", message(prefix + std::to_string(i))},
                                         {"metadata", {{"targetAgent", "mailbox"}}}});
        run.own.push_back(task_of(sent, "send").value("id", ""));
      }
      const std::string first = run.own[run.took_shared ? 1 : 0];
      const std::string second = run.own[run.took_shared ? 2 : 1];
      nlohmann::json twin;
      std::thread other([&] { twin = rpc(run.token, "CancelTask", {{"id", first}}); });
      const nlohmann::json cancelled = rpc(run.token, "CancelTask", {{"id", first}});
      other.join();
      task_of(cancelled, "cancel");
      task_of(twin, "cancel beside it");
      task_of(rpc(run.token, "CancelTask", {{"id", second}}), "cancel");
      for (const std::string& id : run.own)
        run.reads.push_back(task_of(rpc(run.token, "GetTask", {{"id", id}}), "get"));
      run.listed = rpc(run.token, "ListTasks", {{"pageSize", 100}});
    });
  }
  for (std::thread& client : clients) client.join();

  // The log: whole lines only; the versions of each id.
  std::map<std::string, std::vector<nlohmann::json>> versions;
  for (const std::string& line : read_task_log_lines(a2a_edge_state_dir() / "tasks.jsonl")) {
    const std::optional<nlohmann::json> task = parse_untrusted_json(line);
    ASSERT_TRUE(task && task->is_object()) << "torn line: " << line;
    versions[task->value("id", "")].push_back(*task);
  }
  int shared_takers = 0;
  std::size_t stored = 0;
  for (const ClientRun& run : runs) {
    for (const std::string& fault : run.faults) ADD_FAILURE() << fault;
    shared_takers += run.took_shared ? 1 : 0;
    ASSERT_EQ(run.own.size(), kSends + (run.took_shared ? 1u : 0u));
    std::set<std::string> own(run.own.begin(), run.own.end());
    ASSERT_EQ(own.size(), run.own.size());
    for (std::size_t i = 0; i < run.own.size(); ++i) {
      // The first two after the shared task were cancelled: one version more each, however
      // many cancels came at once.
      const std::size_t cancelled_from = run.took_shared ? 1 : 0;
      const bool cancelled = i == cancelled_from || i == cancelled_from + 1;
      EXPECT_EQ(versions[run.own[i]].size(), cancelled ? 2u : 1u) << run.own[i];
      stored += versions[run.own[i]].size();
    }
    // Each answer is one of the task's stored versions; a read after the changes, the last.
    for (const nlohmann::json& answer : run.answers) {
      const std::vector<nlohmann::json>& stored_versions = versions[answer.value("id", "")];
      EXPECT_TRUE(std::any_of(stored_versions.begin(), stored_versions.end(),
                              [&](const nlohmann::json& version) {
                                return version["status"] == answer["status"] &&
                                       version["contextId"] == answer["contextId"];
                              }))
          << answer.dump();
    }
    for (const nlohmann::json& read : run.reads) {
      EXPECT_EQ(read["status"], versions[read.value("id", "")].back()["status"]) << read.dump();
    }
    const nlohmann::json& page = run.listed["result"];
    ASSERT_TRUE(page.is_object()) << run.listed.dump();
    EXPECT_EQ(page["totalSize"], run.own.size());
    std::set<std::string> listed;
    for (const nlohmann::json& task : page["tasks"]) {
      const std::string id = task.value("id", "");
      listed.insert(id);
      ASSERT_TRUE(own.contains(id)) << id;
      EXPECT_EQ(task["status"], versions[id].back()["status"]) << id;
    }
    EXPECT_EQ(listed, own);
  }
  EXPECT_EQ(shared_takers, 1);
  EXPECT_EQ(versions[kShared].size(), 1u);
  // No version of any task but the clients'.
  EXPECT_EQ(versions.size(), kClients * kSends + 1u);
  std::size_t lines = 0;
  for (const auto& [id, list] : versions) lines += list.size();
  EXPECT_EQ(lines, stored);
}

// A broker on a local socket in this process: serves one exchange per accepted client with the
// answer the test chose, and keeps what it received.
class TestBroker {
 public:
  TestBroker(std::filesystem::path socket, std::string answer, bool acknowledge_expected = true)
      : answer_(std::move(answer)) {
    EXPECT_TRUE(server_.listen(socket).ok());
    thread_ = std::thread([this, acknowledge_expected] { serve(acknowledge_expected); });
  }
  ~TestBroker() { thread_.join(); }
  std::string envelope() {
    thread_.join();
    thread_ = std::thread([] {});
    return envelope_;
  }
  std::string ack;
  // Set once a request has reached the broker.
  std::atomic<bool> received{false};

 private:
  void serve(bool acknowledge_expected) {
    platform::LocalSocket client;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    if (server_.accept(deadline, client)) return;
    if (read_pipe_frame(client, envelope_, deadline, nullptr).status != PipeIoStatus::completed)
      return;
    received = true;
    if (answer_.empty()) {
      // Hold the exchange until the client leaves.
      char byte;
      client.read_exact(&byte, 1, deadline);
      return;
    }
    // A broker that will not read the acknowledgement shuts its reading side first, so the
    // client's acknowledgement fails however the two threads are scheduled.
    if (!acknowledge_expected) ::shutdown(client.native_handle(), SHUT_RD);
    write_pipe_frame(client, answer_, deadline, nullptr);
    if (acknowledge_expected) read_pipe_frame(client, ack, deadline, nullptr);
  }

  platform::LocalServer server_;
  std::string answer_;
  std::string envelope_;
  std::thread thread_;
};

class BrokerMode : public ::testing::Test {
 protected:
  testing::ApiTestEnv env;
  std::filesystem::path socket = env.dir / "broker.sock";
  std::filesystem::path expected = current_executable_path();
  platform::testing::ScopedUserBroker broker_overrides{
      platform::UserBrokerOverrides{[] { return std::vector<uid_t>{::geteuid()}; },
                                    [this](uid_t) { return socket; },
                                    [this] { return std::optional(expected); },
                                    {},
                                    {},
                                    [] { return true; },
                                    [] { return std::optional<uid_t>(::geteuid()); },
                                    {}}};
  ApiOptions options = [] {
    ApiOptions o;
    o.user_broker = true;
    return o;
  }();
  ApiRequestContext context;
  platform::CancelEvent stop;
  UserBrokerTimeouts timeouts{std::chrono::milliseconds(300), std::chrono::milliseconds(5000)};

  HttpRequest send_request(const std::string& token) {
    HttpRequest request;
    request.method = "POST";
    request.target = "/a2a/rpc";
    request.headers = {{"authorization", "Bearer " + token},
                       {"cookie", "c=1"},
                       {"proxy-authorization", "x"},
                       {"x-tamrel-pairing-code", "tpc-x"},
                       {"x-tamrel-access-token", token},
                       {"x-custom", "kept"},
                       {"x-tamrel-request-id", random_hex_id()},
                       {"x-tamrel-timestamp", std::to_string(current_unix_seconds())}};
    request.body = R"({"method":"SendMessage","access_token":"secret","params":{}})";
    return request;
  }
  HttpResponse edge(const HttpRequest& request) {
    context.stop_event = &stop;
    return handle_a2a_edge_request(request, options, context, timeouts);
  }
};

TEST_F(BrokerMode, TheEnvelopeCarriesThePrincipalAndNoneOfTheCallersSecrets) {
  IssuedApiClient client = issue_api_client(node("n1"), "test", "messages.send");
  TestBroker broker(
      socket,
      R"({"version":1,"status":202,"contentType":"text/plain","headers":{"X-A":"1","X-B":2},"body":"done"})");
  HttpResponse response = edge(send_request(client.access_token));
  EXPECT_EQ(response.status, 202);
  EXPECT_EQ(response.content_type, "text/plain");
  EXPECT_EQ(response.body, "done");
  EXPECT_EQ(response.headers, (std::map<std::string, std::string>{{"X-A", "1"}}));

  const std::string envelope = broker.envelope();
  EXPECT_TRUE(envelope.starts_with(
      R"({"endpointUrl":"http://127.0.0.1:37661/a2a","principal":{"authenticated":true,"clientId":")"))
      << envelope;
  nlohmann::json parsed = nlohmann::json::parse(envelope);
  EXPECT_EQ(parsed["version"], 1);
  EXPECT_EQ(parsed["principal"]["principalType"], "api_node");
  EXPECT_EQ(parsed["principal"]["senderNode"], "n1");
  EXPECT_EQ(parsed["principal"]["senderAgent"], "n1 node");
  EXPECT_EQ(parsed["principal"]["scopes"], nlohmann::json::array({"agent.send"}));
  EXPECT_EQ(parsed["request"]["target"], "/rpc");
  for (const char* gone : {"authorization", "cookie", "proxy-authorization",
                           "x-tamrel-pairing-code", "x-tamrel-access-token"})
    EXPECT_FALSE(parsed["request"]["headers"].contains(gone)) << gone;
  EXPECT_EQ(parsed["request"]["headers"]["x-custom"], "kept");
  EXPECT_EQ(parsed["request"]["body"], R"({"method":"SendMessage","params":{}})");
  EXPECT_EQ(envelope.find(client.access_token), std::string::npos);
  EXPECT_EQ(broker.ack, R"({"type":"response_consumed","version":1})");
}

// An A2A request holds no lock of the server while it is routed: while one waits on a broker that
// does not answer, the server answers other requests.
TEST_F(BrokerMode, ARequestWaitingOnTheBrokerHoldsNoLock) {
  TestBroker broker(socket, "");
  ApiOptions served = options;
  served.port = 0;
  served.pairing_code = "tpc-12345678-12345678-12345678";
  ApiServerSettings settings;
  settings.stop_drain = std::chrono::milliseconds(100);
  testing::ApiServerThread server(served, settings);
  const IssuedApiClient client = issue_api_client(node("n1"), "test", "messages.send");
  std::thread waiting([&] {
    testing::run_curl({"-X", "POST", "-H", "Content-Type: application/json", "-H",
                       "Authorization: Bearer " + client.access_token, "--data-binary",
                       R"({"jsonrpc":"2.0","id":1,"method":"SendMessage","params":{}})",
                       server.url("/a2a")});
  });
  ASSERT_TRUE(testing::wait_until([&] { return broker.received.load(); }));
  const testing::CurlResult health =
      testing::run_curl({"--max-time", "10", server.url("/v1/health")});
  EXPECT_EQ(health.status, 200) << health.output;
  // The stop ends the exchange the broker holds.
  server.stop();
  waiting.join();
}

TEST_F(BrokerMode, RefusalsOfTheExchange) {
  IssuedApiClient client = issue_api_client(node("n1"), "test", "messages.send");
  auto error_code = [](const HttpResponse& response) {
    EXPECT_EQ(response.status, 503) << response.body;
    return json_string_member_or_empty(json_string_member_or_empty(response.body, "error"), "code");
  };
  // No listener behind the name, until the connect deadline.
  EXPECT_EQ(error_code(edge(send_request(client.access_token))),
            "\"TAMREL_USER_BROKER_NOT_RUNNING\"");
  {
    TestBroker broker(socket, R"({"version":2,"status":200})");
    EXPECT_EQ(error_code(edge(send_request(client.access_token))),
              "\"TAMREL_USER_BROKER_RESPONSE_INVALID\"");
    EXPECT_FALSE(broker.envelope().empty());
    EXPECT_FALSE(broker.ack.empty()) << "the acknowledgement goes out before the response is read";
  }
  std::filesystem::remove(socket);
  {
    TestBroker broker(socket, R"({"version":1,"status":600})");
    EXPECT_EQ(error_code(edge(send_request(client.access_token))),
              "\"TAMREL_USER_BROKER_RESPONSE_INVALID\"");
  }
  std::filesystem::remove(socket);
  {
    TestBroker broker(socket, R"({"version":1})", false);
    HttpResponse defaulted = edge(send_request(client.access_token));
    EXPECT_EQ(defaulted.status, 500);
    EXPECT_EQ(defaulted.content_type, "application/json");
    broker.envelope();
    EXPECT_NE(read_file(events_log_path()).find("a2a_user_broker_response_ack_failed"),
              std::string::npos);
  }
  std::filesystem::remove(socket);
  {
    expected = "/opt/elsewhere/tamrel-user-broker";
    TestBroker broker(socket, R"({"version":1,"status":200})");
    HttpResponse rejected = edge(send_request(client.access_token));
    EXPECT_EQ(error_code(rejected), "\"TAMREL_USER_BROKER_IDENTITY_REJECTED\"");
    EXPECT_NE(
        rejected.body.find("the broker socket's server is not the installed Tamrel user broker"),
        std::string::npos);
    expected = current_executable_path();
  }
  std::filesystem::remove(socket);
  {
    // A stop while the broker holds the exchange.
    TestBroker broker(socket, "");
    std::thread stopper([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.set();
    });
    HttpResponse cancelled = edge(send_request(client.access_token));
    stopper.join();
    EXPECT_EQ(error_code(cancelled), "\"TAMREL_USER_BROKER_IO_FAILED\"");
    EXPECT_NE(cancelled.body.find("active user Tamrel broker request was cancelled"),
              std::string::npos);
  }
  // Not authenticated, not public: refused before any broker is looked for.
  HttpRequest anonymous = send_request("tmat-nobody.x");
  HttpResponse refused = edge(anonymous);
  EXPECT_EQ(refused.status, 401);
}

TEST(UserBrokerFrames, LengthsOutsideTheFrameLimitsFail) {
  platform::LocalServer server;
  testing::TempDir dir;
  ASSERT_TRUE(server.listen(dir / "s").ok());
  platform::LocalSocket client;
  ASSERT_TRUE(platform::LocalSocket::connect(dir / "s", client).ok());
  platform::LocalSocket peer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  ASSERT_TRUE(server.accept(deadline, peer).ok());
  EXPECT_EQ(write_pipe_frame(client, "", deadline, nullptr).windows_error, kPipeErrorFrameTooLarge);
  EXPECT_EQ(
      write_pipe_frame(client, std::string(kUserBrokerMaxFrameBytes + 1, 'x'), deadline, nullptr)
          .windows_error,
      kPipeErrorFrameTooLarge);
  const unsigned char zero[4] = {0, 0, 0, 0};
  ASSERT_TRUE(peer.write_exact(zero, 4, deadline).ok());
  std::string text;
  PipeIoResult read = read_pipe_frame(client, text, deadline, nullptr);
  EXPECT_EQ(read.status, PipeIoStatus::failed);
  EXPECT_EQ(read.windows_error, kPipeErrorBadLength);
}

TEST(UserBrokerSessions, TheScanCreatesNoRuntimeFolder) {
  std::set<std::filesystem::path> before;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) before.insert(entry.path());
  platform::active_user_broker_sessions();
  // Only a runtime folder's name counts ("tamrel-<uid>"): tests running beside this one make
  // temporary folders of their own there.
  const auto is_runtime_folder = [](const std::string& name) {
    return name.size() > 7 && name.starts_with("tamrel-") &&
           name.find_first_not_of("0123456789", 7) == std::string::npos;
  };
  for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
    EXPECT_TRUE(before.contains(entry.path()) ||
                !is_runtime_folder(entry.path().filename().string()))
        << entry.path();
}

// Root only looks for the bound user's broker: no folder is made for that user, even when no
// broker runs, and a uid without an account is refused before anything is looked for.
TEST(UserBrokerSessions, AForwardMakesNoFolderForTheBoundUser) {
  const uid_t uid = 3900000000u + static_cast<uid_t>(::getpid() % 100000);
  const std::filesystem::path folder = "/tmp/tamrel-" + std::to_string(uid);
  ASSERT_FALSE(std::filesystem::exists(folder));
  bool has_account = true;
  platform::UserBrokerOverrides replaced;
  replaced.account_exists = [&has_account, uid](uid_t asked) {
    return has_account && asked == uid;
  };
  platform::testing::ScopedUserBroker overrides{replaced};
  const auto forward = [uid] {
    return forward_to_user_broker(
        "POST", "/rpc", {}, "{}", A2aPrincipal{}, "https://h/a2a", nullptr,
        {std::chrono::milliseconds(100), std::chrono::seconds(1)}, std::to_string(uid));
  };
  UserBrokerForwardResult not_running = forward();
  EXPECT_EQ(not_running.error_code, "TAMREL_USER_BROKER_NOT_RUNNING") << not_running.error_message;
  has_account = false;
  UserBrokerForwardResult no_account = forward();
  EXPECT_EQ(no_account.error_code, "TAMREL_USER_BROKER_SESSION_UNAVAILABLE");
  EXPECT_EQ(no_account.error_message, "the user_binding \"" + std::to_string(uid) +
                                          "\" in api-service.json names no Linux user");
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// Any local user can start a broker: without a binding the service takes only the local seat's
// user, and never picks among the brokers that happen to run.
TEST(UserBrokerSessions, OnlyTheBoundUserOrTheLocalSeatsUserIsChosen) {
  bool logind = false;
  std::optional<uid_t> seat;
  platform::UserBrokerOverrides replaced;
  // Brokers of two users run; neither is chosen for running.
  replaced.sessions = [] { return std::vector<uid_t>{4001, 4002}; };
  replaced.logind_running = [&logind] { return logind; };
  replaced.seat_user = [&seat] { return seat; };
  replaced.account_exists = [](uid_t uid) { return uid == 4001 || uid == 4002; };
  platform::testing::ScopedUserBroker overrides{replaced};
  struct Case {
    const char* name;
    std::string binding;
    bool logind;
    std::optional<uid_t> seat;
    std::optional<uid_t> chosen;
    std::string error;
  };
  const std::string hint =
      "set user_binding in api-service.json to the Linux user (name or uid) whose Tamrel user "
      "broker serves A2A requests";
  const Case cases[] = {
      {"a uid", "4002", false, std::nullopt, 4002, ""},
      {"a uid beside the seat's user", " 4002 ", true, 4001, 4002, ""},
      {"a user name", "root", false, std::nullopt, 0, ""},
      {"a name nobody has", "4002x", false, std::nullopt, std::nullopt,
       "the user_binding \"4002x\" in api-service.json names no Linux user"},
      {"a uid nobody has", "400", true, 4001, std::nullopt,
       "the user_binding \"400\" in api-service.json names no Linux user"},
      {"the seat's user", "", true, 4001, 4001, ""},
      {"logind with nobody on the seat", "", true, std::nullopt, std::nullopt,
       "no Linux user is active on the local seat (seat0); " + hint},
      {"neither", "", false, std::nullopt, std::nullopt, "no Tamrel user binding: " + hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logind = c.logind;
    seat = c.seat;
    std::string error;
    EXPECT_EQ(choose_active_session(c.binding, error), c.chosen);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace tamrel
