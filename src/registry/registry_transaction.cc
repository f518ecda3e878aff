#include "registry/registry_transaction.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "foundation/digest.h"
#include "platform/chunked_read.h"
#include "platform/files.h"
#include "registry/agent_index.h"
#include "registry/agents_tsv.h"
#include "registry/builtin_mailbox.h"
#include "registry/codex_thread_rows.h"
#include "registry/loaded_agents.h"
#include "registry/unsettled_file_watch.h"

namespace tamrel {
namespace {

using Outcome = RegistryMutationOutcome;

bool has_mailbox_session_row(const std::vector<AgentRecord>& rows) {
  for (const auto& row : rows) {
    if (row.provider_session_id == kBuiltinMailboxSessionId) return true;
  }
  return false;
}

bool same_file(const RegistrySnapshotMetadata& a, const RegistrySnapshotMetadata& b) {
  return a.exists == b.exists && a.size == b.size && a.sha256 == b.sha256;
}

bool stop_requested(const std::stop_token& stop) {
  return stop.stop_requested();
}

std::atomic<std::size_t> registry_reads{0};

constexpr std::size_t kReadPieceBytes = 64 * 1024;

// What one read of the registry file found.
struct RegistryFileRead {
  bool exists = false;
  // Of the file as opened, so it describes the bytes read even when the path is replaced.
  platform::FileIdentity identity;
  // The bytes equal the kept text handed in; `text` is then empty.
  bool same_as_kept = false;
  std::string text;
};

// Reads the file in pieces. Given the text of a kept snapshot, compares as it reads and copies
// the bytes only from where they differ, so an unchanged file costs no text of its own.
RegistryFileRead read_registry_file(const std::filesystem::path& path, const std::string* kept) {
  count_registry_file_read();
  RegistryFileRead read;
  bool comparing = kept != nullptr;
  std::size_t offset = 0;
  bool began = false;
  const platform::SysError failed = platform::read_regular_file_in_chunks(
      path, kReadPieceBytes,
      [&](std::string_view piece) {
        if (!began) {
          began = true;
          if (comparing && static_cast<std::uint64_t>(read.identity.size) != kept->size())
            comparing = false;
          if (!comparing) read.text.reserve(static_cast<std::size_t>(read.identity.size));
        }
        if (comparing) {
          if (piece.size() <= kept->size() - offset &&
              std::memcmp(kept->data() + offset, piece.data(), piece.size()) == 0) {
            offset += piece.size();
            return;
          }
          comparing = false;
          read.text.reserve(std::max<std::size_t>(kept->size(), offset + piece.size()));
          read.text.assign(*kept, 0, offset);
        }
        read.text.append(piece);
      },
      &read.identity);
  if (failed) {
    if (failed.kind == platform::ErrorKind::not_found) return {};
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) throw std::runtime_error("could not inspect registry: " + ec.message());
    if (began) throw std::runtime_error("could not finish reading registry: " + path.string());
    // A folder, or another file that is not regular, is no registry.
    throw std::runtime_error("could not read registry: " + path.string());
  }
  read.exists = true;
  read.same_as_kept = comparing && offset == kept->size();
  if (comparing && !read.same_as_kept) read.text.assign(*kept, 0, offset);
  return read;
}

// The rows of a text and its lines that do not parse, with the built-in mailbox row when the
// text lacks it; the size and digest of the text when it `exists`.
RegistrySnapshot rows_of_text(std::string_view text, bool exists, bool with_digest) {
  RegistrySnapshot snapshot;
  snapshot.metadata.exists = exists;
  snapshot.rows.reserve(std::count(text.begin(), text.end(), '\n') + 1);
  for_each_agents_tsv_line(text, [&](std::string_view line) {
    if (parse_agent_tsv_row_into(line, snapshot.rows.emplace_back())) return;
    snapshot.rows.pop_back();
    snapshot.unparsed.push_back({snapshot.rows.size(), std::string(line)});
  });
  if (!has_mailbox_session_row(snapshot.rows)) {
    snapshot.metadata.mailbox_row_absent = true;
    snapshot.rows.push_back(build_builtin_mailbox_record());
  }
  snapshot.metadata.size = text.size();
  if (exists && with_digest) snapshot.metadata.sha256 = sha256_hex(text);
  return snapshot;
}

}  // namespace

