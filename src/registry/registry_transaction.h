// The agent registry's only door: reads and read-change-write transactions on agents.tsv. Reads
// take no lock: every commit publishes a whole new file atomically, so a reader sees the old
// text or the new one, and one stalled writer cannot stop every command. Every snapshot holds
// the built-in mailbox row, whether or not the file does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "registry/agent_record.h"
#include "registry/registry_lock.h"

namespace tamrel {

// Names agents.tsv; the lock file derives from it.
class Registry {
 public:
  explicit Registry(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RegistrySnapshotMetadata {
  bool exists = false;
  std::uint64_t size = 0;
  std::string sha256;
  bool mailbox_row_absent = false;

  bool operator==(const RegistrySnapshotMetadata&) const = default;
};

// A line the reader could not parse, with the number of rows read before it.
struct UnparsedRegistryLine {
  std::size_t rows_before = 0;
  std::string text;

  bool operator==(const UnparsedRegistryLine&) const = default;
};

struct RegistrySnapshot {
  std::vector<AgentRecord> rows;
  RegistrySnapshotMetadata metadata;
  std::string text;
  // A rewrite puts these back verbatim where they stood, so a torn or hand-edited row is never
  // dropped by a command that did not mean to touch it.
  std::vector<UnparsedRegistryLine> unparsed;
};

struct RegistryMutationOptions {
  std::chrono::steady_clock::time_point deadline;
  std::stop_token stop;
  // Only exists, size and sha256 take part in the precondition.
  std::optional<RegistrySnapshotMetadata> expected;
};

struct RegistryMutationResult {
  RegistryMutationOutcome outcome = RegistryMutationOutcome::io_error;
  RegistrySnapshotMetadata before;
  RegistrySnapshotMetadata after;
  std::string error;
};

struct RegistryReadResult {
  RegistryMutationOutcome outcome = RegistryMutationOutcome::io_error;
  std::vector<AgentRecord> rows;
  RegistrySnapshotMetadata metadata;
  std::string error;
};

// Runs under the registry lock; gives true when it changed the rows. It must not call
// registry operations itself: the lock is not re-entrant.
using RegistryMutation =
    std::function<bool(std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata& metadata)>;

// Throws unless the read succeeds.
std::vector<AgentRecord> load_agents(const Registry& registry);
// Never throws; writes only when the serialized rows differ from the file's text.
RegistryMutationResult mutate_agents(const Registry& registry, const RegistryMutation& callback,
                                     const RegistryMutationOptions& options);
// Never throws; only the options' stop takes part. Despite the name it takes no lock (see above).
RegistryReadResult read_agents_locked(const Registry& registry,
                                      const RegistryMutationOptions& options);
// Throws when the file exists but cannot be read. No lock is needed for a consistent text.
RegistrySnapshot read_agents_snapshot(const std::filesystem::path& path);
// The text a commit writes: the rows, with the unparsed lines back at their places (those whose
// place is past the end go last).
std::string serialize_agents_tsv_keeping(const std::vector<AgentRecord>& rows,
                                         const std::vector<UnparsedRegistryLine>& unparsed);
RegistrySnapshotMetadata snapshot_metadata_of_text(std::string_view text);
// How many times this process has opened a registry file to read it, by any reader.
std::size_t registry_file_reads();
std::string registry_outcome_name(RegistryMutationOutcome outcome);
std::string registry_outcome_name(int outcome);
// "<action> failed: <outcome>[: <error>]"
std::runtime_error registry_outcome_error(std::string_view action, RegistryMutationOutcome outcome,
                                          std::string_view error);

}  // namespace tamrel
