// The A2A client registry "clients.tsv" (named clients, each bound to one sender identity and a
// set of scopes, stored by the SHA-256 of its bearer token, never the token) and the server's
// local bearer token (TAMREL_A2A_TOKEN or "token.txt").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

// One registry row; the same record stands for the authenticated caller of a request.
struct A2aClientRecord {
  bool authenticated = false;  // false in every row read from the file
  std::string token_sha256;    // 64 lower-case hexadecimal digits
  std::string client_id;
  std::string principal_type = "registry";  // "registry", "external", "inline", ...
  std::string allowed_sender;
  std::string allowed_node = "local";
  std::vector<std::string> scopes;
};

using A2aPrincipal = A2aClientRecord;

// <state root>/a2a/clients.tsv and <state root>/a2a/token.txt; throw what resolving the state
// root throws.
std::filesystem::path a2a_clients_file_path();
std::filesystem::path a2a_token_file_path();

// TAMREL_A2A_TOKEN when not blank, else the first line of "token.txt", trimmed; empty when
// neither gives a token.
std::string load_local_a2a_token();

// The rows in file order; a missing or unreadable file gives none, malformed lines are skipped.
std::vector<A2aClientRecord> read_a2a_client_registry(const std::filesystem::path& path);
// Validates every record, then replaces the whole file atomically, so a refused record or a
// failed write leaves the previous registry as it was. Throws the validation message, the
// folder creation's filesystem_error, or "could not write A2A client registry: <path>".
void write_a2a_client_registry(const std::filesystem::path& path,
                               const std::vector<A2aClientRecord>& records);

std::optional<std::string> validate_a2a_client_record(const A2aClientRecord& record);
// Refuses a client id already bound to another sender identity and a token hash that belongs
// to another client id.
std::optional<std::string> find_a2a_client_conflict(const std::vector<A2aClientRecord>& stored,
                                                    const A2aClientRecord& candidate);
// Same sender, node ("local" when blank) and principal type ("registry" when blank, any case).
bool same_a2a_client_binding(const A2aClientRecord& a, const A2aClientRecord& b);
bool has_tab_or_line_break(std::string_view text);

}  // namespace tamrel
