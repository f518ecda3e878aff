/*
 * Runs remote sends against a loopback HTTPS node and a fake ssh program, then checks the result,
 * the logged attempts and the requests the node received. The fixture keeps one node row in the
 * registry; a test picks its transport, sets the status codes the stub gives, and calls the whole
 * plan, one HTTPS transport or the provider dispatch. The main rule under test is when a failed
 * attempt may be followed by another: only when the message cannot have reached the node. Answers
 * are shared between the test body and the server callback, so both take the mutex.
 */
#include "remote/remote_delivery.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/provider_dispatch.h"
#include "registry/agent_identity.h"
#include "registry/node_registry.h"
#include "remote/remote_https_transports.h"
#include "support/json_lines.h"
#include "support/loopback_server.h"
#include "support/send_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::http_response;
using testing::LoopbackServer;
using testing::ScopedEnv;
using testing::write_file;

constexpr const char* kToken = "tmat-0123456789abcdef";
// Serves as the answer of the A2A route, the relay route and the fake ssh. It has to stay on one
// line, since the SSH transport looks for the response line by line. The id is the message_id that
// request() sets.
constexpr const char* kCompletedTask =
    R"({"jsonrpc":"2.0","id":"m-1","result":{"task":{"id":"t1","contextId":"c1",)"
    R"("status":{"state":"TASK_STATE_COMPLETED"}}}})";

// What the stub node answers on each of its routes.
struct StubAnswers {
  // Each route succeeds by default, so a test names only what should differ: {.a2a = 500} leaves
  // the card, legacy and relay routes at 200.
  int card = 200;
  int a2a = 200;
  int legacy = 200;
  // Holds one of the two acceptance flags the legacy transport reads, and no "state", so an
  // accepted send falls back to the state "accepted_by_remote".
  std::string legacy_body = R"({"accepted_by_tamrel":true})";
  int relay = 200;
};

// Takes the text between the first two spaces of the request line. For "POST /a2a HTTP/1.1" start
// is 5 and the next space is at 9, which gives the four characters "/a2a".
std::string path_of(const std::string& request) {
  const std::size_t start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}

// The 4 skips the blank line that ends the headers. The request must contain it: a failed find
// plus 4 would wrap round to a small index.
std::string body_of(const std::string& request) {
  return request.substr(request.find("\r\n\r\n") + 4);
}

// A remote node over HTTPS with the test CA, a fake ssh first on PATH, and one remote row.
class RemoteDelivery : public ::testing::Test {
 protected:
  // Member order matters here, since members are built from top to bottom and destroyed in
  // reverse. The state root comes first because the paths and environment values below derive from
  // it, and the server comes after everything its callback uses.
  testing::SendStateRoot state;
  fs::path dir = state.root().parent_path();
  // The PKI below writes to this same folder, so code that looks up its configuration through the
  // variable finds the test CA.
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  testing::TrustedLoopbackPki pki{dir / "config"};
  // Guards answers, which the server callback reads while a test may be replacing them. Both
  // members stand before the server so that they exist before its first request and outlive its
  // last.
  std::mutex mutex;
  StubAnswers answers;
  LoopbackServer server{[this](const std::string& request) { return answer(request); },
                        testing::LoopbackTls{&pki.server}};
  // Its existence is what ssh_ran() takes as proof that the fake was started, so nothing else in a
  // test may create it.
  fs::path ssh_args = dir / "ssh-args.txt";
  fs::path ssh_reply = dir / "ssh-reply.txt";
  ScopedEnv args{"FAKE_SSH_ARGS", ssh_args.string()};
  ScopedEnv mode{"FAKE_SSH_MODE", "reply"};
  ScopedEnv reply{"FAKE_SSH_REPLY", ssh_reply.string()};

  void SetUp() override {
    fs::create_directories(state.bin());
    fs::create_symlink(testing::fixture_program("fake_ssh"), state.bin() / "ssh");
    ensure_state_directories();
    // The fake replies with a complete JSON-RPC line, so an SSH attempt succeeds unless a test
    // sets another exit code.
    write_file(ssh_reply, std::string(kCompletedTask) + "\n");
  }

  // Picks the reply by path alone. An unknown path gets 404, so a badly joined URL such as "//a2a"
  // shows up as a failed delivery instead of passing unnoticed.
  std::optional<std::string> answer(const std::string& request) {
    std::lock_guard lock(mutex);
    const std::string path = path_of(request);
    if (path == "/.well-known/agent-card.json") return http_response(answers.card, "{}");
    if (path == "/a2a") return http_response(answers.a2a, kCompletedTask);
    if (path == "/v1/messages") return http_response(answers.legacy, answers.legacy_body);
    if (path == "/v1/relay/a2a") return http_response(answers.relay, kCompletedTask);
    return http_response(404, "{}");
  }

