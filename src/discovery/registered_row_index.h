// The registry rows a discovery merge matches its found rows with, indexed once per merge by
// identity (provider, node, session id) and by the name a stale remote row carries, and kept
// current as the merge changes and appends rows: each found row costs a look-up, not a pass
// over the registry.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "discovery/discovery_report.h"
#include "registry/agent_record.h"

namespace tamrel {

class RegisteredRowIndex {
 public:
  // `rows` must outlive the index; it is read again at every update.
  explicit RegisteredRowIndex(const std::vector<AgentRecord>& rows);

  // The first row in the list's order of the found row's identity: the same provider and node
  // (trimmed, any case) and the same session id (trimmed, case kept).
  std::optional<std::size_t> identity_match(const DiscoveredAgent& row) const;
  // The first row in the list's order that a found remote row, named apart from its session id,
  // repairs: a remote row of the same node, not manual, named by its own session id, whose name
  // has the found row's display-name key.
  std::optional<std::size_t> remote_stale_name_match(const DiscoveredAgent& row) const;
  // After rows[position] was changed, or appended (position == the former size).
  void update(std::size_t position);

 private:
  struct RowKeys {
    std::string identity;
    std::string stale_name;  // empty when the row is no stale remote name row
  };
  using Positions = std::unordered_map<std::string, std::set<std::size_t>>;

  void add(std::size_t position);

  const std::vector<AgentRecord>& rows_;
  std::vector<RowKeys> keys_;
  Positions by_identity_;
  Positions by_stale_name_;
};

}  // namespace tamrel
