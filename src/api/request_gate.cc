#include "api/request_gate.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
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

std::vector<std::string> cache_fields(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return split_string(line, '\t');
}

// Lines of a cache split into fields; a missing or unreadable file has none.
std::vector<std::vector<std::string>> read_cache_rows(const fs::path& path) {
  std::string error;
  std::string text = read_file_text(path, &error);
  std::vector<std::vector<std::string>> rows;
  if (!error.empty()) return rows;
  for (std::string line : split_string(text, '\n')) {
    std::vector<std::string> fields = cache_fields(std::move(line));
    if (fields.size() >= 3) rows.push_back(std::move(fields));
  }
  return rows;
}

platform::FileLock lock_cache_file(const fs::path& path) {
  create_directory_tree_checked(path.parent_path());
  platform::SysError failed;
  return platform::FileLock::acquire(
      path.string() + ".lock", {std::chrono::steady_clock::now() + kCacheLockWait, {}}, &failed);
}

bool write_cache_text(const fs::path& path, const std::string& text) {
  platform::PublishOptions options;
  options.durable = false;
  return !platform::publish_file(path, text, options);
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
      set_rows(read_cache_rows(path));
      written_ = false;
      clear_pending_();
    }
    now_ = now;
    return rows_;
  }
  void on_clear_pending(std::function<void()> clear) { clear_pending_ = std::move(clear); }
  void on_rows(std::function<void(const Rows&)> index) { index_ = std::move(index); }

  bool due() const {
    return !written_ || std::chrono::steady_clock::now() - written_at_ >= kApiCacheWriteInterval;
  }

  // Merges the pending additions into the file; false when the file cannot be written (the
  // additions then stay pending).
  bool write() {
    const platform::FileLock lock = lock_cache_file(path_);
    if (!lock.held()) return false;
    Rows merged = merge_(read_cache_rows(path_), now_);
    std::string text;
    for (const std::vector<std::string>& fields : merged) text += join_strings(fields, "\t") + "\n";
    if (!write_cache_text(path_, text)) return false;
    set_rows(std::move(merged));
    written_ = true;
    written_at_ = std::chrono::steady_clock::now();
    clear_pending_();
    return true;
  }

  const fs::path& path() const { return path_; }
  std::mutex& mutex() { return mutex_; }

 private:
  void set_rows(Rows rows) {
    rows_ = std::move(rows);
    index_(rows_);
  }

  std::mutex mutex_;
  Merge merge_;
  std::function<void()> clear_pending_ = [] {};
  std::function<void(const Rows&)> index_ = [](const Rows&) {};
  fs::path path_;
  Rows rows_;
  std::int64_t now_ = 0;
  bool written_ = false;
  std::chrono::steady_clock::time_point written_at_;
};

std::string rate_key(std::string_view client_id, std::int64_t minute) {
  std::string key(client_id);
  key += '\n';
  key += int64_to_string(minute);
  return key;
}

// Requests counted here and not yet in the file, in the order first counted, and where each
// key's count sits.
struct PendingCounts {
  std::vector<std::pair<std::string, std::int64_t>> counts;  // rate_key, added
  std::unordered_map<std::string, std::size_t> at;
};

PendingCounts& pending_counts() {
  static auto* pending = new PendingCounts();
  return *pending;
}

// The file's counts by rate_key as last merged (when a key has several lines, the last counts).
std::unordered_map<std::string, std::int64_t>& file_counts() {
  static auto* counts = new std::unordered_map<std::string, std::int64_t>();
  return *counts;
}

void index_rate_rows(const SharedCache::Rows& rows) {
  file_counts().clear();
  for (const std::vector<std::string>& fields : rows) {
    std::optional<std::int64_t> minute = parse_int64_strict(fields[1]);
    std::optional<std::int64_t> counted = parse_int64_strict(fields[2]);
    if (minute && counted) file_counts()[rate_key(fields[0], *minute)] = *counted;
  }
}

// Drops stale and unparsable rows; each pending count replaces its client's row for that
// minute, moved to the end.
SharedCache::Rows merge_rate_rows(SharedCache::Rows file, std::int64_t now) {
  const std::int64_t now_minute = now / 60;
  const PendingCounts& pending = pending_counts();
  SharedCache::Rows kept;
  std::vector<std::int64_t> stored(pending.counts.size(), 0);
  for (std::vector<std::string>& fields : file) {
    std::optional<std::int64_t> minute = parse_int64_strict(fields[1]);
    std::optional<std::int64_t> counted = parse_int64_strict(fields[2]);
    if (!minute || !counted || *minute < now_minute - 1) continue;
    auto found = pending.at.find(rate_key(fields[0], *minute));
    if (found == pending.at.end()) {
      kept.push_back(std::move(fields));
    } else {
      stored[found->second] = *counted;
    }
  }
  for (std::size_t i = 0; i < pending.counts.size(); ++i) {
    const auto& [key, added] = pending.counts[i];
    const std::size_t split = key.rfind('\n');
    const std::string minute = key.substr(split + 1);
    if (*parse_int64_strict(minute) < now_minute - 1) continue;
    kept.push_back({key.substr(0, split), minute, int64_to_string(stored[i] + added)});
  }
  return kept;
}

