/*
 * Turns client records into tab-separated text and back, and finds the local bearer token. Records
 * go out through a strict validator and come in through a tolerant parser, which skips rows it
 * cannot use. Both directions and the binding comparison share the defaults "local" and
 * "registry", so a blank node or principal type means the same in each of them. The writer does
 * not look for conflicts between rows, so a caller that adds a client runs the conflict check on
 * the rows it has read before it writes.
 */
#include "a2a/server/client_registry.h"

#include <stdexcept>

#include "foundation/arguments.h"
#include "foundation/directory_tree.h"
#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/registry_lock.h"
#include "registry/text_view.h"

namespace tamrel {
namespace {

constexpr std::string_view kHeader =
    "token_sha256\tclient_id\tallowed_sender\tallowed_node\tscopes\tprincipal_type";

// Blank counts as absent: "  " gives the fallback, while " other " gives "other".
std::string or_default(std::string_view text, std::string_view fallback) {
  std::string value(trimmed_view(text));
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

std::filesystem::path a2a_clients_file_path() {
  return resolve_state_root() / "a2a" / "clients.tsv";
}

std::filesystem::path a2a_token_file_path() {
  return resolve_state_root() / "a2a" / "token.txt";
}

std::string load_local_a2a_token() {
  if (std::string token = getenv_trimmed("TAMREL_A2A_TOKEN"); !token.empty()) return token;
  const std::string text = read_file_text(a2a_token_file_path());
  // Without a newline, find gives npos and substr keeps the whole text. The trim also takes the
  // '\r' of a CR LF file.
  return std::string(trimmed_view(std::string_view(text).substr(0, text.find('\n'))));
}

std::vector<A2aClientRecord> read_a2a_client_registry(const std::filesystem::path& path) {
  std::vector<A2aClientRecord> records;
  const std::string text = read_file_text(path);
  bool first_line = true;
  for (const std::string& raw : split_string(text, '\n')) {
    const std::string line(trimmed_view(raw));
    if (line.empty()) continue;
    // The flag falls at the first non-blank line whether or not it is a header, so a file without
    // a header keeps its first row.
    if (first_line) {
      first_line = false;
      if (line.starts_with("token_sha256\t")) continue;
    }
    const std::vector<std::string> fields = split_string(line, '\t');
    // The line was trimmed as a whole first, so blank fields at its end are already gone and do
    // not count towards the five.
    if (fields.size() < 5) continue;
    A2aClientRecord record;
    record.token_sha256 = std::string(trimmed_view(fields[0]));
    record.client_id = std::string(trimmed_view(fields[1]));
    record.allowed_sender = std::string(trimmed_view(fields[2]));
    record.allowed_node = or_default(fields[3], "local");
    for (const std::string& scope : split_string(fields[4], ',')) {
      record.scopes.push_back(std::string(trimmed_view(scope)));
    }
    record.principal_type = fields.size() >= 6 ? or_default(fields[5], "registry") : "registry";
    if (record.token_sha256.empty() || record.client_id.empty() || record.allowed_sender.empty()) {
      continue;
    }
    records.push_back(std::move(record));
  }
  return records;
}

void write_a2a_client_registry(const std::filesystem::path& path,
                               const std::vector<A2aClientRecord>& records) {
  for (const A2aClientRecord& record : records) {
    if (auto problem = validate_a2a_client_record(record)) throw std::runtime_error(*problem);
  }
  // Outside the try block below, so a failure here reaches the caller unchanged, without the
  // "could not write" prefix.
  if (path.has_parent_path()) create_directory_tree_checked(path.parent_path());
  std::string text(kHeader);
  text += '\n';
  for (const A2aClientRecord& record : records) {
    text += record.token_sha256;
    text += '\t';
    text += record.client_id;
    text += '\t';
    text += record.allowed_sender;
    text += '\t';
    text += or_default(record.allowed_node, "local");
    text += '\t';
    text += join_strings(record.scopes, ",");
    text += '\t';
    // A non-blank last field also protects a record with no scopes: the reader trims each line,
    // and a blank end would take the empty scopes field with it, leaving four fields, too few for
    // a row.
    text += or_default(record.principal_type, "registry");
    text += '\n';
  }
  // Readers see the old registry or the new one, never a part of it.
  try {
    publish_file_atomically(path, text, "A2A client registry");
  } catch (const std::runtime_error& failure) {
    throw std::runtime_error("could not write A2A client registry: " + path.string() + ": " +
                             failure.what());
  }
}

std::optional<std::string> validate_a2a_client_record(const A2aClientRecord& record) {
  const std::pair<const std::string*, const char*> labelled[] = {
      {&record.token_sha256, "token hash"},       {&record.client_id, "client id"},
      {&record.allowed_sender, "sender"},         {&record.allowed_node, "sender node"},
      {&record.principal_type, "principal type"},
  };
  for (const auto& [value, label] : labelled) {
    if (has_tab_or_line_break(*value)) {
      return "A2A client " + std::string(label) + " cannot contain tabs or newlines.";
    }
  }
  for (const std::string& scope : record.scopes) {
    if (has_tab_or_line_break(scope)) return "A2A client scopes cannot contain tabs or newlines.";
  }
  // Node and principal type have no such check, because the writer fills in their defaults.
  if (is_blank(record.token_sha256)) return "A2A client token hash is required.";
  if (is_blank(record.client_id)) return "A2A client id is required.";
  if (is_blank(record.allowed_sender)) return "A2A client sender is required.";
  return std::nullopt;
}

std::optional<std::string> find_a2a_client_conflict(const std::vector<A2aClientRecord>& stored,
                                                    const A2aClientRecord& candidate) {
  if (auto problem = validate_a2a_client_record(candidate)) return problem;
  for (const A2aClientRecord& row : stored) {
    // The same id with the same binding passes, even with a new token hash or new scopes.
    if (row.client_id == candidate.client_id && !same_a2a_client_binding(row, candidate)) {
      return "A2A client id already exists with a different bound sender identity; use a new "
             "client id.";
    }
    if (row.token_sha256 == candidate.token_sha256 && row.client_id != candidate.client_id) {
      return "A2A token hash already belongs to a different client id.";
    }
  }
  return std::nullopt;
}

bool same_a2a_client_binding(const A2aClientRecord& a, const A2aClientRecord& b) {
  // Only the principal type ignores case: "REGISTRY" equals a blank one, while the nodes "Local"
  // and "" differ.
  return trimmed_view(a.allowed_sender) == trimmed_view(b.allowed_sender) &&
         or_default(a.allowed_node, "local") == or_default(b.allowed_node, "local") &&
         to_lower_ascii(or_default(a.principal_type, "registry")) ==
             to_lower_ascii(or_default(b.principal_type, "registry"));
}

bool has_tab_or_line_break(std::string_view text) {
  // A tab would shift the later fields and a newline would split the row in two; a '\r' at a
  // field's edge would be lost to the reader's trim.
  return text.find_first_of("\t\r\n") != std::string_view::npos;
}

}  // namespace tamrel
