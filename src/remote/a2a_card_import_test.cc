#include "remote/a2a_card_import.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/digest.h"
#include "registry/agent_identity.h"
#include "remote/a2a_aliases.h"
#include "remote/a2a_card_outputs.h"
#include "support/json_lines.h"
#include "support/loopback_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::http_response;
using testing::LoopbackServer;

constexpr const char* kBillingCard =
    R"({"name":"Billing Agent","version":"2.1","supportedInterfaces":[
        {"url":"https://billing.example/a2a","protocolBinding":"JSONRPC","protocolVersion":"1.0",
         "tenant":"t-1"}],
       "securitySchemes":{"oauth":{"oauth2SecurityScheme":{"flows":{"clientCredentials":{
         "tokenUrl":"https://billing.example/token","scopes":{}}}}}},
       "securityRequirements":[{"oauth":["invoices.read","invoices.write"]}]})";

A2aExternalAgentCard card_from(const std::string& text,
                               const std::string& base = "https://billing.example") {
  return parse_a2a_agent_card(text, base, "");
}

std::vector<std::string> settings_of(const AgentRecord& row) {
  std::vector<std::string> settings;
  for (const std::string& alias : row.aliases) {
    if (alias.starts_with("a2a:")) settings.push_back(alias);
  }
  return settings;
}

class A2aCardImport : public ::testing::Test {
 protected:
  testing::TempDir temp;
  Registry registry{temp / "registry" / "agents.tsv"};
  fs::path log = temp / "a2a" / "external-agent-cards.jsonl";

  std::vector<AgentRecord> a2a_rows() const {
    std::vector<AgentRecord> rows;
    for (const AgentRecord& row : load_agents(registry)) {
      if (row.provider == "a2a") rows.push_back(row);
    }
    return rows;
  }
  std::vector<Json> log_lines() const {
    return fs::exists(log) ? testing::read_json_lines(log) : std::vector<Json>{};
  }
  void add_row(const AgentRecord& row) {
    RegistryMutationOptions options;
    options.deadline = std::chrono::steady_clock::now() + kA2aImportRegistryWait;
    mutate_agents(
        registry,
        [&](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
          rows.push_back(row);
          return true;
        },
        options);
  }
};

