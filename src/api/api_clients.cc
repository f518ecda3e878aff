#include "api/api_clients.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "api/access_tokens.h"
#include "api/shared_client_rows.h"
#include "foundation/directory_tree.h"
#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "registry/agents_tsv.h"

namespace tamrel {

namespace fs = std::filesystem;

ApiClientsFault::ApiClientsFault(std::string_view failure, const fs::path& path,
                                 std::string_view reason)
    : std::runtime_error(std::string(failure) + ": " + path.string() + ": " + std::string(reason)),
      answer_(std::string(failure) + ": " + std::string(reason)),
      path_(path) {}

fs::path api_security_dir() {
  return resolve_state_root() / "security";
}

fs::path api_clients_path() {
  return api_security_dir() / "api-clients.tsv";
}

namespace {

constexpr std::string_view kReadFailure = "could not read API client registry";
constexpr std::string_view kWriteFailure = "could not write API client registry";
constexpr std::string_view kLockFailure = "could not lock API client registry";

// Tests stand in for a full disk: an error this answers is the publish's, and nothing is written.
// Set by a test's thread while a server's workers publish, so it is read under its mutex.
struct PublishFault {
  std::mutex mutex;
  std::function<platform::SysError(const fs::path&)> fault;
};

PublishFault& publish_fault_for_testing() {
  static auto* fault = new PublishFault();
  return *fault;
}

// Reads the file whole: only a regular file (a FIFO or a device is never read from), and at most
// kMaxFileTextBytes. Not found is returned; every other failure throws.
platform::SysError read_registry_text(const fs::path& path, std::string& text,
                                      platform::FileIdentity& identity) {
  const platform::SysError error =
      platform::read_regular_file(path, kMaxFileTextBytes, text, &identity);
  if (error && error.kind != platform::ErrorKind::not_found)
    throw ApiClientsFault(kReadFailure, path, read_failure_reason(error, kMaxFileTextBytes));
  return error;
}

void publish_registry_text(const fs::path& path, const std::string& text) {
  std::function<platform::SysError(const fs::path&)> fault;
  {
    PublishFault& seam = publish_fault_for_testing();
    const std::lock_guard lock(seam.mutex);
    fault = seam.fault;
  }
  platform::SysError error = fault ? fault(path) : platform::SysError{};
  if (!error) error = platform::publish_file(path, text);
  if (error) throw ApiClientsFault(kWriteFailure, path, platform::errno_text(error.code));
}

// A file's times move in steps of its clock's tick (a few milliseconds here): an edit within a
// tick of the last change keeps every time, and one of the same size the whole identity.
constexpr std::int64_t kFileTimeTickNs = 20'000'000;
// File systems that keep whole seconds.
constexpr std::int64_t kCoarseFileTimeTickNs = 2'000'000'000;

std::int64_t real_time_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether bytes read at `read_at_ns` (taken before the read) are the file's for as long as its
// identity stays: any later edit then lands at a later tick, and so changes the change time.
bool settled(const platform::FileIdentity& identity, std::int64_t read_at_ns) {
  const std::int64_t tick =
      identity.changed_ns % 1'000'000'000 == 0 ? kCoarseFileTimeTickNs : kFileTimeTickNs;
  return read_at_ns - identity.changed_ns > tick;
}

// The rows last read or written, valid while the file is the same one, with the sealed form
// each opened verifier had in the file: a rewrite keeps it rather than sealing every row anew,
// and a parse does not open it again.
struct CachedRows {
  fs::path path;
  platform::FileIdentity identity;
  std::shared_ptr<const std::vector<ApiClientRow>> rows;
  std::shared_ptr<const std::map<std::string, std::string>> sealed;
  // The bytes the rows are of. Until `settled`, an edit in place within the tick of the last
  // change may keep the identity: the file is read again and compared with them.
  std::shared_ptr<const std::string> text;
  bool settled = false;
};

std::string sealed_key(std::string_view client_id, std::string_view verifier) {
  std::string key(client_id);
  key += '\t';
  key += verifier;
  return key;
}

std::mutex& cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Held by the one thread that parses the file or publishes it (never under cache_mutex).
std::mutex& parse_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<CachedRows>& cached_rows() {
  static auto* cache = new std::optional<CachedRows>();
  return *cache;
}

// The rows while the file is unchanged, as far as its identity can tell.
std::shared_ptr<const std::vector<ApiClientRow>> rows_from_cache(
    const fs::path& path, const platform::FileIdentity& identity) {
  const std::lock_guard lock(cache_mutex());
  const std::optional<CachedRows>& cache = cached_rows();
  if (!cache || !cache->settled || cache->path != path || !cache->identity.same_version(identity))
    return nullptr;
  return cache->rows;
}

// The rows when `text`, read at `read_at_ns`, is what they were parsed from.
std::shared_ptr<const std::vector<ApiClientRow>> rows_for_text(
    const fs::path& path, const platform::FileIdentity& identity, const std::string& text,
    std::int64_t read_at_ns) {
  const std::lock_guard lock(cache_mutex());
  std::optional<CachedRows>& cache = cached_rows();
  if (!cache || cache->path != path || !cache->identity.same_version(identity) || !cache->text ||
      *cache->text != text)
    return nullptr;
  cache->settled = settled(identity, read_at_ns);
  return cache->rows;
}

// Plain verifiers by client and sealed form, from the rows last read or written.
std::map<std::string, std::string> opened_verifiers(const fs::path& path) {
  std::map<std::string, std::string> opened;
  std::shared_ptr<const std::map<std::string, std::string>> sealed;
  {
    const std::lock_guard lock(cache_mutex());
    const std::optional<CachedRows>& cache = cached_rows();
    if (cache && cache->path == path) sealed = cache->sealed;
  }
  if (!sealed) return opened;
  for (const auto& [key, form] : *sealed) {
    const std::size_t tab = key.find('\t');
    opened.emplace(key.substr(0, tab + 1) + form, key.substr(tab + 1));
  }
  return opened;
}

std::shared_ptr<const std::map<std::string, std::string>> sealed_from_cache(const fs::path& path) {
  const std::lock_guard lock(cache_mutex());
  const std::optional<CachedRows>& cache = cached_rows();
  if (!cache || cache->path != path) return nullptr;
  return cache->sealed;
}

void forget_rows() {
  const std::lock_guard lock(cache_mutex());
  cached_rows().reset();
}

// The plain verifier of a stored one: from `opened` (see opened_verifiers) when it was opened
// before, else opened now. Throws as unprotect_access_verifier.
std::string open_verifier(const std::string& stored, const std::string& client_id,
                          const std::map<std::string, std::string>& opened) {
  if (auto found = opened.find(sealed_key(client_id, stored)); found != opened.end())
    return found->second;
  return unprotect_access_verifier(stored, client_id);
}

ApiClientRow parse_row(const std::string& line, std::map<std::string, std::string>& sealed,
                       const std::map<std::string, std::string>& opened) {
  ApiClientRow row;
  std::vector<std::string> fields = split_string(line, '\t');
  if (fields.size() < 9) {
    row.verbatim = line;
    row.record.enabled = false;
    return row;
  }
  ApiClientRecord& record = row.record;
  record.client_id = fields[0];
  try {
    record.token_hash = open_verifier(fields[1], record.client_id, opened);
    if (!record.token_hash.empty() && record.token_hash != fields[1])
      sealed[sealed_key(record.client_id, record.token_hash)] = fields[1];
  } catch (const std::runtime_error& failure) {
    row.verbatim = line;
    row.verifier_error = failure.what();
  }
  record.node_id = fields[2];
  record.display_name = fields[3];
  record.scopes = canonical_scopes(fields[4]);
  std::string enabled = to_lower_ascii(trim_ascii(fields[5]));
  record.enabled = enabled == "true" || enabled == "1" || enabled == "yes";
  record.created_at = fields[6];
  record.last_seen_at = fields[7];
  record.last_error = fields[8];
  return row;
}

std::vector<ApiClientRow> parse_rows(const std::string& text,
                                     std::map<std::string, std::string>& sealed,
                                     const std::map<std::string, std::string>& opened) {
  std::vector<ApiClientRow> rows;
  std::vector<std::string> lines = split_string(text, '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& raw = lines[i];
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (i == 0 && line.starts_with("client_id\t")) continue;
    if (trimmed_view(line).empty()) continue;
    ApiClientRow row = parse_row(std::string(line), sealed, opened);
    if (!row.verbatim.empty()) row.verbatim = raw;
    rows.push_back(std::move(row));
  }
  return rows;
}

bool has_line_break_or_tab(const ApiClientRecord& r) {
  for (const std::string* field : {&r.client_id, &r.node_id, &r.display_name, &r.scopes,
                                   &r.created_at, &r.last_seen_at, &r.last_error}) {
    if (field->find_first_of("\t\r\n") != std::string::npos) return true;
  }
  return false;
}

// `sealed` holds the verifiers' sealed forms known so far, and receives those sealed here.
std::string row_line(const ApiClientRow& row, const fs::path& path,
                     std::map<std::string, std::string>& sealed) {
  if (!row.verbatim.empty()) return row.verbatim;
  const ApiClientRecord& r = row.record;
  std::string verifier;
  if (!r.token_hash.empty()) {
    std::string& known = sealed[sealed_key(r.client_id, r.token_hash)];
    if (known.empty()) known = protect_access_verifier(r, path);
    verifier = known;
  }
  std::vector<std::string> fields = {sanitize_tsv_field(r.client_id),
                                     sanitize_tsv_field(verifier),
                                     sanitize_tsv_field(r.node_id),
                                     sanitize_tsv_field(r.display_name),
                                     sanitize_tsv_field(canonical_scopes(r.scopes)),
                                     r.enabled ? "true" : "false",
                                     sanitize_tsv_field(r.created_at),
                                     sanitize_tsv_field(r.last_seen_at),
                                     sanitize_tsv_field(r.last_error)};
  return join_strings(fields, "\t");
}

// Runs under the file lock.
void publish_rows(const fs::path& path, std::vector<ApiClientRow> rows) {
  std::map<std::string, std::string> sealed;
  if (auto known = sealed_from_cache(path)) sealed = *known;
  // Only the verifiers of these rows are kept, so the map does not grow with removed clients.
  std::map<std::string, std::string> kept;
  std::string text = std::string(kApiClientsHeader) + "\n";
  bool reads_back_as_written = true;
  for (ApiClientRow& row : rows) {
    text += row_line(row, path, sealed) + "\n";
    if (!row.verbatim.empty()) continue;
    ApiClientRecord& record = row.record;
    if (has_line_break_or_tab(record)) reads_back_as_written = false;
    record.scopes = canonical_scopes(record.scopes);
    const std::string key = sealed_key(record.client_id, record.token_hash);
    if (auto found = sealed.find(key); found != sealed.end()) kept.insert(*found);
  }
  // Readers that find the old rows stale wait here for the new ones rather than parse them.
  const std::lock_guard parsing(parse_mutex());
  try {
    publish_registry_text(path, text);
  } catch (...) {
    forget_rows();
    throw;
  }
  // A field with a tab or line break reads back changed: the next reader parses the file.
  const std::optional<platform::FileIdentity> written =
      reads_back_as_written ? platform::followed_file_identity(path) : std::nullopt;
  if (!written) {
    forget_rows();
    return;
  }
  const std::lock_guard lock(cache_mutex());
  cached_rows() =
      CachedRows{path,
                 *written,
                 std::make_shared<const std::vector<ApiClientRow>>(std::move(rows)),
                 std::make_shared<const std::map<std::string, std::string>>(std::move(kept)),
                 std::make_shared<const std::string>(std::move(text)),
                 false};
}

// The rows of `path`, parsed once per version of the file: a thread that finds them stale
// parses while the others wait for its result rather than parsing the same file too.
std::shared_ptr<const std::vector<ApiClientRow>> shared_rows_at(const fs::path& path) {
  static const auto none = std::make_shared<const std::vector<ApiClientRow>>();
  platform::SysError missing;
  std::optional<platform::FileIdentity> seen = platform::followed_file_identity(path, &missing);
  if (!seen && missing.kind == platform::ErrorKind::not_found) return none;
  if (seen) {
    if (auto rows = rows_from_cache(path, *seen)) return rows;
  }
  const std::lock_guard parsing(parse_mutex());
  seen = platform::followed_file_identity(path);
  if (seen) {
    if (auto rows = rows_from_cache(path, *seen)) return rows;
  }
  const std::int64_t read_at = real_time_ns();
  std::string text;
  platform::FileIdentity identity;
  if (read_registry_text(path, text, identity)) return none;
  if (auto rows = rows_for_text(path, identity, text, read_at)) return rows;
  auto sealed = std::make_shared<std::map<std::string, std::string>>();
  auto rows = std::make_shared<const std::vector<ApiClientRow>>(
      parse_rows(text, *sealed, opened_verifiers(path)));
  const bool done = settled(identity, read_at);
  const std::lock_guard lock(cache_mutex());
  cached_rows() = CachedRows{
      path, identity, rows, std::move(sealed), std::make_shared<const std::string>(std::move(text)),
      done};
  return rows;
}

platform::FileLock lock_registry(const fs::path& path) {
  try {
    create_directory_tree_checked(path.parent_path());
  } catch (const fs::filesystem_error& failure) {
    throw ApiClientsFault(kLockFailure, path, platform::errno_text(failure.code().value()));
  }
  platform::SysError error;
  platform::FileLock lock = platform::FileLock::acquire(
      path.string() + ".lock", {std::chrono::steady_clock::now() + kApiClientsLockWait, {}},
      &error);
  if (lock.held()) return lock;
  throw ApiClientsFault(
      kLockFailure, path,
      error.kind == platform::ErrorKind::timed_out
          ? "another writer held it for " + std::to_string(kApiClientsLockWait.count()) + " ms"
          : platform::errno_text(error.code));
}

}  // namespace

void set_api_clients_publish_fault_for_testing(
    std::function<platform::SysError(const fs::path&)> fault) {
  PublishFault& seam = publish_fault_for_testing();
  const std::lock_guard lock(seam.mutex);
  seam.fault = std::move(fault);
}

SharedSnapshot<std::vector<ApiClientRow>> shared_api_client_rows() {
  return SharedSnapshot<std::vector<ApiClientRow>>(shared_rows_at(api_clients_path()));
}

std::vector<ApiClientRow> read_api_client_rows() {
  const SharedSnapshot<std::vector<ApiClientRow>> rows = shared_api_client_rows();
  return *rows;
}

std::vector<ApiClientRecord> read_api_clients() {
  std::vector<ApiClientRecord> records;
  const SharedSnapshot<std::vector<ApiClientRow>> rows = shared_api_client_rows();
  for (const ApiClientRow& row : *rows) {
    if (row.verbatim.empty() || !row.verifier_error.empty()) records.push_back(row.record);
  }
  return records;
}

void update_api_clients(const std::function<bool(std::vector<ApiClientRow>&)>& change) {
  update_api_clients_at(api_clients_path(), change);
}

void update_api_clients_at(const fs::path& path,
                           const std::function<bool(std::vector<ApiClientRow>&)>& change) {
  const platform::FileLock lock = lock_registry(path);
  std::vector<ApiClientRow> rows = *shared_rows_at(path);
  if (change(rows)) publish_rows(path, std::move(rows));
}

void stamp_api_clients_at(
    const fs::path& path, const std::unordered_map<std::string, ApiClientStamp>& stamps,
    const std::function<bool(const std::string& stored, const std::string& stamp)>& newer) {
  const platform::FileLock lock = lock_registry(path);
  const std::map<std::string, std::string> opened = opened_verifiers(path);
  // A writer that takes no lock (a hand edit) between the read and the publish is read again.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    std::string text;
    platform::FileIdentity identity;
    if (read_registry_text(path, text, identity)) return;
    std::vector<std::string> lines = split_string(text, '\n');
    bool changed = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string& line = lines[i];
      const bool carriage_return = !line.empty() && line.back() == '\r';
      std::vector<std::string> fields =
          split_string(std::string_view(line).substr(0, line.size() - carriage_return), '\t');
      if (fields.size() < 9 || (i == 0 && fields[0] == "client_id")) continue;
      auto stamp = stamps.find(fields[0]);
      if (stamp == stamps.end()) continue;
      ApiClientRecord record;
      record.client_id = fields[0];
      try {
        record.token_hash = open_verifier(fields[1], record.client_id, opened);
      } catch (const std::runtime_error&) {
        continue;  // kept as it stands, as every rewrite keeps it
      }
      const std::string enabled = to_lower_ascii(trim_ascii(fields[5]));
      if ((enabled != "true" && enabled != "1" && enabled != "yes") || record.token_hash.empty() ||
          record.token_hash != stamp->second.token_hash || !newer(fields[7], stamp->second.seen_at))
        continue;
      fields[7] = sanitize_tsv_field(stamp->second.seen_at);
      if (fields[1] == record.token_hash) fields[1] = protect_access_verifier(record, path);
      line = join_strings(fields, "\t") + (carriage_return ? "\r" : "");
      changed = true;
    }
    if (!changed) return;
    const std::optional<platform::FileIdentity> now = platform::followed_file_identity(path);
    if (attempt < kAttempts && (!now || !now->same_version(identity))) continue;
    publish_registry_text(path, join_strings(lines, "\n"));
    // The next reader parses the new file, opening only verifiers not opened before.
    return;
  }
}

void write_api_clients(const std::vector<ApiClientRecord>& records) {
  const fs::path path = api_clients_path();
  std::vector<ApiClientRow> rows;
  rows.reserve(records.size());
  for (const ApiClientRecord& record : records) rows.push_back(ApiClientRow{record, "", ""});
  const platform::FileLock lock = lock_registry(path);
  publish_rows(path, std::move(rows));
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
