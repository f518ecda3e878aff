/*
 * Marks sessions that a create is still working on, so that other lookups can tell they are in
 * flight. Each claim is a JSON record beside a lock file, both named by a digest of the session
 * id, and it counts only while its lock is held. A CreatedSessionScope names the provider and
 * requested name for its thread, and announce_created_session files claims under the innermost
 * scope. Lookups probe the lock first and read the record only when it is busy.
 */
#include "providers/created_session_claims.h"

#include <system_error>

#include "foundation/digest.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Session ids come from providers: the file names are digests, never the ids themselves.
std::string claim_key(std::string_view session_id) {
  // The id is trimmed before hashing, so padded and plain forms share one key. The first 32 hex
  // digits, 128 bits of the digest, make the name.
  return sha256_hex(trim_ascii(std::string(session_id))).substr(0, 32);
}

// One per thread, so an announcement made on another thread does not find this scope.
thread_local CreatedSessionScope* current_scope = nullptr;

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The record of the claim filed under `key`, while a create holds it. With `clean`, the files of
// a create that ended without letting go are removed.
std::optional<CreatedSessionClaimRecord> held_claim(const fs::path& dir, const std::string& key,
                                                    bool clean) {
  const fs::path lock_path = dir / (key + ".lock");
  const fs::path record_path = dir / (key + ".json");
  platform::SysError error;
  platform::FileLock probe = platform::FileLock::try_acquire_existing(
      lock_path, platform::FileLock::LockMode::shared, &error);
  // Getting the lock means that no create holds it, so the files are leftovers. They are removed
  // while the probe still holds the lock.
  if (probe.held()) {
    if (clean) {
      remove_quietly(record_path);
      remove_quietly(lock_path);
    }
    return std::nullopt;
  }
  // Only a busy lock proves a live claim; any other error, such as a lock file that does not
  // exist, counts as no claim.
  if (error.kind != platform::ErrorKind::busy) return std::nullopt;
  const std::string text = read_file_text(record_path);
  CreatedSessionClaimRecord record{json_string_field(text, "provider"),
                                   json_string_field(text, "session_id"),
                                   json_string_field(text, "requested_name")};
  // An unreadable or already removed record gives no session id and is treated as no claim.
  if (record.session_id.empty()) return std::nullopt;
  return record;
}

}  // namespace

fs::path created_session_claims_directory() {
  return resolve_state_root() / "creates" / "in-flight";
}

CreatedSessionClaim::~CreatedSessionClaim() {
  release();
}

CreatedSessionClaim& CreatedSessionClaim::operator=(CreatedSessionClaim&& other) noexcept {
  if (this != &other) {
    // The claim held so far must be let go before its paths are overwritten, or its files could no
    // longer be found for removal.
    release();
    lock_ = std::move(other.lock_);
    lock_path_ = std::move(other.lock_path_);
    record_path_ = std::move(other.record_path_);
  }
  return *this;
}

void CreatedSessionClaim::release() {
  // A claim that did not get its lock still carries the paths, so this check keeps it from
  // removing files it does not hold. It also makes a second call do nothing.
  if (!lock_.held()) return;
  // The record goes first: a lookup that still finds the lock busy then finds no record.
  remove_quietly(record_path_);
  // The lock file is removed before the lock is let go; in the other order a new holder could take
  // the lock and lose its file.
  remove_quietly(lock_path_);
  lock_.release();
}

// Failure is not reported separately: a blank id, a folder or record that cannot be written, or a
// lock that cannot be had returns a claim whose lock is not held.
CreatedSessionClaim claim_created_session(const CreatedSessionClaimRecord& record) {
  CreatedSessionClaim claim;
  if (trim_ascii(record.session_id).empty()) return claim;
  const fs::path dir = created_session_claims_directory();
  if (!platform::create_private_directories(dir).ok()) return claim;
  const std::string key = claim_key(record.session_id);
  claim.record_path_ = dir / (key + ".json");
  claim.lock_path_ = dir / (key + ".lock");
  const std::string text = "{\"provider\":\"" + json_escape(trim_ascii(record.provider)) +
                           "\",\"session_id\":\"" + json_escape(trim_ascii(record.session_id)) +
                           "\",\"requested_name\":\"" +
                           json_escape(trim_ascii(record.requested_name)) + "\"}\n";
  // The record is published before the lock is taken, so a lookup that finds this lock busy has a
  // record to read.
  if (!platform::publish_file(claim.record_path_, text,
                              {.temp_name = {}, .mode = 0600, .durable = false})
           .ok()) {
    return claim;
  }
  claim.lock_ = platform::FileLock::try_acquire(claim.lock_path_);
  if (!claim.lock_.held()) remove_quietly(claim.record_path_);
  return claim;
}

// Scopes nest: each remembers the one it covers and the destructor puts that back. They must
// therefore end in reverse order, on the thread that made them.
CreatedSessionScope::CreatedSessionScope(std::string provider, std::string requested_name)
    : provider_(std::move(provider)),
      requested_name_(std::move(requested_name)),
      outer_(current_scope) {
  current_scope = this;
}

CreatedSessionScope::~CreatedSessionScope() {
  current_scope = outer_;
}

void announce_created_session(const std::string& session_id) {
  CreatedSessionScope* scope = current_scope;
  // Outside a scope there is no provider or name to file, so the announcement does nothing.
  if (scope == nullptr) return;
  // The scope keeps the claim, since a claim dropped here would be released at once.
  scope->claims_.push_back(
      claim_created_session({scope->provider_, session_id, scope->requested_name_}));
}

std::optional<CreatedSessionClaimRecord> find_created_session_claim(std::string_view session_id) {
  const std::string wanted = trim_ascii(std::string(session_id));
  if (wanted.empty()) return std::nullopt;
  std::optional<CreatedSessionClaimRecord> record =
      held_claim(created_session_claims_directory(), claim_key(wanted), true);
  // The file name is only a shortened digest, so the full id in the record has the last word.
  if (!record || record->session_id != wanted) return std::nullopt;
  return record;
}

std::vector<CreatedSessionClaimRecord> list_created_session_claims() {
  std::vector<CreatedSessionClaimRecord> claims;
  const fs::path dir = created_session_claims_directory();
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  std::vector<std::string> keys;
  // If the folder does not exist, ec is already set and the list comes back empty.
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const std::string name = entries->path().filename().string();
    // Five is the length of ".lock", so "ab.lock" gives the key "ab".
    if (name.ends_with(".lock")) keys.push_back(name.substr(0, name.size() - 5));
  }
  // Leftovers are removed by the lookup of their own session only: a listing meets the claims
  // of creates it has nothing to do with.
  for (const std::string& key : keys) {
    std::optional<CreatedSessionClaimRecord> record = held_claim(dir, key, false);
    // A record filed under another session's key is none of this one's.
    if (record && claim_key(record->session_id) == key) claims.push_back(std::move(*record));
  }
  return claims;
}

}  // namespace tamrel
