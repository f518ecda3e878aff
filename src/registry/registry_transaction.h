// The agent registry's only door: locked reads and read-change-write transactions on
// agents.tsv. Every snapshot holds the built-in mailbox row, whether or not the file does.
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

inline constexpr std::chrono::milliseconds kRegistryLoadWait{5000};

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

struct RegistrySnapshot {
  std::vector<AgentRecord> rows;
  RegistrySnapshotMetadata metadata;
  std::string text;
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

// Throws unless the locked read succeeds within `wait`.
std::vector<AgentRecord> load_agents(const Registry& registry,
                                     std::chrono::milliseconds wait = kRegistryLoadWait);
// Visits the rows that load_agents gives, in the same order, without keeping them all: the
// lookups' way through large registries. The lock is held only while the text is read. With a
// `needle`, rows whose line does not hold it (ASCII case ignored) may be skipped unparsed.
void for_each_agent(const Registry& registry, const std::function<void(const AgentRecord&)>& visit,
                    std::string_view needle = {},
                    std::chrono::milliseconds wait = kRegistryLoadWait);
// Never throws; writes only when the serialized rows differ from the file's text.
RegistryMutationResult mutate_agents(const Registry& registry, const RegistryMutation& callback,
                                     const RegistryMutationOptions& options);
// Never throws; only the options' deadline and stop take part.
RegistryReadResult read_agents_locked(const Registry& registry,
                                      const RegistryMutationOptions& options);
// The caller holds the lock. Throws when the file exists but cannot be read.
RegistrySnapshot read_agents_snapshot(const std::filesystem::path& path);
RegistrySnapshotMetadata snapshot_metadata_of_text(std::string_view text);
std::string registry_outcome_name(RegistryMutationOutcome outcome);
std::string registry_outcome_name(int outcome);
// "<action> failed: <outcome>[: <error>]"
std::runtime_error registry_outcome_error(std::string_view action, RegistryMutationOutcome outcome,
                                          std::string_view error);

}  // namespace tamrel
