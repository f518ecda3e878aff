#include "registry/agent_lookup.h"

#include <algorithm>
#include <array>

#include "foundation/text.h"
#include "registry/agent_identity.h"
#include "registry/builtin_mailbox.h"

namespace tamrel {
namespace {

std::string trim(std::string_view text) { return trim_ascii(std::string(text)); }
std::string key(std::string_view text) { return display_name_key(std::string(text)); }

enum MatchKind { kId = 0, kSession = 1, kName = 2 };

// Picks the answer among enabled rows that pass `on_node`; the slot order is the preference.
template <typename Filter>
std::optional<AgentRecord> choose_agent(std::vector<AgentRecord>& rows, std::string_view query,
                                        Filter on_node) {
  std::array<AgentRecord*, 6> slots{};
  int name_matches = 0;
  for (auto& row : rows) {
    if (!row.enabled || !on_node(row)) continue;
    MatchKind kind;
    if (agent_matches_id(row, query)) {
      kind = kId;
    } else if (agent_matches_session(row, query)) {
      kind = kSession;
    } else if (agent_matches_display_name(row, query)) {
      kind = kName;
      ++name_matches;
    } else {
      continue;
    }
    AgentRecord*& slot = slots[kind * 2 + (row.sendable ? 0 : 1)];
    if (!slot || prefer_newer_agent_row(row, *slot)) slot = &row;
  }
  for (int i = 0; i < 4; ++i) {
    if (slots[i]) return std::move(*slots[i]);
  }
  if (name_matches > 1) return std::nullopt;
  for (int i = 4; i < 6; ++i) {
    if (slots[i]) return std::move(*slots[i]);
  }
  return std::nullopt;
}

}  // namespace

bool agent_matches_id(const AgentRecord& row, std::string_view query) {
  const std::string t = trim(query);
  return !t.empty() && trim(row.agent_id) == t;
}

bool agent_matches_session(const AgentRecord& row, std::string_view query) {
  const std::string t = trim(query);
  if (t.empty()) return false;
  if (trim(row.provider_session_id) == t) return true;
  if (session_id_tail(row.provider_session_id) == t) return true;
  for (const auto& alias : row.aliases) {
    const std::string a = trim(alias);
    if (a == t && looks_like_session_id(a)) return true;
  }
  return false;
}

bool agent_matches_display_name(const AgentRecord& row, std::string_view query) {
  const std::string k = key(query);
  if (k == key(row.display_name)) return true;
  for (const auto& alias : row.aliases) {
    if (k == key(alias)) return true;
  }
  return false;
}

bool agent_on_node(const AgentRecord& row, std::string_view node) {
  const std::string n = trim(node);
  return n.empty() || trim(row.node_id) == n;
}

std::string agent_recency_key(const AgentRecord& row) {
  for (const std::string* stamp : {&row.last_seen_at, &row.last_verified_at, &row.first_seen_at}) {
    std::string t = trim(*stamp);
    if (!t.empty()) return t;
  }
  return {};
}

bool prefer_newer_agent_row(const AgentRecord& candidate, const AgentRecord& current) {
  const std::string a = agent_recency_key(candidate);
  const std::string b = agent_recency_key(current);
  if (a.empty() != b.empty()) return !a.empty();
  if (a != b) return a > b;
  return candidate.agent_id > current.agent_id;
}

std::optional<AgentRecord> find_agent(const Registry& registry, std::string_view query) {
  std::vector<AgentRecord> rows = load_agents(registry);
  if (auto found = choose_agent(rows, query, [](const AgentRecord&) { return true; })) return found;
  if (is_builtin_mailbox_name(query)) return build_builtin_mailbox_record();
  return std::nullopt;
}

std::optional<AgentRecord> find_agent_on_node(const Registry& registry, std::string_view query,
                                              std::string_view node) {
  std::vector<AgentRecord> rows = load_agents(registry);
  return choose_agent(rows, query, [&](const AgentRecord& row) { return agent_on_node(row, node); });
}

std::vector<AgentRecord> find_agents_by_name(const Registry& registry, std::string_view query) {
  std::vector<AgentRecord> found;
  for (auto& row : load_agents(registry)) {
    if (row.enabled && agent_matches_display_name(row, query)) found.push_back(std::move(row));
  }
  std::stable_sort(found.begin(), found.end(), [](const AgentRecord& a, const AgentRecord& b) {
    return agent_recency_key(a) > agent_recency_key(b);
  });
  return found;
}

std::optional<NodeRecord> find_node(const std::filesystem::path& nodes_path,
                                    std::string_view query) {
  const std::string k = to_lower_ascii(trim(query));
  for (auto& node : load_nodes(nodes_path)) {
    if (node.enabled && to_lower_ascii(trim_ascii(node.node_id)) == k) return std::move(node);
  }
  return std::nullopt;
}

bool same_provider_session(const AgentRecord& a, const AgentRecord& b) {
  const std::string session = trim(a.provider_session_id);
  return find_provider_descriptor(a.provider) == find_provider_descriptor(b.provider) &&
         session == trim(b.provider_session_id) && trim(a.node_id) == trim(b.node_id) &&
         !session.empty();
}

}  // namespace tamrel