TEST(A2aAgentSlug, Rules) {
  const std::pair<const char*, const char*> cases[] = {
      {"  \xC3\x9Cn\xC3\xAF"
       "code Agent!  ",
       "n-code-agent"},
      {"a--b", "a--b"},
      {"...", "..."},
      {"!!!", "agent"},
      {"", "agent"},
      {"-Lead_Dev.2", "-lead_dev.2"},
      {"Billing Agent", "billing-agent"},
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(a2a_agent_slug(text), slug) << text;
}

TEST_F(A2aCardImport, FirstImportWritesTheRowAndOneLogLine) {
  const A2aExternalAgentCard card = card_from(kBillingCard);
  ASSERT_EQ(card.error, "");
  const A2aExternalImportResult result = import_a2a_external_agent_card(registry, card, log, "");
  ASSERT_TRUE(result.imported) << result.error;
  EXPECT_FALSE(result.updated);
  EXPECT_EQ(result.card.card_sha256, card.card_sha256);

  const std::vector<AgentRecord> rows = a2a_rows();
  ASSERT_EQ(rows.size(), 1u);
  const AgentRecord& row = rows[0];
  EXPECT_EQ(row.agent_id, "a2a:billing-agent:" + card.card_sha256.substr(0, 12));
  EXPECT_EQ(row.display_name, "Billing Agent");
  EXPECT_EQ(row.provider_session_id, "https://billing.example/a2a");
  EXPECT_EQ(row.node_id, "external");
  EXPECT_TRUE(row.enabled);
  EXPECT_TRUE(row.sendable);
  EXPECT_EQ(row.source, "a2a_agent_card");
  EXPECT_FALSE(row.first_seen_at.empty());
  EXPECT_EQ(row.first_seen_at, row.last_seen_at);
  EXPECT_EQ(row.last_seen_at, row.last_verified_at);
  EXPECT_EQ(row.delivery_binding, "tamrel.provider-edge.v1:a2a");
  EXPECT_EQ(row.aliases,
            (std::vector<std::string>{
                "Billing Agent",
                "a2a:base-url=https://billing.example",
                "a2a:agent-card-url=https://billing.example/.well-known/agent-card.json",
                "a2a:card-sha256=" + card.card_sha256,
                "a2a:protocol-version=1.0",
                "a2a:protocol-binding=JSONRPC",
                "a2a:tenant=t-1",
                "a2a:auth-scheme=oauth2",
                "a2a:security-requirement-name=oauth",
                "a2a:oauth-token-url=https://billing.example/token",
                "a2a:oauth-scopes=invoices.read invoices.write",
            }));
  EXPECT_EQ(result.agent.agent_id, row.agent_id);

  const std::vector<Json> lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::vector<std::string> members = {"type",
                                            "time",
                                            "agentId",
                                            "displayName",
                                            "serviceUrl",
                                            "agentCardUrl",
                                            "cardSha256",
                                            "protocolVersion",
                                            "protocolBinding",
                                            "tenant",
                                            "signatureCount",
                                            "signaturesWellFormed",
                                            "signaturesVerified",
                                            "signatureAlgorithms",
                                            "signatureKeyIds",
                                            "authScheme",
                                            "securityRequirementName",
                                            "oauthTokenUrl",
                                            "oauthAuthorizationUrl",
                                            "oauthMetadataUrl",
                                            "oidcDiscoveryUrl",
                                            "oauthScopes",
                                            "rawAgentCard"};
  const std::string text = testing::read_file(log);
  std::size_t at = 0;
  for (const std::string& member : members) {
    const std::size_t found = text.find("\"" + member + "\":", at);
    ASSERT_NE(found, std::string::npos) << member;
    at = found;
  }
  const Json& line = lines[0];
  EXPECT_EQ(line.size(), members.size());
  EXPECT_EQ(line["type"], "a2a_external_agent_card");
  EXPECT_EQ(line["agentId"], row.agent_id);
  EXPECT_EQ(line["signatureCount"], 0);
  EXPECT_EQ(line["signaturesWellFormed"], true);
  EXPECT_EQ(line["oauthScopes"], "invoices.read invoices.write");
  EXPECT_EQ(line["rawAgentCard"], card.raw_card_json);
}

TEST_F(A2aCardImport, ReimportUpdatesTheSameRow) {
  const A2aExternalAgentCard card = card_from(kBillingCard);
  ASSERT_TRUE(import_a2a_external_agent_card(registry, card, log, "").imported);
  const AgentRecord first = a2a_rows().at(0);

  const A2aExternalImportResult again =
      import_a2a_external_agent_card(registry, card, log, " Ledger ");
  ASSERT_TRUE(again.imported) << again.error;
  EXPECT_TRUE(again.updated);
  std::vector<AgentRecord> rows = a2a_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].agent_id, first.agent_id);
  EXPECT_EQ(rows[0].first_seen_at, first.first_seen_at);
  EXPECT_EQ(rows[0].display_name, "Ledger");
  EXPECT_EQ(rows[0].aliases, first.aliases);  // neither name is added as an alias

  // A changed card at the same service URL keeps the row and its id; only the hash setting moves.
  std::string changed = kBillingCard;
  changed.replace(changed.find("\"2.1\""), 5, "\"2.2\"");
  const A2aExternalAgentCard newer = card_from(changed);
  ASSERT_NE(newer.card_sha256, card.card_sha256);
  ASSERT_TRUE(import_a2a_external_agent_card(registry, newer, log, "").updated);
  rows = a2a_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].agent_id, first.agent_id);
  EXPECT_EQ(a2a_alias_value(rows[0], "card-sha256"), newer.card_sha256);
  EXPECT_EQ(log_lines().size(), 3u);
}