  void set_answers(const StubAnswers& next) {
    std::lock_guard lock(mutex);
    answers = next;
  }

  // A node that any transport could use: an HTTPS URL and token for the HTTP routes, host and user
  // for ssh. The bearer token lives in pairing_code, the same field that holds a pairing code
  // before pairing is complete. The URL keeps its final "/" so that joining a route to it is
  // tested as well.
  NodeRecord node(const std::string& transport, const std::string& token = kToken) {
    NodeRecord record;
    record.node_id = "n1";
    record.display_name = "n1";
    record.api_url = server.url("/");
    record.pairing_code = token;
    record.host = "node.example";
    record.ssh_user = "alice";
    record.transport = transport;
    return record;
  }

  // Tests that call this again rely on the new row taking the place of the old one, so the
  // registry holds a single node.
  static void store(const NodeRecord& record) { write_nodes(nodes_registry_path(), {record}); }

  // The agent name has spaces around it and the node id is in capitals on purpose: the send must
  // still address "Bot" and find the node stored as "n1".
  static DeliveryRequest request() {
    DeliveryRequest request;
    request.message_id = "m-1";
    request.final_visible_body = "hello node";
    request.sender.resolved = true;
    request.sender.sender_agent = "Console";
    request.sender.sender_node = "local";
    request.target.display_name = "Bot on n1";
    request.target.provider = "remote";
    request.target.provider_session_id = " Bot ";
    request.target.node_id = "N1";
    normalize_agent_record(request.target);  // as a registry load would
    return request;
  }

  // Reads the log afresh on each call, so the list holds all attempts since the log was last
  // removed, not just those of the latest send.
  std::vector<nlohmann::json> attempts() const {
    return testing::events_of_type(state.events(), "remote_transport_attempt");
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> seen;
    for (const auto& connection : server.connections()) seen.push_back(path_of(connection.request));
    return seen;
  }

  bool ssh_ran() const { return fs::exists(ssh_args); }
};

// A status of 500 shows that the request got through, so the node may already have taken the
// message. Auto would have ssh next, but trying it could deliver the message twice, so the plan
// ends after one attempt and says so in the evidence.
TEST_F(RemoteDelivery, AnA2aFailureThatMayHaveArrivedStopsThePlan) {
  store(node("auto"));
  set_answers({.a2a = 500});
  const DeliveryResult result = deliver_to_remote_node(request());
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.error, "A2A endpoint returned HTTP status 500");
  EXPECT_TRUE(result.evidence.ends_with(
      " transport_plan=auto fallback=blocked_to_prevent_duplicate_delivery attempts=[a2a_https:"
      "accepted=false:unavailable=false:error=A2A endpoint returned HTTP status 500]"))
      << result.evidence;
  EXPECT_FALSE(ssh_ran());
  const auto events = attempts();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["node_id"], "n1");
  EXPECT_EQ(events[0]["configured_transport"], "auto");
  EXPECT_EQ(events[0]["attempt"], "a2a_https");
  // Event values are strings, numbers and booleans included, hence "1" and "false" in quotes.
  EXPECT_EQ(events[0]["attempt_index"], "1");
  EXPECT_EQ(events[0]["accepted"], "false");
  EXPECT_EQ(events[0]["transport_unavailable"], "false");
  EXPECT_EQ(events[0]["migration_fallback_safe"], "false");
  EXPECT_EQ(events[0]["state"], "failed");
}

// The card is served but the A2A route answers 404, so no message was taken and the second attempt
// is free to run. The result is that of the ssh attempt, while the evidence and the events keep
// both.
TEST_F(RemoteDelivery, NoA2aRouteLetsAutoGoOnToSsh) {
  store(node("auto"));
  set_answers({.a2a = 404});
  const DeliveryResult result = deliver_to_remote_node(request());
  EXPECT_TRUE(result.accepted) << result.error << " " << result.evidence;
  EXPECT_TRUE(result.degraded);
  EXPECT_EQ(result.method_used, "a2a_jsonrpc_over_ssh_stdio");
  // The match stops at "error=" because the wording of the first failure does not matter here. The
  // second entry is matched up to its closing bracket, which proves its error is empty.
  EXPECT_NE(result.evidence.find(" transport_plan=auto attempts=[a2a_https:accepted=false:"
                                 "unavailable=true:error="),
            std::string::npos)
      << result.evidence;
  EXPECT_TRUE(result.evidence.ends_with(" | a2a_ssh:accepted=true:unavailable=false:error=]"))
      << result.evidence;
  const auto events = attempts();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["attempt_index"], "1");
  EXPECT_EQ(events[0]["transport_unavailable"], "true");
  EXPECT_EQ(events[1]["attempt"], "a2a_ssh");
  EXPECT_EQ(events[1]["attempt_index"], "2");
  EXPECT_EQ(events[1]["accepted"], "true");
}

