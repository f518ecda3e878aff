#include "api/request_gate.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "api/api_http.h"
#include "foundation/directory_tree.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "registry/agents_tsv.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Another writer of a cache is done in well under a second; waiting longer means a stuck one.
constexpr std::chrono::milliseconds kCacheLockWait{2000};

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

// One cache file shared by every server process of a state root. Each process answers from its
// own view (the file as it last merged it, plus what it added since) and merges its additions
// into the file under the file's lock at most once per interval and on stop; a crash loses at
// most that interval's additions, so the file is not flushed to the disk.
class SharedCache {
 public:
  using Rows = std::vector<std::vector<std::string>>;
  // Builds the new file from its current rows and this process's pending additions.
  using Merge = std::function<Rows(Rows file, std::int64_t now)>;

  explicit SharedCache(Merge merge) : merge_(std::move(merge)) {}

  // The view for `path`, read from the file the first time.
  const Rows& view(const fs::path& path, std::int64_t now) {
    if (path != path_) {
      path_ = path;
      rows_ = read_cache_rows(path);
      written_ = false;
      clear_pending_();
    }
    now_ = now;
    return rows_;
  }
  void on_clear_pending(std::function<void()> clear) { clear_pending_ = std::move(clear); }

  bool due() const {
    return !written_ || std::chrono::steady_clock::now() - written_at_ >= kApiCacheWriteInterval;
  }

  // Merges the pending additions into the file; false when the file cannot be written (the
  // additions then stay pending).
  bool write() {
    create_directory_tree_checked(path_.parent_path());
    platform::SysError failed;
    const platform::FileLock lock = platform::FileLock::acquire(
        path_.string() + ".lock", {std::chrono::steady_clock::now() + kCacheLockWait, {}}, &failed);
    if (!lock.held()) return false;
    Rows merged = merge_(read_cache_rows(path_), now_);
    std::string text;
    for (const std::vector<std::string>& fields : merged) text += join_strings(fields, "\t") + "\n";
    platform::PublishOptions options;
    options.durable = false;
    if (platform::publish_file(path_, text, options)) return false;
    rows_ = std::move(merged);
    written_ = true;
    written_at_ = std::chrono::steady_clock::now();
    clear_pending_();
    return true;
  }

  const fs::path& path() const { return path_; }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  Merge merge_;
  std::function<void()> clear_pending_ = [] {};
  fs::path path_;
  Rows rows_;
  std::int64_t now_ = 0;
  bool written_ = false;
  std::chrono::steady_clock::time_point written_at_;
};

struct RateKey {
  std::string client_id;
  std::int64_t minute = 0;
  bool operator==(const RateKey&) const = default;
};

// Requests counted here and not yet in the file, in the order first counted.
std::vector<std::pair<RateKey, std::int64_t>>& pending_counts() {
  static auto* pending = new std::vector<std::pair<RateKey, std::int64_t>>();
  return *pending;
}

struct ReplayEntry {
  std::string client_id;
  std::string request_id;  // as stored
  std::int64_t seen_at = 0;
};

std::vector<ReplayEntry>& pending_replays() {
  static auto* pending = new std::vector<ReplayEntry>();
  return *pending;
}

// Drops stale and unparsable rows; each pending count replaces its client's row for that
// minute, moved to the end.
SharedCache::Rows merge_rate_rows(SharedCache::Rows file, std::int64_t now) {
  const std::int64_t now_minute = now / 60;
  SharedCache::Rows kept;
  std::vector<std::int64_t> stored(pending_counts().size(), 0);
  for (std::vector<std::string>& fields : file) {
    std::optional<std::int64_t> minute = parse_int64_strict(fields[1]);
    std::optional<std::int64_t> counted = parse_int64_strict(fields[2]);
    if (!minute || !counted || *minute < now_minute - 1) continue;
    bool replaced = false;
    for (std::size_t i = 0; i < pending_counts().size(); ++i) {
      const RateKey& key = pending_counts()[i].first;
      if (fields[0] == key.client_id && *minute == key.minute) {
        stored[i] = *counted;
        replaced = true;
      }
    }
    if (!replaced) kept.push_back(std::move(fields));
  }
  for (std::size_t i = 0; i < pending_counts().size(); ++i) {
    const auto& [key, added] = pending_counts()[i];
    if (key.minute < now_minute - 1) continue;
    kept.push_back(
        {key.client_id, int64_to_string(key.minute), int64_to_string(stored[i] + added)});
  }
  return kept;
}

