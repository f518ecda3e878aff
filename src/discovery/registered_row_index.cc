/*
 * Finds the registered row that a discovered one belongs to by key lookup instead of a scan over
 * all rows. One map goes by identity, the other by the name of remote rows still called by their
 * session id. Keys are computed from row contents and remembered per position, so after a row is
 * changed or appended its position must be passed to update before the next lookup.
 */
#include "discovery/registered_row_index.h"

#include <initializer_list>

#include "discovery/enrollment_rules.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

std::string folded(const std::string& text) {
  return to_lower_ascii(trim_ascii(text));
}

// The parts with their lengths ahead, so that no two lists of parts make one key.
std::string joined_key(std::initializer_list<std::string> parts) {
  std::string key;
  // The lengths keep the borders apart: "ab" and "c" give "2:ab1:c", while "a" and "bc" give
  // "1:a2:bc".
  for (const std::string& part : parts) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return key;
}

std::string identity_key(const std::string& provider, const std::string& node,
                         const std::string& session) {
  // Provider and node ignore letter case, but the session id is only trimmed, so ids that differ
  // in case are different identities.
  return joined_key({folded(provider), folded(node), trim_ascii(session)});
}

// Only a remote row, not manual, named by its session id has one: its node and the name's key.
std::string stale_name_key(const AgentRecord& registered) {
  // An empty result means "no key". It cannot clash with a real one, since a joined key always
  // contains its lengths.
  if (folded(registered.provider) != "remote" || is_manual_source(registered.source)) return {};
  const std::string name = display_name_key(registered.display_name);
  if (name != display_name_key(registered.provider_session_id)) return {};
  return joined_key({folded(registered.node_id), name});
}

std::optional<std::size_t> first_of(
    const std::unordered_map<std::string, std::set<std::size_t>>& keys, const std::string& key) {
  const auto found = keys.find(key);
  // A set emptied by an update stays in the map, so finding the key does not prove that a row is
  // there.
  if (found == keys.end() || found->second.empty()) return std::nullopt;
  // The set is ordered, so among rows sharing a key the lowest position wins.
  return *found->second.begin();
}

}  // namespace

RegisteredRowIndex::RegisteredRowIndex(const std::vector<AgentRecord>& rows) : rows_(rows) {
  keys_.reserve(rows.size());
  by_identity_.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) add(i);
}

std::optional<std::size_t> RegisteredRowIndex::identity_match(const DiscoveredAgent& row) const {
  return first_of(by_identity_, identity_key(row.provider, row.node_id, row.provider_session_id));
}

std::optional<std::size_t> RegisteredRowIndex::remote_stale_name_match(
    const DiscoveredAgent& row) const {
  if (folded(row.provider) != "remote") return std::nullopt;
  const std::string name = display_name_key(row.display_name);
  // Only a row with a real name may claim a stale one. A registered row with name and session
  // "alpha" is matched by a discovered "alpha" with session "s-7" on the same node.
  if (name == display_name_key(row.provider_session_id)) return std::nullopt;
  return first_of(by_stale_name_, joined_key({folded(row.node_id), name}));
}

void RegisteredRowIndex::update(std::size_t position) {
  // The old keys are removed by their remembered values, because the row itself may already hold
  // new ones. A position not seen before has nothing to remove.
  if (position < keys_.size()) {
    const RowKeys& old = keys_[position];
    by_identity_[old.identity].erase(position);
    if (!old.stale_name.empty()) by_stale_name_[old.stale_name].erase(position);
  }
  add(position);
}

void RegisteredRowIndex::add(std::size_t position) {
  const AgentRecord& row = rows_[position];
  RowKeys keys{identity_key(row.provider, row.node_id, row.provider_session_id),
               stale_name_key(row)};
  by_identity_[keys.identity].insert(position);
  if (!keys.stale_name.empty()) by_stale_name_[keys.stale_name].insert(position);
  // New rows must arrive in order, with position equal to the number of remembered keys, because
  // push_back stores at the end whatever the position says. The keys are moved only after both
  // maps have used them.
  if (position < keys_.size()) {
    keys_[position] = std::move(keys);
  } else {
    keys_.push_back(std::move(keys));
  }
}

}  // namespace tamrel
