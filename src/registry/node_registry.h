// Remote nodes and nodes.tsv: the record, the row format, whole-file reading and writing, the
// sealing of pairing codes at rest, and the locked read-change-write of the whole list.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry_lock.h"

namespace tamrel {

struct NodeRecord {
  std::string node_id;
  std::string display_name;
  std::vector<std::string> aliases;
  std::string host;
  std::string ssh_user;
  std::string ssh_key_path;
  std::string api_url;
  std::string pairing_code;  // plain in memory, sealed in the file
  std::string transport;
  bool enabled = true;
  std::string last_seen_at;
  std::string last_verified_at;
  std::string last_error;

  bool operator==(const NodeRecord&) const = default;
};

std::string nodes_tsv_header();
// Throws when the file exists but cannot be read, or a pairing code cannot be opened.
std::vector<NodeRecord> load_nodes(const std::filesystem::path& path);
// Seals every code before anything is written, then publishes the whole file atomically.
// Prefer mutate_nodes, which also keeps concurrent writers from losing each other's nodes.
void write_nodes(const std::filesystem::path& path, const std::vector<NodeRecord>& nodes);
std::optional<NodeRecord> parse_node_tsv_row(std::string_view line);
std::string format_node_tsv_row(const NodeRecord& record);
void normalize_node_record(NodeRecord& record);
std::string protect_pairing_code(const NodeRecord& record);
std::string unprotect_pairing_code(std::string_view cell, std::string_view node_id);
std::string node_pairing_label(std::string_view node_id);

struct NodesMutationOptions {
  std::chrono::steady_clock::time_point deadline;
  std::stop_token stop;
};

struct NodesMutationResult {
  // committed, unchanged, lock_timeout, cancelled or io_error.
  RegistryMutationOutcome outcome = RegistryMutationOutcome::io_error;
  std::string error;
};

// Gives true when it changed the list; runs under "nodes.tsv.lock" and must not call node
// registry operations itself.
using NodesMutation = std::function<bool(std::vector<NodeRecord>& nodes)>;

// Locks, loads, lets the callback change the list, seals every code and publishes. Never throws;
// on any outcome but committed the file is untouched.
NodesMutationResult mutate_nodes(const std::filesystem::path& path, const NodesMutation& callback,
                                 const NodesMutationOptions& options);

}  // namespace tamrel
