/*
 * Checks the agent card builders, ids, slugs, URLs and provider factory list by comparing their
 * results with fixed JSON and strings. Expected JSON is written in compact or two-blank form with
 * sorted keys, so a renamed member, a changed word or a moved tag fails a test. Tests share the
 * golden gateway card and the scoped options that produce it; rows come from the sendable fixture
 * and are altered on copies or locals. The last test also depends on the process environment and
 * on files in a temporary root, both of which it sets up before asking for the list.
 */
#include "a2a/tasks/agent_cards.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "a2a/server/server_options.h"
#include "a2a/tasks/exposure_rules.h"
#include "support/send_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using Json = nlohmann::json;
using testing::sendable_agent;

// Compared byte for byte, so key order, two-blank indentation and the closing line feed all count.
// The keys stand in the sorted order in which nlohmann::json writes objects; a new member has to
// be inserted at its sorted place. It carries both the 0.3 and the 1.0 members.
constexpr const char* kGatewayCardWithScopes = R"({
  "additionalInterfaces": [
    {
      "transport": "HTTP+JSON",
      "url": "https://gw.example/a2a"
    },
    {
      "transport": "JSONRPC",
      "url": "https://gw.example/a2a"
    }
  ],
  "capabilities": {
    "extendedAgentCard": true,
    "pushNotifications": true,
    "streaming": false
  },
  "defaultInputModes": [
    "text/plain"
  ],
  "defaultOutputModes": [
    "text/plain"
  ],
  "description": "A2A gateway for discovering and routing to individually exposed Tamrel agents.",
  "name": "Tamrel Local A2A Gateway",
  "preferredTransport": "JSONRPC",
  "protocolVersion": "0.3",
  "security": [
    {
      "myScheme": [
        "a",
        "b"
      ]
    }
  ],
  "securityRequirements": [
    {
      "schemes": {
        "myScheme": {
          "list": [
            "a",
            "b"
          ]
        }
      }
    }
  ],
  "securitySchemes": {
    "myScheme": {
      "httpAuthSecurityScheme": {
        "bearerFormat": "opaque",
        "description": "Local Tamrel A2A bearer token.",
        "scheme": "Bearer"
      }
    }
  },
  "skills": [
    {
      "description": "Lists provider-level A2A factories that create and enroll new provider sessions.",
      "id": "tamrel.registry.discover-providers",
      "inputModes": [
        "text/plain"
      ],
      "name": "Discover provider factories",
      "outputModes": [
        "application/json"
      ],
      "tags": [
        "tamrel",
        "registry",
        "providers",
        "creation"
      ]
    },
    {
      "description": "Lists individually addressable A2A agents currently exposed by this Tamrel gateway.",
      "id": "tamrel.registry.discover-agents",
      "inputModes": [
        "text/plain"
      ],
      "name": "Discover Tamrel agents",
      "outputModes": [
        "application/json"
      ],
      "tags": [
        "tamrel",
        "registry",
        "discovery"
      ]
    },
    {
      "description": "Routes a message to one explicitly selected registered Tamrel agent.",
      "id": "tamrel.gateway.route-message",
      "inputModes": [
        "text/plain"
      ],
      "name": "Route a message",
      "outputModes": [
        "text/plain"
      ],
      "tags": [
        "tamrel",
        "routing",
        "messaging"
      ]
    }
  ],
  "supportedInterfaces": [
    {
      "protocolBinding": "HTTP+JSON",
      "protocolVersion": "1.0",
      "url": "https://gw.example/a2a"
    },
    {
      "protocolBinding": "JSONRPC",
      "protocolVersion": "1.0",
      "url": "https://gw.example/a2a"
    }
  ],
  "supportsAuthenticatedExtendedCard": true,
  "url": "https://gw.example/a2a",
  "version": "0.1.0"
}
)";

// The scheme name and scopes are untidy on purpose: "  myScheme " has to come out as "myScheme",
// and {"b", " a", " ", "b"} as ["a", "b"] after trimming, dropping the blank entry, sorting and
// removing the duplicate. The golden card therefore covers that normalization too.
A2aAgentCardOptions scoped_options() {
  A2aAgentCardOptions options = construct_a2a_agent_card_options();
  options.endpoint_url = "https://gw.example/a2a";
  options.auth_scheme_name = "  myScheme ";
  options.scopes = {"b", " a", " ", "b"};
  return options;
}

