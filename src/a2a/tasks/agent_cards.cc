/*
 * Builds the Agent Cards, as JSON text, for the gateway, for provider factories that create
 * sessions and for single registered agents, along with the ids and URLs that name them. Each card
 * starts from gateway_card_document, which carries the members of protocol 0.3 and 1.0 side by
 * side; the factory and agent builders then replace the name, description and skills and add
 * metadata. agent_card_for_protocol_version afterwards cuts a finished card down to one version.
 * Ids rest on a2a_slug and canonical provider keys, so changing either changes the published ids
 * and URLs.
 */
#include "a2a/tasks/agent_cards.h"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "a2a/server/route_table.h"
#include "a2a/tasks/exposure_rules.h"
#include "foundation/digest.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "pipeline/provider_dispatch.h"
#include "pipeline/provider_install_probe.h"
#include "registry/agent_identity.h"
#include "registry/provider_catalog.h"

namespace tamrel {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kDefaultSchemeName = "localBearer";
// Twelve hex digits keep 48 bits of the SHA-256 digest. Another length would change the id of each
// exposed agent.
constexpr std::size_t kAgentIdDigestDigits = 12;

// The JSON type keeps object members sorted by name, so equal cards give equal text. Strings must
// be valid UTF-8, since dump throws otherwise.
std::string card_text(const Json& card) {
  return card.dump(2) + "\n";
}

Json skill(std::string_view id, std::string_view name, std::string_view description,
           const std::vector<std::string>& tags, const std::vector<std::string>& input_modes,
           const std::vector<std::string>& output_modes) {
  return Json{{"id", id},
              {"name", name},
              {"description", description},
              {"tags", tags},
              {"inputModes", input_modes},
              {"outputModes", output_modes}};
}

// The result holds both protocol versions' members at once and is not yet fit for one version
// alone.
Json gateway_card_document(const A2aAgentCardOptions& options) {
  Json card = Json::object();
  Json supported = Json::array();
  Json additional = Json::array();
  // The first name is the route table's key for a transport, the second the name cards use for it.
  const std::pair<std::string_view, std::string_view> bindings[] = {{"http-json", "HTTP+JSON"},
                                                                    {"json-rpc", "JSONRPC"}};
  for (const auto& [transport, name] : bindings) {
    // A binding the route table does not implement is left out of both interface lists, which are
    // filled in one pass so that they agree.
    if (!route_table_transport_implemented(transport)) continue;
    supported.push_back(
        {{"protocolBinding", name}, {"protocolVersion", "1.0"}, {"url", options.endpoint_url}});
    additional.push_back({{"transport", name}, {"url", options.endpoint_url}});
  }
  card["additionalInterfaces"] = additional;
  card["supportedInterfaces"] = supported;
  card["capabilities"] = {
      {"extendedAgentCard", route_table_capability_implemented("extendedAgentCard")},
      {"pushNotifications", route_table_capability_implemented("pushNotifications")},
      {"streaming", route_table_capability_implemented("streaming")}};
  // The braces make a one-element array, ["text/plain"], not a plain string.
  card["defaultInputModes"] = {"text/plain"};
  card["defaultOutputModes"] = {"text/plain"};
  card["description"] =
      "A2A gateway for discovering and routing to individually exposed Tamrel agents.";
  card["name"] = "Tamrel Local A2A Gateway";
  card["preferredTransport"] = "JSONRPC";
  card["protocolVersion"] = "0.3";
  // Without authentication all three security members are absent rather than empty. With scheme
  // "localBearer" and scope "a", security is [{"localBearer":["a"]}] and securityRequirements is
  // [{"schemes":{"localBearer":{"list":["a"]}}}]. The same scheme name must key securitySchemes,
  // or the requirements would point at nothing.
  if (options.require_auth) {
    const std::string scheme = agent_card_security_scheme_name(options);
    const std::vector<std::string> scopes = normalize_agent_card_scopes(options.scopes);
    // 0.3 names the scopes under the scheme; 1.0 wraps each scheme's list in a message.
    Json requirement = Json::object();
    requirement[scheme] = scopes;
    card["security"] = Json::array({requirement});
    Json requirement_v10 = Json::object();
    requirement_v10["schemes"][scheme]["list"] = scopes;
    card["securityRequirements"] = Json::array({requirement_v10});
    Json schemes = Json::object();
    schemes[scheme] = Json::parse(local_bearer_security_scheme_json());
    card["securitySchemes"] = schemes;
  }
  card["skills"] = Json::array(
      {skill("tamrel.registry.discover-providers", "Discover provider factories",
             "Lists provider-level A2A factories that create and enroll new provider sessions.",
             {"tamrel", "registry", "providers", "creation"}, {"text/plain"}, {"application/json"}),
       skill("tamrel.registry.discover-agents", "Discover Tamrel agents",
             "Lists individually addressable A2A agents currently exposed by this Tamrel gateway.",
             {"tamrel", "registry", "discovery"}, {"text/plain"}, {"application/json"}),
       skill("tamrel.gateway.route-message", "Route a message",
             "Routes a message to one explicitly selected registered Tamrel agent.",
             {"tamrel", "routing", "messaging"}, {"text/plain"}, {"text/plain"})});
  card["supportsAuthenticatedExtendedCard"] = options.require_auth;
  card["url"] = options.endpoint_url;
  card["version"] = "0.1.0";
  return card;
}

bool is_separator_byte(char c) {
  return c == '/' || c == ':' || c == '\\' || is_ascii_space(c);
}

// Capitals are not listed because a2a_slug lowers the text before asking.
bool is_slug_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

std::string joined_url(const A2aServerOptions& server, std::string_view kind, std::string_view id,
                       std::string_view tail) {
  std::string url = trim_base_url(server.base_url);
  url += "/";
  url += kind;
  url += "/";
  url += id;
  url += tail;
  return url;
}

}  // namespace

