// Agents served by the public A2A JS SDK (1.3.0 and 0.3.14, tests/a2a_sdk) imported from their
// cards and reached with the real `tamrel send` and its delivery worker; and the SDK's clients
// reaching the gateway through `tamrel api serve`.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "platform/net.h"
#include "registry/registry_transaction.h"
#include "remote/a2a_aliases.h"
#include "remote/a2a_card_outputs.h"
#include "support/a2a_fixtures.h"
#include "support/api_server_thread.h"
#include "support/json_lines.h"
#include "support/paired_api_server.h"
#include "support/send_fixtures.h"
#include "support/server_process.h"
#include "support/test_pki.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ScopedEnv;

fs::path sdk_dir() {
  return testing::source_dir() / "tests" / "a2a_sdk";
}

struct PeerOptions {
  std::string sdk;
  std::string binding;
  std::vector<std::string> extra_args = {};
  std::string token = {};
};

class A2aSdkPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(sdk_dir() / "node_modules")) {
      // scripts/setup.sh installs the SDK only on Node.js 20 or later, and says so.
      const BoundedProcessResult node =
          run_process("/usr/bin/node", {"-p", "process.versions.node.split('.')[0]"});
      if (node.exit_code == 0 && std::stoi(node.standard_output) < 20)
        GTEST_SKIP() << "the A2A JS SDK needs Node.js 20 or later";
    }
    ASSERT_TRUE(fs::is_directory(sdk_dir() / "node_modules" / "@a2a-js" / "sdk"))
        << "the SDK is installed by scripts/setup.sh (npm ci in tests/a2a_sdk)";
    ASSERT_TRUE(fs::is_directory(sdk_dir() / "node_modules" / "a2a-sdk-03"));
  }

  fs::path record_file() const { return state_.temp() / "peer-record.jsonl"; }

  // Starts the agent; its base URL, or empty when it did not come up.
  std::string start_peer(const PeerOptions& peer) {
    testing::ServerProcessOptions options;
    options.argv = {"/usr/bin/node", (sdk_dir() / "agent.mjs").string(),
                    "--sdk",         peer.sdk,
                    "--binding",     peer.binding,
                    "--record",      record_file().string()};
    options.argv.insert(options.argv.end(), peer.extra_args.begin(), peer.extra_args.end());
    if (!peer.token.empty()) options.environment.emplace_back("A2A_SDK_AGENT_TOKEN", peer.token);
    options.ready_text = "a2a-sdk-agent listening on ";
    options.output_dir = state_.temp() / "peer";
    options.name = "a2a-sdk-agent";
    peer_.emplace(options);
    EXPECT_TRUE(peer_->ready()) << peer_->describe();
    const std::string& line = peer_->ready_line();
    const std::size_t at = line.find("listening on ");
    return at == std::string::npos ? "" : line.substr(at + 13);
  }

  A2aExternalImportResult import(const std::string& base_url) {
    return import_a2a_agent_card_from_url(Registry(agents_registry_path()), base_url,
                                          state_.root() / "a2a" / "external-agent-cards.jsonl", "");
  }

  BoundedProcessResult send(const std::string& to, const std::string& body) {
    return run_process(testing::tamrel_program().string(),
                       {"send", "--to", to, "--from", "Console", "--body", body});
  }

  std::vector<Json> peer_records(const char* member) const {
    std::vector<Json> found;
    if (!fs::exists(record_file())) return found;
    for (const Json& line : testing::read_json_lines(record_file())) {
      if (line.contains(member)) found.push_back(line);
    }
    return found;
  }

  // The task record of a message, as the delivery worker left it.
  Json task_of(const std::string& message_id) const {
    const fs::path log = state_.root() / "a2a" / "tasks.jsonl";
    Json found;
    if (!fs::exists(log)) return found;
    for (const Json& line : testing::read_json_lines(log)) {
      if (line["metadata"].value("tamrelMessageId", "") == message_id) found = line;
    }
    return found;
  }

  void add_row_aliases(const std::string& agent_id, const std::vector<std::string>& aliases) {
    RegistryMutationOptions options;
    options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const RegistryMutationResult result = mutate_agents(
        Registry(agents_registry_path()),
        [&](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
          for (AgentRecord& row : rows) {
            if (row.agent_id == agent_id)
              row.aliases.insert(row.aliases.end(), aliases.begin(), aliases.end());
          }
          return true;
        },
        options);
    EXPECT_EQ(result.outcome, RegistryMutationOutcome::committed) << result.error;
  }

  // Sends one message to the imported agent and waits for the delivery worker's result line.
  Json send_and_wait(const A2aExternalImportResult& imported, const std::string& body) {
    const BoundedProcessResult sent = send(imported.agent.display_name, body);
    EXPECT_EQ(sent.exit_code, 0) << sent.output;
    const Json result = testing::wait_for_delivery_result(state_, "a2a");
    EXPECT_FALSE(result.is_null()) << "no delivery result";
    return result;
  }

  // Imports the agent, sends one message and checks what the agent got and what was recorded.
  // Returns the task record of the exchange.
  Json import_and_send(const std::string& base_url, const std::string& expected_version,
                       const std::vector<std::string>& owner_aliases = {}) {
    const A2aExternalImportResult imported = import(base_url);
    EXPECT_TRUE(imported.imported) << imported.error;
    if (!imported.imported) return Json();
    EXPECT_EQ(imported.card.protocol_version, expected_version);
    if (!owner_aliases.empty()) add_row_aliases(imported.agent.agent_id, owner_aliases);
    const std::string name = imported.agent.display_name;
    const std::string body = "hello from tamrel to " + name;
    const Json result = send_and_wait(imported, body);
    EXPECT_EQ(result.value("state", ""), "accepted_by_provider") << result.dump();
    EXPECT_EQ(result.value("method_used", ""),
              std::string("delivery_worker:") + (imported.card.protocol_binding == "JSONRPC"
                                                     ? "a2a_jsonrpc_send_message"
                                                     : "a2a_http_json_message_send"))
        << result.dump();

    const std::vector<Json> received = peer_records("texts");
    EXPECT_EQ(received.size(), 1u);
    if (received.size() != 1u || received[0]["texts"].size() != 1u) return Json();
    EXPECT_NE(received[0]["texts"][0].get<std::string>().find(body), std::string::npos);
    const std::vector<Json> requests = peer_records("request");
    EXPECT_EQ(requests.size(), 1u);
    if (requests.size() != 1u) return Json();
    EXPECT_EQ(requests[0]["a2aVersion"], expected_version);
    const Json& metadata = requests[0]["metadata"];
    EXPECT_EQ(metadata.value("tamrelSenderId", ""), "Console") << requests[0].dump();
    EXPECT_EQ(metadata.value("tamrelTargetAgent", ""), name);
    EXPECT_EQ(metadata.value("tamrelRegistryAgentId", ""), imported.agent.agent_id);
    const std::string message_id = metadata.value("tamrelMessageId", "");
    EXPECT_FALSE(message_id.empty());

    // The agent answered with a completed task or a message: either ends the exchange, and
    // the record keeps its context and the reply's text.
    const Json task = task_of(message_id);
    EXPECT_FALSE(task.is_null()) << "no task record for " << message_id;
    if (task.is_null()) return task;
    EXPECT_EQ(task["status"]["state"], "TASK_STATE_COMPLETED") << task.dump();
    EXPECT_NE(task.value("contextId", ""), message_id);
    EXPECT_EQ(task["metadata"]["tamrelTargetProvider"], "a2a");
    EXPECT_EQ(task["metadata"].value("tamrelReplyBody", ""), "received") << task.dump();
    return task;
  }

  testing::SendStateRoot state_;
  std::optional<testing::ServerProcess> peer_;
};