void count_registry_file_read() {
  ++registry_reads;
}

std::size_t registry_file_reads() {
  return registry_reads.load();
}

RegistrySnapshot read_agents_snapshot(const std::filesystem::path& path) {
  RegistryFileRead read = read_registry_file(path, nullptr);
  RegistrySnapshot snapshot = rows_of_text(read.text, read.exists, true);
  snapshot.text = std::move(read.text);
  return snapshot;
}

RegistrySnapshotMetadata snapshot_metadata_of_text(std::string_view text) {
  RegistrySnapshotMetadata metadata;
  metadata.exists = true;
  metadata.size = text.size();
  metadata.sha256 = sha256_hex(text);
  metadata.mailbox_row_absent = !has_mailbox_session_row(parse_agents_tsv(text));
  return metadata;
}

std::string serialize_agents_tsv_keeping(const std::vector<AgentRecord>& rows,
                                         const std::vector<UnparsedRegistryLine>& unparsed) {
  if (unparsed.empty()) return serialize_agents_tsv(rows);
  std::string text = agents_tsv_header();
  text += '\n';
  auto next = unparsed.begin();
  auto put_unparsed_before = [&](std::size_t row) {
    for (; next != unparsed.end() && next->rows_before <= row; ++next) {
      text += next->text;
      text += '\n';
    }
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    put_unparsed_before(i);
    text += format_agent_tsv_row(rows[i]);
    text += '\n';
  }
  put_unparsed_before(static_cast<std::size_t>(-1));
  return text;
}

RegistryReadResult read_agents_locked(const Registry& registry,
                                      const RegistryMutationOptions& options) {
  RegistryReadResult result;
  try {
    if (stop_requested(options.stop)) {
      result.outcome = Outcome::cancelled;
    } else {
      RegistrySnapshot snapshot = read_agents_snapshot(registry.path());
      result.rows = std::move(snapshot.rows);
      result.metadata = std::move(snapshot.metadata);
      result.outcome = Outcome::unchanged;
    }
  } catch (const std::exception& e) {
    result.outcome = Outcome::io_error;
    result.error = e.what();
  } catch (...) {
    result.outcome = Outcome::io_error;
    result.error = "unknown registry read failure";
  }
  return result;
}

