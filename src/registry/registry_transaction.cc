#include "registry/registry_transaction.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>

#include "foundation/digest.h"
#include "platform/files.h"
#include "registry/agent_index.h"
#include "registry/agents_tsv.h"
#include "registry/builtin_mailbox.h"
#include "registry/codex_thread_rows.h"
#include "registry/loaded_agents.h"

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

std::string read_registry_text(const std::filesystem::path& path,
                               const std::filesystem::file_status& status) {
  count_registry_file_read();
  // A folder opens for reading on Linux and would read as an empty registry.
  std::ifstream in;
  if (std::filesystem::is_regular_file(status)) in.open(path, std::ios::binary);
  if (!in.is_open()) throw std::runtime_error("could not read registry: " + path.string());
  std::string text;
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(path, ec); !ec) text.reserve(size);
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, in.gcount());
  if (in.bad()) throw std::runtime_error("could not finish reading registry: " + path.string());
  return text;
}

// The file's text, or nullopt when it does not exist.
std::optional<std::string> read_registry_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw std::runtime_error("could not inspect registry: " + ec.message());
  }
  if (!std::filesystem::exists(status)) return std::nullopt;
  return read_registry_text(path, status);
}

RegistrySnapshot read_snapshot(const std::filesystem::path& path, bool with_digest) {
  RegistrySnapshot snapshot;
  if (auto text = read_registry_file(path)) {
    snapshot.metadata.exists = true;
    snapshot.text = std::move(*text);
  }
  const std::string_view text = snapshot.text;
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
  snapshot.metadata.size = snapshot.text.size();
  if (snapshot.metadata.exists && with_digest) snapshot.metadata.sha256 = sha256_hex(snapshot.text);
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
  return read_snapshot(path, true);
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

namespace {

RegistryReadResult read_unlocked(const RegistryMutationOptions& options, const Registry& registry,
                                 bool with_digest) {
  RegistryReadResult result;
  try {
    if (stop_requested(options.stop)) {
      result.outcome = Outcome::cancelled;
    } else {
      RegistrySnapshot snapshot = read_snapshot(registry.path(), with_digest);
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

}  // namespace

RegistryReadResult read_agents_locked(const Registry& registry,
                                      const RegistryMutationOptions& options) {
  return read_unlocked(options, registry, true);
}

namespace {

// The rows of the file last loaded, while it is the same file.
struct LoadedRegistry {
  std::filesystem::path path;
  platform::FileIdentity identity;
  std::shared_ptr<const std::vector<AgentRecord>> rows;
};

std::mutex& loaded_registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

LoadedRegistry& loaded_registry() {
  static auto* loaded = new LoadedRegistry();
  return *loaded;
}

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::shared_ptr<const std::vector<AgentRecord>> load_agents_shared(const Registry& registry) {
  const std::filesystem::path& path = registry.path();
  const std::optional<platform::FileIdentity> before = platform::followed_file_identity(path);
  if (before) {
    const std::lock_guard lock(loaded_registry_mutex());
    const LoadedRegistry& loaded = loaded_registry();
    if (loaded.rows && loaded.path == path && loaded.identity.same_version(*before))
      return loaded.rows;
  }
  const std::int64_t read_at = wall_clock_ns();
  // The caller sees only the rows, so the digest of the text is not needed.
  RegistryReadResult result = read_unlocked({}, registry, false);
  if (result.outcome != Outcome::unchanged) {
    throw registry_outcome_error("registry load", result.outcome, result.error);
  }
  auto rows = std::make_shared<const std::vector<AgentRecord>>(std::move(result.rows));
  const std::int64_t settled_before =
      read_at - std::chrono::duration_cast<std::chrono::nanoseconds>(kRegistrySettledAge).count();
  if (before && result.metadata.exists &&
      static_cast<std::uint64_t>(before->size) == result.metadata.size &&
      before->modified_ns < settled_before) {
    // Kept only when nothing replaced the file while it was read.
    const std::optional<platform::FileIdentity> after = platform::followed_file_identity(path);
    if (after && before->same_version(*after)) {
      const std::lock_guard lock(loaded_registry_mutex());
      loaded_registry() = LoadedRegistry{path, *before, rows};
    }
  }
  return rows;
}

std::vector<AgentRecord> load_agents(const Registry& registry) {
  return *load_agents_shared(registry);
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