TEST(A2aAgentCards, GatewayCardGoldenWithAndWithoutAuthentication) {
  EXPECT_EQ(build_gateway_agent_card(scoped_options()), kGatewayCardWithScopes);

  A2aAgentCardOptions open = scoped_options();
  open.require_auth = false;
  // Deriving the open card from the golden one shows that authentication affects exactly these
  // four members. capabilities.extendedAgentCard stays true here, although
  // supportsAuthenticatedExtendedCard turns false.
  Json expected = Json::parse(kGatewayCardWithScopes);
  expected.erase("security");
  expected.erase("securityRequirements");
  expected.erase("securitySchemes");
  expected["supportsAuthenticatedExtendedCard"] = false;
  EXPECT_EQ(build_gateway_agent_card(open), expected.dump(2) + "\n");

  A2aAgentCardOptions plain = construct_a2a_agent_card_options();
  EXPECT_EQ(plain.endpoint_url, "http://127.0.0.1:37661/a2a");
  const Json card = Json::parse(build_gateway_agent_card(plain));
  // With no scopes the scheme is still listed, with an empty array; leaving it out would tell
  // clients that no token is needed.
  EXPECT_EQ(card["security"], Json::parse(R"([{"localBearer":[]}])"));
  EXPECT_EQ(card["securityRequirements"],
            Json::parse(R"([{"schemes":{"localBearer":{"list":[]}}}])"));
}

// Strict clients of one version refuse the other's members; the public card keeps both.
TEST(A2aAgentCards, OneVersionsMembersOnly) {
  // Both versions are cut from the same dual card, so the two halves of this test together show
  // which members belong to which version.
  const std::string dual = build_gateway_agent_card(scoped_options());
  const Json v10 = Json::parse(agent_card_for_protocol_version(dual, "1.0"));
  for (const char* gone : {"protocolVersion", "url", "preferredTransport", "additionalInterfaces",
                           "supportsAuthenticatedExtendedCard", "security"}) {
    EXPECT_FALSE(v10.contains(gone)) << gone;
  }
  EXPECT_EQ(v10["supportedInterfaces"].size(), 2u);
  // The 1.0 form nests scopes under "schemes" and "list", while the 0.3 form below maps the scheme
  // name straight to the array. The scopes themselves are the same in both.
  EXPECT_EQ(v10["securityRequirements"][0]["schemes"]["myScheme"]["list"], Json::array({"a", "b"}));
  EXPECT_TRUE(v10["capabilities"]["extendedAgentCard"]);

  // The blanks around 0.3 matter: a version that is not recognized as "0.3" gets the 1.0 card, so
  // without trimming the url and security checks below would fail.
  const Json v03 = Json::parse(agent_card_for_protocol_version(dual, " 0.3 "));
  for (const char* gone : {"supportedInterfaces", "securityRequirements"}) {
    EXPECT_FALSE(v03.contains(gone)) << gone;
  }
  // The filter also reaches into the nested capabilities object. Removing top-level members alone
  // would leave this 1.0 flag in a 0.3 card.
  EXPECT_FALSE(v03["capabilities"].contains("extendedAgentCard"));
  EXPECT_EQ(v03["url"], "https://gw.example/a2a");
  EXPECT_EQ(v03["security"], Json::parse(R"([{"myScheme":["a","b"]}])"));
  EXPECT_EQ(agent_card_for_protocol_version("not a card", "1.0"), "not a card");
}

TEST(A2aAgentCards, OptionsFromServerOptions) {
  A2aServerOptions server = construct_a2a_server_options();
  // The two flags are adjacent bools that a caller can swap without a compile error. This call
  // passes false, true and the later one true, false, each checking the flag that is true, so
  // swapped parameters would fail.
  const A2aAgentCardOptions defaults = agent_card_options_from_server_options(server, false, true);
  EXPECT_EQ(defaults.endpoint_url, "http://127.0.0.1:37661/a2a");
  EXPECT_TRUE(defaults.require_auth);
  EXPECT_TRUE(defaults.include_private_metadata);
  server.require_auth = false;
  server.auth_scopes = {"task.read"};
  server.oidc_url = "https://id.example";
  const A2aAgentCardOptions changed = agent_card_options_from_server_options(server, true, false);
  EXPECT_FALSE(changed.require_auth);
  EXPECT_TRUE(changed.include_non_sendable);
  EXPECT_EQ(changed.scopes, std::vector<std::string>{"task.read"});
  EXPECT_EQ(changed.oidc_url, "https://id.example");
}