TEST_F(A2aSdkPeer, Sdk13JsonRpc) {
  const std::string base = start_peer({"1.3", "JSONRPC"});
  ASSERT_FALSE(base.empty());
  import_and_send(base, "1.0");
}

TEST_F(A2aSdkPeer, Sdk13HttpJson) {
  const std::string base = start_peer({"1.3", "HTTP+JSON"});
  ASSERT_FALSE(base.empty());
  import_and_send(base, "1.0");
}

TEST_F(A2aSdkPeer, Sdk03JsonRpc) {
  const std::string base = start_peer({"0.3", "JSONRPC"});
  ASSERT_FALSE(base.empty());
  import_and_send(base, "0.3");
}

// The 0.3 SDK serves HTTP+JSON under "/v1" of its card's URL and in the protobuf JSON form.
TEST_F(A2aSdkPeer, Sdk03HttpJson) {
  const std::string base = start_peer({"0.3", "HTTP+JSON"});
  ASSERT_FALSE(base.empty());
  const Json task = import_and_send(base, "0.3");
  EXPECT_FALSE(task["metadata"].value("tamrelRemoteTaskId", "").empty()) << task.dump();
  const std::vector<Json> requests = peer_records("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["request"], "/rest/v1/message:send");
  EXPECT_EQ(requests[0]["contentType"], "application/json");
}

// An agent that answers with a message ends the exchange: the task is completed with the text.
TEST_F(A2aSdkPeer, Sdk13HttpJsonAnswersWithAMessage) {
  const std::string base = start_peer({"1.3", "HTTP+JSON", {"--answer", "message"}});
  ASSERT_FALSE(base.empty());
  const Json task = import_and_send(base, "1.0");
  EXPECT_FALSE(task["metadata"].contains("tamrelRemoteTaskId")) << task.dump();
}

TEST_F(A2aSdkPeer, Sdk03JsonRpcAnswersWithAMessage) {
  const std::string base = start_peer({"0.3", "JSONRPC", {"--answer", "message"}});
  ASSERT_FALSE(base.empty());
  const Json task = import_and_send(base, "0.3");
  EXPECT_FALSE(task["metadata"].contains("tamrelRemoteTaskId")) << task.dump();
}

// A 1.3 card that writes its security members empty requires nothing.
TEST_F(A2aSdkPeer, Sdk13CardWithEmptySecurityMembers) {
  const std::string base = start_peer({"1.3", "JSONRPC", {"--empty-security"}});
  ASSERT_FALSE(base.empty());
  import_and_send(base, "1.0");
}

class A2aSdkPeerTls : public A2aSdkPeer {
 protected:
  A2aSdkPeerTls() {
    testing::write_file(state_.temp() / "server.pem", pki_.server.certificate_pem());
    testing::write_file(state_.temp() / "server.key", pki_.server.key_pem());
  }
  std::vector<std::string> tls_args() const {
    return {"--tls-cert", (state_.temp() / "server.pem").string(), "--tls-key",
            (state_.temp() / "server.key").string()};
  }

  ScopedEnv config_{"XDG_CONFIG_HOME", (state_.temp() / "config").string()};
  testing::TrustedLoopbackPki pki_{state_.temp() / "config"};
  ScopedEnv token_{"TAMREL_A2A_TARGET_SDK_TOKEN", "sdk-secret-1"};
};

// The 0.3 card declares the bearer scheme; the row's owner names the variable that holds it.
TEST_F(A2aSdkPeerTls, Sdk03OverHttpsWithABearerToken) {
  const std::string base = start_peer({"0.3", "JSONRPC", tls_args(), "sdk-secret-1"});
  ASSERT_TRUE(base.starts_with("https://127.0.0.1:")) << base;
  import_and_send(base, "0.3", {"a2a:bearer-token-env=TAMREL_A2A_TARGET_SDK_TOKEN"});
  EXPECT_TRUE(peer_records("refused").empty());
  const std::vector<AgentRecord> rows = load_agents(Registry(agents_registry_path()));
  for (const AgentRecord& row : rows) {
    if (row.provider == "a2a") {
      EXPECT_EQ(a2a_alias_value(row, "auth-scheme"), "http-bearer");
    }
  }
}

// The 1.3 card declares the bearer scheme in the 1.0 form; the import reads it from the card.
TEST_F(A2aSdkPeerTls, Sdk13OverHttpsWithABearerToken) {
  const std::string base = start_peer({"1.3", "HTTP+JSON", tls_args(), "sdk-secret-1"});
  ASSERT_TRUE(base.starts_with("https://127.0.0.1:")) << base;
  import_and_send(base, "1.0", {"a2a:bearer-token-env=TAMREL_A2A_TARGET_SDK_TOKEN"});
  EXPECT_TRUE(peer_records("refused").empty());
  const std::vector<AgentRecord> rows = load_agents(Registry(agents_registry_path()));
  for (const AgentRecord& row : rows) {
    if (row.provider == "a2a") {
      EXPECT_EQ(a2a_alias_value(row, "auth-scheme"), "http-bearer");
      EXPECT_EQ(a2a_alias_value(row, "security-requirement-name"), "bearer");
    }
  }
}

// The SDK's clients reaching the gateway through `tamrel api serve` over TLS, with the API's
// bearer token and the two X-Tamrel headers added by a custom fetch.
class A2aSdkClientThroughApi : public A2aSdkPeer {
 protected:
  void SetUp() override {
    A2aSdkPeer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    api_.emplace(state_.temp(), "sdk-node");
    ASSERT_TRUE(api_->failure().empty()) << api_->failure();
    base_ = api_->base();
    token_ = api_->token();
  }

  fs::path ca_file() const { return api_->ca_file(); }

  struct ClientRun {
    std::map<std::string, std::vector<Json>> steps;  // by step name, in order
    std::vector<Json> exchanges;
    std::string output;
  };

  ClientRun run_client(const std::string& sdk, const std::string& transport,
                       std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {(sdk_dir() / "gateway_client.mjs").string(),
                                     "--sdk",
                                     sdk,
                                     "--transport",
                                     transport,
                                     "--url",
                                     base_,
                                     "--token",
                                     token_,
                                     "--target",
                                     "mailbox"};
    args.insert(args.end(), extra.begin(), extra.end());
    const BoundedProcessResult run = run_process_with_environment(
        "/usr/bin/node", args, {{"NODE_EXTRA_CA_CERTS", ca_file().string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    ClientRun parsed;
    parsed.output = run.output;
    std::istringstream lines(run.standard_output);
    for (std::string line; std::getline(lines, line);) {
      const Json entry = Json::parse(line, nullptr, false);
      if (entry.contains("exchange")) {
        parsed.exchanges.push_back(entry["exchange"]);
      } else if (entry.contains("step")) {
        parsed.steps[entry["step"].get<std::string>()].push_back(entry);
      }
    }
    return parsed;
  }

  // The one result of a step, failing the test when it is missing or failed.
  static Json step(const ClientRun& run, const std::string& name) {
    auto found = run.steps.find(name);
    if (found == run.steps.end() || found->second.empty()) {
      ADD_FAILURE() << "no step " << name << "\n" << run.output;
      return Json::object();
    }
    const Json& last = found->second.back();
    EXPECT_FALSE(last.contains("error")) << last.dump();
    return last;
  }

  std::optional<testing::PairedApiServer> api_;
  std::string base_;
  std::string token_;
};

// With both of the 1.3 client's transports: the card, three sends, the last task read back, and
// a list whose page size of 2 is honoured (newest first, with a token for the next page).
TEST_F(A2aSdkClientThroughApi, Sdk13CardSendGetAndListWithAPageSize) {
  for (const std::string transport : {"HTTP+JSON", "JSONRPC"}) {
    SCOPED_TRACE(transport);
    const ClientRun run = run_client("1.3", transport, {"--sends", "3", "--page-size", "2"});
    EXPECT_EQ(step(run, "card").value("name", ""), "Tamrel Local A2A Gateway");
    EXPECT_EQ(step(run, "extendedCard").value("name", ""), "Tamrel Local A2A Gateway");
    ASSERT_EQ(run.steps.count("send"), 1u) << run.output;
    ASSERT_EQ(run.steps.at("send").size(), 3u) << run.output;
    const std::string last = run.steps.at("send").back().value("taskId", "");
    EXPECT_EQ(last.size(), 32u) << run.output;
    EXPECT_EQ(step(run, "get").value("taskId", ""), last);
    const Json listed = step(run, "list");
    EXPECT_EQ(listed.value("count", 0), 2) << listed.dump();
    EXPECT_EQ(listed["ids"][0], last) << listed.dump();
    EXPECT_FALSE(listed.value("nextPageToken", "").empty()) << listed.dump();
    for (const Json& exchange : run.exchanges) {
      EXPECT_TRUE(exchange.value("url", "").starts_with(base_ + "/")) << exchange.dump();
      EXPECT_EQ(exchange.value("status", 0), 200) << exchange.dump();
    }
  }
}

TEST_F(A2aSdkClientThroughApi, Sdk03OverJsonRpcCardSendAndGet) {
  const ClientRun run = run_client("0.3", "JSONRPC");
  EXPECT_EQ(step(run, "card").value("name", ""), "Tamrel Local A2A Gateway");
  const Json sent = step(run, "send");
  EXPECT_EQ(sent.value("state", ""), "working") << sent.dump();
  const Json got = step(run, "get");
  EXPECT_EQ(got.value("taskId", ""), sent.value("taskId", "x"));
  for (const Json& exchange : run.exchanges) {
    if (exchange.value("method", "") != "POST") continue;
    EXPECT_EQ(exchange.value("url", ""), base_ + "/a2a") << exchange.dump();
  }
}

// The 0.3 client's HTTP+JSON binding: its "/v1" paths, the protobuf JSON form, the push
// configuration methods; then both 0.3 bindings again with the bearer token alone, as a client
// that knows nothing of Tamrel's own headers sends it.
TEST_F(A2aSdkClientThroughApi, Sdk03HttpJsonAndPushConfigurations) {
  for (const std::string transport : {"HTTP+JSON", "JSONRPC"}) {
    SCOPED_TRACE(transport);
    const ClientRun run =
        run_client("0.3", transport, {"--plain", "--push", "https://hooks.example.com/sdk"});
    EXPECT_EQ(step(run, "card").value("name", ""), "Tamrel Local A2A Gateway");
    const Json sent = step(run, "send");
    EXPECT_EQ(sent.value("state", ""), "working") << sent.dump();
    const std::string task_id = sent.value("taskId", "x");
    EXPECT_EQ(step(run, "get").value("taskId", ""), task_id);
    const Json set = step(run, "pushSet");
    EXPECT_EQ(set.value("taskId", ""), task_id) << run.output;
    EXPECT_EQ(set.value("id", ""), "sdk-push");
    EXPECT_EQ(set.value("url", ""), "https://hooks.example.com/sdk");
    EXPECT_EQ(step(run, "pushGet").value("token", ""), "sdk-push-token");
    EXPECT_EQ(step(run, "pushList").value("count", 0), 1);
    EXPECT_EQ(step(run, "pushDelete").value("remaining", -1), 0);
    for (const Json& exchange : run.exchanges) {
      EXPECT_LT(exchange.value("status", 0), 300) << exchange.dump();
      if (transport == "HTTP+JSON" && exchange.value("method", "") == "POST") {
        EXPECT_TRUE(exchange.value("url", "").starts_with(base_ + "/a2a/v1/")) << exchange.dump();
      }
    }
  }
  std::set<std::string> stored;
  for (const Json& line : testing::read_json_lines(state_.root() / "a2a" / "tasks.jsonl"))
    stored.insert(line.value("id", ""));
  EXPECT_EQ(stored.size(), 2u);
}

}  // namespace
}  // namespace tamrel
