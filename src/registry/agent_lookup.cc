/*
 * Resolves a free-form query (an id, a session id or a display name) to agent rows, and a node id
 * to a node. Each agent lookup turns its text into a Query, has the agent index visit the rows
 * that may hold its keys, and tests those rows exactly, since the index may also hand over rows
 * that don't match. What differs is how the matches are reduced: to one preferred row, to the
 * first disabled row, or to a list of distinct agents. Planning ahead is optional and must derive
 * the same keys as the lookups that follow.
 */
#include "registry/agent_lookup.h"

#include <algorithm>
#include <array>

#include "foundation/text.h"
#include "registry/agent_identity.h"
#include "registry/agent_index.h"
#include "registry/builtin_mailbox.h"
#include "registry/codex_thread_rows.h"
#include "registry/text_view.h"

namespace tamrel {
namespace {

std::string trim(std::string_view text) {
  return trim_ascii(std::string(text));
}

// The values are used in arithmetic: choose_agent computes a slot number from them, so a lower
// value means a stronger match.
enum MatchKind { kId = 0, kSession = 1, kName = 2 };

// The query's trimmed text and name key, computed once per lookup instead of once per row.
struct Query {
  std::string trimmed;
  std::string key;
  // The thread of a "codex_cli:session:<id>" address: Codex CLI rows keep the bare id.
  std::string codex_cli_thread;
  explicit Query(std::string_view text)
      : trimmed(trimmed_view(text)),
        key(display_name_key(std::string(text))),
        codex_cli_thread(codex_cli_thread_of_address(text)) {}
};

template <typename Visit>
void for_each_query_row(const Registry& registry, const Query& q, Visit visit) {
  if (q.codex_cli_thread.empty()) {
    for_each_agent_with_key(registry, {q.trimmed, q.key}, visit);
  } else {
    for_each_agent_with_key(registry, {q.trimmed, q.key, q.codex_cli_thread}, visit);
  }
}

// A blank query matches no row, not even one whose own id is blank.
bool matches_id(const AgentRecord& row, const Query& q) {
  return !q.trimmed.empty() && trimmed_view(row.agent_id) == q.trimmed;
}

bool matches_session(const AgentRecord& row, const Query& q) {
  if (q.trimmed.empty()) return false;
  if (trimmed_view(row.provider_session_id) == q.trimmed) return true;
  // Every session marker holds a colon.
  if (row.provider_session_id.find(':') != std::string::npos &&
      session_id_tail(row.provider_session_id) == q.trimmed) {
    return true;
  }
  // An alias counts here only if it has the form of a session id; any other alias can still match
  // as a name, which ranks lower.
  for (const auto& alias : row.aliases) {
    if (trimmed_view(alias) == q.trimmed && looks_like_session_id(alias)) return true;
  }
  // The bare thread id is compared only for Codex CLI rows, so a row of another provider holding
  // the same id is not matched by this address.
  return !q.codex_cli_thread.empty() && canonical_provider_name(row.provider) == "codex_cli" &&
         trimmed_view(row.provider_session_id) == q.codex_cli_thread;
}

bool matches_display_name(const AgentRecord& row, const Query& q) {
  if (display_key_equals(row.display_name, q.key)) return true;
  for (const auto& alias : row.aliases) {
    if (display_key_equals(alias, q.key)) return true;
  }
  return false;
}

struct Match {
  AgentRecord row;
  MatchKind kind;
};

// Rows of one provider session are one agent, however many lines name it.
bool same_agent(const AgentRecord& a, const AgentRecord& b) {
  return (!a.agent_id.empty() && a.agent_id == b.agent_id) || same_provider_session(a, b);
}

// Each row gets only its strongest kind: one that matches by both id and name is recorded as kId
// and so never counts towards an ambiguous name. Disabled rows and rows off the node are dropped
// first, so they can't make a name ambiguous either.
template <typename Filter>
std::vector<Match> matching_rows(const Registry& registry, const Query& q, Filter on_node) {
  std::vector<Match> matches;
  for_each_query_row(registry, q, [&](const AgentRecord& row) {
    if (!row.enabled || !on_node(row)) return;
    MatchKind kind;
    if (matches_id(row, q)) {
      kind = kId;
    } else if (matches_session(row, q)) {
      kind = kSession;
    } else if (matches_display_name(row, q)) {
      kind = kName;
    } else {
      return;
    }
    matches.push_back({row, kind});
  });
  return matches;
}

// Fills the six slots in order of preference; the slot order is the preference.
template <typename Filter>
std::optional<AgentRecord> choose_agent(const Registry& registry, std::string_view text,
                                        Filter on_node) {
  const Query q(text);
  std::array<std::optional<AgentRecord>, 6> slots;
  // Points into `matches`, which must therefore not grow or be reordered while this is in use.
  std::vector<const AgentRecord*> named;
  const std::vector<Match> matches = matching_rows(registry, q, on_node);
  for (const Match& match : matches) {
    if (match.kind == kName &&
        std::none_of(named.begin(), named.end(),
                     [&](const AgentRecord* seen) { return same_agent(*seen, match.row); })) {
      named.push_back(&match.row);
    }
    // Two slots per kind, sendable first: a sendable session match goes to 1 * 2 + 0 = 2, an
    // unsendable name match to 2 * 2 + 1 = 5. An unsendable id match (1) thus still beats a
    // sendable session match (2).
    auto& slot = slots[match.kind * 2 + (match.row.sendable ? 0 : 1)];
    if (!slot || prefer_newer_agent_row(match.row, *slot)) slot = match.row;
  }
  for (int i = 0; i < 4; ++i) {
    if (slots[i]) return std::move(slots[i]);
  }
  // Checked after the id and session slots, which win however many agents share the name. Two
  // different agents matching by name give no answer, even if only one of them is sendable.
  if (named.size() > 1) return std::nullopt;
  for (int i = 4; i < 6; ++i) {
    if (slots[i]) return std::move(slots[i]);
  }
  return std::nullopt;
}

}  // namespace

bool agent_matches_id(const AgentRecord& row, std::string_view query) {
  return matches_id(row, Query(query));
}

bool agent_matches_session(const AgentRecord& row, std::string_view query) {
  return matches_session(row, Query(query));
}

bool agent_matches_display_name(const AgentRecord& row, std::string_view query) {
  return matches_display_name(row, Query(query));
}

// A blank node places no restriction, so every row passes.
bool agent_on_node(const AgentRecord& row, std::string_view node) {
  const std::string n = trim(node);
  return n.empty() || trim(row.node_id) == n;
}

// The first non-blank stamp wins, not the latest: a row with an old last_seen_at keeps it even if
// its last_verified_at is newer.
std::string agent_recency_key(const AgentRecord& row) {
  for (const std::string* stamp : {&row.last_seen_at, &row.last_verified_at, &row.first_seen_at}) {
    std::string t = trim(*stamp);
    if (!t.empty()) return t;
  }
  return {};
}

// Stamps are compared as text, which follows time only while they share one format, as
// "2026-01-01T00:00:10Z" and "2026-01-01T00:00:11Z" do. A row with a stamp beats one without, and
// equal stamps fall back to the greater agent_id, so the choice doesn't depend on file order
// unless the ids are equal too.
bool prefer_newer_agent_row(const AgentRecord& candidate, const AgentRecord& current) {
  const std::string a = agent_recency_key(candidate);
  const std::string b = agent_recency_key(current);
  if (a.empty() != b.empty()) return !a.empty();
  if (a != b) return a > b;
  return candidate.agent_id > current.agent_id;
}

std::optional<AgentRecord> find_agent(const Registry& registry, std::string_view query) {
  if (auto found = choose_agent(registry, query, [](const AgentRecord&) { return true; })) {
    return found;
  }
  // Reached also when the name was ambiguous, not only when nothing matched. find_agent_on_node
  // has no such fallback.
  if (is_builtin_mailbox_name(query)) return build_builtin_mailbox_record();
  return std::nullopt;
}

std::optional<AgentRecord> find_agent_on_node(const Registry& registry, std::string_view query,
                                              std::string_view node) {
  return choose_agent(registry, query,
                      [&](const AgentRecord& row) { return agent_on_node(row, node); });
}

// Unlike choose_agent, this takes the first row in file order for each kind, without regard to
// recency, sendability or names shared by several agents.
std::optional<AgentRecord> find_disabled_agent(const Registry& registry, std::string_view query) {
  const Query q(query);
  std::optional<AgentRecord> by_id;
  std::optional<AgentRecord> by_session;
  std::optional<AgentRecord> by_name;
  for_each_query_row(registry, q, [&](const AgentRecord& row) {
    if (row.enabled || by_id) return;
    if (matches_id(row, q)) {
      by_id = row;
    } else if (!by_session && matches_session(row, q)) {
      by_session = row;
    } else if (!by_name && matches_display_name(row, q)) {
      by_name = row;
    }
  });
  if (by_id) return by_id;
  return by_session ? by_session : by_name;
}

std::vector<AgentRecord> find_agents_by_name(const Registry& registry, std::string_view query) {
  const Query q(query);
  std::vector<AgentRecord> found;
  for_each_agent_with_key(registry, {q.key}, [&](const AgentRecord& row) {
    if (row.enabled && matches_display_name(row, q)) found.push_back(row);
  });
  // Must come before the duplicates are dropped: the loop below keeps the first row it meets of
  // each agent, which is then the newest. Rows with equal stamps stay in file order.
  std::stable_sort(found.begin(), found.end(), [](const AgentRecord& a, const AgentRecord& b) {
    return agent_recency_key(a) > agent_recency_key(b);
  });
  // One agent is one candidate, however many rows name it.
  std::vector<AgentRecord> distinct;
  for (AgentRecord& row : found) {
    if (std::none_of(distinct.begin(), distinct.end(),
                     [&](const AgentRecord& kept) { return same_agent(kept, row); })) {
      distinct.push_back(std::move(row));
    }
  }
  return distinct;
}

void plan_agent_lookups(const Registry& registry, std::initializer_list<std::string_view> queries) {
  std::vector<std::string> keys;
  for (const std::string_view query : queries) {
    Query q(query);
    keys.push_back(std::move(q.trimmed));
    keys.push_back(std::move(q.key));
    // An empty key would cancel the whole plan, so the thread is added only when the query has
    // one. For the same reason one blank query leaves all the others unplanned.
    if (!q.codex_cli_thread.empty()) keys.push_back(std::move(q.codex_cli_thread));
  }
  plan_registry_key_pass(registry, std::move(keys));
}

std::optional<NodeRecord> find_node(const std::filesystem::path& nodes_path,
                                    std::string_view query) {
  const std::string k = to_lower_ascii(trim(query));
  for (auto& node : load_nodes(nodes_path)) {
    if (node.enabled && to_lower_ascii(trim_ascii(node.node_id)) == k) return std::move(node);
  }
  return std::nullopt;
}

// Rows without a session id are never the same session, however alike they are otherwise; without
// that check, all such rows of one provider on one node would merge into one agent.
bool same_provider_session(const AgentRecord& a, const AgentRecord& b) {
  const std::string session = trim(a.provider_session_id);
  return find_provider_descriptor(a.provider) == find_provider_descriptor(b.provider) &&
         session == trim(b.provider_session_id) && trim(a.node_id) == trim(b.node_id) &&
         !session.empty();
}

}  // namespace tamrel
