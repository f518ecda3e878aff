#include "api/request_gate.h"

#include <vector>

#include "api/api_http.h"
#include "foundation/directory_tree.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "registry/agents_tsv.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Lines of a cache split into fields; a missing or unreadable file has none.
std::vector<std::vector<std::string>> read_cache_rows(const fs::path& path) {
  std::string error;
  std::string text = read_file_text(path, &error);
  std::vector<std::vector<std::string>> rows;
  if (!error.empty()) return rows;
  for (std::string line : split_string(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields = split_string(line, '\t');
    if (fields.size() >= 3) rows.push_back(std::move(fields));
  }
  return rows;
}

bool publish_cache(const fs::path& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return platform::publish_file(path, text).ok();
}

}  // namespace

fs::path api_rate_cache_path() {
  return api_security_dir() / "api-rate.tsv";
}

fs::path api_replay_cache_path() {
  return api_security_dir() / "api-replay.tsv";
}

std::optional<std::string> authenticate_api_request(const HttpRequest& request,
                                                    const ApiOptions& options, ApiAuthResult& auth,
                                                    std::int64_t now) {
  auth = authenticate_access_token(request, options);
  if (!auth.authenticated) return auth.error;
  if (std::optional<std::string> refusal = check_rate_limit(auth, now)) return refusal;
  return check_replay(request, auth, now);
}

std::optional<std::string> check_rate_limit(const ApiAuthResult& auth, std::int64_t now) {
  std::int64_t now_minute = now / 60;
  fs::path path = api_rate_cache_path();
  create_directory_tree_checked(path.parent_path());
  const std::string& client_id = auth.client.client_id;
  std::vector<std::string> kept;
  std::int64_t count = 0;
  for (const std::vector<std::string>& fields : read_cache_rows(path)) {
    std::optional<std::int64_t> minute = parse_int64_strict(fields[1]);
    std::optional<std::int64_t> counted = parse_int64_strict(fields[2]);
    if (!minute || !counted || *minute < now_minute - 1) continue;
    if (fields[0] == client_id && *minute == now_minute) {
      count = *counted;
      continue;
    }
    kept.push_back(join_strings(fields, "\t"));
  }
  if (count >= kApiRequestsPerMinute) return "rate limit exceeded";
  kept.push_back(client_id + "\t" + int64_to_string(now_minute) + "\t" +
                 int64_to_string(count + 1));
  if (!publish_cache(path, kept)) return "could not write rate-limit cache";
  return std::nullopt;
}

std::optional<std::string> check_replay(const HttpRequest& request, const ApiAuthResult& auth,
                                        std::int64_t now, bool id_optional) {
  if (request.method == "GET") return std::nullopt;
  std::string id = request_id_of(request);
  if (id.empty() && id_optional) return std::nullopt;
  if (id.empty()) return "X-Tamrel-Request-Id is required";
  std::optional<std::int64_t> timestamp = request_timestamp_of(request);
  if (!timestamp) return "X-Tamrel-Timestamp is required";
  if (*timestamp < now - kApiTimestampWindowSeconds ||
      *timestamp > now + kApiTimestampWindowSeconds)
    return "request timestamp is outside the allowed 5 minute window";
  fs::path path = api_replay_cache_path();
  create_directory_tree_checked(path.parent_path());
  const std::string& client_id = auth.client.client_id;
  std::string stored_id = sanitize_tsv_field(id);
  std::vector<std::string> kept;
  for (const std::vector<std::string>& fields : read_cache_rows(path)) {
    std::optional<std::int64_t> seen_at = parse_int64_strict(fields[2]);
    if (!seen_at || *seen_at < now - kApiReplayMemorySeconds) continue;
    if (fields[0] == client_id && fields[1] == stored_id) return "duplicate request id rejected";
    kept.push_back(join_strings(fields, "\t"));
  }
  kept.push_back(client_id + "\t" + stored_id + "\t" + int64_to_string(now));
  if (!publish_cache(path, kept)) return "could not write replay cache";
  return std::nullopt;
}

std::string request_id_of(const HttpRequest& request) {
  std::string id = trim_ascii(request_header_value(request.headers, "x-tamrel-request-id"));
  if (id.empty()) id = trim_ascii(json_string_field(request.body, "request_id"));
  return id;
}

std::optional<std::int64_t> request_timestamp_of(const HttpRequest& request) {
  std::string text = trim_ascii(request_header_value(request.headers, "x-tamrel-timestamp"));
  if (text.empty()) text = trim_ascii(json_string_field(request.body, "timestamp"));
  return parse_int64_strict(text);
}

}  // namespace tamrel
