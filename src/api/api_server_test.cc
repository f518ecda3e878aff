/*
 * Runs the API server loop on loopback ports and checks what clients receive, what the state
 * folder holds afterwards and which events are logged. A test takes options from the fixture,
 * starts a server with them, enrolls a node to get a token, sends requests through curl, a raw
 * socket or a TLS client, and then reads the files or stops the server. Shortened bounds, hooks on
 * the parking and replacement routers make the timing cases repeatable without long waits. The
 * server shares this process, so the environment, the stamp interval, injected faults and the
 * statics of the test routers reach it directly; they have to be set before the step that depends
 * on them and outlive the server that uses them.
 */
#include "api/api_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "api/access_tokens.h"
#include "api/api_clients.h"
#include "api/api_http.h"
#include "api/request_gate.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "mcp/cli_run.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/testing/platform_overrides.h"
#include "registry/node_registry.h"
#include "support/a2a_fixtures.h"
#include "support/api_env.h"
#include "support/api_server_thread.h"
#include "support/fifo.h"
#include "support/http_wire_cases.h"
#include "support/json_lines.h"
#include "support/loopback_server.h"
#include "support/mcp_process.h"
#include "support/send_fixtures.h"
#include "support/test_pki.h"
#include "support/test_seams.h"
#include "support/tls_test_client.h"