A2aAgentCardOptions construct_a2a_agent_card_options() {
  A2aAgentCardOptions options;
  options.endpoint_url = "http://127.0.0.1:" + std::to_string(kA2aDefaultPort) + "/a2a";
  return options;
}

// The two include flags are the caller's choice for one request and have no counterpart in the
// server settings. base_url is copied as it stands, without the trimming that joined_url applies.
A2aAgentCardOptions agent_card_options_from_server_options(const A2aServerOptions& server,
                                                           bool include_non_sendable,
                                                           bool include_private_metadata) {
  A2aAgentCardOptions options = construct_a2a_agent_card_options();
  options.endpoint_url = server.base_url;
  options.require_auth = server.require_auth;
  options.include_non_sendable = include_non_sendable;
  options.include_private_metadata = include_private_metadata;
  options.auth_scheme_name = server.auth_scheme_name;
  options.oauth_token_url = server.oauth_token_url;
  options.oauth_authorization_url = server.oauth_authorization_url;
  options.oauth_metadata_url = server.oauth_metadata_url;
  options.oidc_url = server.oidc_url;
  options.scopes = server.auth_scopes;
  return options;
}

// Removes the members that belong only to the other protocol version; those in neither list, such
// as name, skills and securitySchemes, stay. Only "0.3", after trimming, selects the older form,
// so an empty or unknown version gets the 1.0 form. Text that is not a JSON object is returned
// unchanged.
std::string agent_card_for_protocol_version(std::string_view card_json,
                                            std::string_view protocol_version) {
  std::optional<Json> card = parse_untrusted_json(card_json);
  if (!card || !card->is_object()) return std::string(card_json);
  const bool v03 = trim_ascii(std::string(protocol_version)) == "0.3";
  static constexpr std::array<const char*, 2> kV10Only = {"supportedInterfaces",
                                                          "securityRequirements"};
  // Only top-level members are erased, so the protocolVersion inside each supportedInterfaces
  // entry survives in a 1.0 card. A member new to just one version must be added to the matching
  // list, or it will appear in both forms.
  static constexpr std::array<const char*, 6> kV03Only = {"protocolVersion",
                                                          "url",
                                                          "preferredTransport",
                                                          "additionalInterfaces",
                                                          "supportsAuthenticatedExtendedCard",
                                                          "security"};
  if (!v03) {
    for (const char* member : kV03Only) card->erase(member);
  } else {
    for (const char* member : kV10Only) card->erase(member);
    auto capabilities = card->find("capabilities");
    if (capabilities != card->end() && capabilities->is_object()) {
      // The 0.3 form says the same through supportsAuthenticatedExtendedCard, which stays at its
      // top level.
      capabilities->erase("extendedAgentCard");
    }
  }
  return card_text(*card);
}