namespace {

// The rows of the file last loaded and the text they were read from.
struct LoadedRegistry {
  std::filesystem::path path;
  // Of the file last read or compared.
  platform::FileIdentity identity;
  // The file was last changed well before that read, so no rewrite within the same time stamp
  // can follow it: the identity alone vouches for the text.
  bool trusted = false;
  std::shared_ptr<const std::string> text;
  AgentRows rows;
  // A comparison found the kept text since it was parsed: the process loads the file often.
  bool compared = false;
  // Until the file settles, a process that loads it often watches it.
  UnsettledFileWatch watch;
};

std::mutex& loaded_registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

LoadedRegistry& loaded_registry() {
  static auto* loaded = new LoadedRegistry();
  return *loaded;
}

// Held while a new text is parsed: the loads that find the same new text wait for those rows
// instead of parsing it too.
std::mutex& parse_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::int64_t wall_clock_ns(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

bool settled(const platform::FileIdentity& identity,
             std::chrono::system_clock::time_point read_at) {
  const std::int64_t newest = std::max(identity.modified_ns, identity.changed_ns);
  return newest < wall_clock_ns(read_at - kRegistrySettledAge);
}

// What a load found kept for its path before reading the file.
struct KeptRows {
  AgentRows rows;
  std::shared_ptr<const std::string> text;
  // The rows answer the load without a read.
  bool current = false;
  // The watch's epoch when the read begins.
  std::uint64_t watch_epoch = 0;
};

KeptRows kept_rows(const std::filesystem::path& path) {
  const std::lock_guard lock(loaded_registry_mutex());
  const LoadedRegistry& loaded = loaded_registry();
  if (!loaded.rows || loaded.path != path) return {};
  return {loaded.rows, loaded.text};
}

// The kept rows, `current` when they answer a load of the file `seen` without a read; else
// arms the watch for the read that follows, when the file is loaded often.
KeptRows look_at_kept_rows(const std::filesystem::path& path,
                           const std::optional<platform::FileIdentity>& seen) {
  const std::lock_guard lock(loaded_registry_mutex());
  LoadedRegistry& loaded = loaded_registry();
  if (!loaded.rows || loaded.path != path) return {};
  KeptRows kept{loaded.rows, loaded.text};
  const bool same_version = seen && loaded.identity.same_version(*seen);
  if (same_version && loaded.trusted) {
    kept.current = true;
  } else if (loaded.watch.vouches_before_read(path, seen, same_version, loaded.compared,
                                              kept.watch_epoch)) {
    kept.current = true;
    // The file holds the kept text now; once it has settled its identity vouches instead.
    if (settled(*seen, std::chrono::system_clock::now())) {
      loaded.trusted = true;
      loaded.watch.after_read(*seen, kept.watch_epoch, true);
    }
  }
  return kept;
}

void keep_rows(const std::filesystem::path& path, const RegistryFileRead& read, bool trusted,
               std::uint64_t watch_epoch, std::shared_ptr<const std::string> text, AgentRows rows) {
  const std::lock_guard lock(loaded_registry_mutex());
  LoadedRegistry& loaded = loaded_registry();
  if (loaded.path != path) loaded.watch.drop();
  loaded.path = path;
  loaded.identity = read.identity;
  loaded.trusted = trusted;
  loaded.text = std::move(text);
  loaded.rows = std::move(rows);
  loaded.compared = false;
  loaded.watch.after_read(read.identity, watch_epoch, trusted);
}

// The file still holds the kept text: records the version that was compared, unless another
// load has kept other rows meanwhile.
void confirm_rows(const std::filesystem::path& path, const RegistryFileRead& read, bool trusted,
                  std::uint64_t watch_epoch, const AgentRows& rows) {
  const std::lock_guard lock(loaded_registry_mutex());
  LoadedRegistry& loaded = loaded_registry();
  if (loaded.path != path || loaded.rows != rows) return;
  loaded.identity = read.identity;
  loaded.trusted = trusted;
  loaded.compared = true;
  loaded.watch.after_read(read.identity, watch_epoch, trusted);
}

}  // namespace

AgentRows load_agents_shared(const Registry& registry) {
  const std::filesystem::path& path = registry.path();
  const KeptRows kept = look_at_kept_rows(path, platform::followed_file_identity(path));
  if (kept.current) return kept.rows;
  std::string error;
  try {
    const auto read_at = std::chrono::system_clock::now();
    RegistryFileRead read = read_registry_file(path, kept.text.get());
    // A missing file reads as the built-in mailbox row alone; there is nothing to keep.
    if (!read.exists) return make_shared_snapshot(rows_of_text({}, false, false).rows);
    const bool trusted = settled(read.identity, read_at);
    if (read.same_as_kept) {
      confirm_rows(path, read, trusted, kept.watch_epoch, kept.rows);
      return kept.rows;
    }
    const std::lock_guard parsing(parse_mutex());
    // Another load may have parsed these bytes while this one waited.
    const KeptRows parsed = kept_rows(path);
    if (parsed.text && *parsed.text == read.text) {
      confirm_rows(path, read, trusted, kept.watch_epoch, parsed.rows);
      return parsed.rows;
    }
    auto text = std::make_shared<const std::string>(std::move(read.text));
    // The caller sees only the rows, so the digest of the text is not needed.
    AgentRows rows = make_shared_snapshot(std::move(rows_of_text(*text, true, false).rows));
    keep_rows(path, read, trusted, kept.watch_epoch, std::move(text), rows);
    return rows;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown registry read failure";
  }
  throw registry_outcome_error("registry load", Outcome::io_error, error);
}

std::vector<AgentRecord> load_agents(const Registry& registry) {
  const AgentRows rows = load_agents_shared(registry);
  return *rows;
}

RegistryMutationResult mutate_agents(const Registry& registry, const RegistryMutation& callback,
                                     const RegistryMutationOptions& options) {
  RegistryMutationResult result;
  RegistryLock lock;
  std::string error;
  const Outcome locked =
      acquire_registry_lock(lock, registry.path(), options.deadline, options.stop, &error);
  if (locked != Outcome::unchanged) {
    result.outcome = locked;
    result.error = std::move(error);
    return result;
  }
  try {
    RegistrySnapshot snapshot = read_agents_snapshot(registry.path());
    result.before = snapshot.metadata;
    result.after = snapshot.metadata;
    if (options.expected && !same_file(*options.expected, snapshot.metadata)) {
      result.outcome = Outcome::precondition_failed;
    } else if (stop_requested(options.stop)) {
      result.outcome = Outcome::cancelled;
    } else if (!callback) {
      result.outcome = Outcome::io_error;
      result.error = "registry mutation callback is empty";
    } else {
      // The snapshot's own rows serve as the callback's copy: nothing else reads them.
      std::vector<AgentRecord>& rows = snapshot.rows;
      bool changed = callback(rows, snapshot.metadata);
      // Twins are folded where rows are written, so a registry that holds both rows of a
      // thread is one row after its next write, whichever command wrote it.
      if (changed) fold_codex_thread_twins(rows);
      if (stop_requested(options.stop)) {
        result.outcome = Outcome::cancelled;
      } else if (!changed) {
        result.outcome = Outcome::unchanged;
      } else {
        std::string text = serialize_agents_tsv_keeping(rows, snapshot.unparsed);
        if (snapshot.metadata.exists && text == snapshot.text) {
          result.outcome = Outcome::unchanged;
        } else {
          platform::FileIdentity published;
          publish_file_atomically(registry.path(), text, "registry", &published);
          // Under the lock, so the index and the file it names come from one commit.
          write_registry_key_index(registry, text, published);
          // The same as snapshot_metadata_of_text(text), without parsing the text again: the
          // written rows read back with the same session ids, and kept lines do not parse.
          result.after.exists = true;
          result.after.size = text.size();
          result.after.sha256 = sha256_hex(text);
          result.after.mailbox_row_absent = !has_mailbox_session_row(rows);
          result.outcome = Outcome::committed;
        }
      }
    }
  } catch (const std::exception& e) {
    result.outcome = Outcome::io_error;
    result.error = e.what();
  } catch (...) {
    result.outcome = Outcome::io_error;
    result.error = "unknown registry mutation failure";
  }
  release_registry_lock(lock);
  return result;
}

std::string registry_outcome_name(RegistryMutationOutcome outcome) {
  return registry_outcome_name(static_cast<int>(outcome));
}

std::string registry_outcome_name(int outcome) {
  switch (outcome) {
    case 0:
      return "committed";
    case 1:
      return "unchanged";
    case 2:
      return "precondition_failed";
    case 3:
      return "lock_timeout";
    case 4:
      return "cancelled";
    default:
      return "io_error";
  }
}

std::runtime_error registry_outcome_error(std::string_view action, RegistryMutationOutcome outcome,
                                          std::string_view error) {
  std::string message(action);
  message += " failed: ";
  message += registry_outcome_name(outcome);
  if (!error.empty()) {
    message += ": ";
    message += error;
  }
  return std::runtime_error(message);
}

}  // namespace tamrel