namespace tamrel {
namespace {

using testing::ApiServerThread;
using testing::CurlResult;
using testing::read_file;
using testing::run_curl;

// The code that options() gives a server and enroll() presents. It is fixed, so that a test can
// cut prefixes from it; its 30 characters are also the length expected of a generated code.
constexpr const char* kCode = "tpc-11111111-22222222-33333333";

// Makes a fresh request id and timestamp on each call, so two requests built by two calls are not
// taken for a replay. A vector that is kept and sent twice carries the same id twice.
std::vector<std::string> bearer(const std::string& token) {
  return {"-H", "Authorization: Bearer " + token,
          "-H", "X-Tamrel-Request-Id: " + random_hex_id(),
          "-H", "X-Tamrel-Timestamp: " + std::to_string(current_unix_seconds())};
}

// The first list is taken by value and extended, so the caller's lists stay as they were and calls
// can be nested. The order is kept: the arguments of the second list follow those of the first.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// With --data-binary curl sends the body byte for byte, line ends included. A body that begins
// with "@" is taken as the name of a file to send.
std::vector<std::string> post_json(const std::string& body) {
  return {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
}

// Gives an empty text while no event has been logged, so that a search in it simply finds nothing
// instead of failing on a file that does not exist yet.
std::string events_text() {
  std::string error;
  std::filesystem::path path = events_log_path();
  return std::filesystem::exists(path) ? read_file(path) : "";
}

// The message of a refusal in any of its forms: {"error":"…"}, or an A2A error object.
std::string refusal_message(const std::string& body) {
  // A body that is not an object with an "error" member gives an empty string, so a comparison
  // with an expected message fails with a readable difference instead of an exception.
  const std::optional<nlohmann::json> answer = parse_untrusted_json(body);
  if (!answer || !answer->is_object() || !answer->contains("error")) return std::string();
  // The lookup is on a constant value, where a key has to exist; the test for "error" above
  // guarantees it.
  const nlohmann::json& error = (*answer)["error"];
  if (error.is_string()) return error.get<std::string>();
  // The default covers an error object without a message. The object check comes first because
  // value() throws on any other JSON type.
  return error.is_object() ? error.value("message", std::string()) : std::string();
}

// Gives a test its own state folder, a certificate authority and a server certificate issued by
// it. The server itself is left to the test, because the options, the settings and the moment of
// the start differ from one to the next.
class ApiServe : public ::testing::Test {
 protected:
  // Declared first, so it is constructed before the members below and destroyed after them.
  testing::ApiTestEnv env;
  testing::ScopedEnv tamrel_exe{"TAMREL_EXE", testing::tamrel_program().string()};
  testing::TestCertificate ca = testing::make_test_ca();
  // The initializer calls the authority above it, so this member has to stay below it: members are
  // initialized in the order of their declaration.
  testing::TestCertificate server_cert = [this] {
    testing::CertificateSpec spec;
    spec.common_name = "127.0.0.1";
    spec.extended_key_usage = std::vector<std::string>{"serverAuth"};
    // The clients reach the server by IP address, so the certificate carries the address as an IP
    // entry, which is what a TLS client compares with the host of such a URL.
    spec.ip_addresses = {"127.0.0.1"};
    return ca.issue(spec);
  }();

  // Runs before the test body, so both certificates are in the user store before any server looks
  // for its own by thumbprint. The authority is also written as a PEM file, which curl() hands to
  // the client as its trust anchor.
  void SetUp() override {
    std::filesystem::path config = env.dir / "config";
    testing::install_certificate(testing::user_store_dir(config, "ROOT"), "ca", ca, false);
    testing::install_certificate(testing::user_store_dir(config, "MY"), "server", server_cert,
                                 true);
    testing::write_file(env.dir / "ca.pem", ca.certificate_pem());
  }

  // Port 0 lets the system choose a free port, which the tests then learn from the running server.
  // Naming the thumbprint is what turns TLS on: without it the server speaks plain HTTP.
  ApiOptions options(bool tls = false, bool relay = false) {
    ApiOptions o;
    o.port = 0;
    o.pairing_code = kCode;
    o.relay_mode = relay;
    if (tls) o.tls.server_certificate_thumbprint = server_cert.thumbprint();
    return o;
  }

  // The authority file is passed for plain servers too, where curl has no use for it, so one
  // helper serves both modes. The URL goes last, after the caller's own arguments.
  CurlResult curl(const ApiServerThread& server, const std::string& path,
                  std::vector<std::string> args = {}) {
    args.push_back("--cacert");
    args.push_back((env.dir / "ca.pem").string());
    args.push_back(server.url(path));
    return run_curl(args);
  }

  // Enrolls through "/v1/pairings/accept" (or the node route) and gives the token.
  std::string enroll(const ApiServerThread& server, const std::string& node,
                     const std::string& path = "/v1/pairings/accept") {
    // The node name is pasted into the JSON text without escaping, so it must hold no quote or
    // backslash. The api_url is only stored here; nothing has to listen at it.
    CurlResult r =
        curl(server, path,
             concat(post_json(R"({"node_id":")" + node + R"(","api_url":"https://n.example:1"})"),
                    {"-H", std::string("X-Tamrel-Pairing-Code: ") + kCode}));
    // An ASSERT cannot be used in a function that returns a value. After a failure here the token
    // is empty, and the later requests of the test are refused as well.
    EXPECT_EQ(r.status, 200) << r.output;
    return json_string_field(r.body, "access_token");
  }
};

// The parameter is the tls argument of options(): false runs the test over plain HTTP, true over
// TLS.
class ApiServeModes : public ApiServe, public ::testing::WithParamInterface<bool> {};

// Walks once through health, enrollment by both ways of giving the code, an authorized call and
// the refusals of the router, so that plain and TLS servers are held to the same answers.
TEST_P(ApiServeModes, HealthEnrollmentAndTheRouterRefusals) {
  ApiServerThread server(options(GetParam()));
  ASSERT_EQ(server.error(), "");
  // Both spellings of the health route answer without any credentials, which is why no header is
  // passed.
  for (const char* path : {"/v1/health", "/health"}) {
    CurlResult health = curl(server, path);
    EXPECT_EQ(health.status, 200) << health.output;
    EXPECT_EQ(json_string_field(health.body, "service"), "tamrel-api");
    // The dump is the JSON text of the member, so the inner quotes show that this is the string
    // "true" and not a boolean. Clients may depend on the difference.
    EXPECT_EQ(json_field_dump(health.body, "a2a"), "\"true\"");
  }
  // The code in the header, and in the body.
  CurlResult by_header =
      curl(server, "/v1/pairings/accept",
           concat(post_json(R"({"node_id":"n1","api_url":"https://n1.example"})"),
                  {"-H", std::string("X-Tamrel-Pairing-Code: ") + kCode}));
  ASSERT_EQ(by_header.status, 200) << by_header.output;
  // Each of these must be a JSON string: its dump has to start with a quote. An absent member
  // becomes an empty text through value_or and fails the same check.
  for (const char* member :
       {"ok", "node_id", "transport", "api_url", "client_id", "access_token", "token_policy"})
    EXPECT_TRUE(json_field_dump(by_header.body, member).value_or("").starts_with("\""))
        << member << " in " << by_header.body;
  // The enrollment named an api_url, and the transport follows from that. The one below gives only
  // a host and gets "ssh".
  EXPECT_EQ(json_string_field(by_header.body, "transport"), "api");
  EXPECT_EQ(json_string_field(by_header.body, "token_policy"),
            "store_once_on_client_server_stores_hash_only");
  // The second way to enroll: the code travels in the body as pairing_code and no header is sent.
  CurlResult by_body = curl(
      server, "/v1/pairings/accept",
      post_json(std::string(R"({"node_id":"n2","host":"h2","pairing_code":")") + kCode + "\"}"));
  EXPECT_EQ(by_body.status, 200) << by_body.output;
  EXPECT_EQ(json_string_field(by_body.body, "transport"), "ssh");

  const std::string token = json_string_field(by_header.body, "access_token");
  CurlResult agents = curl(server, "/v1/agents", bearer(token));
  EXPECT_EQ(agents.status, 200) << agents.output;
  // No inner quotes here: on this route "ok" is a JSON boolean, unlike the string in the
  // enrollment answer above.
  EXPECT_EQ(json_field_dump(agents.body, "ok"), "true");

  // No token at all is a 401 with the Bearer challenge. A good token without the needed scope is a
  // 403, and its text names the scope.
  CurlResult anonymous = curl(server, "/v1/agents");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_NE(anonymous.headers.find("WWW-Authenticate: Bearer\r\n"), std::string::npos);
  // A token from the pairing route carries no nodes.read scope, so the caller is known and still
  // refused.
  CurlResult scope = curl(server, "/v1/nodes", bearer(token));
  EXPECT_EQ(scope.status, 403);
  EXPECT_EQ(json_string_field(scope.body, "error"),
            "access token lacks required scope: nodes.read");
  CurlResult unknown = curl(server, "/v1/unknown", bearer(token));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json_string_field(unknown.body, "error"), "unknown API route");
  // The relay routes exist only in relay mode, which options() leaves off here, so this path is
  // answered like an unknown one.
  CurlResult relay_only =
      curl(server, "/v1/relay/messages", concat(post_json("{}"), bearer(token)));
  EXPECT_EQ(relay_only.status, 404);
  CurlResult wrong_code = curl(server, "/v1/pairings/accept",
                               concat(post_json(R"({"node_id":"n3","host":"h"})"),
                                      {"-H", "X-Tamrel-Pairing-Code: tpc-wrong"}));
  EXPECT_EQ(wrong_code.status, 401);
  EXPECT_EQ(json_string_field(wrong_code.body, "error"),
            "valid pairing code required for enrollment");
  // The result is what the server loop returned: 0 stands for an orderly stop, while a loop that
  // ended by an exception gives -1.
  EXPECT_EQ(server.stop(), 0);
}

// Bool() yields false and then true, which gives one plain and one TLS run.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, ApiServeModes, ::testing::Bool());

// The sender's node is taken from the client behind the token and not from the request, so the
// "from_node" in the body must leave no trace. The blanks around the target show that it is
// trimmed before it is looked up.
TEST_F(ApiServe, MessagesBindTheSenderToTheClientsNode) {
  ApiServerThread server(options());
  const std::string token = enroll(server, "n1");
  CurlResult accepted = curl(
      server, "/v1/messages",
      concat(post_json(R"({"to":" mailbox ","body":"hello","from":"alice","from_node":"evil"})"),
             bearer(token)));
  EXPECT_EQ(accepted.status, 202) << accepted.output;
  EXPECT_EQ(json_field_dump(accepted.body, "ok"), "true");
  EXPECT_EQ(json_field_dump(accepted.body, "accepted_by_tamrel"), "true");
  std::string delivery = read_file(delivery_log_path());
  // The quotes are part of the search, so only the exact name n1 counts and not a longer name that
  // contains it.
  EXPECT_NE(delivery.find("\"n1\""), std::string::npos) << delivery;
  EXPECT_EQ(delivery.find("evil"), std::string::npos) << delivery;
  // A 202 only says that the message was accepted. The file reaches the mailbox some time later,
  // hence the bounded wait instead of a single look.
  EXPECT_FALSE(
      testing::wait_for_mailbox_messages(resolve_state_root(), testing::kMailboxArrivalWait)
          .empty());

  // A "to" that is present but blank is not replaced by "target": the request is refused although
  // the second member names a valid mailbox.
  CurlResult missing =
      curl(server, "/v1/messages",
           concat(post_json(R"({"to":"  ","target":"mailbox","body":"x"})"), bearer(token)));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(json_string_field(missing.body, "error"), "message request missing target");
  // A body of blanks counts as no body, just as a blank target counts as no target.
  CurlResult blank = curl(server, "/v1/messages",
                          concat(post_json(R"({"to":"mailbox","body":"  "})"), bearer(token)));
  EXPECT_EQ(json_string_field(blank.body, "error"), "message request missing body");
  CurlResult refused =
      curl(server, "/v1/messages",
           concat(post_json(R"({"to":"nobody-by-this-name","body":"x"})"), bearer(token)));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json_field_dump(refused.body, "ok"), "false");

  // A client that names no remote node cannot speak for anyone.
  NodeRecord anonymous;
  // "local" is the name that enrollment refuses as reserved, so this client is issued directly. It
  // holds the messages.send scope, which leaves the lacking node identity as the only reason for
  // the 403.
  anonymous.node_id = "local";
  IssuedApiClient local = issue_api_client(anonymous, "test", "messages.send");
  CurlResult no_node =
      curl(server, "/v1/messages",
           concat(post_json(R"({"to":"mailbox","body":"x"})"), bearer(local.access_token)));
  EXPECT_EQ(no_node.status, 403);
  EXPECT_EQ(json_string_field(no_node.body, "error"), "API client has no remote node identity");
}

// A remote caller that names an agent nothing knows is told the refusal and its counts; the
// issues (this account's provider files) and the addresses of the imported agents stay in the
// log, and the local command line still shows them.
TEST_F(ApiServe, ARefusedTargetTellsARemoteCallerOnlyTheCounts) {
  const std::filesystem::path home = env.dir / "home";
  // The home folder lies in the test's own directory, so a path that leaks into an answer can be
  // recognized by its text.
  std::filesystem::create_directories(home);
  testing::ScopedEnv home_env("HOME", home.string());
  testing::ScopedEnv path("PATH", "/usr/bin:/bin");
  // The server runs in this process and sees these overrides. With the local scan off and no extra
  // URLs, the discovery is left with the two agents registered below, which keeps its counts the
  // same on any machine.
  testing::ScopedEnv no_probes("TAMREL_A2A_DISCOVERY_DISABLE_LOCAL_SCAN", "1");
  testing::ScopedEnv no_urls("TAMREL_A2A_DISCOVERY_URLS", std::nullopt);
  // Answers whatever path is asked with a card of another name, which is what the discovery counts
  // as evidence_only_matches=1.
  testing::LoopbackServer card([](const std::string&) {
    return testing::http_response(200, R"({"name":"Other Agent","url":"http://127.0.0.1:9/rpc"})");
  });
  // Nothing is expected to listen on this port, so the fetch of the card fails and leaves an issue
  // that names the address. That address is one of the details a remote caller must not see.
  const std::string gone = "http://127.0.0.1:1/agents/gone";
  testing::add_agents({testing::sendable_agent("Other Agent", "a2a", card.url("/")),
                       testing::sendable_agent("Gone Agent", "a2a", gone)});
  ApiServerThread server(options());
  const std::string token = enroll(server, "n1");

  // The one card fetched names another agent: evidence of nothing the caller asked for.
  const std::string told =
      "target is not in registry after targeted discovery. targeted discovery searched providers "
      "for exact target; rows_found=0; enrolled=0; updated=0; skipped=0; evidence_only_matches=1";
  const std::string send_rpc =
      R"({"jsonrpc":"2.0","id":3,"method":"SendMessage","params":{"message":{"messageId":"m-1",)"
      R"("role":"ROLE_USER","parts":[{"text":"hello"}]},"metadata":{"targetAgent":"Nobody Knows"}}})";
  struct Route {
    const char* path;
    std::string body;
    int status;
  };
  // The same refusal takes two forms: the message route answers 400, while JSON-RPC answers 200
  // with the error in its body. The text inside must be the same for both.
  for (const Route& route :
       {Route{"/v1/messages", R"({"to":"Nobody Knows","body":"hello","from":"alice"})", 400},
        Route{"/a2a", send_rpc, 200}}) {
    SCOPED_TRACE(route.path);
    CurlResult answer =
        curl(server, route.path,
             concat(post_json(route.body), concat(bearer(token), {"-H", "A2A-Version: 1.0"})));
    EXPECT_EQ(answer.status, route.status) << answer.output;
    // The closing quote is part of the search: it proves that the message ends right after the
    // counts, with no list of issues behind them.
    EXPECT_NE(answer.body.find(told + "\""), std::string::npos) << answer.body;
    // The state folder's path, both agent addresses and the label that introduces the issues: any
    // of them in the answer would tell the caller about this account.
    for (const std::string& detail :
         {env.dir.path().string(), gone, card.url("/"), std::string("issues=")})
      EXPECT_EQ(answer.body.find(detail), std::string::npos) << detail << " in " << answer.body;
  }

  // The log keeps the whole reason of both refusals, and the local account is told it.
  std::size_t logged = 0;
  for (const nlohmann::json& event : testing::events_of_type(events_log_path(), "send_rejected")) {
    const std::string reason = event.value("reason", "");
    // The logged reason begins with the very text the caller got and then goes on with the issues,
    // so the two can be matched by a reader of the log.
    EXPECT_TRUE(reason.starts_with(told + "; issues=")) << reason;
    EXPECT_NE(reason.find("A2A Agent Card not found at " + gone), std::string::npos) << reason;
    EXPECT_NE(reason.find(home.string()), std::string::npos) << reason;
    ++logged;
  }
  // One event for each route. Without this count the loop above would also pass with an empty log.
  EXPECT_EQ(logged, 2u);
  // The command runs in this process and therefore uses the same state folder and agents as the
  // server, but as the local account, which may see the details.
  const CliRunResult local =
      run_cli_in_process({"send", "--to", "Nobody Knows", "--from", "mailbox", "--body", "x"});
  EXPECT_EQ(local.exit_code, 1);
  EXPECT_TRUE(local.stdout.starts_with("Message not accepted: " + told + "; issues="))
      << local.stdout;
  EXPECT_NE(local.stdout.find(home.string()), std::string::npos) << local.stdout;
  EXPECT_NE(local.stdout.find(gone), std::string::npos) << local.stdout;
  EXPECT_EQ(server.stop(), 0);
}

// Follows three kinds of node id: one enrolled over the API, which only its own token may enroll
// again; one added by hand, which no request may take; and a new one, which the code alone
// enrolls.
TEST_F(ApiServe, EnrollmentNeverTakesOverAnEnrolledNode) {
  // A row the user added by hand (no API client): no enrollment may take it over.
  NodeRecord operator_row;
  // Upper case on purpose: the requests below ask for "n2", so the refusals also show that ids are
  // compared without regard to case.
  operator_row.node_id = "N2";
  operator_row.display_name = "N2";
  operator_row.host = "h2";
  operator_row.ssh_key_path = "/home/op/.ssh/id_n2";
  operator_row.transport = "ssh";
  // The folders must exist before the registry can be written, and the row is in place before the
  // server starts.
  ensure_state_directories();
  write_nodes(nodes_registry_path(), {operator_row});

  ApiServerThread server(options());
  const std::string n1 = enroll(server, "n1");
  // The whole file is kept as text, so that any change to any row by a refused request shows up in
  // the comparison.
  const std::string nodes_before = read_file(nodes_registry_path());
  // With its blanks trimmed and its case folded, " N1 " is the enrolled n1. The pairing code is
  // right, yet the code alone does not prove ownership of an existing node.
  CurlResult takeover =
      curl(server, "/v1/pairings/accept",
           concat(post_json(R"({"node_id":" N1 ","api_url":"https://attacker.example"})"),
                  {"-H", std::string("X-Tamrel-Pairing-Code: ") + kCode}));
  EXPECT_EQ(takeover.status, 409);
  EXPECT_EQ(json_string_field(takeover.body, "error"),
            "node is already enrolled; enroll it again with its access token or client "
            "certificate");
  EXPECT_EQ(read_file(nodes_registry_path()), nodes_before);

  // The same code, now together with the node's current token, is accepted and may also change the
  // row's name.
  CurlResult proven =
      curl(server, "/v1/pairings/accept",
           concat(post_json(R"({"node_id":"n1","name":"renamed","api_url":"https://n1.example"})"),
                  concat({"-H", std::string("X-Tamrel-Pairing-Code: ") + kCode}, bearer(n1))));
  EXPECT_EQ(proven.status, 200) << proven.output;
  // The proven re-enrollment retires the token it replaces, and says so; the new one works.
  const std::string renewed = json_string_field(proven.body, "access_token");
  // The prefix "tmat-" has five characters, so the id starts at 5 and runs to the dot. For
  // "tmat-abc.s" the dot is at 8, and substr(5, 3) gives "abc".
  const std::string n1_client = n1.substr(5, n1.find('.') - 5);  // "tmat-<client id>.<secret>"
  const nlohmann::json answer = parse_untrusted_json(proven.body).value_or(nlohmann::json());
  EXPECT_EQ(answer["disabled_client_ids"], nlohmann::json::array({n1_client})) << proven.body;
  // The replaced token stops working as soon as the new one has been issued, without a restart of
  // the server.
  EXPECT_EQ(curl(server, "/v1/agents", bearer(n1)).status, 401);
  EXPECT_EQ(curl(server, "/v1/agents", bearer(renewed)).status, 200);
  // A token that was replaced is no proof either: with the right code beside it the request gets
  // the same 409 as one with no token.
  CurlResult with_retired =
      curl(server, "/v1/pairings/accept",
           concat(post_json(R"({"node_id":"n1","api_url":"https://attacker.example"})"),
                  concat({"-H", std::string("X-Tamrel-Pairing-Code: ") + kCode}, bearer(n1))));
  EXPECT_EQ(with_retired.status, 409) << with_retired.output;

  // The snapshot is taken anew because the proven enrollment above has changed the file.
  const std::string before_hand_added = read_file(nodes_registry_path());
  for (const char* path : {"/v1/nodes/register", "/v1/pairings/accept"}) {
    // In the JSON text the last id ends with the escape for a tab. Parsed, it is n2 followed by a
    // tab, which is trimmed like a blank and therefore finds the row, instead of being refused as
    // a control character.
    for (const char* id : {"n2", " N2 ", "n2\\t"}) {
      CurlResult hand_added =
          curl(server, path,
               concat(post_json(std::string(R"({"node_id":")") + id +
                                R"(","api_url":"https://attacker.example","ssh_user":"u"})"),
                      {"-H", std::string("X-Tamrel-Pairing-Code: ") + kCode}));
      EXPECT_EQ(hand_added.status, 409) << path << " " << id << "\n" << hand_added.output;
      // The wording differs from that for an enrolled node, since no token exists that could prove
      // a row added by hand; the caller can only choose another id.
      EXPECT_EQ(json_string_field(hand_added.body, "error"),
                "node id is already registered on this server; choose another node_id");
    }
    // Another node's own token does not prove this one.
    CurlResult other_token =
        curl(server, path,
             concat(post_json(R"({"node_id":"n2","api_url":"https://attacker.example"})"),
                    concat({"-H", std::string("X-Tamrel-Pairing-Code: ") + kCode}, bearer(n1))));
    EXPECT_EQ(other_token.status, 409) << other_token.output;
  }
  EXPECT_EQ(read_file(nodes_registry_path()), before_hand_added);
  // A refused enrollment must not leave an access client behind either, because its token would
  // work on its own.
  for (const ApiClientRecord& client : read_api_clients())
    EXPECT_NE(to_lower_ascii(client.node_id), "n2");
  // The request also sends an ssh_key_path. The enrollment succeeds, and the check on the third
  // row below shows that the path was not taken over.
  CurlResult fresh =
      curl(server, "/v1/nodes/register",
           concat(post_json(R"({"node_id":"n3","host":"h3","ssh_key_path":"/tmp/evil"})"),
                  {"-H", std::string("X-Tamrel-Pairing-Code: ") + kCode}));
  EXPECT_EQ(fresh.status, 200);

  // The reserved name is refused after trimming and case folding too, and with 400 instead of 409,
  // since the id itself is not allowed and no existing row is in conflict.
  for (const char* reserved : {"local", " LOCAL "}) {
    CurlResult refused =
        curl(server, "/v1/pairings/accept",
             concat(post_json(std::string(R"({"node_id":")") + reserved + R"(","host":"h"})"),
                    {"-H", std::string("X-Tamrel-Pairing-Code: ") + kCode}));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json_string_field(refused.body, "error"),
              "node registration node_id \"local\" is reserved");
  }

  std::vector<NodeRecord> nodes = load_nodes(nodes_registry_path());
  // An ASSERT, because the lines below index the rows. The three are the one added by hand, n1 and
  // n3, in that order; neither a refused request nor the renewed enrollment has added a row.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].node_id, "N2");
  // The row added by hand still has its own host and key path and no api_url, so none of the
  // attempts changed it in part.
  EXPECT_EQ(nodes[0].host, "h2");
  EXPECT_EQ(nodes[0].api_url, "");
  EXPECT_EQ(nodes[0].ssh_key_path, "/home/op/.ssh/id_n2");
  EXPECT_EQ(nodes[1].display_name, "renamed");
  EXPECT_EQ(nodes[2].ssh_key_path, "");

  // The node list shows no SSH settings and no codes.
  const std::string reader = json_string_field(fresh.body, "access_token");  // scope nodes.read
  CurlResult listed = curl(server, "/v1/nodes", bearer(reader));
  EXPECT_EQ(listed.status, 200) << listed.output;
  // The list holds member names and also "id_n2", a piece of the key path's value, so the path
  // would be noticed under another member name as well.
  for (const char* hidden : {"ssh_user", "ssh_key", "id_n2", "pairing", "last_seen"})
    EXPECT_EQ(listed.body.find(hidden), std::string::npos) << hidden << " in " << listed.body;
  EXPECT_NE(listed.body.find(R"("enabled":true)"), std::string::npos);
}

// A code that is right as far as it goes must count as wrong, whether it comes in the header or in
// the body.
TEST_F(ApiServe, APrefixOfThePairingCodeEnrollsNothing) {
  ApiServerThread server(options());
  const std::string code = kCode;
  // Eight attempts: under the limiter's ten, so each is compared.
  for (std::size_t length : {code.size() - 1, std::size_t{15}, std::size_t{4}, std::size_t{1}}) {
    // The lengths are 29, 15, 4 and 1 of 30 characters: all but the last one, a cut inside the
    // second group, the bare "tpc-" and a single letter. Sent two ways each, they make the eight
    // attempts.
    const std::string prefix = code.substr(0, length);
    CurlResult by_header = curl(server, "/v1/pairings/accept",
                                concat(post_json(R"({"node_id":"p1","host":"h"})"),
                                       {"-H", "X-Tamrel-Pairing-Code: " + prefix}));
    EXPECT_EQ(by_header.status, 401) << prefix;
    CurlResult by_body =
        curl(server, "/v1/nodes/register",
             post_json(R"({"node_id":"p2","host":"h","pairing_code":")" + prefix + "\"}"));
    EXPECT_EQ(by_body.status, 401) << prefix;
  }
  EXPECT_TRUE(load_nodes(nodes_registry_path()).empty());
  // The client registry is not even created while nobody has enrolled, so its absence proves that
  // no token was issued.
  EXPECT_FALSE(std::filesystem::exists(api_clients_path()));
}

// The count belongs to the client's address and covers both enrollment routes: the failures go to
// one route and the final attempt to the other.
TEST_F(ApiServe, TenFailedPairingAttemptsLockTheAddressOut) {
  ApiServerThread server(options());
  // The tenth wrong code is still answered 401; the lock shows from the eleventh attempt on.
  for (int i = 0; i < 10; ++i) {
    CurlResult wrong = curl(server, "/v1/pairings/accept",
                            concat(post_json(R"({"node_id":"n1","host":"h"})"),
                                   {"-H", "X-Tamrel-Pairing-Code: tpc-guess"}));
    // The same wrong code is repeated, so attempts are counted even when they bring nothing new.
    EXPECT_EQ(wrong.status, 401);
  }
  // Now even the right code is refused, before it is compared.
  CurlResult locked = curl(server, "/v1/nodes/register",
                           concat(post_json(R"({"node_id":"n1","host":"h"})"),
                                  {"-H", std::string("X-Tamrel-Pairing-Code: ") + kCode}));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(json_string_field(locked.body, "error"), "too many failed pairing attempts");
  // The log gives the reason for the refusal, so an operator can tell a lockout from a wrong code.
  EXPECT_NE(events_text().find("\"reason\":\"pairing_attempt_limit\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(api_clients_path()));
}

TEST_F(ApiServe, BehindATrustedProxyThePairingLimitCountsTheForwardedClient) {
  ApiOptions o = options();
  o.behind_tls_terminator = true;
  o.add_trusted_proxy_peer("127.0.0.1");
  ApiServerThread server(o);
  ASSERT_EQ(server.error(), "");
  // Sends one enrollment as the proxy would pass it on, with the forwarded address, the code and
  // the node id left to the caller.
  auto from = [&](const std::string& forwarded_for, const std::string& code,
                  const std::string& node) {
    return curl(server, "/v1/pairings/accept",
                concat(post_json(R"({"node_id":")" + node + R"(","host":"h"})"),
                       {"-H", "X-Forwarded-Proto: https", "-H", "X-Forwarded-For: " + forwarded_for,
                        "-H", "X-Tamrel-Pairing-Code: " + code}));
  };
  // All of these come over the same TCP peer. Were that peer counted, the fourth case below would
  // be locked out together with the first.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(from("203.0.113.5", "tpc-guess", "n1").status, 401);
  struct Case {
    std::string forwarded_for;
    int status;
  };
  const std::vector<Case> cases = {
      {"203.0.113.5", 429},
      // A client may write any first entries; the proxy's own entry is the last one.
      {"198.51.100.1, 203.0.113.5", 429},
      {" 203.0.113.5 ", 429},
      {"203.0.113.6", 200},
      {"203.0.113.5, 203.0.113.7", 200},
  };
  int node = 0;
  for (const Case& c : cases) {
    // A new node id for each case, ok1 to ok5: a second enrollment of the same id would be refused
    // with 409 and hide what is tested here.
    CurlResult r = from(c.forwarded_for, kCode, "ok" + std::to_string(++node));
    EXPECT_EQ(r.status, c.status) << c.forwarded_for << "\n" << r.output;
  }
}

// A good token over its limit must not look like a bad one, at the API's routes and at its
// A2A edge alike.
TEST_F(ApiServe, OverTheRateLimitTheAnswerIs429WithRetryAfter) {
  ApiServerThread server(options());
  const std::string token = enroll(server, "n1");
  // The limiter lives in this process, so the test can use up the client's allowance by calling it
  // directly. It only needs the client record that the server will find for the token.
  std::vector<ApiClientRecord> clients = read_api_clients();
  ASSERT_EQ(clients.size(), 1u);
  ApiAuthResult auth;
  auth.authenticated = true;
  auth.client = clients[0];
  // The task does not exist, which does not matter: the request has to be refused by the limit
  // before the method is run.
  const std::vector<std::string> a2a_get_task = {
      "-X",     "POST",
      "-H",     "Content-Type: application/json",
      "--data", R"({"jsonrpc":"2.0","id":1,"method":"GetTask","params":{"id":"none"}})"};
  for (const char* path : {"/v1/agents", "/a2a"}) {
    std::vector<std::string> args = bearer(token);
    if (std::string_view(path) == "/a2a")
      args.insert(args.end(), a2a_get_task.begin(), a2a_get_task.end());
    CurlResult limited;
    // Filled and asked within one calendar minute; once more if a minute turned in between.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The limit is counted per calendar minute, so the minute is noted before the filling
      // starts.
      const std::int64_t minute = current_unix_seconds() / 60;
      // Each call counts as one request of this client. The loop ends with the first call that
      // reports the limit as passed, so the test needs no knowledge of the number.
      while (!check_rate_limit(auth)) {
      }
      limited = curl(server, path, args);
      // If the minute is unchanged, the request fell into the window that was filled. Otherwise
      // the count may have started again, and one more round is tried.
      if (current_unix_seconds() / 60 == minute) break;
    }
    EXPECT_EQ(limited.status, 429) << path << "\n" << limited.output;
    EXPECT_EQ(refusal_message(limited.body), "rate limit exceeded") << path;
    // The Bearer challenge would tell the client that its token is bad and make it drop a good
    // one.
    EXPECT_EQ(limited.headers.find("WWW-Authenticate"), std::string::npos) << limited.headers;
    const std::size_t at = limited.headers.find("Retry-After: ");
    ASSERT_NE(at, std::string::npos) << path << "\n" << limited.headers;
    // "Retry-After: " has 13 characters, so the number starts at offset 13; stoi stops at the line
    // end behind it.
    const int seconds = std::stoi(limited.headers.substr(at + 13));
    // The wait lasts to the end of the current minute at most, so it lies between 1 and 60. A zero
    // would invite the client to ask again at once.
    EXPECT_GE(seconds, 1);
    EXPECT_LE(seconds, 60);
  }
}

// A replay file that cannot be read is the server's fault: 503 with the reason, on the API's
// routes and on the A2A edge, never a refusal of the client's credentials.
TEST_F(ApiServe, AnUnreadableReplayFileIsAnswered503WithTheReason) {
  // The enrollment comes before the folder is planted, so the token is good and the file is the
  // only thing wrong.
  ApiServerThread server(options());
  const std::string token = enroll(server, "n1");
  std::filesystem::create_directories(api_replay_cache_path());  // a folder where the file goes
  CurlResult message =
      curl(server, "/v1/messages",
           concat(post_json(R"({"to":"mailbox","from":"a","body":"hello"})"), bearer(token)));
  EXPECT_EQ(message.status, 503) << message.output;
  // Only the start is compared, because the rest is the cause as the system words it.
  EXPECT_TRUE(refusal_message(message.body).starts_with("could not read replay cache: "))
      << message.body;
  EXPECT_EQ(message.headers.find("WWW-Authenticate"), std::string::npos) << message.headers;
  CurlResult a2a = curl(
      server, "/a2a",
      concat(post_json(R"({"jsonrpc":"2.0","id":7,"method":"GetTask","params":{"id":"none"}})"),
             bearer(token)));
  EXPECT_EQ(a2a.status, 503) << a2a.output;
  EXPECT_TRUE(refusal_message(a2a.body).starts_with("could not read replay cache: ")) << a2a.body;
  EXPECT_EQ(curl(server, "/v1/agents", bearer(token)).status, 200) << "a GET takes no id";
  // With the folder gone the same message is accepted by the running server: the failure was not
  // remembered.
  std::filesystem::remove(api_replay_cache_path());
  EXPECT_EQ(curl(server, "/v1/messages",
                 concat(post_json(R"({"to":"mailbox","from":"a","body":"hello"})"), bearer(token)))
                .status,
            202);
}

// The server's own files that cannot be kept (the client registry replaced by a folder, a FIFO, a
// link to a device or a huge file, a full disk under a pairing; the replay lock a link or a
// folder) are the server's fault: 503 with the cause, on the API's routes and in the A2A form on
// the A2A edge, and the event "api_server_fault" says the same. A FIFO or /dev/zero is never read
// from, and a huge file not read whole: each answer comes back at once.
TEST_F(ApiServe, TheServersOwnFileFaultsAreAnswered503WithTheirCause) {
  namespace fs = std::filesystem;
  // The token is issued while the files are still in order, so the refusals below cannot come from
  // the credentials.
  ApiServerThread server(options());
  const std::string token = enroll(server, "n1");
  const fs::path clients = api_clients_path();
  // The valid registry, put back after each case. It holds the client of the token, without which
  // the next case could not authenticate.
  const std::string kept = read_file(clients);
  const fs::path replay_lock = api_replay_cache_path().string() + ".lock";
  const std::string unreadable = "could not read API client registry: not a regular file";
  // One fault: how to plant it, the exact reason that answers and events must give, and which
  // requests are expected to run into it.
  struct Case {
    std::string planted;
    std::function<void()> plant;
    std::string reason;
    fs::path file;         // the file the event names, when the fault is the registry's
    bool requests = true;  // a message and an A2A call are refused too, not only a pairing
  };
  // Removes the real registry before something else is put under its name; the entries made below
  // need the path to be free.
  const auto replace_clients = [&](const std::function<void()>& make) {
    // The maker is captured by copy, since the parameter refers to a temporary that is gone when
    // the returned function runs. The paths are captured by reference and outlive the table.
    return [&, make] {
      fs::remove(clients);
      make();
    };
  };
  // An empty file path marks the faults of the replay lock: they hit the message and the A2A call,
  // and no pairing is sent for them. The registry faults hit all three requests, except for the
  // full disk.
  const std::vector<Case> cases = {
      {"clients a folder", replace_clients([&] { fs::create_directory(clients); }), unreadable,
       clients},
      {"clients a FIFO", replace_clients([&] { testing::make_fifo(clients); }), unreadable,
       clients},
      {"clients a link to /dev/zero",
       replace_clients([&] { fs::create_symlink("/dev/zero", clients); }), unreadable, clients},
      {"clients of 300 MB", replace_clients([&] {
         // Starts from the valid content and extends it with zero bytes to 300 * 1048576 =
         // 314572800 bytes, beyond the 67108864 that the reader accepts. The beginning would still
         // parse, so the size alone has to cause the refusal.
         testing::write_file(clients, kept);
         fs::resize_file(clients, 300u << 20);
       }),
       "could not read API client registry: file exceeds 67108864 bytes", clients},
      {"a full disk",
       [] {
         // The registry stays readable here, so the token still authenticates; only the pairing,
         // which has to publish a changed file, is refused. That is why requests is false for this
         // case.
         set_api_clients_publish_fault_for_testing(
             [](const fs::path&) { return platform::sys_error_from_errno(ENOSPC); });
       },
       "could not write API client registry: no space left on device (errno 28)", clients, false},
      {"replay lock a link",
       [&] { fs::create_symlink(env.dir / "elsewhere", replay_lock); },
       "could not write replay cache: too many levels of symbolic links (errno 40)",
       {}},
      {"replay lock a folder",
       [&] { fs::create_directory(replay_lock); },
       "could not write replay cache: is a directory (errno 21)",
       {}},
  };
  const auto message = [&] {
    return curl(server, "/v1/messages",
                concat(post_json(R"({"to":"mailbox","from":"a","body":"hello"})"), bearer(token)));
  };
  int node = 1;
  std::size_t events_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    // The destructor runs at the end of each round, and also when an ASSERT leaves the test early,
    // so one planted fault cannot reach the next case or a later test.
    const struct Undo {
      const fs::path& clients;
      const fs::path& replay_lock;
      const std::string& kept;
      ~Undo() {
        set_api_clients_publish_fault_for_testing({});
        // remove_all because the planted entry may be a folder. It removes a symbolic link itself
        // and does not follow it.
        fs::remove_all(replay_lock);
        // The planted entry has to go before the registry is written again: opening a FIFO for
        // writing would wait for a reader, and a link would lead the bytes elsewhere.
        fs::remove_all(clients);
        testing::write_file(clients, kept);
      }
    } undo{clients, replay_lock, kept};
    c.plant();
    std::vector<CurlResult> refused;
    if (c.requests) {
      // The order matters: the message comes first and the A2A call second, because the check of
      // the A2A form below reads the answer at index 1.
      refused.push_back(message());
      refused.push_back(curl(
          server, "/a2a",
          concat(post_json(R"({"jsonrpc":"2.0","id":7,"method":"GetTask","params":{"id":"x"}})"),
                 bearer(token))));
    }
    // Each pairing asks for a new id, n2 and upwards, so that a conflict with an enrolled node can
    // never be the reason for the refusal.
    if (!c.file.empty()) {
      refused.push_back(curl(server, "/v1/pairings/accept",
                             concat(post_json(R"({"node_id":"n)" + std::to_string(++node) +
                                              R"(","api_url":"https://n.example:1"})"),
                                    {"-H", std::string("X-Tamrel-Pairing-Code: ") + kCode})));
    }
    for (const CurlResult& answer : refused) {
      EXPECT_EQ(answer.status, 503) << answer.output;
      EXPECT_EQ(refusal_message(answer.body), c.reason) << answer.body;
      // These are faults of the server, so no answer may ask the client for other credentials.
      EXPECT_EQ(answer.headers.find("WWW-Authenticate"), std::string::npos) << answer.headers;
    }
    if (c.requests) {
      const std::optional<nlohmann::json> a2a = parse_untrusted_json(refused[1].body);
      ASSERT_TRUE(a2a && a2a->contains("error")) << refused[1].body;
      // The request's own id comes back, which lets a JSON-RPC client match the refusal to its
      // call.
      EXPECT_EQ((*a2a)["id"], 7) << "the A2A error form";
    }
    // One event for each refused request, each with the cause.
    const std::vector<nlohmann::json> faults =
        testing::events_of_type(events_log_path(), "api_server_fault");
    // The log grows over the whole test, so the events of earlier cases are subtracted. The first
    // four cases add three events each, the full disk one and the two lock cases two each, 17 in
    // the end.
    ASSERT_EQ(faults.size(), events_before + refused.size());
    for (std::size_t i = events_before; i < faults.size(); ++i) {
      EXPECT_EQ(faults[i]["reason"], c.reason);
      // For the lock cases both sides are empty: the event names a file only when the registry is
      // at fault.
      EXPECT_EQ(faults[i].value("file", std::string()), c.file.string());
    }
    events_before = faults.size();
  }
  EXPECT_EQ(message().status, 202) << "every fault undone, the server serves again";
}

// The coalesced stamps' interval for one test.
struct StampInterval {
  // The interval is one setting for the whole process, so it reaches servers that the test starts
  // afterwards.
  explicit StampInterval(std::chrono::milliseconds interval) {
    set_api_client_stamp_interval(interval);
  }
  // Puts the default back even after a failed ASSERT. Declared before the server in a test, this
  // object is destroyed after it, so the server keeps the test's interval until it is gone.
  ~StampInterval() { set_api_client_stamp_interval(kApiClientStampInterval); }
};

// A client's last-seen stamp waits for the interval; a server that stops first writes it.
TEST_F(ApiServe, AStopWritesTheLastSeenStampsStillPending) {
  // An hour is far longer than the test, so a stamp that does reach the file cannot have been
  // written because the interval ran out.
  const StampInterval waiting(std::chrono::hours(1));
  ApiServerThread server(options());
  const std::string token = enroll(server, "n1");
  // Writes whatever is pending from before, so that only the request below can leave a stamp.
  ASSERT_TRUE(flush_api_client_stamps());
  // Enrolling does not count as being seen: the field is still empty until the token is used.
  ASSERT_EQ(read_api_clients().at(0).last_seen_at, "");
  EXPECT_EQ(curl(server, "/v1/agents", bearer(token)).status, 200);
  EXPECT_EQ(read_api_clients().at(0).last_seen_at, "") << "within the interval";
  EXPECT_EQ(server.stop(), 0);
  // Read only after stop() has returned, so the write has to be part of the stop and not something
  // that happens later.
  EXPECT_FALSE(read_api_clients().at(0).last_seen_at.empty());
}

// A client disabled by hand in place, keeping the file's size, the moment the server has
// published the file (so within a tick of its own change time): the next request is refused,
// and the server's next stamp write, which rewrites the file, keeps the disable.
TEST_F(ApiServe, ASameSizeDisableRightAfterTheServersRewriteIsSeenAndKept) {
  // With no interval a stamp is written with the request that causes it, which the end of each
  // round relies on.
  const StampInterval at_once(std::chrono::milliseconds(0));
  // The edit has to meet a narrow moment after the publishing, so it is tried several times.
  constexpr int kRounds = 20;
  ApiServerThread server(options());
  const std::filesystem::path path = api_clients_path();
  // A token is the prefix, the client id, a dot and the secret. The id is what identifies the row
  // in the registry.
  auto client_id = [](const std::string& token) {
    const std::size_t start = kAccessTokenPrefix.size();
    return token.substr(start, token.find('.') - start);
  };
  // Where the row's enabled cell starts.
  auto enabled_cell = [](const std::string& text, const std::string& id) -> std::size_t {
    // The line break before the id and the tab after it tie the match to the first column, so the
    // same text in another cell does not count.
    std::size_t at = text.find("\n" + id + "\t");
    if (at == std::string::npos) return std::string::npos;
    at += 1;
    // Starts at the first cell of the row and passes five tabs, which leads to the sixth cell: in
    // "id\ta\tb\tc\td\ttrue" it stops at the "t" of "true".
    for (int tab = 0; tab < 5; ++tab) at = text.find('\t', at) + 1;
    return at;
  };
  std::string token = enroll(server, "n0");
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = client_id(token);
    ASSERT_EQ(curl(server, "/v1/agents", bearer(token)).status, 200) << round;
    // Taken just before the enrollment that publishes the file, so that the editor can recognize
    // the new file by its identity.
    const std::optional<platform::FileIdentity> before = platform::followed_file_identity(path);
    ASSERT_TRUE(before);
    std::atomic<bool> give_up{false};
    std::atomic<bool> edited{false};
    // Watches without a pause, so that the edit follows the publishing as closely as possible. It
    // ends after one edit, or when the main thread gives up.
    std::thread editor([&] {
      while (!give_up) {
        const std::optional<platform::FileIdentity> now = platform::followed_file_identity(path);
        // Publishing puts a new file in place of the old one, so a new inode means that the
        // server's version is there. An edit made before that would be lost with the old file.
        if (!now || now->inode == before->inode) continue;
        const std::size_t cell = enabled_cell(read_file(path), id);
        ASSERT_NE(cell, std::string::npos);
        // Opened for reading and writing the stream does not truncate the file, so inode and size
        // stay as they were and only the change time tells that something happened.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(cell));
        file.write("no  ", 4);  // was "true": the same size, in place
        edited = true;
        return;
      }
    });
    const std::string next = enroll(server, "n" + std::to_string(round + 1));  // publishes
    // Releases the editor if it never saw a new inode. The edited flag is then still false, and
    // the ASSERT below reports a round that tested nothing.
    give_up = true;
    // Joined before any ASSERT can leave the test, because destroying a thread that is still
    // joinable ends the program.
    editor.join();
    ASSERT_TRUE(edited) << round;
    // Sent without any pause after the edit. A server that judged the file by its size, or by a
    // coarse time, would still accept the old row here.
    const CurlResult refused = curl(server, "/v1/agents", bearer(token));
    EXPECT_EQ(refused.status, 401) << round;
    EXPECT_EQ(refusal_message(refused.body), "access token client not found") << round;
    // The next client's first request of the minute has its stamp written at once.
    ASSERT_EQ(curl(server, "/v1/agents", bearer(next)).status, 200) << round;
    const std::string text = read_file(path);
    // The row is looked up again by its id, since the file has been rewritten meanwhile. The cell
    // must still hold the edited text with its two padding blanks.
    EXPECT_EQ(text.compare(enabled_cell(text, id), 4, "no  "), 0) << round << "\n" << text;
    // Shows that the server really wrote after the edit; without such a write the check above
    // would prove nothing about keeping the disable.
    bool stamped = false;
    for (const ApiClientRecord& record : read_api_clients())
      if (record.client_id == client_id(next)) stamped = !record.last_seen_at.empty();
    EXPECT_TRUE(stamped) << "the server rewrote the file after the edit";
    // The next round disables the client enrolled in this one, so after the last round only the
    // newest client is still enabled, which the final loop checks.
    token = next;
  }
  for (const ApiClientRecord& record : read_api_clients())
    EXPECT_EQ(record.enabled, record.client_id == client_id(token)) << record.client_id;
}

TEST_F(ApiServe, AGeneratedPairingCodeIsShownOnceAndStoredNowhere) {
  ApiOptions o = options();
  // A code made of blanks counts as none, so the server generates one for this run.
  o.pairing_code = "  ";
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Both streams are captured only around the start, because that is when the code is shown.
  ApiServerThread server(o);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  const std::string prefix = "Pairing code for this run (not stored): ";
  ASSERT_TRUE(err.starts_with(prefix)) << err;
  // The prefix is cut off and the line end trimmed, which leaves the bare code.
  const std::string code = trim_ascii(err.substr(prefix.size()));
  EXPECT_EQ(code.size(), 30u);
  // Standard output is often kept or piped on, so the code must appear only on the error stream.
  EXPECT_EQ(out.find(code), std::string::npos);
  // Proves that the text shown really is the code the server compares with.
  CurlResult enrolled = curl(server, "/v1/pairings/accept",
                             concat(post_json(R"({"node_id":"n1","host":"h"})"),
                                    {"-H", "X-Tamrel-Pairing-Code: " + code}));
  EXPECT_EQ(enrolled.status, 200) << enrolled.output;
  // Stopped before the search, so that whatever the server writes on its way out is searched too.
  server.stop();
  // Goes through every regular file below the test's folder, the event log and the registries
  // included, and looks for the code as plain text.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(env.dir.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).find(code), std::string::npos) << entry.path();
  }
}

// Covers what a relay refuses before anything leaves it: targets it must not contact, bodies it
// cannot use and methods it does not pass on. Nothing listens for these nodes, so a forward would
// show up as another status.
TEST_F(ApiServe, RelayRefusesToSendStoredCredentialsOverHttp) {
  ApiServerThread relay(options(false, true));
  CurlResult health = curl(relay, "/health");
  EXPECT_EQ(json_string_field(health.body, "service"), "tamrel-relay");
  // The token comes from the node route here, and it is accepted on the relay routes below.
  const std::string token = enroll(relay, "sender", "/v1/nodes/register");
  NodeRecord plain;
  plain.node_id = "plain";
  plain.display_name = "plain";
  plain.api_url = "http://127.0.0.1:9";
  // Shaped like an access token, which is what the relay would present to this node, and the
  // address is plain HTTP. It must be refused before the token is sent.
  plain.pairing_code = "tmat-x.y";
  plain.transport = "api";
  NodeRecord disabled = plain;
  // The address of this one is good, so only the disabled flag can be the reason why it is not
  // found.
  disabled.node_id = "off";
  disabled.api_url = "https://127.0.0.1:9";
  disabled.enabled = false;
  NodeRecord coded = plain;
  coded.node_id = "coded";
  coded.api_url = "https://127.0.0.1:9";
  // The address is good here as well, but the stored text is an enrollment code instead of an
  // access token.
  coded.pairing_code = "tpc-11111111-22222222-33333333";
  // This replaces the whole list, so the row of "sender" is gone. Its token still works because
  // the access clients are kept in a file of their own.
  write_nodes(nodes_registry_path(), {plain, disabled, coded});
  const std::string nodes_before = read_file(nodes_registry_path());

  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  // Each row has a single thing wrong. A disabled node is answered like an unknown one, a blank
  // "to" is not replaced by "target", and in a batch two different target nodes are a conflict
  // instead of the first one winning.
  const std::vector<Case> cases = {
      {"/v1/relay/messages", R"({"to_node":"plain","to":"a","body":"b"})", 400,
       "relay target node api_url must use HTTPS"},
      {"/v1/relay/messages", R"({"to_node":"off","to":"a","body":"b"})", 404,
       "relay target node not registered"},
      {"/v1/relay/messages", R"({"to_node":"ghost","to":"a","body":"b"})", 404,
       "relay target node not registered"},
      {"/v1/relay/messages", R"({"to":"a","body":"b"})", 400, "relay message missing to_node"},
      {"/v1/relay/messages", R"({"to_node":"plain","to":"  ","target":"a","body":"b"})", 400,
       "relay message missing target or body"},
      {"/v1/relay/a2a",
       R"({"jsonrpc":"2.0","method":"SendMessage","params":{"metadata":{"tamrelTargetNode":"plain"}}})",
       400, "relay target node A2A endpoint must use HTTPS"},
      {"/v1/relay/a2a", "not json", 400, "relay A2A body is not valid JSON"},
      {"/v1/relay/a2a",
       R"([{"params":{"metadata":{"tamrelTargetNode":"a"}}},{"params":{"metadata":{"tamrelTargetNode":"b"}}}])",
       400, "relay A2A request contains conflicting target node identities"},
      {"/v1/relay/a2a", R"([1,{"params":{}}])", 400,
       "relay A2A request is missing X-Tamrel-Target-Node or metadata.tamrelTargetNode"},
      {"/v1/relay/a2a",
       R"({"method":"SendMessage","params":{"metadata":{"tamrelTargetNode":"off"}}})", 404,
       "relay target node not registered or disabled"},
      // A pairing code enrolls; it never travels as a bearer token.
      {"/v1/relay/a2a",
       R"({"method":"message/send","params":{"metadata":{"tamrelTargetNode":"coded"}}})", 400,
       "relay target node stores an enrollment code instead of a durable access token"},
  };
  for (const Case& c : cases) {
    // The headers are made anew for each case, so that no case is refused for a repeated request
    // id.
    CurlResult r = curl(relay, c.path, concat(post_json(c.body), bearer(token)));
    EXPECT_EQ(r.status, c.status) << c.body << "\n" << r.output;
    EXPECT_EQ(refusal_message(r.body), c.error) << c.body;
  }
  EXPECT_EQ(read_file(nodes_registry_path()), nodes_before);

  // Only sends are relayed: the node sees every relay client as the relay, so anything else
  // would read or steer other clients' tasks. Refused before the node is even looked up.
  struct Refusal {
    std::string body, method;
  };
  // The names are compared exactly: "sendmessage" is refused although it differs from SendMessage
  // only in case. In the batch the first entry would pass, so the one that is named is CancelTask.
  const std::vector<Refusal> refusals = {
      {R"({"jsonrpc":"2.0","id":1,"method":"GetTask","params":{"id":"t1"}})", "GetTask"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ListTasks","params":{}})", "ListTasks"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tasks/get","params":{"id":"t1"}})", "tasks/get"},
      {R"({"jsonrpc":"2.0","id":1,"method":"CreateTaskPushNotificationConfig","params":{}})",
       "CreateTaskPushNotificationConfig"},
      {R"({"jsonrpc":"2.0","id":1,"method":"sendmessage","params":{}})", "sendmessage"},
      {R"({"jsonrpc":"2.0","id":1,"method":"SendStreamingMessage","params":{}})",
       "SendStreamingMessage"},
      {R"({"message":{"role":"user","parts":[{"text":"x"}]}})", "(none)"},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", "7"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"SendMessage"},{"jsonrpc":"2.0","id":2,"method":"CancelTask"}])",
       "CancelTask"},
      {"[]", "(none)"},
  };
  for (const Refusal& c : refusals) {
    // The target is not registered. A 403 instead of a 404 therefore shows that the method is
    // judged before the node is looked up.
    CurlResult r = curl(
        relay, "/v1/relay/a2a",
        concat(post_json(c.body), concat(bearer(token), {"-H", "X-Tamrel-Target-Node: ghost"})));
    EXPECT_EQ(r.status, 403) << c.body << "\n" << r.output;
    std::optional<nlohmann::json> answer = parse_untrusted_json(r.body);
    ASSERT_TRUE(answer.has_value()) << r.body;
    // A single JSON-RPC request is answered in JSON-RPC with its id; anything else in the
    // HTTP+JSON error form.
    if (c.body.starts_with("{\"jsonrpc\"")) {
      EXPECT_EQ((*answer)["id"], 1) << r.body;
      // The JSON-RPC code for a method that is not found.
      EXPECT_EQ((*answer)["error"]["code"], -32601) << r.body;
    } else {
      EXPECT_EQ((*answer)["error"]["status"], "PERMISSION_DENIED") << r.body;
    }
    // The text names what was refused: the method as it was sent, the JSON text of a value that is
    // no string, here 7, or "(none)" when there is no method.
    EXPECT_EQ((*answer)["error"]["message"],
              "the relay forwards SendMessage only; refused method: " + c.method);
  }
  // A header that names one node and metadata that names another: neither is chosen.
  CurlResult conflicting = curl(
      relay, "/v1/relay/a2a",
      concat(
          post_json(
              R"({"jsonrpc":"2.0","id":1,"method":"SendMessage","params":{"metadata":{"tamrelTargetNode":"coded"}}})"),
          concat(bearer(token), {"-H", "X-Tamrel-Target-Node: plain"})));
  EXPECT_EQ(conflicting.status, 400) << conflicting.output;
  EXPECT_EQ(refusal_message(conflicting.body),
            "relay A2A request contains conflicting target node identities");
  // Looks at the log of the whole test: none of the requests above got as far as a forward.
  EXPECT_EQ(events_text().find("relay_a2a_forward"), std::string::npos);
}

// A standard A2A client sends no Tamrel request id: the relay forwards it, in the version its
// method belongs to when it names none. A request id that is sent is still checked for replays.
TEST_F(ApiServe, RelayA2aAdmitsStandardClientsAndForwardsTheirVersion) {
  // Guards the list below, which the node's handler fills on another thread while the test reads
  // it.
  std::mutex mutex;
  std::vector<std::string> versions;
  testing::LoopbackServer node_server(
      [&](const std::string& request) -> std::optional<std::string> {
        // Header names do not depend on case, so the head is lowered before the search.
        const std::string head = to_lower_ascii(request.substr(0, request.find("\r\n\r\n")));
        const std::size_t at = head.find("\r\na2a-version: ");
        {
          const std::lock_guard lock(mutex);
          // The text "\\r\\na2a-version: " is 15 characters long, so the value starts at at + 15
          // and ends at the next line break, searched from at + 2 to pass the one in front of the
          // name. A request without the header is recorded as an empty text, so it still counts as
          // forwarded.
          versions.push_back(at == std::string::npos
                                 ? std::string()
                                 : head.substr(at + 15, head.find("\r\n", at + 2) - at - 15));
        }
        // The answer repeats the id of the request, so the client behind the relay can be given a
        // matching one.
        const nlohmann::json body =
            nlohmann::json::parse(request.substr(request.find("\r\n\r\n") + 4));
        const nlohmann::json answer = {
            {"jsonrpc", "2.0"},
            {"id", body["id"]},
            {"result", {{"kind", "task"}, {"id", "t1"}, {"status", {{"state", "working"}}}}}};
        return testing::http_response(200, answer.dump());
      },
      testing::LoopbackTls{&server_cert, nullptr});
  ApiServerThread relay(options(false, true));
  const std::string token = enroll(relay, "sender", "/v1/nodes/register");
  NodeRecord node;
  node.node_id = "n1";
  node.display_name = "n1";
  node.api_url = node_server.url("");
  // The stored text has the form of an access token, since the relay refuses to use an enrollment
  // code for a forward.
  node.pairing_code = "tmat-node.secret";
  node.transport = "api";
  write_nodes(nodes_registry_path(), {node});

  // Builds one message whose messageId and JSON-RPC id both come from the number, so that answers
  // can be told apart.
  auto send = [](const std::string& method, int id) {
    return nlohmann::json{{"jsonrpc", "2.0"},
                          {"id", id},
                          {"method", method},
                          {"params",
                           {{"message",
                             {{"messageId", "m" + std::to_string(id)},
                              {"role", "user"},
                              {"parts", {{{"text", "hi"}}}}}},
                            {"metadata", {{"tamrelTargetNode", "n1"}}}}}}
        .dump();
  };
  // Only the token, without the request id and timestamp that bearer() adds: this is all that a
  // standard A2A client sends.
  const std::vector<std::string> token_only = {"-H", "Authorization: Bearer " + token};
  struct Case {
    std::string name, method;
    std::vector<std::string> headers;
    std::string forwarded_version;
  };
  // Without a header the method decides: message/send belongs to 0.3 and SendMessage to 1.0. A
  // header that is present wins, even when it disagrees with the method.
  const Case cases[] = {
      {"0.3 client", "message/send", {}, "0.3"},
      {"1.0 client", "SendMessage", {}, "1.0"},
      {"header wins", "message/send", {"-H", "A2A-Version: 1.0"}, "1.0"},
      {"header 0.3", "SendMessage", {"-H", "A2A-Version: 0.3"}, "0.3"},
  };
  int id = 0;
  for (const Case& c : cases) {
    CurlResult r = curl(relay, "/v1/relay/a2a",
                        concat(post_json(send(c.method, ++id)), concat(token_only, c.headers)));
    EXPECT_EQ(r.status, 200) << c.name << "\n" << r.output;
    EXPECT_EQ(parse_untrusted_json(r.body).value_or(nlohmann::json())["id"], id) << r.body;
    // Locked because the node's thread may still be using the list. The count equals the number of
    // cases so far, so each request was forwarded exactly once.
    const std::lock_guard lock(mutex);
    ASSERT_EQ(versions.size(), static_cast<std::size_t>(id)) << c.name;
    EXPECT_EQ(versions.back(), c.forwarded_version) << c.name;
  }

  // A request id is optional, but one that is sent is checked: its replay is refused with the
  // request's own id, and nothing is forwarded.
  const std::vector<std::string> with_id = {
      "-H", "X-Tamrel-Request-Id: once-only", "-H",
      "X-Tamrel-Timestamp: " + std::to_string(current_unix_seconds())};
  // The same request id is sent twice in bodies with different JSON-RPC ids, 41 and 42. The
  // refusal has to carry 42, the id of the request it answers.
  CurlResult first = curl(relay, "/v1/relay/a2a",
                          concat(post_json(send("SendMessage", 41)), concat(token_only, with_id)));
  EXPECT_EQ(first.status, 200) << first.output;
  CurlResult replay = curl(relay, "/v1/relay/a2a",
                           concat(post_json(send("SendMessage", 42)), concat(token_only, with_id)));
  EXPECT_EQ(replay.status, 409) << replay.output;
  const nlohmann::json refused = parse_untrusted_json(replay.body).value_or(nlohmann::json());
  EXPECT_EQ(refused["jsonrpc"], "2.0") << replay.body;
  EXPECT_EQ(refused["id"], 42);
  EXPECT_EQ(refused["error"]["message"], "duplicate request id rejected");
  {
    const std::lock_guard lock(mutex);
    // Four cases and the first use of the id make five forwards; the replay added none.
    EXPECT_EQ(versions.size(), static_cast<std::size_t>(id) + 1);
  }

  // Tokens that are not the token: refused 401 in the A2A form, with the challenge.
  for (const std::string& presented :
       {token.substr(0, token.size() - 1), token + "x", std::string()}) {
    std::vector<std::string> auth;
    // One character short, one too many, and no token at all, in which case the header is left
    // out.
    if (!presented.empty()) auth = {"-H", "Authorization: Bearer " + presented};
    CurlResult r = curl(relay, "/v1/relay/a2a", concat(post_json(send("SendMessage", 50)), auth));
    EXPECT_EQ(r.status, 401) << r.output;
    EXPECT_NE(r.headers.find("WWW-Authenticate: Bearer"), std::string::npos) << r.headers;
    const nlohmann::json body = parse_untrusted_json(r.body).value_or(nlohmann::json());
    EXPECT_TRUE(body["error"].is_object()) << r.body;
  }
  const std::lock_guard lock(mutex);
  // Still five: no request with a bad token reached the node.
  EXPECT_EQ(versions.size(), static_cast<std::size_t>(id) + 1);
}

// A node that refuses the relay's stored token (set up again since) is the relay's failure, not
// the client's: 502 naming the node, never the 401 that makes a client drop a good token. A bad
// client token is still the client's 401, and reaches no node. HTTP+JSON paths under the A2A
// route are unsupported operations, answered before any credential is asked for.
TEST_F(ApiServe, RelayA2aSaysWhoseCredentialsFailed) {
  // Counts what reaches the node. It is atomic because the node's handler runs on another thread.
  std::atomic<int> forwarded = 0;
  testing::LoopbackServer node_server(
      [&](const std::string&) -> std::optional<std::string> {
        // The node answers every request with a 401, as one does that no longer knows the relay's
        // token.
        ++forwarded;
        return testing::http_response(
            401, R"({"error":{"code":401,"message":"A2A bearer token was not accepted"}})");
      },
      testing::LoopbackTls{&server_cert, nullptr});
  ApiServerThread relay(options(false, true));
  const std::string token = enroll(relay, "sender", "/v1/nodes/register");
  NodeRecord node;
  node.node_id = "n1";
  node.display_name = "n1";
  node.api_url = node_server.url("");
  node.pairing_code = "tmat-stale.secret";
  node.transport = "api";
  write_nodes(nodes_registry_path(), {node});
  const std::string send =
      R"({"jsonrpc":"2.0","id":9,"method":"SendMessage","params":{"message":{"messageId":"m",)"
      R"("role":"ROLE_USER","parts":[{"text":"hi"}]},"metadata":{"tamrelTargetNode":"n1"}}})";

  struct Case {
    std::string name, path, method, body;
    std::vector<std::string> auth;
    int status;
    std::string code;  // the A2A local code
    // A running total and not a number for the single case, so the order of the table matters.
    int forwarded;     // requests the node has seen after the case
  };
  const std::vector<std::string> good = {"-H", "Authorization: Bearer " + token};
  const std::vector<std::string> prefix = {
      "-H", "Authorization: Bearer " + token.substr(0, token.size() - 1)};
  // Only the second case may reach the node: the count is 0 after the bad token, 1 after the
  // forward, and stays 1 for the unsupported paths. Those give the same answer with a good token
  // and with none.
  const Case cases[] = {
      {"bad client token", "/v1/relay/a2a", "POST", send, prefix, 401, "", 0},
      {"stale relay token", "/v1/relay/a2a", "POST", send, good, 502,
       "TAMREL_RELAY_NODE_CREDENTIALS_REFUSED", 1},
      {"HTTP+JSON send, no credentials",
       "/v1/relay/a2a/message:send",
       "POST",
       "{}",
       {},
       400,
       "UnsupportedOperationError",
       1},
      {"HTTP+JSON send, good token", "/v1/relay/a2a/message:send", "POST", "{}", good, 400,
       "UnsupportedOperationError", 1},
      {"HTTP+JSON read",
       "/v1/relay/a2a/tasks/t1",
       "GET",
       "",
       {},
       400,
       "UnsupportedOperationError",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The read is a plain GET, so it gets neither a body nor a content type.
    std::vector<std::string> args =
        c.method == "POST" ? post_json(c.body) : std::vector<std::string>{};
    CurlResult r = curl(relay, c.path, concat(args, c.auth));
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(forwarded.load(), c.forwarded);
    const nlohmann::json body = parse_untrusted_json(r.body).value_or(nlohmann::json());
    if (c.status == 401) {
      EXPECT_NE(r.headers.find("WWW-Authenticate: Bearer"), std::string::npos) << r.headers;
      // A bad client token is answered with the challenge and carries no local code to compare.
      continue;
    }
    if (c.status == 502) {
      // The failure belongs to the relay, yet the answer still carries the client's own request id
      // and names the node that has to be enrolled again.
      EXPECT_EQ(body["id"], 9) << r.body;
      EXPECT_EQ(body["error"]["message"],
                "relay target node n1 refused the relay's credentials; enroll the node with the "
                "relay again");
    }
    EXPECT_EQ(testing::local_code(body), c.code) << r.body;
  }
  // The event tells the relay's operator about the refused credentials, since the client can do
  // nothing about them.
  EXPECT_NE(events_text().find("relay_a2a_node_refused_relay_credentials"), std::string::npos);
}

// Sends malformed, oversized and wrongly typed requests with valid credentials, so that the
// content alone is refused. Afterwards no row may have changed, and the server must still answer.
TEST_F(ApiServe, HostileRequestsAreAnsweredAndChangeNoClientOrNode) {
  ApiServerThread server(options());
  const std::string token = enroll(server, "n1");
  const std::string nodes_before = read_file(nodes_registry_path());
  // Only the ids are compared: a request with a good token may update the last-seen stamp in the
  // same file, so the text as a whole may differ.
  std::vector<std::string> clients_before;
  for (const ApiClientRecord& client : read_api_clients())
    clients_before.push_back(client.client_id);
  // One byte more than the limit, the smallest body that has to be refused for its size.
  testing::write_file(env.dir / "big.json", std::string(kApiMaxBodyBytes + 1, ' '));
  // Well-formed JSON nested 100000 levels deep, which would exhaust the stack of a reader that
  // recurses without a limit. It is treated like a body without a target.
  testing::write_file(env.dir / "deep.json", std::string(100000, '[') + std::string(100000, ']'));
  // Invalid UTF-8 travels in files: a process argument must be valid text.
  testing::write_file(env.dir / "bad_message.json", "{\"to\":\"mail\xff\",\"body\":\"x\"}");
  // A lone first byte of a two-byte UTF-8 sequence; the text is invalid, so no node_id can be read
  // from it.
  testing::write_file(env.dir / "bad_node.json", "{\"node_id\":\"\xc3\",\"host\":\"h\"}");
  const std::vector<std::string> code = {"-H", std::string("X-Tamrel-Pairing-Code: ") + kCode};
  // A marker and not a real header: the loop below replaces it by a fresh set from bearer().
  const std::vector<std::string> auth = {"bearer"};  // a fresh request id for each case

  struct Case {
    std::string path;
    std::string body;  // "@file" sends a file
    std::vector<std::string> headers;
    int status;
    std::string error;  // empty: any JSON refusal
  };
  // Bodies that are no object count as lacking their first required field. One timestamp is no
  // number, the other does not fit into 64 bits, and both are refused with 401. A tab inside an id
  // is an error, unlike blanks around it, which are trimmed.
  const std::vector<Case> cases = {
      {"/v1/messages", "hello", auth, 400, "message request missing target"},
      {"/v1/messages", "[1,2]", auth, 400, "message request missing target"},
      {"/v1/messages", R"({"to":["mailbox"],"body":{"x":1}})", auth, 400, ""},
      {"/v1/messages", "@" + (env.dir / "bad_message.json").string(), auth, 400,
       "message request missing target"},
      {"/v1/messages", "@" + (env.dir / "big.json").string(), auth, 413, ""},
      {"/v1/messages", "@" + (env.dir / "deep.json").string(), auth, 400,
       "message request missing target"},
      {"/v1/messages",
       R"({"to":"mailbox","body":"x"})",
       {"-H", "Authorization: Bearer " + token, "-H", "X-Tamrel-Request-Id: r1", "-H",
        "X-Tamrel-Timestamp: soon"},
       401,
       ""},
      {"/v1/messages",
       R"({"to":"mailbox","body":"x"})",
       {"-H", "Authorization: Bearer " + token, "-H", "X-Tamrel-Request-Id: r2", "-H",
        "X-Tamrel-Timestamp: 99999999999999999999"},
       401,
       ""},
      {"/v1/nodes/register", "hello", code, 400, "node registration missing node_id"},
      {"/v1/nodes/register", R"([{"node_id":"x"}])", code, 400,
       "node registration missing node_id"},
      {"/v1/nodes/register", R"({"node_id":"a\tb","host":"h"})", code, 400,
       "node registration fields must not contain control characters"},
      {"/v1/nodes/register", R"({"node_id":"a","name":"x\ny","host":"h"})", code, 400,
       "node registration fields must not contain control characters"},
      {"/v1/nodes/register", R"({"node_id":"a","host":"h\r\nb\tc"})", code, 400,
       "node registration fields must not contain control characters"},
      {"/v1/nodes/register", "@" + (env.dir / "bad_node.json").string(), code, 400,
       "node registration missing node_id"},
      {"/v1/nodes/register", "@" + (env.dir / "big.json").string(), code, 413, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-X", "POST", "--data-binary", c.body};
    // One shared set of headers would repeat its request id, and from the second case on the
    // answer would be about a replay instead of the body.
    const std::vector<std::string> headers = c.headers == auth ? bearer(token) : c.headers;
    args.insert(args.end(), headers.begin(), headers.end());
    CurlResult r = curl(server, c.path, args);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 80) << "\n" << r.output;
    // Even the refusals whose text is not compared have to be JSON objects, so that a client can
    // always parse them.
    EXPECT_TRUE(is_json_object_text(r.body)) << r.body.substr(0, 200);
    if (!c.error.empty()) {
      EXPECT_EQ(json_string_field(r.body, "error"), c.error) << c.body;
    }
  }
  EXPECT_EQ(read_file(nodes_registry_path()), nodes_before);
  std::vector<std::string> clients_after;
  for (const ApiClientRecord& client : read_api_clients())
    clients_after.push_back(client.client_id);
  EXPECT_EQ(clients_after, clients_before);
  EXPECT_EQ(curl(server, "/health").status, 200) << "the server still answers";
}

// A router that raises, and one that shows what it was given.
HttpResponse raising_router(HttpRequest, const ApiOptions&, const ApiRequestContext&) {
  throw std::runtime_error("router broke");
}
// Shows the principal that the server established and, separately, whether the client's header of
// that name reached the router. Header names are looked up in lower case.
HttpResponse echo_router(HttpRequest request, const ApiOptions&, const ApiRequestContext&) {
  HttpResponse response;
  response.status = 200;
  response.body = "principal=[" + request.tls_client_principal + "] header=" +
                  (request.headers.contains("x-tamrel-tls-client-principal") ? "yes" : "no");
  return response;
}

TEST_F(ApiServe, RouterFailuresAnswer500InBothModesAndSpoofedIdentityHeadersAreDropped) {
  // The two modes log under different event types, so the entry of the first round cannot satisfy
  // the check of the second.
  for (bool tls : {false, true}) {
    ApiServerSettings settings;
    settings.router = raising_router;
    ApiServerThread server(options(tls), settings);
    CurlResult failed = curl(server, "/v1/health");
    EXPECT_EQ(failed.status, 500) << failed.output;
    // The client gets a general text. What the router threw appears only in the log, which is
    // checked below.
    EXPECT_EQ(json_string_field(failed.body, "error"), "API request processing failed");
    // The log is read after the stop, when the event has surely been written.
    server.stop();
    EXPECT_NE(events_text().find(tls ? "\"event_type\":\"api_tls_connection_failed\""
                                     : "\"event_type\":\"api_http_connection_failed\""),
              std::string::npos);
    EXPECT_NE(events_text().find("router broke"), std::string::npos);
  }
  ApiServerSettings settings;
  settings.router = echo_router;
  ApiServerThread server(options(), settings);
  // The connection is plain, so there is no client certificate behind the name. The principal
  // stays empty and the header is removed before the router sees it.
  CurlResult echoed = curl(server, "/x", {"-H", "X-Tamrel-TLS-Client-Principal: n1"});
  EXPECT_EQ(echoed.body, "principal=[] header=no");
}

TEST_F(ApiServe, ATlsHandshakeFailureIsLoggedAndAnsweredWithNothing) {
  ApiServerThread server(options(true));
  platform::Socket client;
  ASSERT_TRUE(platform::connect_tcp_loopback(server.port(), client).ok());
  // A complete plain request sent to a TLS port: the server has to fail the handshake and must not
  // answer in the clear.
  const std::string plain = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  platform::socket_send(client, plain.data(), plain.size());
  // Bounds the loop below, so that a server that never closes makes the test fail instead of hang.
  ASSERT_TRUE(platform::set_socket_timeouts(client, 20000, 20000).ok());
  std::string received;
  char buffer[512];
  for (;;) {
    platform::SocketIo io = platform::socket_receive(client, buffer, sizeof buffer);
    // Zero is the end of the stream and a negative count an error or the timeout; both end the
    // reading.
    if (io.count <= 0) break;
    received.append(buffer, static_cast<std::size_t>(io.count));
  }
  // A TLS alert may come back, so the received bytes need not be empty; they only must not be
  // HTTP.
  EXPECT_EQ(received.find("HTTP/"), std::string::npos) << received;
  server.stop();
  EXPECT_NE(events_text().find("\"event_type\":\"api_tls_handshake_rejected\""), std::string::npos);
}

// A connection that sends nothing holds a worker until the client leaves or the server stops.
platform::Socket idle_connection(std::uint16_t port) {
  platform::Socket socket;
  // A failed connection is reported, but the socket is returned all the same, because an ASSERT
  // cannot leave a function that gives a value.
  EXPECT_TRUE(platform::connect_tcp_loopback(port, socket).ok());
  return socket;
}

// Reads until the server ends the connection. After 20 seconds of silence it gives up and returns
// what has come, so on a connection that the server keeps open it takes that long.
std::string read_all(const platform::Socket& socket) {
  EXPECT_TRUE(platform::set_socket_timeouts(socket, 20000, 20000).ok());
  std::string received;
  char buffer[1024];
  for (;;) {
    platform::SocketIo io = platform::socket_receive(socket, buffer, sizeof buffer);
    if (io.count <= 0) break;
    received.append(buffer, static_cast<std::size_t>(io.count));
  }
  return received;
}

// What the server reported of its parking: one count each time a connection entered it or left
// it for a worker.
class ParkingReports {
 public:
  // The callback refers to this object, so it must be declared before the server and outlive it.
  // It has to be attached before the settings are handed over.
  void attach(ApiServerSettings& settings) {
    settings.on_parked = [this](std::size_t count) {
      // The server reports from its own threads while the test polls the list.
      const std::lock_guard lock(mutex_);
      counts_.push_back(count);
    };
  }
  // Waits (bounded) until `reports` counts have come, the last of them `last`.
  bool wait_for(std::size_t reports, std::size_t last) {
    return testing::wait_until([&] {
      const std::lock_guard lock(mutex_);
      // The size is compared first, so back() is never called on an empty list as long as at least
      // one report is asked for. The last count has to match too: a later change makes the wait go
      // on.
      return counts_.size() >= reports && counts_.back() == last;
    });
  }

 private:
  std::mutex mutex_;
  // The counts in the order they came. A connection that is parked and then given to a worker
  // leaves two entries, 1 and 0.
  std::vector<std::size_t> counts_;
};

TEST_F(ApiServe, TheFortyFirstConnectionIsRefusedAtOnceAndAStopClosesTheRest) {
  for (bool tls : {false, true}) {
    // 8 workers and 32 queued, as the parking held 40 idle connections before it filled.
    ApiServerSettings settings;
    // Room for 40 connections, so that the next one finds the parking full.
    settings.max_parked = 40;
    ParkingReports parking;
    parking.attach(settings);
    ApiServerThread server(options(tls), settings);
    // One at a time, so that the listen backlog never overflows and the connections are parked
    // in the order they were made.
    std::vector<platform::Socket> held;
    for (std::size_t i = 1; i <= 40; ++i) {
      held.push_back(idle_connection(server.port()));
      // After the i-th connection there must be i reports, the last of them i. A connection that
      // had left the parking again would break this.
      ASSERT_TRUE(parking.wait_for(i, i));
    }
    std::string answer;
    if (tls) {
      // The refusal comes inside TLS, readable by a TLS client.
      testing::TlsTestClient refused(server.port());
      ASSERT_TRUE(refused.handshake());
      answer = refused.read_all();
    } else {
      // The client sends nothing: the refusal comes at once and does not wait for a request.
      platform::Socket refused = idle_connection(server.port());
      answer = read_all(refused);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_NE(answer.find(R"({"ok":"false","error":"API connection limit reached"})"),
              std::string::npos);
    EXPECT_EQ(server.stop(), 0);
    // These connections never sent a request, so the stop closes them without a byte of answer,
    // over TLS as well.
    for (const platform::Socket& socket : held) EXPECT_EQ(read_all(socket), "");
  }
}

// The reader's table of request heads, sent over a socket to a running server: every refusal
// comes back with its status and JSON error, every accepted head reaches the router.
// Holds every message request in the router until the server has begun to stop.
struct HeldRouter {
  // The state is static because the router is a plain function with no object behind it. One test
  // uses it and nothing resets it, so a second user would find it already released.
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  // Off while the test enrolls, since that request passes through this router too and would
  // otherwise wait forever.
  static inline bool holding = false;
  static inline bool released = false;
  static inline int entered = 0;
  // The bodies of the requests that were held. Each of them was read by the server and therefore
  // must be answered.
  static inline std::vector<std::string> routed;

  static HttpResponse route(HttpRequest request, const ApiOptions& options,
                            const ApiRequestContext& context) {
    std::unique_lock lock(mutex);
    if (holding) {
      ++entered;
      routed.push_back(json_string_field(request.body, "body"));
      changed.notify_all();
      // Waiting gives up the mutex, so other workers can enter and be held too. The condition is
      // checked first, so requests that arrive after the release pass straight through.
      changed.wait(lock, [] { return released; });
    }
    // Unlocked before the real router runs, so that the deliveries go on side by side and not one
    // at a time.
    lock.unlock();
    return route_api_request(std::move(request), options, context);
  }
  static void release() {
    // The flag is set under the mutex, so a worker that is just about to wait cannot miss the
    // wake-up.
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// What a client saw of its request: the whole answer, or nothing before the connection ended.
struct ClientOutcome {
  std::string answer;
  // Set when the connection fails after part of the answer has come, which tells a cut answer from
  // one that ended properly.
  bool reset_after_bytes = false;
};

// Sends one complete message request and reads to the end of the connection. A connection that
// cannot be made or a request that cannot be sent whole gives an empty outcome, the same as a
// connection closed without an answer.
ClientOutcome post_message_once(std::uint16_t port, const std::string& token,
                                const std::string& body) {
  ClientOutcome outcome;
  platform::Socket socket;
  if (!platform::connect_tcp_loopback(port, socket).ok()) return outcome;
  const std::string document = R"({"to":"mailbox","from":"alice","body":")" + body + R"("})";
  const std::string request =
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
      "\r\nX-Tamrel-Request-Id: " + random_hex_id() +
      "\r\nX-Tamrel-Timestamp: " + std::to_string(current_unix_seconds()) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(document.size()) +
      "\r\nConnection: close\r\n\r\n" + document;
  if (platform::socket_send(socket, request.data(), request.size()).count !=
      static_cast<long long>(request.size()))
    return outcome;
  // Longer than the 25 seconds that a stop leaves to requests by default, so that a slow but
  // proper answer is not taken for a lost one.
  EXPECT_TRUE(platform::set_socket_timeouts(socket, 60000, 60000).ok());
  char buffer[4096];
  for (;;) {
    platform::SocketIo io = platform::socket_receive(socket, buffer, sizeof buffer);
    // An error before the first byte is not marked: the client then knows that it got no answer.
    if (io.count < 0 && !outcome.answer.empty()) outcome.reset_after_bytes = true;
    if (io.count <= 0) break;
    outcome.answer.append(buffer, static_cast<std::size_t>(io.count));
  }
  return outcome;
}

// Stops the server while requests are held in the router and compares three views of the result:
// what the clients were told, what reached the router and what arrived in the mailbox.
TEST_F(ApiServe, AStopAnswersEveryRequestItReadAndDeliversNothingItRefused) {
  ApiServerSettings settings;
  settings.router = &HeldRouter::route;
  // Called when the listener is already closed, so the held requests can finish only after the
  // stop has begun. This makes the overlap certain instead of a matter of timing.
  settings.on_draining = [] { HeldRouter::release(); };
  ApiServerThread server(options(), settings);
  const std::string token = enroll(server, "n1");
  {
    // Set after the enrollment and before the first client starts, so that only the messages are
    // held.
    const std::lock_guard lock(HeldRouter::mutex);
    HeldRouter::holding = true;
  }
  constexpr int kClients = 50;
  // Sized before the threads start. Each thread writes only its own element, and the list is read
  // after the joins, so it needs no lock.
  std::vector<ClientOutcome> outcomes(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      outcomes[i] = post_message_once(server.port(), token, "m-" + std::to_string(i));
    });
  {
    // One request is read and held; the stop comes while it and others are in flight.
    std::unique_lock lock(HeldRouter::mutex);
    ASSERT_TRUE(HeldRouter::changed.wait_for(lock, std::chrono::seconds(30),
                                             [] { return HeldRouter::entered > 0; }));
  }
  // The clients are still running here and are joined afterwards, because their answers depend on
  // the stop.
  EXPECT_EQ(server.stop(), 0);
  for (std::thread& client : clients) client.join();

  std::set<std::string> accepted;
  for (int i = 0; i < kClients; ++i) {
    const ClientOutcome& outcome = outcomes[i];
    SCOPED_TRACE("client " + std::to_string(i) + ": " + outcome.answer);
    EXPECT_FALSE(outcome.reset_after_bytes);
    // No answer is allowed for a connection whose request was not read. Such a message must not
    // turn up in the mailbox, which the last comparison checks.
    if (outcome.answer.empty()) continue;
    ASSERT_TRUE(outcome.answer.starts_with("HTTP/1.1 202 ") ||
                outcome.answer.starts_with("HTTP/1.1 503 "));
    // Whatever the answer is, it has to announce the end of the connection, since the server is
    // going away.
    EXPECT_NE(outcome.answer.find("Connection: close"), std::string::npos);
    if (outcome.answer.starts_with("HTTP/1.1 202 ")) {
      const std::string body = outcome.answer.substr(outcome.answer.find("\r\n\r\n") + 4);
      EXPECT_EQ(json_field_dump(body, "accepted_by_tamrel"), "true");
      accepted.insert("m-" + std::to_string(i));
    }
  }
  // Every request that reached the router was answered, and answered as accepted.
  for (const std::string& body : HeldRouter::routed) EXPECT_TRUE(accepted.contains(body)) << body;
  // With nothing accepted the comparison below would hold for two empty sets and prove nothing.
  ASSERT_FALSE(accepted.empty());

  // Asks for as many files as there were accepted messages, since the deliveries may arrive after
  // the answers.
  std::vector<std::filesystem::path> files = testing::wait_for_mailbox_messages(
      resolve_state_root(), testing::kMailboxArrivalWait, accepted.size());
  // A multiset keeps duplicates, so a message that was delivered twice makes the comparison fail.
  std::multiset<std::string> delivered;
  for (const std::filesystem::path& file : files) {
    const std::string text = read_file(file);
    // The body sits inside the message's text; "m-1" must not be taken for "m-12".
    for (int i = 0; i < kClients; ++i) {
      const std::string body = "m-" + std::to_string(i);
      for (std::size_t at = text.find(body); at != std::string::npos;
           at = text.find(body, at + 1)) {
        const std::size_t end = at + body.size();
        // A digit behind the match means that a longer number was found, so the search goes on
        // with the next occurrence.
        if (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) continue;
        delivered.insert(body);
        // One file counts once for a body, even if its text should contain the body several times.
        break;
      }
    }
  }
  // Equality covers both directions: each accepted message arrived exactly once, and none that got
  // a 503 or no answer arrived at all.
  EXPECT_EQ(delivered, std::multiset<std::string>(accepted.begin(), accepted.end()));
}

TEST_F(ApiServe, TheRequestHeadTableAgainstTheLiveServer) {
  ApiServerThread server(options());
  // Each case has a connection of its own, since a refused head ends its connection and would take
  // the following cases with it.
  for (const testing::HttpHeadCase& c : testing::http_head_cases()) {
    SCOPED_TRACE(c.name);
    platform::Socket client = idle_connection(server.port());
    platform::socket_send(client, c.bytes.data(), c.bytes.size());
    // A head that never ends is cut short by the client's end of the stream.
    platform::shutdown_socket_sending(client);
    const std::string answer = read_all(client);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer.substr(0, 200);
    // "HTTP/1.1 " has nine characters, so the three digits of the status start at offset 9.
    const int status = std::stoi(answer.substr(9, 3));
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    // Status 0 marks a head that the reader accepts; which answer it then gets is up to the
    // router.
    if (c.status == 0) {
      // The router's answers: the health route, and a bearer refusal for any other path.
      EXPECT_TRUE(status == 200 || (status == 401 && json_string_field(body, "error") ==
                                                         "bearer access token required"))
          << answer;
    } else if (c.bytes.find("\r\n\r\n") == std::string::npos) {
      // Without the blank line the head is never complete. The end of the client's stream decides
      // the answer, whatever status the table names for these bytes.
      EXPECT_EQ(status, 400);
      EXPECT_EQ(json_string_field(body, "error"),
                "peer closed the connection before the HTTP request was complete");
    } else {
      EXPECT_EQ(status, c.status) << answer;
      EXPECT_EQ(json_string_field(body, "error"), c.error);
    }
  }
  // After the whole table a normal request still works, so no case has taken the server down.
  EXPECT_EQ(curl(server, "/health").status, 200);
}

// The heads the A2A listener refuses as well, with the API's own answers.
TEST_F(ApiServe, TheMalformedHeadTableAgainstTheLiveServer) {
  ApiServerThread server(options());
  for (const testing::MalformedHeadCase& c : testing::malformed_head_cases()) {
    SCOPED_TRACE(c.name);
    platform::Socket client = idle_connection(server.port());
    platform::socket_send(client, c.bytes.data(), c.bytes.size());
    platform::shutdown_socket_sending(client);
    const std::string answer = read_all(client);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer.substr(0, 200);
    // The table holds the answers of more than one listener; these are the ones for the API.
    EXPECT_EQ(std::stoi(answer.substr(9, 3)), c.api_status) << answer.substr(0, 400);
    // Heads with a target go to "/a2a" and are refused in the A2A error form.
    EXPECT_EQ(refusal_message(answer.substr(answer.find("\r\n\r\n") + 4)), c.api_error);
  }
  EXPECT_EQ(curl(server, "/health").status, 200);
}

// The hostile TLS openings against a running TLS server: each ends its own connection with a
// logged handshake refusal and no HTTP bytes, one after another, and the server still serves.
TEST_F(ApiServe, TheHostileTlsTableAgainstTheLiveServer) {
  ApiServerSettings settings;
  // Short bounds, so that the case that stalls ends within the test instead of after the default
  // times.
  settings.tls_io_timeout_ms = 200;
  // A stalled hello waits in the parking, which hands it over at the head deadline.
  settings.head_deadline = std::chrono::milliseconds(400);
  ApiServerThread server(options(true), settings);
  // Makes sure that the recorded hello is really there; empty bytes would turn the cases built
  // from it into different ones.
  ASSERT_GT(testing::tls_client_hello().size(), 100u);

  // Collects the reasons of all handshake refusals so far, in the order of the log. Without a log
  // it gives an empty list.
  auto rejections = [] {
    std::vector<std::string> reasons;
    if (!std::filesystem::exists(events_log_path())) return reasons;
    for (const nlohmann::json& line : testing::read_json_lines(events_log_path())) {
      if (line.value("event_type", "") == "api_tls_handshake_rejected")
        reasons.push_back(line.value("reason", ""));
    }
    return reasons;
  };
  const std::vector<testing::HostileTlsCase> cases = testing::hostile_tls_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    platform::Socket client = idle_connection(server.port());
    platform::socket_send(client, cases[i].bytes.data(), cases[i].bytes.size());
    // Here the client leaves in the middle of the opening, so there is nothing to read and only
    // the log shows the outcome.
    if (cases[i].close_after) {
      client.close();
    } else {
      EXPECT_EQ(read_all(client).find("HTTP/"), std::string::npos);
    }
    // The event may be written after the connection has closed, hence the wait. The cases run one
    // after another, so the refusal at index i belongs to case i.
    ASSERT_TRUE(testing::wait_until([&] { return rejections().size() > i; }));
    // The stalled hello runs into the deadline of the parking, which has a wording of its own; the
    // other cases fail with the reason in the table.
    const std::string expected = cases[i].name == std::string("stalled hello")
                                     ? "TLS deadline passed"
                                     : cases[i].error_prefix;
    EXPECT_TRUE(rejections()[i].starts_with(expected)) << rejections()[i];
  }
  CurlResult health = curl(server, "/v1/health");
  EXPECT_EQ(health.status, 200) << health.output;
}

TEST_F(ApiServe, AConnectionThatWaitedPastTheQueueDeadlineIsRefused) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ApiServerSettings settings;
    // With a single worker, one unfinished request is enough to keep everything else waiting.
    settings.workers = 1;
    // One nanosecond: any time spent in the queue is past the deadline, so the test need not wait
    // for it.
    settings.queue_deadline = std::chrono::nanoseconds(1);
    // After the handshake the worker waits for the request here instead of parking it again,
    // so that it stays the first connection's.
    settings.keep_alive_linger_ms = 20000;
    ParkingReports parking;
    parking.attach(settings);
    ApiServerThread server(options(tls), settings);
    // The one worker waits for the first request's body; the second request waits in the
    // queue. Each is parked and then handed over: two reports.
    const std::string waiting_for_body =
        "POST /v1/messages HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n";
    const std::string health = "GET /v1/health HTTP/1.1\r\nHost: a\r\n\r\n";
    std::string answer;
    if (tls) {
      testing::TlsTestClient first(server.port());
      ASSERT_TRUE(first.handshake());
      // The head announces ten bytes of body that are never sent, so the worker goes on waiting
      // for them.
      ASSERT_TRUE(first.send(waiting_for_body));
      ASSERT_TRUE(parking.wait_for(2, 0));
      testing::TlsTestClient second(server.port());
      ASSERT_TRUE(second.handshake()) << "the refusal shakes hands";
      answer = second.read_all();
    } else {
      platform::Socket first = idle_connection(server.port());
      platform::socket_send(first, waiting_for_body.data(), waiting_for_body.size());
      // One report when the connection enters the parking and one when it leaves for the worker:
      // two in all, the last count 0. Only then is the worker known to be taken.
      ASSERT_TRUE(parking.wait_for(2, 0));
      platform::Socket second = idle_connection(server.port());
      platform::socket_send(second, health.data(), health.size());
      // The second connection has gone through the parking too, which makes four reports, and is
      // now in the queue behind the busy worker.
      ASSERT_TRUE(parking.wait_for(4, 0));
      // Closing the first connection frees the worker, which then takes up the second and finds it
      // past its deadline.
      first.close();
      answer = read_all(second);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_NE(answer.find("connection queue deadline exceeded"), std::string::npos);
  }
}

TEST_F(ApiServe, TransientAcceptErrorsLeaveTheServerAcceptingAndOthersEndIt) {
  ApiServerThread server(options());
  {
    // Errors that concern one connection or one call. The server must pass over each of them and
    // then accept the real client.
    platform::testing::ScopedAcceptErrors errors({ECONNABORTED, ECONNRESET, EPROTO, EINTR, EAGAIN});
    CurlResult health = curl(server, "/v1/health");
    EXPECT_EQ(health.status, 200) << health.output;
  }
  EXPECT_EQ(curl(server, "/health").status, 200);
  {
    // Running out of file descriptors is not treated as passing: the loop ends, and the waiting
    // client is closed without an answer.
    platform::testing::ScopedAcceptErrors errors({EMFILE});
    platform::Socket client = idle_connection(server.port());
    EXPECT_EQ(read_all(client), "");
  }
  // The result of a loop that ended by an exception, whose text is compared in the next line.
  EXPECT_EQ(server.stop(), -1);
  EXPECT_EQ(server.error(), "accept failed: " + std::to_string(EMFILE));
}

// A handler waiting on the network (a relay forward to a node that never answers) opens the
// dispatch gate: other requests are answered meanwhile, and it takes the gate back after.
std::mutex slow_mutex;
std::condition_variable slow_changed;
// Tells the test that the handler has reached its wait; guarded by the mutex above like the flag
// below.
bool slow_inside = false;
// Set by the test to let the handler finish, and read by it to report how the wait ended.
bool slow_may_end = false;

HttpResponse slow_forward_router(HttpRequest request, const ApiOptions& options,
                                 const ApiRequestContext& context) {
  // Everything except the one slow path gets the real router, so the health requests below are
  // ordinary ones.
  if (request.target != "/slow") return route_api_request(std::move(request), options, context);
  {
    // The gate is open for the length of this block. The lock is declared after it and so is
    // released first, which means that the gate is taken back without holding the mutex.
    const DispatchGateOpening waiting_on_the_node;
    std::unique_lock lock(slow_mutex);
    slow_inside = true;
    slow_changed.notify_all();
    // Bounded, so that a server that does hold the gate makes the test fail in the end instead of
    // hanging.
    slow_changed.wait_for(lock, std::chrono::seconds(60), [] { return slow_may_end; });
  }
  // The text says whether the wait ended by the release or by its time limit, which the client
  // thread checks.
  return api_error_response(502, slow_may_end ? "released" : "never released");
}

TEST_F(ApiServe, AHandlerWaitingOnTheNetworkDoesNotHoldTheGate) {
  ApiServerSettings settings;
  settings.router = slow_forward_router;
  ApiServerThread server(options(), settings);
  std::thread slow([&] {
    CurlResult r = curl(server, "/slow");
    EXPECT_EQ(json_string_field(r.body, "error"), "released");
  });
  {
    std::unique_lock lock(slow_mutex);
    // Waits until the handler is inside its wait; only then does the health request below show
    // that the gate is open.
    ASSERT_TRUE(slow_changed.wait_for(lock, std::chrono::seconds(60), [] { return slow_inside; }));
  }
  EXPECT_EQ(curl(server, "/v1/health").status, 200) << "answered while the forward waits";
  {
    std::lock_guard lock(slow_mutex);
    slow_may_end = true;
  }
  slow_changed.notify_all();
  slow.join();
  // A further request after the slow one has ended shows that taking the gate back left it usable.
  EXPECT_EQ(curl(server, "/v1/health").status, 200);
}

// Clients that trickle their head or their TLS handshake are cut off at the (shortened) head
// deadline, each inside its own protocol, while another client is answered by the one worker.
TEST_F(ApiServe, SlowHeadsAndStalledHandshakesEndAtTheirDeadlines) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ApiServerSettings settings;
    // With one worker, a slow client that occupied it would keep the health request from being
    // answered.
    settings.workers = 1;
    settings.head_deadline = std::chrono::milliseconds(400);
    ApiServerThread server(options(tls), settings);
    platform::Socket slow = idle_connection(server.port());
    // Only the beginning of a TLS hello or of a request line, so neither side of the test ever
    // completes its opening.
    const std::string start = tls ? testing::tls_client_hello().substr(0, 20) : "GET /v1/hea";
    platform::socket_send(slow, start.data(), start.size());
    // Over TLS, a client that finished its handshake and then sends half a head.
    std::unique_ptr<testing::TlsTestClient> slow_head;
    if (tls) {
      slow_head = std::make_unique<testing::TlsTestClient>(server.port());
      ASSERT_TRUE(slow_head->handshake());
      ASSERT_TRUE(slow_head->send("GET /v1/hea"));
    }
    // Answered while the unfinished clients are still connected.
    EXPECT_EQ(curl(server, "/v1/health").status, 200);
    const std::string answer = read_all(slow);
    if (tls) {
      EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << "nothing in the clear";
      // This client has finished its handshake, so its refusal comes as a readable 408 inside TLS.
      // The one that never got that far gets no HTTP at all.
      const std::string late = slow_head->read_all();
      EXPECT_TRUE(late.starts_with("HTTP/1.1 408 ")) << late;
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
    }
    EXPECT_EQ(curl(server, "/v1/health").status, 200);
  }
}

