#include "registry/registry_transaction.h"

#include <fstream>

#include "foundation/digest.h"
#include "registry/agents_tsv.h"
#include "registry/builtin_mailbox.h"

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

bool stop_requested(const std::stop_token& stop) { return stop.stop_requested(); }

std::string read_registry_text(const std::filesystem::path& path,
                               const std::filesystem::file_status& status) {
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

}  // namespace

RegistrySnapshot read_agents_snapshot(const std::filesystem::path& path) {
  RegistrySnapshot snapshot;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw std::runtime_error("could not inspect registry: " + ec.message());
  }
  snapshot.metadata.exists = std::filesystem::exists(status);
  if (snapshot.metadata.exists) snapshot.text = read_registry_text(path, status);
  snapshot.rows = parse_agents_tsv(snapshot.text);
  if (!has_mailbox_session_row(snapshot.rows)) {
    snapshot.metadata.mailbox_row_absent = true;
    snapshot.rows.push_back(build_builtin_mailbox_record());
  }
  snapshot.metadata.size = snapshot.text.size();
  if (snapshot.metadata.exists) snapshot.metadata.sha256 = sha256_hex(snapshot.text);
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

RegistryReadResult read_agents_locked(const Registry& registry,
                                      const RegistryMutationOptions& options) {
  RegistryReadResult result;
  RegistryLock lock;
  std::string error;
  result.outcome = acquire_registry_lock(lock, registry.path(), options.deadline, options.stop,
                                         &error);
  if (result.outcome != Outcome::unchanged) {
    result.error = std::move(error);
    return result;
  }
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
  release_registry_lock(lock);
  return result;
}

std::vector<AgentRecord> load_agents(const Registry& registry, std::chrono::milliseconds wait) {
  RegistryMutationOptions options;
  options.deadline = std::chrono::steady_clock::now() + wait;
  RegistryReadResult result = read_agents_locked(registry, options);
  if (result.outcome != Outcome::unchanged) {
    throw registry_outcome_error("registry load", result.outcome, result.error);
  }
  return std::move(result.rows);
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
      std::vector<AgentRecord> rows = snapshot.rows;
      const bool changed = callback(rows, snapshot.metadata);
      if (stop_requested(options.stop)) {
        result.outcome = Outcome::cancelled;
      } else if (!changed) {
        result.outcome = Outcome::unchanged;
      } else {
        std::string text = serialize_agents_tsv(rows);
        if (snapshot.metadata.exists && text == snapshot.text) {
          result.outcome = Outcome::unchanged;
        } else {
          publish_file_atomically(registry.path(), text, "registry");
          result.after = snapshot_metadata_of_text(text);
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
    case 0: return "committed";
    case 1: return "unchanged";
    case 2: return "precondition_failed";
    case 3: return "lock_timeout";
    case 4: return "cancelled";
    default: return "io_error";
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
