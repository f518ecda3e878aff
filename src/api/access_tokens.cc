#include "api/access_tokens.h"

#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "api/api_connection.h"
#include "api/api_http.h"
#include "api/proxy_policy.h"
#include "api/secret_scope.h"
#include "api/shared_client_rows.h"
#include "foundation/digest.h"
#include "foundation/evidence_log.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

// Time stamps of the form 2026-01-01T00:00:00Z in the same minute.
bool same_minute(const std::string& earlier, const std::string& now) {
  constexpr std::size_t kMinuteDigits = 16;
  return earlier.size() == now.size() && earlier.size() > kMinuteDigits &&
         earlier.compare(0, kMinuteDigits, now, 0, kMinuteDigits) == 0;
}

// Clients seen in a new minute whose stamp is not yet in the registry: written together, in
// one rewrite per interval, rather than one durable rewrite per client.
struct Stamps {
  std::mutex mutex;
  std::chrono::milliseconds interval = kApiClientStampInterval;
  std::filesystem::path path;  // the registry they belong to
  std::unordered_map<std::string, ApiClientStamp> by_client;
  // The first stamps of a process wait their interval too.
  std::chrono::steady_clock::time_point written_at = std::chrono::steady_clock::now();
  bool writing = false;
};

Stamps& stamps() {
  static auto* pending = new Stamps();
  return *pending;
}

bool stamps_due(const Stamps& pending) {
  return std::chrono::steady_clock::now() - pending.written_at >= pending.interval;
}

// Remembers the client's new stamp; true when the stamps are due to be written.
bool note_seen(const ApiClientRecord& client) {
  const std::filesystem::path path = api_clients_path();
  Stamps& pending = stamps();
  const std::lock_guard lock(pending.mutex);
  if (path != pending.path) {
    // Another state root (tests only): the old root's stamps have no server left to read them.
    pending.by_client.clear();
    pending.path = path;
  }
  ApiClientStamp& stamp = pending.by_client[client.client_id];
  if (stamp.token_hash == client.token_hash && same_minute(stamp.seen_at, client.last_seen_at))
    return false;
  stamp = ApiClientStamp{client.token_hash, client.last_seen_at};
  return stamps_due(pending);
}

}  // namespace

std::string format_access_token(std::string_view client_id, std::string_view secret) {
  return std::string(kAccessTokenPrefix) + std::string(client_id) + "." + std::string(secret);
}

std::string access_verifier(std::string_view token) {
  return hmac_sha256(kAccessVerifierKeyLabel, token);
}

IssuedApiClient issue_api_client(const NodeRecord& node, std::string_view source,
                                 std::string_view scope_text) {
  std::string client_id = "cli_" + random_hex_bytes(8);
  std::string token = format_access_token(client_id, random_hex_bytes(32));
  std::string scopes = canonical_scopes(scope_text);
  if (scopes.empty())
    throw std::invalid_argument("API access token issuance requires at least one scope");
  IssuedApiClient issued;
  ApiClientRecord& record = issued.record;
  record.client_id = client_id;
  record.token_hash = access_verifier(token);
  record.node_id = node.node_id;
  record.display_name = node.display_name;
  record.scopes = scopes;
  record.enabled = true;
  record.created_at = utc_timestamp();
  update_api_clients([&record](std::vector<ApiClientRow>& rows) {
    rows.push_back(ApiClientRow{record, "", ""});
    return true;
  });
  EvidenceLog(events_log_path())
      .append_evidence_event("api_client_token_issued", {{"client_id", client_id},
                                                         {"node_id", node.node_id},
                                                         {"source", std::string(source)},
                                                         {"token_stored", "hash_only"}});
  issued.access_token = std::move(token);
  return issued;
}

std::string verifier_protection_entropy(std::string_view client_id) {
  return std::string(kAccessVerifierPurposeLabel) + trim_ascii(std::string(client_id));
}

std::string protect_access_verifier(const ApiClientRecord& record,
                                    const std::filesystem::path& registry_file) {
  if (record.token_hash.empty()) return {};
  std::string error;
  std::string sealed = protect_secret_for_file(
      registry_file, record.token_hash, verifier_protection_entropy(record.client_id), error);
  if (sealed.empty()) throw std::runtime_error("could not protect API access verifier: " + error);
  return sealed;
}

std::string unprotect_access_verifier(std::string_view stored, std::string_view client_id) {
  bool was_protected = false;
  std::string error;
  std::string plain =
      unprotect_stored_secret(stored, verifier_protection_entropy(client_id), was_protected, error);
  if (was_protected && plain.empty())
    throw std::runtime_error("could not unprotect API access verifier: " + error);
  return plain;
}