TEST(A2aAgentCards, GatewayCardNamesNoAgent) {
  // Searches the whole text rather than single members, so a provider key or provider metadata is
  // caught at any depth, including inside skills and tags.
  const std::string card = build_gateway_agent_card(construct_a2a_agent_card_options());
  EXPECT_EQ(card.find("codex_cli"), std::string::npos);
  EXPECT_EQ(card.find("tamrelProvider"), std::string::npos);
}

// The factory is filled by hand, which keeps this test independent of the catalog and of what is
// installed. It is undetected yet gets a card: detection is reported in the metadata and tags but
// is no condition for building.
TEST(A2aAgentCards, FactoryCard) {
  A2aProviderFactory factory;
  factory.id = "tamrel.provider.codex_cli";
  factory.provider = "codex_cli";
  factory.display_name = "Codex CLI";
  factory.brand = "codex";
  factory.surface = "command_line";
  factory.detected = false;
  factory.create_supported = true;
  factory.detection_evidence = "not-detected";
  A2aAgentCardOptions options = scoped_options();
  const std::string text = build_provider_factory_agent_card(factory, options);
  const Json card = Json::parse(text);
  // Parsing and writing again must reproduce the text, which checks sorted keys, indentation and
  // the final line feed without a second full golden card.
  EXPECT_EQ(text, card.dump(2) + "\n");
  EXPECT_EQ(card["name"], "Codex CLI Agent Factory");
  EXPECT_EQ(card["description"],
            "Creates and enrolls a new Codex CLI session through Tamrel's provider-native "
            "creation workflow.");
  EXPECT_EQ(card["skills"].dump(),
            R"([{"description":"Creates a provider session, enrolls its stable identity, and )"
            R"(returns its scoped Agent Card.","id":"tamrel.create-agent","inputModes":)"
            R"(["text/plain","application/json"],"metadata":{"tamrelDetected":false,)"
            R"("tamrelProvider":"codex_cli","tamrelProviderBrand":"codex",)"
            R"("tamrelProviderSurface":"command_line","tamrelTargetId":)"
            R"("tamrel.provider.codex_cli","tamrelTargetKind":"provider-factory"},)"
            R"("name":"Create agent","outputModes":["application/json"],"tags":)"
            R"(["tamrel","provider-factory","provider:codex","surface:command_line",)"
            R"("not-detected"]}])");
  // An exact dump also proves absence: tamrelDetectionEvidence is not among the keys until private
  // metadata is requested below. That evidence can be a local file path, as the provider list test
  // shows.
  EXPECT_EQ(card["metadata"].dump(),
            R"({"tamrelAgentId":"tamrel.provider.codex_cli","tamrelAgentKind":)"
            R"("provider-factory","tamrelCreateSupported":true,"tamrelDetected":false,)"
            R"("tamrelProvider":"codex_cli","tamrelProviderBrand":"codex",)"
            R"("tamrelProviderSurface":"command_line"})");
  // The card takes endpoint_url from the options as given and does not derive it from the factory
  // id, so a caller has to set the factory's own endpoint first.
  EXPECT_EQ(card["url"], "https://gw.example/a2a");

  options.include_private_metadata = true;
  EXPECT_EQ(Json::parse(build_provider_factory_agent_card(
                factory, options))["metadata"]["tamrelDetectionEvidence"],
            "not-detected");

  // The unary plus turns each lambda into a plain function pointer. Without it the two closures
  // have different types and the braced list cannot be deduced. Each change spoils one condition
  // on a fresh copy: creation unsupported, or a blank provider, both refused with the same
  // message.
  for (auto change : {+[](A2aProviderFactory& f) { f.create_supported = false; },
                      +[](A2aProviderFactory& f) { f.provider = "  "; }}) {
    A2aProviderFactory refused = factory;
    change(refused);
    try {
      build_provider_factory_agent_card(refused, options);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "provider factory does not support creation");
    }
  }
}

