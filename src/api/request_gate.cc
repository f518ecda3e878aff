#include "api/request_gate.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "api/api_http.h"
#include "foundation/directory_tree.h"
#include "foundation/evidence_log.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/append_file.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "registry/agents_tsv.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRateWriteFault = "could not write rate-limit cache";
constexpr std::string_view kReplayWriteFault = "could not write replay cache";
constexpr std::string_view kReplayReadFault = "could not read replay cache";

// Another writer of a cache is done in well under a second; waiting longer means a stuck one.
constexpr std::chrono::milliseconds kCacheLockWait{2000};

// "<fault>: <why>", the refusal for a cache the server could not keep.
std::string cache_fault(std::string_view fault, const platform::SysError& error) {
  std::string why = error.kind == platform::ErrorKind::timed_out
                        ? "its lock was held for " + std::to_string(kCacheLockWait.count()) + " ms"
                        : platform::errno_text(error.code);
  return std::string(fault) + ": " + why;
}

// The security folder, made when missing. The error when it cannot be (a file in its place).
platform::SysError make_cache_folder(const fs::path& path) {
  try {
    create_directory_tree_checked(path.parent_path());
  } catch (const fs::filesystem_error& failure) {
    return platform::sys_error_from_errno(failure.code().value());
  }
  return {};
}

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

platform::FileLock lock_cache_file(const fs::path& path, platform::SysError& failed) {
  const platform::LockWait wait{std::chrono::steady_clock::now() + kCacheLockWait, {}};
  platform::FileLock lock = platform::FileLock::acquire(path.string() + ".lock", wait, &failed);
  if (lock.held() || failed.kind != platform::ErrorKind::not_found) return lock;
  if ((failed = make_cache_folder(path))) return lock;
  return platform::FileLock::acquire(path.string() + ".lock", wait, &failed);
}