std::string build_gateway_agent_card(const A2aAgentCardOptions& options) {
  return card_text(gateway_card_document(options));
}

// Throws std::invalid_argument for a factory that cannot create sessions or has a blank provider.
// The factories made by list_provider_factories have create_supported set.
std::string build_provider_factory_agent_card(const A2aProviderFactory& factory,
                                              const A2aAgentCardOptions& options) {
  if (!factory.create_supported || is_blank(factory.provider)) {
    throw std::invalid_argument("provider factory does not support creation");
  }
  Json card = gateway_card_document(options);
  card["name"] = factory.display_name + " Agent Factory";
  card["description"] = "Creates and enrolls a new " + factory.display_name +
                        " session through Tamrel's provider-native creation workflow.";
  Json create = skill(
      "tamrel.create-agent", "Create agent",
      "Creates a provider session, enrolls its stable identity, and returns its scoped Agent Card.",
      {"tamrel", "provider-factory", "provider:" + factory.brand, "surface:" + factory.surface,
       factory.detected ? "detected" : "not-detected"},
      {"text/plain", "application/json"}, {"application/json"});
  create["metadata"] = {
      {"tamrelDetected", factory.detected},   {"tamrelProvider", factory.provider},
      {"tamrelProviderBrand", factory.brand}, {"tamrelProviderSurface", factory.surface},
      {"tamrelTargetId", factory.id},         {"tamrelTargetKind", "provider-factory"}};
  // Replaces the gateway's three skills, so this card offers creation only.
  card["skills"] = Json::array({create});
  Json metadata = {{"tamrelAgentId", factory.id},
                   {"tamrelAgentKind", "provider-factory"},
                   {"tamrelCreateSupported", factory.create_supported},
                   {"tamrelDetected", factory.detected},
                   {"tamrelProvider", factory.provider},
                   {"tamrelProviderBrand", factory.brand},
                   {"tamrelProviderSurface", factory.surface}};
  // The evidence can be the location where the install probe found the provider, which is a detail
  // of the local machine, so it is added only on request.
  if (options.include_private_metadata) {
    metadata["tamrelDetectionEvidence"] = factory.detection_evidence;
  }
  card["metadata"] = metadata;
  return card_text(card);
}

// Turns one registry record into a card whose single skill depends on whether the agent can be
// reached now: chat if so, a status report otherwise. Records that may not be exposed cause
// std::invalid_argument.
std::string build_exposed_agent_card(const AgentRecord& record,
                                     const A2aAgentCardOptions& options) {
  // include_non_sendable lets a disabled record through but does not lift the identity check. An
  // enabled record that is not sendable passes either way and gets the status skill.
  if (!has_exposable_a2a_identity(record) || (!record.enabled && !options.include_non_sendable)) {
    throw std::invalid_argument("agent is not eligible for A2A exposure");
  }
  Json card = gateway_card_document(options);
  const std::string id = exposed_a2a_agent_id(record);
  const std::string brand = provider_brand_word(record.provider);
  const std::string surface = provider_surface_or_unknown(record.provider);
  // Taken once, so that the description, the skill and the metadata of one card cannot disagree.
  const bool sendable_now = is_sendable_a2a_agent(record);
  card["name"] = record.display_name;
  card["description"] = "Tamrel-wrapped " + brand + " " + surface +
                        (sendable_now ? " agent." : " agent, currently unavailable for delivery.");
  const std::vector<std::string> tags = exposed_agent_card_tags(record);
  Json one_skill;
  if (sendable_now) {
    one_skill = skill("tamrel.chat", "Chat",
                      "Sends a text message to this specific wrapped agent and returns its task "
                      "result.",
                      tags, {"text/plain"}, {"text/plain"});
    one_skill["metadata"] = {{"tamrelProvider", record.provider},
                             {"tamrelProviderBrand", brand},
                             {"tamrelProviderSurface", surface},
                             {"tamrelTargetId", id},
                             {"tamrelTargetKind", "known-chat"}};
  } else {
    one_skill = skill("tamrel.session.status", "Session status",
                      "Reports the registered session identity and its current delivery "
                      "availability.",
                      tags, {"text/plain"}, {"application/json"});
    one_skill["metadata"] = {
        {"tamrelSendable", false}, {"tamrelTargetId", id}, {"tamrelTargetKind", "known-chat"}};
  }
  card["skills"] = Json::array({one_skill});
  Json metadata = {{"tamrelAgentId", id},
                   {"tamrelAgentKind", "wrapped-provider-session"},
                   {"tamrelExportEligible", sendable_now},
                   {"tamrelProvider", record.provider},
                   {"tamrelProviderBrand", brand},
                   {"tamrelProviderSurface", surface},
                   {"tamrelSendable", sendable_now}};
  // The provider's own session id, the node and the record's source appear only when private
  // metadata is asked for. A blank node is reported as "local".
  if (options.include_private_metadata) {
    metadata["tamrelProviderSessionId"] = record.provider_session_id;
    metadata["tamrelNodeId"] = is_blank(record.node_id) ? "local" : record.node_id;
    metadata["tamrelSourceOfTruth"] = record.source;
  }
  card["metadata"] = metadata;
  return card_text(card);
}