SharedCache& rate_cache() {
  static auto* cache = [] {
    auto* made = new SharedCache(merge_rate_rows);
    made->on_clear_pending([] { pending_counts() = PendingCounts{}; });
    made->on_rows(index_rate_rows);
    return made;
  }();
  return *cache;
}

// The request ids of the last kApiReplayMemorySeconds, by client and id, with their lines in
// file order for expiry. The file only grows by appended lines (another process's are read
// from where this one last stopped) and is rewritten only once most of its lines are stale,
// so neither a check nor a merge costs more with more ids.
class ReplayCache {
 public:
  std::mutex& mutex() { return mutex_; }
  const fs::path& path() const { return path_; }
  bool has_pending() const { return !pending_.empty(); }

  void use(const fs::path& path, std::int64_t now) {
    now_ = now;
    if (path == path_) return;
    path_ = path;
    pending_.clear();
    written_ = false;
    std::string text;
    platform::FileIdentity identity;
    reset_file();
    if (!platform::read_regular_file(path, kMaxFileTextBytes, text, &identity))
      absorb(text, 0, identity);
    expire(now);
  }

  // The id is new: remembered (to be written), or refused as a duplicate.
  bool remember(const std::string& client_id, const std::string& stored_id, std::int64_t now) {
    expire(now);
    std::string key = entry_key(client_id, stored_id);
    auto found = seen_.find(key);
    if (found != seen_.end() && found->second >= now - kApiReplayMemorySeconds) return false;
    seen_[key] = now;
    pending_.push_back({std::move(key), client_id, stored_id, now});
    return true;
  }
  void forget_last() {
    seen_.erase(pending_.back().key);
    pending_.pop_back();
  }

  bool due() const {
    return !written_ || std::chrono::steady_clock::now() - written_at_ >= kApiCacheWriteInterval;
  }

  bool write() {
    const platform::FileLock lock = lock_cache_file(path_);
    if (!lock.held()) return false;
    std::string text;
    platform::FileIdentity identity;
    const platform::SysError read =
        platform::read_regular_file(path_, kMaxFileTextBytes, text, &identity);
    if (read && read.kind != platform::ErrorKind::not_found) return false;
    if (read) {
      // Deleted: what it remembered is forgotten.
      reset_file();
      text.clear();
    } else if (!continues(text, identity)) {
      reset_file();
      absorb(text, 0, identity);
    } else {
      absorb(text, offset_, identity);
    }
    expire(now_);
    std::string lines;
    for (const Entry& entry : pending_) lines += entry_line(entry);
    const std::size_t kept = order_.size() + pending_.size();
    const std::size_t dropped = file_lines_ - order_.size();
    std::string written;
    if (dropped > 0 && dropped >= kept) {
      for (const Entry& entry : order_) written += entry_line(entry);
      written += lines;
      if (!write_cache_text(path_, written)) return false;
      file_lines_ = kept;
    } else if (!lines.empty()) {
      lines.pop_back();
      if (platform::append_line(path_, lines)) return false;
      lines.push_back('\n');
      if (!text.empty() && text.back() != '\n') text.push_back('\n');
      written = std::move(text) + lines;
      file_lines_ += pending_.size();
    } else {
      written = std::move(text);
    }
    for (Entry& entry : pending_) order_.push_back(std::move(entry));
    pending_.clear();
    const std::optional<platform::FileIdentity> now_identity =
        platform::followed_file_identity(path_);
    if (now_identity) {
      identity_ = *now_identity;
      offset_ = written.size();
      tail_ = written.substr(written.size() - std::min<std::size_t>(written.size(), kTailBytes));
    } else {
      reset_file();
    }
    written_ = true;
    written_at_ = std::chrono::steady_clock::now();
    return true;
  }

 private:
  struct Entry {
    std::string key;
    std::string client_id;
    std::string request_id;  // as stored
    std::int64_t seen_at = 0;
  };
  // Bytes compared before the point last read, to tell an append from a file written anew.
  static constexpr std::size_t kTailBytes = 64;