TEST(A2aAgentCards, ExposedAgentCardSendableAndNot) {
  const AgentRecord row =
      sendable_agent("Reviewer", "codex_cli", "019a0000-0000-7000-8000-000000000001");
  // Stops early if the fixture is not sendable, since the chat skill and the "sendable"
  // expectations below all rest on that.
  ASSERT_TRUE(is_sendable_a2a_agent(row));
  // The id is spliced into the expected JSON because it ends in hash digits. This test shows where
  // the id appears, not that its value is right.
  const std::string id = exposed_a2a_agent_id(row);
  A2aAgentCardOptions options = construct_a2a_agent_card_options();
  const std::string text = build_exposed_agent_card(row, options);
  const Json card = Json::parse(text);
  EXPECT_EQ(text, card.dump(2) + "\n");
  EXPECT_EQ(card["name"], "Reviewer");
  EXPECT_EQ(card["description"], "Tamrel-wrapped codex command_line agent.");
  EXPECT_EQ(card["skills"].dump(),
            R"([{"description":"Sends a text message to this specific wrapped agent and returns )"
            R"(its task result.","id":"tamrel.chat","inputModes":["text/plain"],"metadata":)"
            R"({"tamrelProvider":"codex_cli","tamrelProviderBrand":"codex",)"
            R"("tamrelProviderSurface":"command_line","tamrelTargetId":")" +
                id +
                R"(","tamrelTargetKind":"known-chat"},"name":"Chat","outputModes":)"
                R"(["text/plain"],"tags":["tamrel","wrapped-provider","provider:codex",)"
                R"("surface:command_line","sendable"]}])");
  EXPECT_EQ(card["metadata"].dump(),
            R"({"tamrelAgentId":")" + id +
                R"(","tamrelAgentKind":"wrapped-provider-session","tamrelExportEligible":true,)"
                R"("tamrelProvider":"codex_cli","tamrelProviderBrand":"codex",)"
                R"("tamrelProviderSurface":"command_line","tamrelSendable":true})");

  // An enabled row with a last error keeps its stored "sendable" tag but gets the status skill.
  AgentRecord failing = row;
  // The builder still returns a card although non-sendable agents are not included: a last error
  // changes the skill, description and flags, whereas a disabled row is refused in the next test.
  // The expected id is the one taken from the unchanged row, so an error must not alter an agent's
  // address.
  failing.last_error = "pipe closed";
  const Json status = Json::parse(build_exposed_agent_card(failing, options));
  EXPECT_EQ(status["description"],
            "Tamrel-wrapped codex command_line agent, currently unavailable for delivery.");
  EXPECT_EQ(status["skills"].dump(),
            R"([{"description":"Reports the registered session identity and its current )"
            R"(delivery availability.","id":"tamrel.session.status","inputModes":["text/plain"],)"
            R"("metadata":{"tamrelSendable":false,"tamrelTargetId":")" +
                id +
                R"(","tamrelTargetKind":"known-chat"},"name":"Session status","outputModes":)"
                R"(["application/json"],"tags":["tamrel","wrapped-provider","provider:codex",)"
                R"("surface:command_line","sendable"]}])");
  EXPECT_EQ(status["metadata"]["tamrelSendable"], false);
  EXPECT_EQ(status["metadata"]["tamrelExportEligible"], false);
}