// The id is the fixed prefix, the provider slug, the surface slug and the first twelve digits of
// the digest of public_agent_id, with dots between the last three. It depends only on the
// normalized record.
std::string exposed_a2a_agent_id(const AgentRecord& record) {
  // Normalizing changes the record in place, so it is done on a copy and the caller's row stays as
  // it was.
  AgentRecord normalized = record;
  normalize_agent_record(normalized);
  return std::string(kExposedAgentIdPrefix) + a2a_slug(normalized.provider) + "." +
         a2a_slug(normalized.provider_surface) + "." +
         sha256_hex(normalized.public_agent_id).substr(0, kAgentIdDigestDigits);
}

// The name is resolved to its catalog key first, so different names for one provider share one id.
// The key "codex_cli" gives "tamrel.provider.codex_cli", since underscores are kept.
std::string provider_factory_id(std::string_view provider) {
  return "tamrel.provider." + a2a_slug(find_provider_descriptor(std::string(provider)));
}

// Lowers and trims the text, keeps slug bytes, turns a run of separators into one dash and drops
// other bytes. "VS Code: Native/" becomes "vs-code-native": the colon gives a dash, the space
// after it adds none, and the dash from the final slash is stripped. "a(b" becomes "ab".
std::string a2a_slug(std::string_view text) {
  const std::string lowered = to_lower_ascii(trim_ascii(std::string(text)));
  std::string slug;
  for (const char c : lowered) {
    if (is_slug_byte(c)) {
      // Dashes in the text itself are kept one by one, so "a--b" stays as it is; only separators
      // are merged.
      slug += c;
    } else if (is_separator_byte(c) && (slug.empty() || slug.back() != '-')) {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // Never empty, so ids built from slugs have no blank part between their dots.
  return slug.empty() ? "unknown" : slug;
}

// Makes a factory for each catalog provider that supports creation, including those not found on
// this machine, which carry detected as false. The install probe runs again for each of them on
// every call.
std::vector<A2aProviderFactory> list_provider_factories(const std::vector<AgentRecord>& rows) {
  std::vector<A2aProviderFactory> factories;
  for (const ProviderDescriptor& row : provider_catalog()) {
    const std::string& key = row.provider;
    if (!provider_supports_create(key)) continue;
    const ProviderInstallProbe probe = probe_provider_installations(key);
    // An enabled record with a session id shows that the provider is in use even when the probe
    // finds no installation. The record's provider name is resolved first because it may differ
    // from the catalog key.
    const bool registered = std::any_of(rows.begin(), rows.end(), [&](const AgentRecord& agent) {
      return agent.enabled && !is_blank(agent.provider_session_id) &&
             find_provider_descriptor(agent.provider) == key;
    });
    A2aProviderFactory factory;
    factory.id = provider_factory_id(key);
    factory.provider = key;
    factory.display_name = provider_display_name(key);
    factory.brand = provider_brand_word(key);
    factory.surface = provider_surface_or_unknown(key);
    factory.detected = probe.detected || registered;
    factory.create_supported = true;
    // The probe's location wins over a registered session when both are present.
    factory.detection_evidence = probe.detected ? probe.location
                                 : registered   ? "registered-provider-session"
                                                : "not-detected";
    factories.push_back(std::move(factory));
  }
  // Sorting by id makes the listing independent of the order of the catalog.
  std::sort(factories.begin(), factories.end(),
            [](const A2aProviderFactory& a, const A2aProviderFactory& b) { return a.id < b.id; });
  return factories;
}

// Accepts a factory id in any letter case, or a provider name that resolves to the factory's
// catalog key. The result is a copy, and nullopt means no factory matched.
std::optional<A2aProviderFactory> find_provider_factory(
    const std::vector<A2aProviderFactory>& factories, std::string_view selector) {
  const std::string key = to_lower_ascii(trim_ascii(std::string(selector)));
  const std::string canonical = find_provider_descriptor(key);
  for (const A2aProviderFactory& factory : factories) {
    if (to_lower_ascii(factory.id) == key || factory.provider == canonical) return factory;
  }
  return std::nullopt;
}

// A provider missing from this table is shown under its resolved key, so a new catalog row works
// without an entry but reads less well.
std::string provider_display_name(std::string_view provider) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"codex", "Codex Agent Window"},
      {"codex_cli", "Codex CLI"},
      {"vscode_native", "VS Code Native"},
      {"vscode_copilot_backed", "VS Code Copilot"},
      {"antigravity", "Antigravity Agent Window"},
      {"antigravity_cli", "Antigravity CLI"},
      {"cursor", "Cursor Agents"},
      {"cursor_cli", "Cursor Agent CLI"},
      {"claude_code_cli", "Claude Code CLI"},
      {"copilot_cli", "Copilot CLI"},
      {"opencode_cli", "OpenCode CLI"}};
  std::string key = find_provider_descriptor(std::string(provider));
  const auto found = kNames.find(key);
  return found == kNames.end() ? key : found->second;
}