// Reads one answer framed by its Content-Length.
std::string read_one_answer(const platform::Socket& socket) {
  EXPECT_TRUE(platform::set_socket_timeouts(socket, 20000, 20000).ok());
  std::string received;
  char buffer[1024];
  for (;;) {
    // Checked before each read, because a kept connection sends nothing after its answer and a
    // further read would wait for the timeout.
    if (testing::holds_whole_http_answer(received)) return received;
    platform::SocketIo io = platform::socket_receive(socket, buffer, sizeof buffer);
    // If the connection ends early, the part that has come is returned and the caller's checks
    // show what is lacking.
    if (io.count <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(io.count));
  }
}

// A connection persists by HTTP/1.1's rule: an HTTP/1.1 client keeps it unless it says close,
// an HTTP/1.0 client only when it asks.
TEST_F(ApiServe, AConnectionIsKeptUnlessTheClientSaysClose) {
  ApiServerSettings settings;
  settings.workers = 1;
  ApiServerThread server(options(), settings);
  platform::Socket client = idle_connection(server.port());
  // All of these go over the same socket, one after another, so each answer also proves that the
  // previous request left the connection open. A Connection header that names something else than
  // close does not end it.
  const std::vector<std::string> keeping = {
      "GET /v1/health HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",
      "GET /v1/health HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /v1/health HTTP/1.1\r\nHost: a\r\nConnection: TE\r\n\r\n",
      "GET /v1/health HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
  };
  for (const std::string& kept : keeping) {
    SCOPED_TRACE(kept);
    platform::socket_send(client, kept.data(), kept.size());
    const std::string answer = read_one_answer(client);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << answer;
  }
  // The one worker is free while the kept connection waits: another client is answered.
  EXPECT_EQ(curl(server, "/v1/health").status, 200);
  // Close wins over keep-alive in the same header and is recognized in any case. An HTTP/1.0
  // request that asks for nothing is closed as well.
  const std::vector<std::string> closing = {
      "GET /v1/health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
      "GET /v1/health HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Close\r\n\r\n",
      "GET /v1/health HTTP/1.0\r\n\r\n",
  };
  std::string first_closed;
  for (const std::string& request : closing) {
    SCOPED_TRACE(request);
    platform::Socket socket = idle_connection(server.port());
    platform::socket_send(socket, request.data(), request.size());
    const std::string last = read_all(socket);
    EXPECT_TRUE(last.starts_with("HTTP/1.1 200 ")) << last;
    EXPECT_NE(last.find("\r\nConnection: close\r\n"), std::string::npos) << last;
    if (first_closed.empty()) first_closed = last;
    // Byte for byte the same answer whichever way the client said it.
    EXPECT_EQ(last, first_closed);
  }
  // The connection that was kept through all the requests above still works, and it ends when the
  // client asks for it.
  platform::socket_send(client, closing[0].data(), closing[0].size());
  EXPECT_NE(read_all(client).find("\r\nConnection: close\r\n"), std::string::npos);

  // A refusal closes a kept connection whatever the client asked.
  platform::Socket refused = idle_connection(server.port());
  // An HTTP/1.1 request without a Host header is malformed, which makes it a simple way to get a
  // refusal while asking to keep the connection.
  const std::string bad = "GET /v1/health HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
  platform::socket_send(refused, bad.data(), bad.size());
  const std::string answer = read_all(refused);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
}