TEST(A2aAgentCards, ExposedAgentCardEligibilityAndPrivateMetadata) {
  // The same disabled row is used twice: refused with default options, then accepted once
  // include_non_sendable is set, when it offers the status skill instead of chat.
  AgentRecord disabled = sendable_agent("Reviewer", "claude_code_cli", "s-1");
  disabled.enabled = false;
  A2aAgentCardOptions options = construct_a2a_agent_card_options();
  try {
    build_exposed_agent_card(disabled, options);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "agent is not eligible for A2A exposure");
  }
  options.include_non_sendable = true;
  options.include_private_metadata = true;
  disabled.source = "discovery";
  const Json card = Json::parse(build_exposed_agent_card(disabled, options));
  EXPECT_EQ(card["skills"][0]["id"], "tamrel.session.status");
  EXPECT_EQ(card["metadata"]["tamrelProviderSessionId"], "s-1");
  EXPECT_EQ(card["metadata"]["tamrelNodeId"], "local");
  EXPECT_EQ(card["metadata"]["tamrelSourceOfTruth"], "discovery");

  AgentRecord spaced = sendable_agent("Reviewer", "claude_code_cli", "s-2");
  // The node id is copied with its blanks, unlike the scheme name and scopes, which are trimmed.
  spaced.node_id = " box ";
  EXPECT_EQ(Json::parse(build_exposed_agent_card(spaced, options))["metadata"]["tamrelNodeId"],
            " box ");

  AgentRecord nameless = sendable_agent("x", "claude_code_cli", "s-3");
  // A name of white space alone is refused even though include_non_sendable is still set, so that
  // option does not lift the need for a name.
  nameless.display_name = "\t";
  EXPECT_THROW(build_exposed_agent_card(nameless, options), std::invalid_argument);
}

TEST(A2aAgentCards, Ids) {
  // Outer blanks go first, so "  Codex CLI " gets no leading dash, while "/leading" keeps one. In
  // "a / b" the run of separators gives one dash. In "a - b" the first blank gives a dash, the
  // real dash is kept as a character and the last blank adds nothing: "a--b". The two UTF-8 bytes
  // of the accented letter are dropped.
  const struct {
    const char* in;
    const char* out;
  } slugs[] = {
      {"  Codex CLI ", "codex-cli"},
      {"a / b", "a-b"},
      {"a - b", "a--b"},
      {"/leading", "-leading"},
      {"trail///", "trail"},
      {"@@@", "unknown"},
      {"", "unknown"},
      {"caf\xc3\xa9s", "cafs"},
      {"a\\b:c\td", "a-b-c-d"},
  };
  for (const auto& s : slugs) EXPECT_EQ(a2a_slug(s.in), s.out) << s.in;

  // The provider is brought to its canonical key before slugging; a slug of the raw text would
  // give "claude-code-cli" with dashes instead of underscores.
  EXPECT_EQ(provider_factory_id("codex-cli"), "tamrel.provider.codex_cli");
  EXPECT_EQ(provider_factory_id("Claude Code CLI"), "tamrel.provider.claude_code_cli");

  const AgentRecord row = sendable_agent("Reviewer", "codex-cli", "s-1");
  const std::string id = exposed_a2a_agent_id(row);
  // The prefix has 7 + 10 + 13 = 30 characters, which is the offset used for the hex check below.
  // The length has to be asserted first, because a search starting past the end of a shorter id
  // would also return npos and pass.
  ASSERT_EQ(id.size(), std::string("tamrel.codex_cli.command_line.").size() + 12);
  EXPECT_TRUE(id.starts_with("tamrel.codex_cli.command_line.")) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 30), std::string::npos);
  // The id is stable and computed on a normalized copy.
  AgentRecord raw = row;
  // Spelling and an unknown surface must not change the id: both are normalized to codex_cli and
  // command_line before it is built. Otherwise clients holding a card URL would lose the agent
  // when its row is rewritten.
  raw.provider = "Codex-CLI";
  raw.provider_surface = "unknown";
  EXPECT_EQ(exposed_a2a_agent_id(raw), id);
}

TEST(A2aAgentCards, ScopesUrlsAndNames) {
  EXPECT_EQ(normalize_agent_card_scopes({"b", " a", " ", "b"}),
            (std::vector<std::string>{"a", "b"}));
  // Blanks are trimmed before the slashes; in the other order the trailing blank would shield
  // them. A lone "/" stays because trimming stops at one character.
  EXPECT_EQ(trim_base_url(" https://h/a2a/// "), "https://h/a2a");
  EXPECT_EQ(trim_base_url("/"), "/");
  A2aServerOptions server = construct_a2a_server_options();
  // The surplus slashes must go before the path is appended, or the URLs would contain
  // "a2a//agents". The endpoint's final "/a2a" is added even though this base already ends in a2a.
  server.base_url = "https://h/a2a//";
  EXPECT_EQ(exposed_agent_card_url(server, "x"),
            "https://h/a2a/agents/x/.well-known/agent-card.json");
  EXPECT_EQ(exposed_agent_endpoint_url(server, "x"), "https://h/a2a/agents/x/a2a");
  EXPECT_EQ(provider_factory_card_url(server, "p"),
            "https://h/a2a/providers/p/.well-known/agent-card.json");
  EXPECT_EQ(provider_factory_endpoint_url(server, "p"), "https://h/a2a/providers/p/a2a");
  EXPECT_EQ(provider_display_name("codex-cli"), "Codex CLI");
  EXPECT_EQ(provider_display_name("vscode_copilot_backed"), "VS Code Copilot");
  EXPECT_EQ(provider_display_name("remote"), "remote");
  A2aAgentCardOptions options;
  options.auth_scheme_name = "  ";
  EXPECT_EQ(agent_card_security_scheme_name(options), "localBearer");
}