// The same 401 is treated in two ways. It is marked migration_fallback_safe under each of the
// three settings, but only "api" turns that into transport_unavailable and goes on to the legacy
// route; "auto" and "https" stop after the first attempt.
TEST_F(RemoteDelivery, ARefusedTokenGoesOnToTheLegacyRouteOnlyForApi) {
  set_answers({.a2a = 401});
  store(node("api"));
  const DeliveryResult api = deliver_to_remote_node(request());
  EXPECT_TRUE(api.accepted) << api.error << " " << api.evidence;
  EXPECT_TRUE(api.degraded);
  EXPECT_EQ(api.state, "accepted_by_remote");
  EXPECT_EQ(api.method_used, "legacy_api_v1_messages");
  EXPECT_NE(api.evidence.find(" task_state=superseded_by_legacy_success"), std::string::npos);
  auto events = attempts();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["transport_unavailable"], "true");
  EXPECT_EQ(events[0]["migration_fallback_safe"], "true");
  EXPECT_EQ(events[1]["attempt"], "legacy_api");
  const auto connections = server.connections();
  ASSERT_FALSE(connections.empty());
  // Compared as exact text, so a change in field order or spacing fails here too. "to" is the
  // trimmed name, and strict is a bare false, not a string.
  EXPECT_EQ(
      body_of(connections.back().request),
      R"({"to":"Bot","body":"hello node","from":"Console","from_node":"local","strict":false})");

  for (const std::string setting : {"auto", "https"}) {
    // Clears the attempts of the previous send. Without this the first pass would count three
    // events, two from "api" and one of its own.
    fs::remove(state.events());
    store(node(setting));
    const DeliveryResult stopped = deliver_to_remote_node(request());
    EXPECT_FALSE(stopped.accepted) << setting;
    EXPECT_NE(stopped.evidence.find("fallback=blocked_to_prevent_duplicate_delivery"),
              std::string::npos)
        << setting;
    events = attempts();
    ASSERT_EQ(events.size(), 1u) << setting;
    EXPECT_EQ(events[0]["migration_fallback_safe"], "true") << setting;
    EXPECT_EQ(events[0]["transport_unavailable"], "false") << setting;
  }
  EXPECT_FALSE(ssh_ran());
}

