/*
 * Turns one snapshot of registry rows into key maps, answers selectors from them, and writes the
 * HTTP answers for Agent Cards and the two discovery documents. load_a2a_agent_directory keeps one
 * directory and replaces it when the registry layer hands out another snapshot. Lookups return row
 * positions, which are meaningful only in the directory they came from. Rows are indexed whether
 * fit or not; the exposure rules are applied at lookup or listing time, so one directory serves
 * both the sendable and the listable question.
 */
#include "a2a/tasks/agent_lookup.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "a2a/server/authentication.h"
#include "a2a/tasks/agent_cards.h"
#include "a2a/tasks/exposure_rules.h"
#include "foundation/digest.h"
#include "foundation/text.h"
#include "registry/loaded_agents.h"

namespace tamrel {

namespace {

using Json = nlohmann::json;

using KeyPositions = std::unordered_map<std::string, std::vector<std::size_t>>;

// The first of the key's rows that is a candidate.
std::optional<std::size_t> first_candidate(
    const A2aAgentDirectory& directory, const KeyPositions& keys, const std::string& key,
    const std::function<bool(const AgentRecord&)>& candidate) {
  if (key.empty()) return std::nullopt;
  const auto found = keys.find(key);
  if (found == keys.end()) return std::nullopt;
  // A row that fails the candidate test is passed over and does not end the search: with rows 0
  // (disabled) and 3 under one key, the answer is 3.
  for (const std::size_t position : found->second) {
    if (candidate((*directory.rows)[position])) return position;
  }
  return std::nullopt;
}

// An id match anywhere, else the first name match: the positions under a key are in row order.
std::optional<std::size_t> find_in_directory(
    const A2aAgentDirectory& directory, std::string_view selector,
    const std::function<bool(const AgentRecord&)>& candidate) {
  // Ids are tried over all rows before any name, so an id match in row 5 beats a name match in row
  // 0. An id whose rows are all unfit falls through to the names.
  if (std::optional<std::size_t> by_id = first_candidate(
          directory, directory.by_id, std::string(trimmed_view(selector)), candidate)) {
    return by_id;
  }
  return first_candidate(directory, directory.by_name, display_name_key(std::string(selector)),
                         candidate);
}

// Rows must be added in ascending order, since only the last position is compared: row 4 whose
// name and alias give the same key leaves [4], and row 6 then makes it [4, 6].
void add_position(KeyPositions& keys, std::string key, std::size_t position) {
  if (key.empty()) return;
  std::vector<std::size_t>& positions = keys[std::move(key)];
  // A row named twice (its name and an alias alike) is listed once.
  if (positions.empty() || positions.back() != position) positions.push_back(position);
}

// The directory of the snapshot last asked for, built once by the first request that needs it
// while the others wait for it.
struct DirectorySlot {
  AgentRows rows;
  // A once_flag cannot be reset, so a new snapshot needs a new slot.
  std::once_flag built;
  SharedSnapshot<A2aAgentDirectory> directory;
};

std::string discovery_document(std::string_view list_name, Json entries) {
  // Counted before the move below gives the array away.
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
  // Returns before If-None-Match is read, so such a card is sent whole even to a client that names
  // its hash.
  if (!cacheable) {
    response.headers["Cache-Control"] = "private, no-store";
    return response;
  }
  // Hashed from the body as it will be sent, and before a 304 clears it. The quotes belong to the
  // tag and take part in the comparison.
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

std::string agents_document_json_from_directory(const A2aAgentDirectory& directory,
                                                const A2aServerOptions& server) {
  // Borrows the ids and rows of the directory, which outlives this call, so sorting moves only
  // views and pointers.
  std::vector<std::pair<std::string_view, const AgentRecord*>> listed;
  const std::vector<AgentRecord>& rows = *directory.rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (is_listable_a2a_agent(rows[i])) listed.emplace_back(directory.exposed_ids[i], &rows[i]);
  }
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json entries = Json::array();
  for (const auto& [id, row] : listed) {
    // A listed agent need not be sendable: one with a last_error still appears here, with
    // "sendable" false.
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
  // Factories keep the caller's order and none is left out: one that was not detected is listed
  // with "detected" false.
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

A2aAgentDirectory build_a2a_agent_directory(AgentRows rows) {
  A2aAgentDirectory directory;
  // Null rows become an empty snapshot, so readers may dereference directory.rows without a test.
  directory.rows = rows ? std::move(rows) : make_shared_snapshot(std::vector<AgentRecord>());
  const std::vector<AgentRecord>& all = *directory.rows;
  directory.exposed_ids.reserve(all.size());
  directory.by_id.reserve(2 * all.size());
  directory.by_name.reserve(2 * all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const AgentRecord& row = all[i];
    // Unfit rows get an entry too; skipping one would shift exposed_ids against the rows.
    directory.exposed_ids.push_back(exposed_a2a_agent_id(row));
    add_position(directory.by_id, directory.exposed_ids.back(), i);
    add_position(directory.by_id, std::string(trimmed_view(row.agent_id)), i);
    add_position(directory.by_name, display_name_key(row.display_name), i);
    for (const std::string& alias : row.aliases) {
      add_position(directory.by_name, display_name_key(alias), i);
    }
  }
  return directory;
}

SharedSnapshot<A2aAgentDirectory> load_a2a_agent_directory(const Registry& registry) {
  AgentRows rows = load_agents_shared(registry);
  // Never destroyed: a server's threads may still ask while the process ends.
  static auto* const mutex = new std::mutex();
  static auto* const kept = new std::shared_ptr<DirectorySlot>();
  std::shared_ptr<DirectorySlot> slot;
  {
    // Guards only the choice of slot. The build runs after the lock is released, so it does not
    // hold up a thread that needs another slot.
    const std::lock_guard lock(*mutex);
    if (!*kept || (*kept)->rows != rows) {
      *kept = std::make_shared<DirectorySlot>();
      (*kept)->rows = rows;
    }
    // This copy keeps the slot alive if another thread replaces the kept one during the build.
    slot = *kept;
  }
  // If the build throws, the flag stays unset and the next caller tries again. The rows are passed
  // as a copy because later calls still compare slot->rows.
  std::call_once(slot->built, [&slot] {
    slot->directory = make_shared_snapshot(build_a2a_agent_directory(slot->rows));
  });
  return slot->directory;
}

std::optional<std::size_t> find_a2a_agent_in_directory(const A2aAgentDirectory& directory,
                                                       std::string_view selector) {
  return find_in_directory(directory, selector, is_sendable_a2a_agent);
}

std::optional<std::size_t> find_exposed_a2a_agent_in_directory(const A2aAgentDirectory& directory,
                                                               std::string_view selector) {
  return find_in_directory(directory, selector, is_listable_a2a_agent);
}

std::vector<AgentRecord> match_a2a_agents_by_selector(const std::vector<AgentRecord>& rows,
                                                      std::string_view selector,
                                                      std::string_view node) {
  const std::string node_key = display_name_key(std::string(node));
  // A blank node accepts rows of any node; otherwise both sides go through display_name_key, so "
  // box " finds "Box".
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