SharedCache::Rows merge_replay_rows(SharedCache::Rows file, std::int64_t now) {
  SharedCache::Rows kept;
  for (std::vector<std::string>& fields : file) {
    std::optional<std::int64_t> seen_at = parse_int64_strict(fields[2]);
    if (!seen_at || *seen_at < now - kApiReplayMemorySeconds) continue;
    kept.push_back(std::move(fields));
  }
  for (const ReplayEntry& entry : pending_replays()) {
    if (entry.seen_at < now - kApiReplayMemorySeconds) continue;
    kept.push_back({entry.client_id, entry.request_id, int64_to_string(entry.seen_at)});
  }
  return kept;
}

SharedCache& rate_cache() {
  static auto* cache = [] {
    auto* made = new SharedCache(merge_rate_rows);
    made->on_clear_pending([] { pending_counts().clear(); });
    return made;
  }();
  return *cache;
}

SharedCache& replay_cache() {
  static auto* cache = [] {
    auto* made = new SharedCache(merge_replay_rows);
    made->on_clear_pending([] { pending_replays().clear(); });
    return made;
  }();
  return *cache;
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
  SharedCache& cache = rate_cache();
  const std::lock_guard lock(cache.mutex());
  const RateKey key{auth.client.client_id, now / 60};
  std::int64_t count = 0;
  for (const std::vector<std::string>& fields : cache.view(api_rate_cache_path(), now)) {
    if (fields[0] != key.client_id) continue;
    std::optional<std::int64_t> minute = parse_int64_strict(fields[1]);
    std::optional<std::int64_t> counted = parse_int64_strict(fields[2]);
    if (minute && counted && *minute == key.minute) count = *counted;
  }
  auto pending = std::find_if(pending_counts().begin(), pending_counts().end(),
                              [&key](const auto& entry) { return entry.first == key; });
  if (pending != pending_counts().end()) count += pending->second;
  if (count >= kApiRequestsPerMinute) return "rate limit exceeded";
  if (pending == pending_counts().end()) {
    pending_counts().emplace_back(key, 1);
    pending = pending_counts().end() - 1;
  } else {
    ++pending->second;
  }
  if (cache.due() && !cache.write()) {
    if (--pending->second == 0) pending_counts().erase(pending);
    return "could not write rate-limit cache";
  }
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
  SharedCache& cache = replay_cache();
  const std::lock_guard lock(cache.mutex());
  const std::string& client_id = auth.client.client_id;
  std::string stored_id = sanitize_tsv_field(id);
  for (const std::vector<std::string>& fields : cache.view(api_replay_cache_path(), now)) {
    std::optional<std::int64_t> seen_at = parse_int64_strict(fields[2]);
    if (!seen_at || *seen_at < now - kApiReplayMemorySeconds) continue;
    if (fields[0] == client_id && fields[1] == stored_id) return "duplicate request id rejected";
  }
  for (const ReplayEntry& entry : pending_replays()) {
    if (entry.seen_at >= now - kApiReplayMemorySeconds && entry.client_id == client_id &&
        entry.request_id == stored_id)
      return "duplicate request id rejected";
  }
  pending_replays().push_back({client_id, stored_id, now});
  if (cache.due() && !cache.write()) {
    pending_replays().pop_back();
    return "could not write replay cache";
  }
  return std::nullopt;
}

bool flush_api_request_caches(bool only_when_due) {
  bool written = true;
  for (SharedCache* cache : {&rate_cache(), &replay_cache()}) {
    const std::lock_guard lock(cache->mutex());
    const bool pending =
        cache == &rate_cache() ? !pending_counts().empty() : !pending_replays().empty();
    if (!pending || cache->path().empty() || (only_when_due && !cache->due())) continue;
    if (!cache->write()) written = false;
  }
  return written;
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