TEST_F(A2aCardImport, AMovedRowLosesItsCredentialSettings) {
  const std::string card_text =
      R"({"name":"Mover","url":"https://one.example:8443/a2a","preferredTransport":"HTTP+JSON"})";
  ASSERT_TRUE(import_a2a_external_agent_card(registry, card_from(card_text), log, "").imported);
  const std::vector<std::string> credentials = {
      "a2a:bearer-token-env=TAMREL_A2A_TARGET_ONE", "OAuth-Access-Token-Env=TAMREL_A2A_TARGET_TWO",
      "a2a:oauth-client-id-env=TAMREL_A2A_TARGET_ID",
      "A2A:oauth-client-secret-env=TAMREL_A2A_TARGET_SECRET", "oauth-cross-origin-approved=true"};
  RegistryMutationOptions options;
  options.deadline = std::chrono::steady_clock::now() + kA2aImportRegistryWait;
  mutate_agents(
      registry,
      [&](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
        for (AgentRecord& row : rows) {
          if (row.provider == "a2a")
            row.aliases.insert(row.aliases.begin() + 1, credentials.begin(), credentials.end());
        }
        return true;
      },
      options);

  // Another path of the same origin keeps them.
  const A2aExternalAgentCard same_origin =
      card_from(card_text, "https://one.example:8443/elsewhere");
  ASSERT_TRUE(import_a2a_external_agent_card(registry, same_origin, log, "").updated);
  EXPECT_EQ(a2a_alias_value(a2a_rows().at(0), "bearer-token-env"), "TAMREL_A2A_TARGET_ONE");

  // The same name and card hash from another origin move the row, without its credentials.
  std::string moved_text = card_text;
  const A2aExternalAgentCard moved = [&] {
    A2aExternalAgentCard card = card_from(moved_text);
    card.service_url = "https://two.example/a2a";
    return card;
  }();
  const A2aExternalImportResult result = import_a2a_external_agent_card(registry, moved, log, "");
  ASSERT_TRUE(result.updated);
  const std::vector<AgentRecord> rows = a2a_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].provider_session_id, "https://two.example/a2a");
  EXPECT_EQ(rows[0].aliases.at(0), "Mover");
  for (const char* key : {"bearer-token-env", "oauth-access-token-env", "oauth-client-id-env",
                          "oauth-client-secret-env", "oauth-cross-origin-approved"}) {
    EXPECT_EQ(a2a_alias_value(rows[0], key), "") << key;
  }
  EXPECT_EQ(a2a_alias_value(rows[0], "protocol-binding"), "HTTP+JSON");
}

TEST_F(A2aCardImport, SettingsAreRewrittenOtherAliasesAndRowsStay) {
  AgentRecord node_agent;
  node_agent.agent_id = "node-agent";
  node_agent.display_name = "Billing On Node";
  node_agent.provider = "remote";
  node_agent.provider_session_id = "https://billing.example/a2a";
  node_agent.node_id = "node-1";
  add_row(node_agent);

  const A2aExternalAgentCard card = card_from(kBillingCard);
  AgentRecord stale;
  stale.agent_id = "a2a:billing-agent:" + card.card_sha256.substr(0, 12);
  stale.display_name = "Old";
  stale.provider = "a2a";
  stale.provider_session_id = "https://old.example";
  stale.enabled = false;
  stale.aliases = {"Books", "A2A:Protocol-Binding=HTTP+JSON", "a2a:signature-count=3",
                   "a2a:tenant=stale", "a2a:oauth-scopes=old"};
  add_row(stale);

  A2aExternalAgentCard plain = card;
  plain.tenant.clear();
  plain.oauth_scopes.clear();
  ASSERT_TRUE(import_a2a_external_agent_card(registry, plain, log, "").updated);
  const std::vector<AgentRecord> rows = a2a_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].enabled);
  EXPECT_EQ(rows[0].aliases.at(0), "Books");
  // The older alias in another case stays first and is the one the send reads.
  EXPECT_EQ(rows[0].aliases.at(1), "A2A:Protocol-Binding=HTTP+JSON");
  EXPECT_EQ(a2a_alias_value(rows[0], "protocol-binding"), "HTTP+JSON");
  EXPECT_EQ(a2a_alias_value(rows[0], "signature-count"), "");
  EXPECT_EQ(a2a_alias_value(rows[0], "tenant"), "");
  EXPECT_EQ(a2a_alias_value(rows[0], "oauth-scopes"), "");
  const std::vector<AgentRecord> all = load_agents(registry);
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const AgentRecord& row) { return row.agent_id == "node-agent"; }),
            1);
}