  static std::string entry_key(std::string_view client_id, std::string_view stored_id) {
    std::string key(client_id);
    key += '\n';
    key += stored_id;
    return key;
  }

  static std::string entry_line(const Entry& entry) {
    return entry.client_id + "\t" + entry.request_id + "\t" + int64_to_string(entry.seen_at) + "\n";
  }

  // The file is the one last read, grown only by appended lines.
  bool continues(const std::string& text, const platform::FileIdentity& identity) const {
    return offset_ > 0 && identity.device == identity_.device &&
           identity.inode == identity_.inode && text.size() >= offset_ &&
           text.compare(offset_ - tail_.size(), tail_.size(), tail_) == 0;
  }

  void reset_file() {
    order_.clear();
    seen_.clear();
    for (const Entry& entry : pending_) seen_[entry.key] = entry.seen_at;
    file_lines_ = 0;
    offset_ = 0;
    tail_.clear();
  }

  void absorb(const std::string& text, std::size_t from, const platform::FileIdentity& identity) {
    std::size_t at = from;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::vector<std::string> fields = cache_fields(text.substr(at, end - at));
      at = end + 1;
      ++file_lines_;
      if (fields.size() < 3) continue;
      std::optional<std::int64_t> seen_at = parse_int64_strict(fields[2]);
      if (!seen_at || *seen_at < now_ - kApiReplayMemorySeconds) continue;
      std::string key = entry_key(fields[0], fields[1]);
      std::int64_t& latest = seen_[key];
      latest = std::max(latest, *seen_at);
      order_.push_back({std::move(key), std::move(fields[0]), std::move(fields[1]), *seen_at});
    }
    identity_ = identity;
    offset_ = text.size();
    tail_ = text.substr(text.size() - std::min<std::size_t>(text.size(), kTailBytes));
  }

  void expire(std::int64_t now) {
    while (!order_.empty() && order_.front().seen_at < now - kApiReplayMemorySeconds) {
      auto found = seen_.find(order_.front().key);
      if (found != seen_.end() && found->second == order_.front().seen_at) seen_.erase(found);
      order_.pop_front();
    }
  }

  std::mutex mutex_;
  fs::path path_;
  std::int64_t now_ = 0;
  std::deque<Entry> order_;  // the file's live lines, oldest first
  std::unordered_map<std::string, std::int64_t> seen_;
  std::vector<Entry> pending_;
  std::size_t file_lines_ = 0;
  platform::FileIdentity identity_;
  std::size_t offset_ = 0;
  std::string tail_;
  bool written_ = false;
  std::chrono::steady_clock::time_point written_at_;
};

ReplayCache& replay_cache() {
  static auto* cache = new ReplayCache();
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
  cache.view(api_rate_cache_path(), now);
  std::string key = rate_key(auth.client.client_id, now / 60);
  std::int64_t count = 0;
  if (auto stored = file_counts().find(key); stored != file_counts().end()) count = stored->second;
  PendingCounts& pending = pending_counts();
  auto at = pending.at.find(key);
  if (at != pending.at.end()) count += pending.counts[at->second].second;
  if (count >= kApiRequestsPerMinute) return "rate limit exceeded";
  if (at == pending.at.end()) {
    at = pending.at.emplace(key, pending.counts.size()).first;
    pending.counts.emplace_back(std::move(key), 0);
  }
  ++pending.counts[at->second].second;
  if (cache.due() && !cache.write()) {
    if (--pending.counts[at->second].second == 0) {
      pending.counts.pop_back();
      pending.at.erase(at);
    }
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
  ReplayCache& cache = replay_cache();
  const std::lock_guard lock(cache.mutex());
  cache.use(api_replay_cache_path(), now);
  if (!cache.remember(auth.client.client_id, sanitize_tsv_field(id), now))
    return "duplicate request id rejected";
  if (cache.due() && !cache.write()) {
    cache.forget_last();
    return "could not write replay cache";
  }
  return std::nullopt;
}

bool flush_api_request_caches(bool only_when_due) {
  bool written = true;
  {
    SharedCache& cache = rate_cache();
    const std::lock_guard lock(cache.mutex());
    if (!pending_counts().counts.empty() && !cache.path().empty() &&
        (!only_when_due || cache.due()) && !cache.write())
      written = false;
  }
  ReplayCache& cache = replay_cache();
  const std::lock_guard lock(cache.mutex());
  if (cache.has_pending() && !cache.path().empty() && (!only_when_due || cache.due()) &&
      !cache.write())
    written = false;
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