// The last tag follows the record's own sendable flag, while the card's description and skill
// follow is_sendable_a2a_agent.
std::vector<std::string> exposed_agent_card_tags(const AgentRecord& record) {
  return {"tamrel", "wrapped-provider", "provider:" + provider_brand_word(record.provider),
          "surface:" + provider_surface_or_unknown(record.provider),
          record.sendable ? "sendable" : "not-sendable"};
}

// A blank setting falls back to "localBearer", so the scheme key in a card is never empty.
std::string agent_card_security_scheme_name(const A2aAgentCardOptions& options) {
  std::string name = trim_ascii(options.auth_scheme_name);
  return name.empty() ? std::string(kDefaultSchemeName) : name;
}

// The two literals join into one JSON object. gateway_card_document parses the text without
// catching errors, so it must stay valid JSON.
std::string local_bearer_security_scheme_json() {
  return R"({"httpAuthSecurityScheme":{"description":"Local Tamrel A2A bearer token.",)"
         R"("scheme":"Bearer","bearerFormat":"opaque"}})";
}

// The scopes " b", "a", "" and "b" become "a" and "b".
std::vector<std::string> normalize_agent_card_scopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> result;
  for (const std::string& scope : scopes) {
    std::string trimmed = trim_ascii(scope);
    if (!trimmed.empty()) result.push_back(std::move(trimmed));
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

std::string trim_base_url(std::string_view text) {
  std::string url = trim_ascii(std::string(text));
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  return url;
}

// The card's address is built beside the endpoint's, under the same providers/<id> path; the two
// functions must keep that path alike.
std::string provider_factory_card_url(const A2aServerOptions& server, std::string_view id) {
  return joined_url(server, "providers", id, "/.well-known/agent-card.json");
}

std::string provider_factory_endpoint_url(const A2aServerOptions& server, std::string_view id) {
  return joined_url(server, "providers", id, "/a2a");
}

std::string exposed_agent_card_url(const A2aServerOptions& server, std::string_view id) {
  return joined_url(server, "agents", id, "/.well-known/agent-card.json");
}

// Shares the agents/<id> path with exposed_agent_card_url, and expects an id such as
// exposed_a2a_agent_id returns.
std::string exposed_agent_endpoint_url(const A2aServerOptions& server, std::string_view id) {
  return joined_url(server, "agents", id, "/a2a");
}

}  // namespace tamrel