// With a single transport in the plan there is nothing to fall back to, yet the results differ: a
// legacy success is degraded and a relay success is not.
TEST_F(RemoteDelivery, LegacyAndRelayTransportsAsTheOnlyAttempt) {
  store(node("legacy-api"));
  const DeliveryResult legacy = deliver_to_remote_node(request());
  EXPECT_TRUE(legacy.accepted) << legacy.error;
  EXPECT_TRUE(legacy.degraded);

  store(node("a2a-relay"));
  const DeliveryResult relay = deliver_to_remote_node(request());
  EXPECT_TRUE(relay.accepted) << relay.error;
  EXPECT_FALSE(relay.degraded);
  EXPECT_EQ(relay.method_used, "a2a_jsonrpc_hosted_relay");
  const std::string relay_url = server.url("/v1/relay/a2a");
  EXPECT_TRUE(relay.evidence.starts_with("relay_url=" + relay_url + " target_node=n1 "))
      << relay.evidence;
  // A copy is held in a local because the reference taken next points into it.
  const auto connections = server.connections();
  const std::string& sent = connections.back().request;
  // The URL is the relay's own, so this header is what tells it which node the message is for. The
  // header checks include the line breaks on both sides, so a longer value or a similar name would
  // not match.
  EXPECT_NE(sent.find("\r\nX-Tamrel-Target-Node: n1\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find(std::string("\r\nAuthorization: Bearer ") + kToken + "\r\n"),
            std::string::npos);
  EXPECT_NE(sent.find("\r\nX-Tamrel-Request-Id: "), std::string::npos);
  EXPECT_NE(sent.find("\r\nX-Tamrel-Timestamp: "), std::string::npos);
  EXPECT_EQ(path_of(sent), "/v1/relay/a2a");  // no double slash after the stored "/"
}

// Calls the transports directly, without the plan, to pin down the error text and the unavailable
// flag of each refusal. That flag decides whether a plan may go on, so a wrong value would either
// lose a fallback or risk a second delivery.
TEST_F(RemoteDelivery, HttpsTransportRefusalsAndTheirFlags) {
  // Plain fields, no std::string: GCC 12 takes the strings of such a table, once optimised, for
  // uninitialised (a false -Wmaybe-uninitialized).
  struct Answers {
    int card = 200;
    int legacy = 200;
    const char* legacy_body = nullptr;  // null: the stub's own
  };
  struct Case {
    const char* name;
    NodeRecord node;
    Answers answers;
    RemoteTransport transport;
    std::string error;
    bool unavailable;
  };
  NodeRecord plain = node("auto");
  // The scheme is refused before a connection is opened, so nothing needs to listen at this
  // address.
  plain.api_url = "http://127.0.0.1:9/";
  const std::string code = "tpc-aaaaaaaa-bbbbbbbb-cccccccc";
  using enum RemoteTransport;
  // The same fault can carry different flags: a pairing code or plain http makes A2A unavailable
  // but leaves the legacy flag false. For the legacy route, 404 means there is no such route and
  // sets the flag, while 401 comes from a route that exists and does not.
  const Case cases[] = {
      {"pairing code, a2a",
       node("auto", code),
       {},
       a2a_https,
       "remote node stores a one-time pairing code, not a durable access token; complete pairing "
       "first",
       true},
      {"pairing code, legacy",
       node("auto", code),
       {},
       legacy_api,
       "legacy API fallback requires an tmat access token, not an enrollment code",
       false},
      {"no token",
       node("auto", " "),
       {},
       a2a_https,
       "remote node has no durable bearer token; complete node pairing first",
       true},
      {"plain http, a2a",
       plain,
       {},
       a2a_https,
       "direct inter-node A2A requires an HTTPS api_url",
       true},
      {"plain http, relay",
       plain,
       {},
       a2a_relay,
       "hosted A2A relay requires an HTTPS api_url",
       false},
      {"plain http, legacy",
       plain,
       {},
       legacy_api,
       "legacy API fallback requires an HTTPS api_url",
       false},
      {"no card",
       node("auto"),
       {.card = 404},
       a2a_https,
       "remote A2A Agent Card preflight returned HTTP 404",
       true},
      {"legacy 401",
       node("auto"),
       {.legacy = 401, .legacy_body = R"({"error":"bad token"})"},
       legacy_api,
       "bad token",
       false},
      {"legacy 404",
       node("auto"),
       {.legacy = 404, .legacy_body = R"({"error":"no route"})"},
       legacy_api,
       "no route",
       true},
  };
  for (const Case& c : cases) {
    // Starts from the defaults in each pass, so a status set for one case cannot leak into the
    // next.
    StubAnswers next;
    next.card = c.answers.card;
    next.legacy = c.answers.legacy;
    if (c.answers.legacy_body) next.legacy_body = c.answers.legacy_body;
    set_answers(next);
    // The server keeps the requests of earlier cases, so only those from this index on belong to
    // the current one.
    const std::size_t before = server.connections().size();
    TransportAttemptFlags flags;
    DeliveryResult result;
    if (c.transport == a2a_https) result = deliver_via_a2a_https(request(), c.node, "Bot", flags);
    // The relay call takes no flags, so its row in the table must expect false, the starting
    // value.
    if (c.transport == a2a_relay) result = deliver_via_hosted_a2a_relay(request(), c.node, "Bot");
    if (c.transport == legacy_api) result = deliver_via_legacy_api(request(), c.node, "Bot", flags);
    EXPECT_FALSE(result.accepted) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_EQ(flags.transport_unavailable, c.unavailable) << c.name;
    // The card preflight is the only request a refused A2A attempt makes; no message is sent.
    for (std::size_t i = before; i < server.connections().size(); ++i)
      EXPECT_NE(path_of(server.connections()[i].request), "/a2a") << c.name;
  }
}

// These sends fail while the target, the node or the plan is being checked. No transport is tried,
// so the result names the plan itself as its method, and neither the log nor the server sees
// anything.
TEST_F(RemoteDelivery, EarlyFailuresWriteNoEvent) {
  // A disabled node is reported just like a missing one. The error shows the id as the request
  // wrote it, "N1", while errors found after the lookup show the registry's "n1".
  NodeRecord disabled = node("auto");
  disabled.enabled = false;
  // A user of one space counts as missing, so the ssh setting is refused before any command is
  // built.
  NodeRecord no_user = node("ssh");
  no_user.ssh_user = " ";
  struct Case {
    NodeRecord node;
    std::string session;
    std::string error;
    std::string evidence;
  };
  const Case cases[] = {
      {node("auto"), "  ", "remote target is missing provider_session_id",
       "remote target row must store the remote target agent name in provider_session_id"},
      {disabled, "Bot", "remote node is not in node registry: N1",
       "provider=remote requires target node_id to match nodes.tsv"},
      {no_user, "Bot", "remote transport ssh requires host and ssh_user",
       "node_id=n1 configured_transport=ssh"},
      {node(" Carrier-Pigeon "), "Bot", "unsupported remote transport: carrier-pigeon",
       "node_id=n1 configured_transport=carrier-pigeon"},
  };
  // Each pass replaces the node row, and the two checks after the loop cover all the passes
  // together.
  for (const Case& c : cases) {
    store(c.node);
    DeliveryRequest r = request();
    r.target.provider_session_id = c.session;
    const DeliveryResult result = deliver_to_remote_node(r);
    EXPECT_EQ(result.provider, "remote");
    EXPECT_EQ(result.state, "failed");
    EXPECT_EQ(result.method_used, "remote_transport_plan");
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.evidence, c.evidence);
  }
  EXPECT_TRUE(attempts().empty());
  EXPECT_TRUE(server.connections().empty());
}

