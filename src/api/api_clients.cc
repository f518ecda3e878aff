#include "api/api_clients.h"

#include <stdexcept>
#include <system_error>

#include "api/access_tokens.h"
#include "foundation/directory_tree.h"
#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "registry/agents_tsv.h"

namespace tamrel {

namespace fs = std::filesystem;

fs::path api_security_dir() {
  return resolve_state_root() / "security";
}

fs::path api_clients_path() {
  return api_security_dir() / "api-clients.tsv";
}

std::vector<ApiClientRecord> read_api_clients() {
  fs::path path = api_clients_path();
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw fs::filesystem_error("exists", path, ec);
  std::vector<ApiClientRecord> records;
  if (!exists) return records;
  std::string error;
  std::string text = read_file_text(path, &error);
  if (!error.empty())
    throw std::runtime_error("could not read API client registry: " + path.string());
  std::vector<std::string> lines = split_string(text, '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (i == 0 && line.starts_with("client_id\t")) continue;
    if (trim_ascii(line).empty()) continue;
    std::vector<std::string> fields = split_string(line, '\t');
    if (fields.size() < 9) continue;
    ApiClientRecord record;
    record.client_id = fields[0];
    record.token_hash = unprotect_access_verifier(fields[1], record.client_id);
    record.node_id = fields[2];
    record.display_name = fields[3];
    record.scopes = canonical_scopes(fields[4]);
    std::string enabled = to_lower_ascii(trim_ascii(fields[5]));
    record.enabled = enabled == "true" || enabled == "1" || enabled == "yes";
    record.created_at = fields[6];
    record.last_seen_at = fields[7];
    record.last_error = fields[8];
    records.push_back(std::move(record));
  }
  return records;
}

void write_api_clients(const std::vector<ApiClientRecord>& records) {
  fs::path path = api_clients_path();
  std::string text = std::string(kApiClientsHeader) + "\n";
  for (const ApiClientRecord& r : records) {
    std::vector<std::string> fields = {sanitize_tsv_field(r.client_id),
                                       sanitize_tsv_field(protect_access_verifier(r, path)),
                                       sanitize_tsv_field(r.node_id),
                                       sanitize_tsv_field(r.display_name),
                                       sanitize_tsv_field(canonical_scopes(r.scopes)),
                                       r.enabled ? "true" : "false",
                                       sanitize_tsv_field(r.created_at),
                                       sanitize_tsv_field(r.last_seen_at),
                                       sanitize_tsv_field(r.last_error)};
    text += join_strings(fields, "\t") + "\n";
  }
  create_directory_tree_checked(path.parent_path());
  if (platform::publish_file(path, text))
    throw std::runtime_error("could not write API client registry: " + path.string());
}

std::string normalize_scope(std::string_view scope) {
  std::string name = to_lower_ascii(trim_ascii(std::string(scope)));
  for (char& c : name)
    if (c == ':') c = '.';
  return name;
}

std::set<std::string> parse_scope_set(std::string_view text) {
  std::set<std::string> scopes;
  for (const std::string& item : split_string(text, ',')) {
    std::string name = normalize_scope(item);
    if (!name.empty()) scopes.insert(name);
  }
  return scopes;
}

std::string canonical_scopes(std::string_view text) {
  std::set<std::string> scopes = parse_scope_set(text);
  return join_strings(std::vector<std::string>(scopes.begin(), scopes.end()), ",");
}

bool scopes_allow(std::string_view scope_text, std::string_view required_scope) {
  std::string required = normalize_scope(required_scope);
  return !required.empty() && parse_scope_set(scope_text).contains(required);
}

}  // namespace tamrel
