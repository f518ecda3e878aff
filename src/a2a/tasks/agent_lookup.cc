#include "a2a/tasks/agent_lookup.h"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "a2a/server/authentication.h"
#include "a2a/tasks/agent_cards.h"
#include "a2a/tasks/exposure_rules.h"
#include "foundation/digest.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

using Json = nlohmann::json;

std::optional<AgentRecord> find_among(const std::vector<AgentRecord>& rows,
                                      std::string_view selector,
                                      const std::function<bool(const AgentRecord&)>& candidate) {
  // The match is judged before the candidate rule, which normalises the row: a send looks at
  // every row of the registry, and only the matching ones need it.
  const AgentRecord* by_name = nullptr;
  for (const AgentRecord& row : rows) {
    const bool by_id = agent_matches_a2a_id(row, selector);
    if (!by_id && (by_name != nullptr || !agent_matches_a2a_selector(row, selector))) continue;
    if (!candidate(row)) continue;
    if (by_id) return row;
    by_name = &row;
  }
  if (by_name == nullptr) return std::nullopt;
  return *by_name;
}

std::string discovery_document(std::string_view list_name, Json entries) {
  const std::size_t count = entries.size();
  Json document = {{"schemaVersion", 1}};
  document[std::string(list_name)] = std::move(entries);
  document["count"] = count;
  return document.dump();
}

}  // namespace

HttpResponse agent_card_http_response(const HttpRequest& request, const std::string& card_text,
                                      bool cacheable) {
  HttpResponse response = json_http_response(200, card_text);
  if (!cacheable) {
    response.headers["Cache-Control"] = "private, no-store";
    return response;
  }
  const std::string etag = "\"" + sha256_hex(response.body) + "\"";
  response.headers["Cache-Control"] = "public, max-age=300";
  response.headers["ETag"] = etag;
  const std::string wanted = http_header_value(request, "if-none-match");
  if (wanted == etag || wanted == "*") {
    response.status = 304;
    response.body.clear();
  }
  return response;
}

std::string agents_discovery_document_json(const std::vector<AgentRecord>& rows,
                                           const A2aServerOptions& server) {
  std::vector<std::pair<std::string, const AgentRecord*>> listed;
  for (const AgentRecord& row : rows) {
    if (is_listable_a2a_agent(row)) listed.emplace_back(exposed_a2a_agent_id(row), &row);
  }
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json entries = Json::array();
  for (const auto& [id, row] : listed) {
    entries.push_back({{"agentCardUrl", exposed_agent_card_url(server, id)},
                       {"endpointUrl", exposed_agent_endpoint_url(server, id)},
                       {"id", id},
                       {"name", row->display_name},
                       {"provider", provider_brand_word(row->provider)},
                       {"sendable", is_sendable_a2a_agent(*row)},
                       {"surface", provider_surface_or_unknown(row->provider)}});
  }
  return discovery_document("agents", std::move(entries));
}

std::string providers_discovery_document_json(const std::vector<A2aProviderFactory>& factories,
                                              const A2aServerOptions& server) {
  Json entries = Json::array();
  for (const A2aProviderFactory& factory : factories) {
    entries.push_back({{"agentCardUrl", provider_factory_card_url(server, factory.id)},
                       {"brand", factory.brand},
                       {"createSupported", factory.create_supported},
                       {"detected", factory.detected},
                       {"endpointUrl", provider_factory_endpoint_url(server, factory.id)},
                       {"id", factory.id},
                       {"name", factory.display_name},
                       {"provider", factory.provider},
                       {"surface", factory.surface}});
  }
  return discovery_document("providers", std::move(entries));
}

std::optional<AgentRecord> find_a2a_agent_by_selector(const std::vector<AgentRecord>& rows,
                                                      std::string_view selector) {
  return find_among(rows, selector, is_sendable_a2a_agent);
}

std::optional<AgentRecord> find_exposed_a2a_agent(const std::vector<AgentRecord>& rows,
                                                  std::string_view selector) {
  return find_among(rows, selector, is_listable_a2a_agent);
}

bool agent_matches_a2a_id(const AgentRecord& record, std::string_view selector) {
  const std::string_view wanted = trimmed_view(selector);
  if (wanted.empty()) return false;
  // Every exposed id has the prefix; a name is not compared with the row's digest.
  if (wanted.starts_with(kExposedAgentIdPrefix) && wanted == exposed_a2a_agent_id(record)) {
    return true;
  }
  const std::string_view agent_id = trimmed_view(record.agent_id);
  return !agent_id.empty() && agent_id == wanted;
}

std::vector<AgentRecord> match_a2a_agents_by_selector(const std::vector<AgentRecord>& rows,
                                                      std::string_view selector,
                                                      std::string_view node) {
  const std::string node_key = display_name_key(std::string(node));
  const bool any_node = is_blank(node);
  std::vector<AgentRecord> matches;
  for (const AgentRecord& row : rows) {
    if (!is_exposable_a2a_agent(row) || !agent_matches_a2a_selector(row, selector)) continue;
    const std::string row_node = is_blank(row.node_id) ? "local" : row.node_id;
    if (any_node || display_name_key(row_node) == node_key) matches.push_back(row);
  }
  return matches;
}

}  // namespace tamrel
