/*
 * Reads, writes and transacts on the tab-separated node list, which may hold rows in the current
 * layout or in two older, shorter ones. Reading goes line by line through one row parser, which
 * opens sealed pairing codes; writing seals them again and publishes the whole file at once. A
 * transaction holds the registry lock from the read to the write and carries the lines it could
 * not parse along, so that they return to their places. A plain load drops such lines from its
 * result.
 */
#include "registry/node_registry.h"

#include <algorithm>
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

// Part of the label a code is sealed under. The same label is needed to open it, so a change to
// this text would make the codes already in files unreadable.
constexpr std::string_view kPairingLabelPrefix = "tamrel.node-pairing.v1:";
static_assert(kPairingLabelPrefix.size() == 23);

// The order here must match the cells in format_node_tsv_row and the indexes in parse_node_row.
constexpr const char* kColumns[] = {"node_id",   "display_name", "aliases",      "host",
                                    "ssh_user",  "ssh_key_path", "api_url",      "pairing_code",
                                    "transport", "enabled",      "last_seen_at", "last_verified_at",
                                    "last_error"};

std::optional<NodeRecord> parse_node_row(std::string_view line, std::size_t legacy_header_cells);

// Tells the older layouts from the current one: their seventh cell holds one of these words, where
// a current row has an address or nothing.
bool is_node_flag_word(std::string_view cell) {
  const std::string word = to_lower_ascii(trim_ascii(std::string(cell)));
  for (const char* flag : {"true", "false", "1", "0", "yes", "no", "enabled", "disabled"}) {
    if (word == flag) return true;
  }
  return false;
}

// A line that did not parse, with the number of nodes read before it; a rewrite puts it back.
struct UnparsedNodeLine {
  std::size_t nodes_before = 0;
  std::string text;
};

// Writes the header, then the nodes with the unparsed lines woven in between. A line with
// nodes_before 1 comes after the first node and before the second.
std::string serialize_nodes(const std::vector<NodeRecord>& nodes,
                            const std::vector<UnparsedNodeLine>& unparsed = {}) {
  std::string text = nodes_tsv_header() + "\n";
  auto next = unparsed.begin();
  auto put_unparsed_before = [&](std::size_t node) {
    // The lines are in file order, so one cursor that only moves forward is enough. If a callback
    // removed nodes, lines recorded for later positions are left for the final call.
    for (; next != unparsed.end() && next->nodes_before <= node; ++next) text += next->text + "\n";
  };
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    put_unparsed_before(i);
    text += format_node_tsv_row(nodes[i]) + "\n";
  }
  // The largest index matches every line still waiting, including those that stood after the last
  // node.
  put_unparsed_before(static_cast<std::size_t>(-1));
  return text;
}

// Gives an empty list only when nothing exists at the path; other failures throw, so that a caller
// does not take an unreadable file for an empty one and overwrite it. Unparsed lines are collected
// when `unparsed` is given and skipped when it is null.
std::vector<NodeRecord> read_nodes(const fs::path& path, std::vector<UnparsedNodeLine>* unparsed) {
  std::error_code ec;
  // Looks at the link itself, so a dangling link counts as present and reaches the error below.
  const fs::file_status link = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw std::runtime_error("could not read node registry: " + path.string());
  }
  if (!fs::exists(link)) return {};
  // A folder or a dangling link is no empty registry.
  std::ifstream in;
  if (fs::is_regular_file(fs::status(path, ec))) in.open(path, std::ios::binary);
  if (!in.is_open()) throw std::runtime_error("could not read node registry: " + path.string());
  std::vector<NodeRecord> nodes;
  std::string line;
  bool first = true;
  std::size_t legacy_header_cells = 0;
  while (std::getline(in, line)) {
    // Older files were written with CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first line can be a header; a file without one has its first line read as a node.
    const bool header = first && line.size() >= 8 && line.starts_with("node_id\t");
    first = false;
    // A header without the api_url column belongs to an older layout, and its cell count is passed
    // on to the parsing of each row.
    if (header && line.find("\tapi_url") == std::string::npos) {
      legacy_header_cells = std::count(line.begin(), line.end(), '\t') + 1;
    }
    if (header || trim_ascii(line).empty()) continue;
    // A pairing code that cannot be opened throws from here and ends the whole read. It is not
    // treated as an unparsed line.
    if (auto node = parse_node_row(line, legacy_header_cells)) {
      nodes.push_back(std::move(*node));
    } else if (unparsed) {
      unparsed->push_back({nodes.size(), line});
    }
  }
  // The loop also ends on a read error, which must not pass for the end of the file and yield a
  // shortened list.
  if (in.bad()) throw std::runtime_error("could not read node registry: " + path.string());
  return nodes;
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

// An empty code stays an empty cell and is not sealed, so an empty result from the sealing call
// can only mean failure.
std::string protect_pairing_code(const NodeRecord& record) {
  if (record.pairing_code.empty()) return {};
  // Sealed for this user only: nodes.tsv is a per-user file (see the design notes on secrets).
  std::string error;
  std::string sealed =
      protect_user_secret(record.pairing_code, node_pairing_label(record.node_id), &error);
  if (sealed.empty()) throw std::runtime_error("could not protect node pairing secret: " + error);
  return sealed;
}