TEST(A2aAgentCards, ProviderFactoryListAndDetection) {
  testing::SendStateRoot root;
  // Points the home and application data folders at the temporary root, so that the "not-detected"
  // check on copilot does not hinge on the home folder of whoever runs the test.
  testing::ScopedEnv home("HOME", root.temp().string());
  testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  testing::ScopedEnv app_data("APPDATA", (root.temp() / "roaming").string());
  // An installed program wins over the disabled row of the same provider.
  testing::write_file(root.bin() / "opencode", "#!/bin/sh\n");
  // A newly written file normally has no execute bit on POSIX systems, so it is set before the
  // list is built to make the script pass for an installed program.
  std::filesystem::permissions(root.bin() / "opencode", std::filesystem::perms::owner_all);
  std::vector<AgentRecord> rows = {sendable_agent("Builder", "claude-code-cli", "s-1")};
  AgentRecord disabled = sendable_agent("Off", "opencode_cli", "s-2");
  disabled.enabled = false;
  rows.push_back(disabled);

  const std::vector<A2aProviderFactory> factories = list_provider_factories(rows);
  // The list comes from the catalog, not from the rows: two rows still give eleven factories. A
  // catalog provider that gains or loses create support changes this number. The assertion also
  // guards front() below.
  ASSERT_EQ(factories.size(), 11u);
  // The strict comparison proves unique ids as well as ascending order.
  for (size_t i = 1; i < factories.size(); ++i) EXPECT_LT(factories[i - 1].id, factories[i].id);
  EXPECT_EQ(factories.front().id, "tamrel.provider.antigravity");
  for (const A2aProviderFactory& factory : factories) {
    EXPECT_TRUE(factory.create_supported);
    EXPECT_NE(factory.provider, "remote");
  }
  // The row and the selector both use dashes, while the stored ids use underscores, so this match
  // depends on both being normalized.
  const auto claude = find_provider_factory(factories, "claude-code-cli");
  ASSERT_TRUE(claude.has_value());
  EXPECT_TRUE(claude->detected);
  EXPECT_EQ(claude->detection_evidence, "registered-provider-session");
  EXPECT_EQ(claude->display_name, "Claude Code CLI");
  EXPECT_EQ(claude->brand, "claude");
  EXPECT_EQ(claude->surface, "command_line");
  const auto opencode = find_provider_factory(factories, "tamrel.provider.opencode_cli");
  ASSERT_TRUE(opencode.has_value());
  EXPECT_TRUE(opencode->detected);
  // For an installed program the evidence is its full path. The disabled row must not yield
  // "registered-provider-session", which is what the enabled claude row gives.
  EXPECT_EQ(opencode->detection_evidence, (root.bin() / "opencode").string());
  const auto copilot = find_provider_factory(factories, "copilot-cli");
  ASSERT_TRUE(copilot.has_value());
  EXPECT_FALSE(copilot->detected);
  EXPECT_EQ(copilot->detection_evidence, "not-detected");
  EXPECT_TRUE(find_provider_factory(factories, "TAMREL.PROVIDER.CODEX_CLI").has_value());
  EXPECT_EQ(find_provider_factory(factories, "codex-cli")->id, "tamrel.provider.codex_cli");
  EXPECT_FALSE(find_provider_factory(factories, "remote").has_value());
}

}  // namespace
}  // namespace tamrel
