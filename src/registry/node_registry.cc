#include "registry/node_registry.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "foundation/secrets.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "registry/agent_record.h"
#include "registry/agents_tsv.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPairingLabelPrefix = "tamrel.node-pairing.v1:";
static_assert(kPairingLabelPrefix.size() == 23);

constexpr const char* kColumns[] = {"node_id",   "display_name", "aliases",      "host",
                                    "ssh_user",  "ssh_key_path", "api_url",      "pairing_code",
                                    "transport", "enabled",      "last_seen_at", "last_verified_at",
                                    "last_error"};

std::string serialize_nodes(const std::vector<NodeRecord>& nodes) {
  std::string text = nodes_tsv_header() + "\n";
  for (const auto& node : nodes) text += format_node_tsv_row(node) + "\n";
  return text;
}

void create_node_folder(const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (folder.empty()) return;
  if (auto failed = platform::create_private_directories(folder)) {
    throw fs::filesystem_error("create_directories", folder,
                               std::error_code(failed.code, std::generic_category()));
  }
}

}  // namespace

std::string nodes_tsv_header() {
  return join_strings({std::begin(kColumns), std::end(kColumns)}, "\t");
}

std::string node_pairing_label(std::string_view node_id) {
  return std::string(kPairingLabelPrefix) + trim_ascii(std::string(node_id));
}

std::string protect_pairing_code(const NodeRecord& record) {
  if (record.pairing_code.empty()) return {};
  // Sealed for this user only: nodes.tsv is a per-user file (see the design notes on secrets).
  std::string error;
  std::string sealed =
      protect_user_secret(record.pairing_code, node_pairing_label(record.node_id), &error);
  if (sealed.empty()) throw std::runtime_error("could not protect node pairing secret: " + error);
  return sealed;
}

std::string unprotect_pairing_code(std::string_view cell, std::string_view node_id) {
  const std::string text(cell);
  const bool machine = is_dpapi_machine_secret(text);
  if (!machine && !is_dpapi_user_secret(text)) return text;
  std::string error;
  const std::string label = node_pairing_label(node_id);
  std::string plain = machine ? unprotect_machine_secret(text, label, &error)
                              : unprotect_user_secret(text, label, &error);
  if (plain.empty()) throw std::runtime_error("could not unprotect node pairing secret: " + error);
  return plain;
}

void normalize_node_record(NodeRecord& r) {
  const bool display_name_valid = utf8_is_valid(r.display_name);
  normalize_agent_aliases(r.aliases);
  for (std::string* field : {&r.node_id, &r.host, &r.ssh_user, &r.ssh_key_path, &r.last_seen_at,
                             &r.last_verified_at, &r.last_error}) {
    if (!utf8_is_valid(*field)) *field = utf8_repair(*field);
  }
  if (display_name_valid) return;
  r.display_name = trim_ascii(r.node_id).empty() ? utf8_repair(r.display_name) : r.node_id;
}

std::optional<NodeRecord> parse_node_tsv_row(std::string_view line) {
  const auto c = split_string(std::string(line), '\t');
  if (c.size() < 9) return std::nullopt;
  NodeRecord r;
  r.node_id = c[0];
  r.display_name = c[1];
  r.aliases = split_string(c[2], '|');
  r.host = c[3];
  r.ssh_user = c[4];
  r.ssh_key_path = c[5];
  if (c.size() >= 13) {
    r.api_url = c[6];
    r.pairing_code = unprotect_pairing_code(c[7], c[0]);
    r.transport = c[8];
    r.enabled = parse_registry_bool(c[9]);
    r.last_seen_at = c[10];
    r.last_verified_at = c[11];
    r.last_error = c[12];
  } else if (c.size() >= 10) {
    r.enabled = parse_registry_bool(c[6]);
    r.last_seen_at = c[7];
    r.last_verified_at = c[8];
    r.last_error = c[9];
  } else {
    r.enabled = parse_registry_bool(c[6]);
    r.last_seen_at = c[7];
    r.last_error = c[8];
  }
  normalize_node_record(r);
  return r;
}

std::string format_node_tsv_row(const NodeRecord& record) {
  NodeRecord r = record;
  normalize_node_record(r);
  const std::string cells[] = {r.node_id,
                               r.display_name,
                               join_strings(r.aliases, "|"),
                               r.host,
                               r.ssh_user,
                               r.ssh_key_path,
                               r.api_url,
                               protect_pairing_code(r),
                               r.transport,
                               r.enabled ? "true" : "false",
                               r.last_seen_at,
                               r.last_verified_at,
                               r.last_error};
  std::string row;
  for (const auto& cell : cells) {
    if (&cell != &cells[0]) row += '\t';
    row += sanitize_tsv_field(cell);
  }
  return row;
}

std::vector<NodeRecord> load_nodes(const fs::path& path) {
  if (!fs::exists(path)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("could not read node registry: " + path.string());
  std::vector<NodeRecord> nodes;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // Older files were written with CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool header = first && line.size() >= 8 && line.starts_with("node_id\t");
    first = false;
    if (header || trim_ascii(line).empty()) continue;
    if (auto node = parse_node_tsv_row(line)) nodes.push_back(std::move(*node));
  }
  return nodes;
}

void write_nodes(const fs::path& path, const std::vector<NodeRecord>& nodes) {
  create_node_folder(path);
  const std::string text = serialize_nodes(nodes);
  try {
    publish_file_atomically(path, text, "node registry");
  } catch (const std::exception& e) {
    throw std::runtime_error("could not write node registry: " + path.string() + ": " + e.what());
  }
}

NodesMutationResult mutate_nodes(const fs::path& path, const NodesMutation& callback,
                                 const NodesMutationOptions& options) {
  NodesMutationResult result;
  RegistryLock lock;
  std::string error;
  const auto locked = acquire_registry_lock(lock, path, options.deadline, options.stop, &error);
  if (locked != RegistryMutationOutcome::unchanged) {
    result.outcome = locked;
    result.error = std::move(error);
    return result;
  }
  try {
    std::vector<NodeRecord> nodes = load_nodes(path);
    if (options.stop.stop_requested()) {
      result.outcome = RegistryMutationOutcome::cancelled;
    } else if (!callback) {
      result.error = "node registry mutation callback is empty";
    } else if (!callback(nodes)) {
      result.outcome = RegistryMutationOutcome::unchanged;
    } else if (options.stop.stop_requested()) {
      result.outcome = RegistryMutationOutcome::cancelled;
    } else {
      write_nodes(path, nodes);
      result.outcome = RegistryMutationOutcome::committed;
    }
  } catch (const std::exception& e) {
    result.outcome = RegistryMutationOutcome::io_error;
    result.error = e.what();
  } catch (...) {
    result.outcome = RegistryMutationOutcome::io_error;
    result.error = "unknown node registry mutation failure";
  }
  release_registry_lock(lock);
  return result;
}

}  // namespace tamrel