// How the import sees cards of several shapes; the parser's own rules are tested with it.
TEST_F(A2aCardImport, CardShapes) {
  struct Case {
    std::string name;
    std::string card;
    std::string error;
    std::vector<std::string> settings;  // after base-url, agent-card-url and card-sha256
  };
  const Case cases[] = {
      {"grpc interface first",
       R"({"name":"G","supportedInterfaces":[
           {"url":"https://g.example/grpc","protocolBinding":"GRPC","protocolVersion":"1.0"},
           {"url":"https://g.example/json","protocolBinding":"HTTP+JSON","protocolVersion":"1.0"}]})",
       "",
       {"a2a:protocol-version=1.0", "a2a:protocol-binding=HTTP+JSON"}},
      {"0.3 additional interfaces",
       R"({"name":"A3","url":"https://g.example/grpc","preferredTransport":"GRPC",
           "protocolVersion":"0.3.0",
           "additionalInterfaces":[{"url":"/v1","transport":"HTTP+JSON"}]})",
       "",
       {"a2a:protocol-version=0.3", "a2a:protocol-binding=HTTP+JSON"}},
      {"legacy card",
       R"({"name":"Old","protocolVersion":"0.2.5"})",
       "",
       {"a2a:protocol-version=0.2.5", "a2a:protocol-binding=HTTP+JSON"}},
      {"api key then anonymous",
       R"({"name":"K","url":"https://g.example/rpc",
           "securitySchemes":{"key":{"type":"apiKey","in":"header","name":"X-Key"}},
           "securityRequirements":[{"key":[]},{}]})",
       "",
       {"a2a:protocol-version=0.3", "a2a:protocol-binding=JSONRPC"}},
      {"compound requirement",
       R"({"name":"C","url":"https://g.example/rpc",
           "securitySchemes":{"a":{"type":"http","scheme":"bearer"},"b":{"type":"apiKey"}},
           "securityRequirements":[{"a":[],"b":[]}]})",
       "A2A outbound delivery does not support compound security requirements.",
       {}},
      {"scopes as a string",
       R"({"name":"S","url":"https://g.example/rpc",
           "securitySchemes":{"a":{"type":"http","scheme":"bearer"}},
           "securityRequirements":[{"a":"read"}]})",
       "Agent Card security requirement scopes must be an array for scheme: a",
       {}},
  };
  for (const Case& c : cases) {
    const A2aExternalImportResult result = import_a2a_external_agent_card(
        registry, card_from(c.card, "https://g.example/" + a2a_agent_slug(c.name)), log, "");
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_EQ(result.imported, c.error.empty()) << c.name;
    if (!result.imported) continue;
    std::vector<std::string> settings = settings_of(result.agent);
    ASSERT_GE(settings.size(), 3u) << c.name;
    EXPECT_EQ(std::vector<std::string>(settings.begin() + 3, settings.end()), c.settings) << c.name;
  }
  const std::vector<AgentRecord> rows = a2a_rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].provider_session_id, "https://g.example/0.3-additional-interfaces/v1");
  EXPECT_EQ(rows[2].provider_session_id, "https://g.example/legacy-card/a2a");
  EXPECT_EQ(log_lines().size(), 4u);
}