platform::SysError write_cache_text(const fs::path& path, const std::string& text) {
  platform::PublishOptions options;
  options.durable = false;
  return platform::publish_file(path, text, options);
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

  // Merges the pending additions into the file; the error when the file cannot be locked or
  // written (the additions then stay pending).
  platform::SysError write() {
    platform::SysError failed;
    const platform::FileLock lock = lock_cache_file(path_, failed);
    if (!lock.held()) return failed;
    Rows merged = merge_(read_cache_rows(path_), now_);
    std::string text;
    for (const std::vector<std::string>& fields : merged) text += join_strings(fields, "\t") + "\n";
    if (platform::SysError written = write_cache_text(path_, text)) return written;
    set_rows(std::move(merged));
    written_ = true;
    written_at_ = std::chrono::steady_clock::now();
    clear_pending_();
    return {};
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
// file order for expiry. An id is taken in one step under the file's lock: what other processes
// appended since this one last read is read from where it stopped (the file only grows by
// appended lines between compactions, which publish a new file), the id is judged and its line
// appended, all before the request goes on; so every process of the state root refuses it,
// whenever and however this one stops. The file is written anew only once most of its lines
// are stale (or it is over the size bound), so a take costs the same with more ids.
class ReplayCache {
 public:
  std::mutex& mutex() { return mutex_; }
  void set_file_bound(std::size_t bytes) { file_bound_ = bytes; }

  // None when the id is taken; else the refusal, or the fault that kept it from being judged
  // (see api_gate_fault).
  std::optional<std::string> take(const fs::path& path, const std::string& client_id,
                                  const std::string& stored_id, std::int64_t now) {
    if (path != path_) {
      path_ = path;
      reset_file();
      file_.close();
    }
    now_ = now;
    if (platform::SysError failed = lock_file()) return cache_fault(kReplayWriteFault, failed);
    const struct Unlock {
      platform::KeptFileLock& lock;
      ~Unlock() { lock.unlock(); }
    } unlock{lock_};
    if (std::optional<std::string> fault = catch_up()) return fault;
    expire(now);
    std::string key = entry_key(client_id, stored_id);
    auto found = seen_.find(key);
    if (found != seen_.end() && found->second >= now - kApiReplayMemorySeconds)
      return "duplicate request id rejected";
    Entry entry{std::move(key), client_id, stored_id, now};
    if (platform::SysError failed = record(entry)) return cache_fault(kReplayWriteFault, failed);
    seen_[entry.key] = now;
    order_.push_back(std::move(entry));
    return std::nullopt;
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
  // A file read whole is read in pieces of this size, so no buffer holds all of it.
  static constexpr std::size_t kReadPiece = 1u << 20;

  static std::string entry_key(std::string_view client_id, std::string_view stored_id) {
    std::string key(client_id);
    key += '\n';
    key += stored_id;
    return key;
  }

  static std::string entry_line(const Entry& entry) {
    return entry.client_id + "\t" + entry.request_id + "\t" + int64_to_string(entry.seen_at) + "\n";
  }

  // The file's lock, kept open: it is taken for every id. The error when it cannot be.
  platform::SysError lock_file() {
    const fs::path lock_path = path_.string() + ".lock";
    const platform::LockWait wait{std::chrono::steady_clock::now() + kCacheLockWait, {}};
    const platform::SysError failed = lock_.lock(lock_path, wait);
    if (failed.kind != platform::ErrorKind::not_found) return failed;
    if (platform::SysError made = make_cache_folder(path_)) return made;
    return lock_.lock(lock_path, wait);
  }

  // Forgets the file's lines (the file stays open).
  void reset_file() {
    order_.clear();
    seen_.clear();
    file_lines_ = 0;
    offset_ = 0;
    tail_.clear();
  }

  // Opens the file at the path (creating it) and reads it whole.
  platform::SysError open_and_read() {
    reset_file();
    file_.close();
    if (platform::SysError failed = file_.open(path_)) return failed;
    if (platform::SysError failed = file_.identity(identity_)) return failed;
    if (!identity_.is_regular()) return platform::sys_error_from_errno(EINVAL);
    return absorb(0, static_cast<std::uint64_t>(std::max<off_t>(identity_.size, 0)));
  }

  // Reads what was added to the file since this process last read it: from where it stopped
  // while the path names the same file and it only grew, else the whole file (a compaction, a
  // file written anew or cut). A file over the bound is compacted here. None, or the fault.
  std::optional<std::string> catch_up() {
    platform::SysError missing;
    const std::optional<platform::FileIdentity> at_path =
        platform::followed_file_identity(path_, &missing);
    if (!at_path && missing.kind == platform::ErrorKind::not_found) {
      // Deleted: what it remembered is forgotten.
      reset_file();
      file_.close();
      return std::nullopt;
    }
    if (!at_path) return read_fault(missing);
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(at_path->size, 0));
    const bool same_file = file_.is_open() && at_path->device == identity_.device &&
                           at_path->inode == identity_.inode && size >= offset_;
    if (same_file && size == offset_) return std::nullopt;
    platform::SysError failed;
    bool continued = false;
    if (same_file && offset_ > 0) {
      std::string before;
      failed = file_.read_at(offset_ - tail_.size(), tail_.size(), before);
      continued = !failed && before == tail_;
    }
    if (!failed) failed = continued ? absorb(offset_, size) : open_and_read();
    if (failed) {
      reset_file();
      file_.close();
      return read_fault(failed);
    }
    expire(now_);
    if (!over_bound()) return std::nullopt;
    if (platform::SysError written = rewrite("")) return cache_fault(kReplayWriteFault, written);
    return std::nullopt;
  }

  // A file over the size bound is compacted whenever it holds a stale line.
  bool over_bound() const { return offset_ > file_bound_ && file_lines_ > order_.size(); }

  static std::string read_fault(const platform::SysError& error) {
    return std::string(kReplayReadFault) + ": " + read_failure_reason(error, kApiReplayFileBound);
  }

  // The lines of [from, to) of the file; the last one may lack its line feed.
  platform::SysError absorb(std::uint64_t from, std::uint64_t to) {
    std::string carried;
    std::string piece;
    std::uint64_t at = from;
    while (at < to) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(to - at, kReadPiece));
      if (platform::SysError failed = file_.read_at(at, want, piece)) return failed;
      if (piece.empty()) break;  // cut meanwhile
      at += piece.size();
      keep_tail(piece);
      std::size_t start = 0;
      for (std::size_t end; (end = piece.find('\n', start)) != std::string::npos; start = end + 1) {
        if (carried.empty()) {
          absorb_line(std::string_view(piece).substr(start, end - start));
        } else {
          carried.append(piece, start, end - start);
          absorb_line(carried);
          carried.clear();
        }
      }
      carried.append(piece, start);
    }
    if (!carried.empty()) absorb_line(carried);
    offset_ = at;
    return {};
  }

  void keep_tail(std::string_view added) {
    if (added.size() >= kTailBytes) {
      tail_.assign(added.substr(added.size() - kTailBytes));
      return;
    }
    tail_.append(added);
    if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
  }

  void absorb_line(std::string_view line) {
    ++file_lines_;
    std::vector<std::string> fields = cache_fields(std::string(line));
    if (fields.size() < 3) return;
    std::optional<std::int64_t> seen_at = parse_int64_strict(fields[2]);
    if (!seen_at || *seen_at < now_ - kApiReplayMemorySeconds) return;
    std::string key = entry_key(fields[0], fields[1]);
    std::int64_t& latest = seen_[key];
    latest = std::max(latest, *seen_at);
    order_.push_back({std::move(key), std::move(fields[0]), std::move(fields[1]), *seen_at});
  }

  void expire(std::int64_t now) {
    while (!order_.empty() && order_.front().seen_at < now - kApiReplayMemorySeconds) {
      auto found = seen_.find(order_.front().key);
      if (found != seen_.end() && found->second == order_.front().seen_at) seen_.erase(found);
      order_.pop_front();
    }
  }

  // Puts the entry's line in the file: appended, or with the live lines in a file written anew
  // once most of its lines are stale. The error when it could not be written.
  platform::SysError record(const Entry& entry) {
    const std::string line = entry_line(entry);
    const std::size_t dropped = file_lines_ - order_.size();
    if ((dropped > 0 && dropped >= order_.size() + 1) || over_bound()) return rewrite(line);
    if (!file_.is_open()) {
      platform::SysError opened = file_.open(path_);
      if (!opened) opened = file_.identity(identity_);
      if (opened) {
        file_.close();
        return opened;
      }
    }
    // A line cut short (a full disk, a hand edit) is ended first, so it takes nothing of this one.
    const std::string bytes = (!tail_.empty() && tail_.back() != '\n' ? "\n" : "") + line;
    if (platform::SysError appended = file_.append_bytes(bytes)) return appended;
    offset_ += bytes.size();
    keep_tail(bytes);
    ++file_lines_;
    return {};
  }

  // Publishes the live lines, then `added`; the error when the file could not be written.
  platform::SysError rewrite(const std::string& added) {
    std::string text;
    for (const Entry& entry : order_) text += entry_line(entry);
    text += added;
    platform::PublishOptions options;
    options.durable = false;
    platform::FileIdentity published;
    options.published = &published;
    if (platform::SysError written = platform::publish_file(path_, text, options)) return written;
    const std::size_t lines = order_.size() + (added.empty() ? 0 : 1);
    file_.close();
    // Another writer that took the path at once leaves it to the next take to read whole.
    if (published.inode == 0 || file_.open(path_) || file_.identity(identity_) ||
        identity_.inode != published.inode || identity_.device != published.device) {
      reset_file();
      file_.close();
      return {};
    }
    offset_ = text.size();
    tail_.clear();
    keep_tail(text);
    file_lines_ = lines;
    return {};
  }

  std::mutex mutex_;
  fs::path path_;
  std::int64_t now_ = 0;
  std::size_t file_bound_ = kApiReplayFileBound;
  std::deque<Entry> order_;  // the file's live lines, oldest first
  std::unordered_map<std::string, std::int64_t> seen_;
  std::size_t file_lines_ = 0;
  platform::KeptFileLock lock_;
  // The file at the path as last opened, read up to `offset_`, whose last bytes are `tail_`.
  platform::AppendFile file_;
  platform::FileIdentity identity_;
  std::uint64_t offset_ = 0;
  std::string tail_;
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
  if (!cache.due()) return std::nullopt;
  if (platform::SysError failed = cache.write()) {
    if (--pending.counts[at->second].second == 0) {
      pending.counts.pop_back();
      pending.at.erase(at);
    }
    return cache_fault(kRateWriteFault, failed);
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
  return cache.take(api_replay_cache_path(), auth.client.client_id, sanitize_tsv_field(id), now);
}

bool api_gate_fault(std::string_view refusal) {
  return refusal.starts_with(kRateWriteFault) || refusal.starts_with(kReplayWriteFault) ||
         refusal.starts_with(kReplayReadFault);
}

HttpResponse api_server_fault_response(const HttpRequest& request, std::string_view reason,
                                       bool a2a_route, const fs::path& file) {
  EvidenceFields fields = {
      {"path", request.target}, {"method", request.method}, {"reason", std::string(reason)}};
  if (!file.empty()) fields.emplace_back("file", file.string());
  try {
    EvidenceLog(events_log_path()).append_evidence_event("api_server_fault", fields);
  } catch (const std::exception&) {
    // The event log may sit on the same full disk.
    try {
      std::cerr << "Tamrel API: " << request.method << " " << request.target << ": " << reason
                << "\n";
    } catch (...) {
    }
  }
  if (a2a_route)
    return a2a_route_refusal(request, 503, -32603, "TAMREL_API_GATE_UNAVAILABLE", reason);
  return api_error_response(503, reason);
}

void set_api_replay_file_bound(std::size_t bytes) {
  ReplayCache& cache = replay_cache();
  const std::lock_guard lock(cache.mutex());
  cache.set_file_bound(bytes);
}

bool flush_api_request_caches(bool only_when_due) {
  SharedCache& cache = rate_cache();
  const std::lock_guard lock(cache.mutex());
  return pending_counts().counts.empty() || cache.path().empty() ||
         (only_when_due && !cache.due()) || !cache.write();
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