// A2A refuses the pairing code before sending, and ssh then reports a missing command. Both are
// certain not to have delivered, so the plan simply runs out: the last error is returned and no
// "fallback=" note appears.
TEST_F(RemoteDelivery, EveryAttemptUnavailableGivesTheLastFailure) {
  store(node("auto", "tpc-aaaaaaaa-bbbbbbbb-cccccccc"));
  // The "usage:" on the second line is what marks the command as unknown. The first line alone
  // would not do, since "tamrel: not found" does not contain "command not found".
  ScopedEnv stderr_text("FAKE_SSH_STDERR", "sh: 1: tamrel: not found\nusage: tamrel\n");
  ScopedEnv code("FAKE_SSH_EXIT", "127");
  const DeliveryResult result = deliver_to_remote_node(request());
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.error, "A2A-over-SSH failed with exit code 127");
  EXPECT_EQ(result.evidence.find("fallback="), std::string::npos) << result.evidence;
  EXPECT_NE(result.evidence.find(" transport_plan=auto attempts=[a2a_https:accepted=false:"
                                 "unavailable=true:error=remote node stores a one-time"),
            std::string::npos)
      << result.evidence;
  EXPECT_EQ(attempts().size(), 2u);
}

// The outcome of the send decides what a failed append does. An accepted message stays accepted,
// with a degraded mark and a note, because reporting failure could lead the caller to send it
// again.
TEST_F(RemoteDelivery, AnEventLogFailureNeverTurnsAnAcceptedMessageIntoAFailure) {
  fs::remove(state.events());
  fs::create_directories(state.events());  // a folder where the log should be: appends fail
  store(node("legacy-api"));
  const DeliveryResult accepted = deliver_to_remote_node(request());
  EXPECT_TRUE(accepted.accepted);
  EXPECT_TRUE(accepted.degraded);
  EXPECT_TRUE(accepted.evidence.ends_with(" event_log_failed=true")) << accepted.evidence;

  // Here the message was not accepted, so there is no success to protect and the log failure
  // reaches the caller as an exception.
  set_answers({.a2a = 500});
  store(node("https"));
  EXPECT_THROW(deliver_to_remote_node(request()), std::exception);
}

// Enters through the general dispatch instead of the remote send. The legacy method in the result
// shows that the row's provider led to the plan and that the plan read the node's transport
// setting.
TEST_F(RemoteDelivery, TheProviderDispatchSendsRemoteRowsThroughThePlan) {
  store(node("legacy-api"));
  DeliveryRequest r = request();
  r.target.agent_id = "remote:bot:1";
  const DeliveryResult result = dispatch_provider_send(r);
  EXPECT_TRUE(result.accepted) << result.method_used << " " << result.error;
  EXPECT_EQ(result.method_used, "legacy_api_v1_messages");
}

}  // namespace
}  // namespace tamrel