TEST_F(A2aCardImport, RefusedCardsAndTransactionsWriteNothing) {
  const A2aExternalImportResult refused =
      import_a2a_external_agent_card(registry, card_from("not a card"), log, "Name");
  EXPECT_FALSE(refused.imported);
  EXPECT_EQ(refused.error, "Agent Card response was not a JSON object.");
  EXPECT_FALSE(fs::exists(registry.path()));
  EXPECT_FALSE(fs::exists(log));

  // Another process holds the registry lock for longer than the import waits.
  fs::create_directories(registry.path().parent_path());
  testing::ServerProcessOptions hold;
  hold.argv = {testing::fixture_program("registry_writer").string(), "hold",
               registry.path().string(), (temp / "held").string()};
  hold.ready_file = temp / "held";
  hold.output_dir = temp / "holder";
  hold.name = "registry_writer";
  testing::ServerProcess holder(hold);
  ASSERT_TRUE(holder.ready()) << holder.describe();
  const std::string before = testing::read_file(registry.path());
  const A2aExternalImportResult timed_out = import_a2a_external_agent_card(
      registry, card_from(kBillingCard), log, "", std::chrono::milliseconds(50));
  EXPECT_FALSE(timed_out.imported);
  EXPECT_TRUE(
      timed_out.error.starts_with("A2A Agent Card registry transaction failed: lock_timeout"))
      << timed_out.error;
  EXPECT_EQ(testing::read_file(registry.path()), before);
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(A2aCardImport, LogRotatesAndAnUncreatableFolderThrowsAfterTheCommit) {
  fs::create_directories(log.parent_path());
  testing::write_file(log, std::string(kExternalAgentCardLogMaxBytes, 'x'));
  ASSERT_TRUE(import_a2a_external_agent_card(registry, card_from(kBillingCard), log, "").imported);
  EXPECT_EQ(fs::file_size(log.string() + ".1"), kExternalAgentCardLogMaxBytes);
  EXPECT_EQ(log_lines().size(), 1u);

  testing::write_file(temp / "blocker", "a file where a folder should be");
  const fs::path blocked = temp / "blocker" / "external-agent-cards.jsonl";
  std::string changed = kBillingCard;
  changed.replace(changed.find("\"2.1\""), 5, "\"3.0\"");
  try {
    import_a2a_external_agent_card(registry, card_from(changed), blocked, "");
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos);
  }
  EXPECT_EQ(a2a_alias_value(a2a_rows().at(0), "card-sha256"), card_from(changed).card_sha256);
}

TEST(A2aDiscoverDocument, MembersInOrderAndEscaped) {
  A2aExternalAgentCard card = parse_a2a_agent_card(
      R"({"name":"Q \"uo\\te\u0001","url":"https://q.example/a2a/message:send/",
          "protocolVersion":"1.0","preferredTransport":"JSONRPC"})",
      "https://q.example", "");
  EXPECT_EQ(
      a2a_discover_json(card),
      R"({"name":"Q \"uo\\te\u0001","version":"","serviceUrl":"https://q.example/a2a/message:send/",)"
      R"("agentCardUrl":"https://q.example/.well-known/agent-card.json","cardSha256":")" +
          card.card_sha256 +
          R"(","protocolVersion":"1.0","protocolBinding":"JSONRPC","tenant":"",)"
          R"("signatureCount":0,"signaturesWellFormed":true,"signaturesVerified":false,)"
          R"("signatureAlgorithms":[],"signatureKeyIds":[],"authScheme":"",)"
          R"("securityRequirementName":"","oauthTokenUrl":"","oauthAuthorizationUrl":"",)"
          R"("oauthMetadataUrl":"","oidcDiscoveryUrl":"","oauthScopes":[],)"
          R"("sendUrl":"https://q.example/a2a/message:send"})");
  card.oauth_scopes = {"a", "b\"c"};
  card.error = " broken ";
  const Json parsed = Json::parse(a2a_discover_json(card));
  EXPECT_EQ(parsed["oauthScopes"], Json::array({"a", "b\"c"}));
  EXPECT_EQ(parsed["error"], " broken ");
  EXPECT_EQ(Json::parse(a2a_discover_json(A2aExternalAgentCard{}))["sendUrl"], "");

  EXPECT_EQ(
      a2a_command_error_json("TAMREL_A2A_IMPORT_FAILED", " ", "Agent Card import failed."),
      R"({"error":{"code":"TAMREL_A2A_IMPORT_FAILED","message":"Agent Card import failed."}})");
}