// Text that carries neither seal is returned as it stands, so a code entered by hand in plain form
// still reads; the next write seals it. An empty result counts as failure, which fits because
// empty codes are never sealed.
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
  // Checked first, since an invalid display name is replaced by the node id rather than repaired.
  // By the time it is replaced, the loop has already repaired the id.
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
  return parse_node_row(line, 0);
}

namespace {

// `legacy_header_cells` is the cell count of a legacy header (9 or 10), else 0: only the header
// tells the two legacy layouts apart once trailing blanks were stripped.
std::optional<NodeRecord> parse_node_row(std::string_view line, std::size_t legacy_header_cells) {
  auto c = split_string(std::string(line), '\t');
  // The layout is told by the row itself, not by its cell count alone: an editor that strips
  // trailing blanks shortens a current row, whose seventh cell is an address (or empty), while a
  // legacy row has the enabled flag there.
  const bool legacy = c.size() < 13 && c.size() >= 7 && is_node_flag_word(c[6]);
  // A current row must reach its enabled flag, the tenth cell; the three cells after it may be
  // missing. A legacy row must reach the flag in its seventh.
  if (c.size() < (legacy ? 7u : 10u)) return std::nullopt;
  // Pads short rows with empty cells, so the indexes up to 12 below exist in either layout.
  c.resize(std::max<std::size_t>(c.size(), 13));
  NodeRecord r;
  r.node_id = c[0];
  r.display_name = c[1];
  r.aliases = split_string(c[2], '|');
  r.host = c[3];
  r.ssh_user = c[4];
  r.ssh_key_path = c[5];
  if (!legacy) {
    r.api_url = c[6];
    // The code is opened under the row's own node id, so a sealed cell copied to another node's
    // row fails.
    r.pairing_code = unprotect_pairing_code(c[7], c[0]);
    r.transport = c[8];
    r.enabled = parse_registry_bool(c[9]);
    r.last_seen_at = c[10];
    r.last_verified_at = c[11];
    r.last_error = c[12];
  } else if (legacy_header_cells == 10 ||
             (legacy_header_cells == 0 && std::count(line.begin(), line.end(), '\t') >= 9)) {
    // The ten-cell layout, named by the header or, when no legacy header was seen, by at least
    // nine tabs in the row.
    r.enabled = parse_registry_bool(c[6]);
    r.last_seen_at = c[7];
    r.last_verified_at = c[8];
    r.last_error = c[9];
  } else {
    // The nine-cell layout has no last_verified_at, so the ninth cell is last_error.
    r.enabled = parse_registry_bool(c[6]);
    r.last_seen_at = c[7];
    r.last_error = c[8];
  }
  normalize_node_record(r);
  return r;
}

}  // namespace

// Works on a normalized copy, so the code is sealed under the repaired node id, and the caller's
// record keeps its plain code.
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
  return read_nodes(path, nullptr);
}

namespace {

void write_nodes_keeping(const fs::path& path, const std::vector<NodeRecord>& nodes,
                         const std::vector<UnparsedNodeLine>& unparsed) {
  create_node_folder(path);
  // The whole text, sealed codes included, is built before publishing, so a code that cannot be
  // sealed leaves the old file in place.
  const std::string text = serialize_nodes(nodes, unparsed);
  try {
    publish_file_atomically(path, text, "node registry");
  } catch (const std::exception& e) {
    throw std::runtime_error("could not write node registry: " + path.string() + ": " + e.what());
  }
}

}  // namespace

// Writes just the given nodes. Lines of the old file that did not parse are kept by mutate_nodes,
// not here.
void write_nodes(const fs::path& path, const std::vector<NodeRecord>& nodes) {
  write_nodes_keeping(path, nodes, {});
}

NodesMutationResult mutate_nodes(const fs::path& path, const NodesMutation& callback,
                                 const NodesMutationOptions& options) {
  NodesMutationResult result;
  RegistryLock lock;
  std::string error;
  const auto locked = acquire_registry_lock(lock, path, options.deadline, options.stop, &error);
  // Here "unchanged" means that the lock was obtained. Any other outcome is passed on as the
  // result, and there is no lock to release.
  if (locked != RegistryMutationOutcome::unchanged) {
    result.outcome = locked;
    result.error = std::move(error);
    return result;
  }
  try {
    std::vector<UnparsedNodeLine> unparsed;
    // Read under the lock, so the callback sees what the previous writer committed.
    std::vector<NodeRecord> nodes = read_nodes(path, &unparsed);
    if (options.stop.stop_requested()) {
      result.outcome = RegistryMutationOutcome::cancelled;
    } else if (!callback) {
      // The outcome keeps its initial value, io_error.
      result.error = "node registry mutation callback is empty";
    } else if (!callback(nodes)) {
      result.outcome = RegistryMutationOutcome::unchanged;
    } else if (options.stop.stop_requested()) {
      // A stop asked for while the callback ran still prevents the write; once writing starts, it
      // is no longer looked at.
      result.outcome = RegistryMutationOutcome::cancelled;
    } else {
      write_nodes_keeping(path, nodes, unparsed);
      result.outcome = RegistryMutationOutcome::committed;
    }
  } catch (const std::exception& e) {
    result.outcome = RegistryMutationOutcome::io_error;
    result.error = e.what();
  } catch (...) {
    result.outcome = RegistryMutationOutcome::io_error;
    result.error = "unknown node registry mutation failure";
  }
  // Both handlers above end inside the function, so this line is reached after an exception as
  // well and the lock does not stay held.
  release_registry_lock(lock);
  return result;
}

}  // namespace tamrel
