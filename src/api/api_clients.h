// The registry of enrolled API clients ("api-clients.tsv" in the "security" folder of the state
// root): one row per issued access token, holding its verifier (never the token), and the
// scope texts of those clients.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

struct ApiClientRecord {
  std::string client_id;
  std::string token_hash;  // the plain verifier in memory; sealed in the file
  std::string node_id;
  std::string display_name;
  std::string scopes;  // canonical
  bool enabled = true;
  std::string created_at;
  std::string last_seen_at;
  std::string last_error;

  bool operator==(const ApiClientRecord&) const = default;
};

inline constexpr std::string_view kApiClientsHeader =
    "client_id\ttoken_hash\tnode_id\tdisplay_name\tscopes\tenabled\tcreated_at\tlast_seen_at\t"
    "last_error";

// <state root>/security
std::filesystem::path api_security_dir();
std::filesystem::path api_clients_path();

// Rows in file order with plain verifiers; a missing file is empty. Throws on an unreadable
// file or a verifier that cannot be opened (no partial list).
std::vector<ApiClientRecord> read_api_clients();
// Seals every verifier and prepares every line, then publishes the file atomically, so a
// failure leaves the old registry whole.
void write_api_clients(const std::vector<ApiClientRecord>& records);

// Trimmed, lower-cased, ':' read as '.'.
std::string normalize_scope(std::string_view scope);
std::set<std::string> parse_scope_set(std::string_view text);
std::string canonical_scopes(std::string_view text);
// Exact membership of the normalized required scope; an empty one is never allowed.
bool scopes_allow(std::string_view scope_text, std::string_view required_scope);

}  // namespace tamrel