TEST_F(A2aCardImport, FromAUrl) {
  LoopbackServer server([](const std::string& request) -> std::optional<std::string> {
    if (request.starts_with("GET /bad/")) return http_response(200, "[1]");
    return http_response(
        200, R"({"name":"Url Agent","url":"http://127.0.0.1/a2a","protocolVersion":"0.3.0"})");
  });
  const A2aExternalImportResult result =
      import_a2a_agent_card_from_url(registry, server.url("/"), log, "");
  ASSERT_TRUE(result.imported) << result.error;
  const Json answer = Json::parse(a2a_import_answer_json(result));
  EXPECT_EQ(answer["imported"], true);
  EXPECT_EQ(answer["updated"], false);
  EXPECT_EQ(answer["agent"], Json({{"id", result.agent.agent_id},
                                   {"name", "Url Agent"},
                                   {"provider", "a2a"},
                                   {"serviceUrl", "http://127.0.0.1/a2a"},
                                   {"node", "external"}}));
  EXPECT_EQ(answer["agentCard"]["protocolVersion"], "0.3");

  const A2aExternalImportResult bad =
      import_a2a_agent_card_from_url(registry, server.url("/bad/"), log, "");
  EXPECT_EQ(bad.error, "Agent Card response was not a JSON object.");
  EXPECT_EQ(bad.card.raw_card_json, "[1]");

  // URLs the fetch must never follow: a file, user information, another scheme.
  const std::pair<std::string, std::string> refused[] = {
      {"file:///etc/passwd", "HTTP URL scheme must be http or https"},
      {"/etc/passwd", "HTTP URL could not be parsed"},
      {"http://user:secret@127.0.0.1:" + std::to_string(server.port()),
       "HTTP URL may not carry user information (user:password@)"},
      {"ftp://127.0.0.1/card", "HTTP URL scheme must be http or https"},
  };
  const std::size_t seen = server.connections().size();
  for (const auto& [url, error] : refused) {
    const A2aExternalImportResult failed =
        import_a2a_agent_card_from_url(registry, url, log, "Name");
    EXPECT_FALSE(failed.imported) << url;
    EXPECT_EQ(failed.error, error) << url;
    EXPECT_EQ(failed.card.raw_card_json, "") << url;
  }
  EXPECT_EQ(server.connections().size(), seen);
  EXPECT_EQ(a2a_rows().size(), 1u);
  EXPECT_EQ(log_lines().size(), 1u);

  // A card nested deeper than any reader goes is refused, not parsed.
  const std::string deep =
      "{\"name\":\"D\",\"url\":\"http://x/a2a\",\"skills\":" + std::string(100000, '[') +
      std::string(100000, ']') + "}";
  LoopbackServer deep_server(
      [&](const std::string&) -> std::optional<std::string> { return http_response(200, deep); });
  const A2aExternalImportResult too_deep =
      import_a2a_agent_card_from_url(registry, deep_server.url("/"), log, "");
  EXPECT_FALSE(too_deep.imported);
  EXPECT_EQ(too_deep.error, "Agent Card did not include a usable agent name.");
  EXPECT_EQ(a2a_rows().size(), 1u);
}

}  // namespace
}  // namespace tamrel
