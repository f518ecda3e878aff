// The registry of enrolled API clients ("api-clients.tsv" in the "security" folder of the state
// root): one row per issued access token, holding its verifier (never the token), and the
// scope texts of those clients.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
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

// One row of the file. A row that does not parse, or whose verifier cannot be opened, is kept
// exactly as read (`verbatim`) by every rewrite, so that it harms no other row.
struct ApiClientRow {
  ApiClientRecord record;  // the fields that parsed; disabled for a row that does not parse
  std::string verbatim;
  std::string verifier_error;  // why the verifier could not be opened
};

// The registry's own file cannot be read, locked or written (a folder or a FIFO in its place, a
// full disk): the server's fault, not the request's. The message names the path and the cause;
// `answer` says what failed and why without the path, for a client on another machine.
class ApiClientsFault : public std::runtime_error {
 public:
  ApiClientsFault(std::string_view failure, const std::filesystem::path& path,
                  std::string_view reason);
  const std::string& answer() const { return answer_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::string answer_;
  std::filesystem::path path_;
};

// How long a writer waits for another (in this or another process) to finish its rewrite.
inline constexpr std::chrono::milliseconds kApiClientsLockWait{10000};

// <state root>/security
std::filesystem::path api_security_dir();
std::filesystem::path api_clients_path();

// Rows in file order with plain verifiers; a missing file is empty. Throws ApiClientsFault for a
// file that cannot be read; only a regular file is read, at most kMaxFileTextBytes of it.
// Repeated reads of an unchanged file cost no parsing.
std::vector<ApiClientRow> read_api_client_rows();
// The clients of the rows that parse (an unopenable verifier reads as empty).
std::vector<ApiClientRecord> read_api_clients();
// Under the registry's file lock: reads the rows, lets `change` edit them and, when it returns
// true, publishes them atomically. Another process's rewrite is never lost. Throws
// ApiClientsFault when the file cannot be locked, read or written.
void update_api_clients(const std::function<bool(std::vector<ApiClientRow>&)>& change);
// The same for the registry at `path`.
void update_api_clients_at(const std::filesystem::path& path,
                           const std::function<bool(std::vector<ApiClientRow>&)>& change);
// A client's new last_seen_at, and the verifier it authenticated with.
struct ApiClientStamp {
  std::string token_hash;
  std::string seen_at;
};
// Writes stamps into the registry at `path`, under its lock and from the file as it is then
// (never from the rows in memory): a row of a client in `stamps` that is still enabled and still
// holds the same verifier gets its stamp when `newer(stored, stamp)`. Only those last_seen_at
// cells change (and a plain verifier of such a row is sealed); every other byte stays as read,
// so an edit made meanwhile by hand or by another process stays. Throws as
// update_api_clients_at.
void stamp_api_clients_at(
    const std::filesystem::path& path,
    const std::unordered_map<std::string, ApiClientStamp>& stamps,
    const std::function<bool(const std::string& stored, const std::string& stamp)>& newer);
// Replaces the whole registry with `records` (under the lock). Every verifier is sealed and
// every line prepared before the file is published, so a failure leaves the old registry whole.
void write_api_clients(const std::vector<ApiClientRecord>& records);

// Trimmed, lower-cased, ':' read as '.'.
std::string normalize_scope(std::string_view scope);
std::set<std::string> parse_scope_set(std::string_view text);
std::string canonical_scopes(std::string_view text);
// Exact membership of the normalized required scope; an empty one is never allowed.
bool scopes_allow(std::string_view scope_text, std::string_view required_scope);

}  // namespace tamrel