bool request_has_valid_pairing_code(const HttpRequest& request, const ApiOptions& options) {
  std::string expected = trim_ascii(options.pairing_code);
  if (expected.empty()) return false;
  std::string presented =
      trim_ascii(request_header_value(request.headers, "x-tamrel-pairing-code"));
  if (presented.empty()) presented = trim_ascii(json_string_field(request.body, "pairing_code"));
  return constant_time_equals(presented, expected);
}

std::string extract_access_token(const HttpRequest& request) {
  std::string authorization = trim_ascii(request_header_value(request.headers, "authorization"));
  if (authorization.starts_with("Bearer ")) return trim_ascii(authorization.substr(7));
  std::string token = trim_ascii(request_header_value(request.headers, "x-tamrel-access-token"));
  if (token.empty()) token = trim_ascii(json_string_field(request.body, "access_token"));
  return token;
}

ApiAuthResult authenticate_access_token(const HttpRequest& request, const ApiOptions& options) {
  ApiAuthResult result;
  auto refuse = [&result](std::string error) {
    result.error = std::move(error);
    return result;
  };
  result.access_token = extract_access_token(request);
  const std::string& token = result.access_token;
  if (token.empty()) return refuse("bearer access token required");
  std::size_t dot = token.find('.');
  if (!token.starts_with(kAccessTokenPrefix) || dot == std::string::npos ||
      dot <= kAccessTokenPrefix.size())
    return refuse("access token format is invalid");
  std::string client_id = token.substr(kAccessTokenPrefix.size(), dot - kAccessTokenPrefix.size());

  const SharedSnapshot<std::vector<ApiClientRow>> rows = shared_api_client_rows();
  const ApiClientRow* row = nullptr;
  for (const ApiClientRow& candidate : *rows) {
    if (candidate.record.enabled && candidate.record.client_id == client_id) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) return refuse("access token client not found");
  if (!row->verifier_error.empty()) {
    // Only this client is refused; every other row still serves.
    EvidenceLog(events_log_path())
        .append_evidence_event("api_client_verifier_unreadable",
                               {{"client_id", client_id}, {"reason", row->verifier_error}});
    return refuse("access token rejected");
  }
  const ApiClientRecord& client = row->record;
  if (!constant_time_equals(access_verifier(token), client.token_hash))
    return refuse("access token rejected");
  if (std::optional<std::string> refusal = check_client_certificate_binding(
          request, options.tls, client.node_id,
          "TLS client certificate principal does not match access token principal"))
    return refuse(*refusal);

  result.client = client;
  result.client.last_seen_at = utc_timestamp();
  result.authenticated = true;
  // The registry is rewritten for a new minute only: most requests change nothing a reader needs.
  if (same_minute(client.last_seen_at, result.client.last_seen_at)) return result;
  if (note_seen(result.client)) {
    // The file lock guards the rewrite; other requests need not wait for its flush.
    const DispatchGateOpening writing;
    flush_api_client_stamps(true);
  }
  return result;
}

void set_api_client_stamp_interval(std::chrono::milliseconds interval) {
  const std::lock_guard lock(stamps().mutex);
  stamps().interval = interval;
}

bool flush_api_client_stamps(bool only_when_due) {
  Stamps& pending = stamps();
  std::unordered_map<std::string, ApiClientStamp> taken;
  std::filesystem::path path;
  {
    const std::lock_guard lock(pending.mutex);
    if (only_when_due && !stamps_due(pending)) return true;
    if (pending.by_client.empty()) {
      // A full write starts the next interval whether or not it had anything to write.
      if (!only_when_due) pending.written_at = std::chrono::steady_clock::now();
      return true;
    }
    // One writer at a time; the next one finds these written.
    if (pending.writing) return true;
    pending.writing = true;
    taken.swap(pending.by_client);
    path = pending.path;
  }
  bool written = true;
  try {
    // A row disabled or given a new token since the request keeps what it has now.
    stamp_api_clients_at(path, taken, [](const std::string& stored, const std::string& seen) {
      return !same_minute(stored, seen) && stored <= seen;
    });
  } catch (const std::exception&) {
    written = false;
  }
  const std::lock_guard lock(pending.mutex);
  pending.writing = false;
  pending.written_at = std::chrono::steady_clock::now();
  if (!written && pending.path == path) {
    // Kept for the next write, unless the client was seen again since.
    for (auto& [client_id, stamp] : taken) pending.by_client.try_emplace(client_id, stamp);
  }
  return written;
}

}  // namespace tamrel