// One address keeps at most half the parking's places; its next connection is answered and
// closed, and a place given back is taken again.
TEST_F(ApiServe, OneAddressKeepsAtMostHalfTheParking) {
  ApiServerSettings settings;
  // Four places in all, so one address may keep two.
  settings.max_parked = 4;
  ApiServerThread server(options(), settings);
  const std::string kept = "GET /v1/health HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n";
  std::vector<platform::Socket> held;
  // Both connections come from the loopback address and take up its whole share.
  for (int i = 0; i < 2; ++i) {
    held.push_back(idle_connection(server.port()));
    platform::socket_send(held.back(), kept.data(), kept.size());
    const std::string answer = read_one_answer(held.back());
    EXPECT_NE(answer.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << answer;
  }
  platform::Socket third = idle_connection(server.port());
  platform::socket_send(third, kept.data(), kept.size());
  // The read ends because the server closes the connection after its answer. The request itself is
  // still served with 200: only the keeping is denied.
  const std::string closed = read_all(third);
  EXPECT_TRUE(closed.starts_with("HTTP/1.1 200 ")) << closed;
  EXPECT_NE(closed.find("\r\nConnection: close\r\n"), std::string::npos) << closed;

  // A kept connection asked to close gives its place back.
  const std::string closing = "GET /v1/health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  // The first of the two ends, which brings the address back below its share.
  platform::socket_send(held[0], closing.data(), closing.size());
  EXPECT_TRUE(read_all(held[0]).starts_with("HTTP/1.1 200 "));
  platform::Socket fourth = idle_connection(server.port());
  bool answered_kept = false;
  // The place is given back when the server ends the connection, just after its answer.
  for (int attempt = 0; attempt < 200 && !answered_kept; ++attempt) {
    platform::socket_send(fourth, kept.data(), kept.size());
    const std::string answer = read_one_answer(fourth);
    answered_kept = answer.find("\r\nConnection: keep-alive\r\n") != std::string::npos;
    // An attempt that was not kept has had its connection closed by the server, so the next one
    // needs a new socket.
    if (!answered_kept) fourth = idle_connection(server.port());
  }
  EXPECT_TRUE(answered_kept);
}

TEST_F(ApiServe, KeepAliveOverTlsNeedsNoNewHandshake) {
  ApiServerThread server(options(true));
  const std::string url = server.url("/v1/health");
  // One run of curl fetches the same URL twice, so it can reuse its connection. The count it
  // prints after each transfer is 1 for the first and 0 for the second, which needed no new
  // connection and thus no handshake.
  CurlResult both =
      run_curl({"--cacert", (env.dir / "ca.pem").string(), "-H", "Connection: keep-alive", "-w",
                "connects=%{num_connects}\n", url, url});
  EXPECT_EQ(both.exit_code, 0) << both.output;
  EXPECT_NE(both.output.find("connects=1\n"), std::string::npos) << both.output;
  EXPECT_NE(both.output.find("connects=0\n"), std::string::npos) << both.output;
  EXPECT_NE(both.output.find("Connection: keep-alive"), std::string::npos) << both.output;
}

// One TLS stream answers request after request, including one whose head comes in pieces, and
// waits between them without the one worker.
TEST_F(ApiServe, KeepAliveOverTlsAnswersSeveralRequestsOnOneStream) {
  ApiServerSettings settings;
  // With one worker, the curl request in the middle is answered only if the TLS client does not
  // hold it while it waits.
  settings.workers = 1;
  ApiServerThread server(options(true), settings);
  testing::TlsTestClient client(server.port());
  ASSERT_TRUE(client.handshake());
  const std::string kept = "GET /v1/health HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client.send(kept));
    const std::string answer = client.read_one_answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << answer;
  }
  // The first ten bytes, "GET /v1/he", leave the request line unfinished, so the connection waits
  // for the rest of its head.
  ASSERT_TRUE(client.send(kept.substr(0, 10)));
  EXPECT_EQ(curl(server, "/v1/health").status, 200) << "the worker is free meanwhile";
  // The remaining bytes complete the same request; the piece sent earlier must have been kept with
  // the connection.
  ASSERT_TRUE(client.send(kept.substr(10)));
  const std::string pieced = client.read_one_answer();
  EXPECT_TRUE(pieced.starts_with("HTTP/1.1 200 ")) << pieced;
  ASSERT_TRUE(client.send("GET /v1/health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const std::string last = client.read_all();
  EXPECT_TRUE(last.starts_with("HTTP/1.1 200 ")) << last;
  EXPECT_NE(last.find("\r\nConnection: close\r\n"), std::string::npos) << last;
}

// Clients that have sent part of a head (or of a TLS hello) wait without a worker: the one
// worker answers a whole request meanwhile.
TEST_F(ApiServe, ClientsThatSendSlowlyHoldNoWorker) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ApiServerSettings settings;
    settings.workers = 1;
    // One worker and one place in the queue: if the twenty slow clients took either, the requests
    // below would be refused or left waiting.
    settings.max_queued = 1;
    ApiServerThread server(options(tls), settings);
    const std::string start = tls ? testing::tls_client_hello().substr(0, 20) : "GET /v1/hea";
    std::vector<platform::Socket> slow;
    for (int i = 0; i < 20; ++i) {
      slow.push_back(idle_connection(server.port()));
      platform::socket_send(slow.back(), start.data(), start.size());
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(curl(server, "/v1/health").status, 200);
    EXPECT_EQ(server.stop(), 0);
    // Their requests were never complete, so the stop closes them without an answer.
    for (const platform::Socket& socket : slow) EXPECT_EQ(read_all(socket), "");
  }
}

// One request on a connection of its own; the answer's status ("HTTP/1.1 200 …" → 200).
int exchange(std::uint16_t port, const std::string& request, std::string* body = nullptr) {
  platform::Socket socket = idle_connection(port);
  platform::socket_send(socket, request.data(), request.size());
  const std::string answer = read_one_answer(socket);
  // Without a blank line the sum wraps to a small number. The minimum keeps the offset inside the
  // text, so that substr does not throw: an empty answer gives an empty body.
  if (body) *body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
  // Any text that does not start like an HTTP/1.1 answer, an empty one included, gives 0 and so
  // never passes for a status.
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

// Enrollments read the client rows while other enrollments and the stamp flush rewrite them:
// each reader must own what it walks (the ThreadSanitizer run sees a read of freed rows).
TEST_F(ApiServe, PairingsAndRegistrationsBesideClientRequestsAndTheStampFlush) {
  // A flush every millisecond keeps the client rows being rewritten while the other threads read
  // them.
  const StampInterval flushing(std::chrono::milliseconds(1));
  ApiServerThread server(options());
  const std::string steady = enroll(server, "steady");
  // Builds a new request id on each call, so the loop below can use the same token again and again
  // without a replay.
  const auto client_request = [&](const std::string& token) {
    return "GET /v1/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Authorization: Bearer " +
           token + "\r\nX-Tamrel-Request-Id: " + random_hex_id() +
           "\r\nX-Tamrel-Timestamp: " + std::to_string(current_unix_seconds()) + "\r\n\r\n";
  };
  constexpr int kEnrollers = 4;
  constexpr int kRounds = 6;
  std::atomic<int> enrolled{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int e = 0; e < kEnrollers; ++e) {
    threads.emplace_back([&, e] {
      // The enrolling threads are split evenly between the two routes, so both are run beside each
      // other.
      const std::string path = e % 2 == 0 ? "/v1/pairings/accept" : "/v1/nodes/register";
      for (int round = 0; round < kRounds; ++round) {
        // Unique for each thread and round, so that no enrollment can fail because its id is
        // already taken.
        const std::string node = "node-" + std::to_string(e) + "-" + std::to_string(round);
        const std::string body = R"({"node_id":")" + node + R"(","api_url":"https://n.example:1"})";
        std::string answer;
        const int status = exchange(
            server.port(),
            "POST " + path +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                "Content-Type: application/json\r\nX-Tamrel-Pairing-Code: " +
                kCode + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
            &answer);
        // A failed enrollment has no token to go on with. It is not forgotten: the total is
        // compared at the end.
        if (status != 200) continue;
        ++enrolled;
        // Its first request leaves a stamp for the next flush, which rewrites the rows.
        exchange(server.port(), client_request(json_string_field(answer, "access_token")));
      }
    });
  }
  std::atomic<int> answered{0};
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      while (!done.load()) {
        const int status = exchange(server.port(), client_request(steady));
        // Asking without a pause, this client may pass its rate limit. A 429 is an answer of the
        // running server too and counts as one.
        if (status == 200 || status == 429) ++answered;
      }
    });
  }
  // The first four threads are the enrolling ones. They have to end before the flag is set, so
  // that the other two keep reading for as long as rows are added.
  for (int e = 0; e < kEnrollers; ++e) threads[static_cast<std::size_t>(e)].join();
  done.store(true);
  for (std::size_t t = kEnrollers; t < threads.size(); ++t) threads[t].join();
  // Four threads with six rounds each: all 24 enrollments must have succeeded.
  EXPECT_EQ(enrolled.load(), kEnrollers * kRounds);
  EXPECT_GT(answered.load(), 0);
  // The stop also writes the stamps that are still pending, so the file is complete when it is
  // read below.
  EXPECT_EQ(server.stop(), 0);
  std::size_t with_stamps = 0;
  for (const ApiClientRecord& client : read_api_clients())
    if (!client.last_seen_at.empty()) ++with_stamps;
  // The 24 enrolled clients and the steady one make 25. One less would mean that a rewrite lost a
  // stamp or a row.
  EXPECT_EQ(with_stamps, static_cast<std::size_t>(kEnrollers * kRounds + 1));
}

TEST(ApiServerStart, StartUpRefusals) {
  testing::ApiTestEnv env;
  ApiOptions stopped;
  std::stop_source source;
  source.request_stop();
  // The stop was requested before the start, so the call returns at once with 0 and leaves no
  // event log behind.
  EXPECT_EQ(run_server(stopped, source.get_token()), 0);
  EXPECT_FALSE(std::filesystem::exists(events_log_path()));

  ApiOptions public_plain;
  public_plain.host = "0.0.0.0";
  EXPECT_THROW(
      {
        try {
          // Called directly, because a start-up failure is thrown to the caller. The empty token
          // can never request a stop, so the call can only end by that exception.
          run_server(public_plain, {});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "refusing non-local API bind without --public");
          // Thrown on after the text has been compared, so that the outer check can still see the
          // type of the exception.
          throw;
        }
      },
      std::runtime_error);

  ApiOptions named;
  named.host = "localhost";
  // The bind policy is satisfied here, with the public flag, the terminator and a trusted proxy.
  // That leaves the host name as the only reason for the refusal.
  named.public_bind = true;
  named.behind_tls_terminator = true;
  named.trusted_proxy_peers = {"10.0.0.1"};
  named.port = 0;
  try {
    run_server(named, {});
    // Reached only if the server ran and returned without the expected exception.
    ADD_FAILURE() << "a host name was bound";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "api serve requires an IPv4 host address");
  }
  EXPECT_NE(read_file(events_log_path()).find("\"event_type\":\"api_service_started\""),
            std::string::npos);
}

}  // namespace
}  // namespace tamrel
