// JSON-lines evidence logs: one event per line, rotated to one ".1" backup at 10 MiB. Rotation
// is serialized across processes by a maintenance mutex named per log path; appends take no
// lock across processes, each line being one whole write. A process keeps each log it writes
// open, and opens it again once it was rotated away, replaced or removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/locks.h"

namespace tamrel {

// Name and value pairs, written in this order; values are always JSON strings.
using EvidenceFields = std::vector<std::pair<std::string, std::string>>;

struct EvidenceEvent {
  std::string event_type;
  EvidenceFields fields;
};

// Events stamped as they happen, for one later append (append_evidence_batch): a run that
// records several steps before anyone needs them in the log pays for one write.
struct EvidenceBatch {
  // Whole evidence lines, without the last line end.
  std::string lines;

  void add(std::string_view event_type, const EvidenceFields& fields);
};

inline constexpr std::uintmax_t kEvidenceLogMaxBytes = 10485760;
inline constexpr std::chrono::milliseconds kMaintenanceMutexWait{30000};

class EvidenceLog {
 public:
  explicit EvidenceLog(std::filesystem::path path) : log_path(std::move(path)) {}

  // Appends {"event_type":..,"created_at":..,<fields>} and a line feed, creating the folder;
  // after a line cut short the record starts on a fresh line. Throws
  // std::filesystem::filesystem_error ("create_directories") when the folder cannot be made and
  // std::runtime_error "could not append evidence log: <path>: <reason>" when the file cannot be
  // opened or the line was not written whole.
  void append_evidence_event(std::string_view event_type, const EvidenceFields& fields) const;
  // The events as lines of their own, in their order, with one time, in one write: a run that
  // records many decisions pays for one append. Throws as append_evidence_event does; nothing
  // is written when `events` is empty.
  void append_evidence_events(const std::vector<EvidenceEvent>& events) const;
  // The batch's lines, each with its own time, in one write; the batch is empty afterwards, also
  // when the append throws (as append_evidence_event does). Nothing is written for an empty one.
  void append_evidence_batch(EvidenceBatch& batch) const;

  std::filesystem::path log_path;
};

// The evidence line without its line end.
std::string evidence_line(std::string_view event_type, std::string_view created_at,
                          const EvidenceFields& fields);

// Moves the file to "<path>.1" when it has reached `max_bytes`; the maintenance mutex is asked
// for only then, and the size checked again under it. Never throws: a mutex that
// cannot be had within `mutex_wait`, or a failed move, leaves the file as it is (it is tried
// again at the next append).
void rotate_log_if_oversized(const std::filesystem::path& path, std::uintmax_t max_bytes,
                             std::chrono::milliseconds mutex_wait = kMaintenanceMutexWait);

// Held when `acquired`; destroying it releases the mutex.
struct MaintenanceMutexLock {
  platform::NamedMutex handle;
  bool acquired = false;
};

// "Local\TamrelMaintenance-" and the case-folded 64-bit hash of the key in decimal.
std::string maintenance_mutex_name(std::string_view key);
// Waits up to `wait` for the mutex of `key`; never throws for system failures.
// Each call counts in maintenance_mutex_request_count (of this process).
MaintenanceMutexLock acquire_maintenance_mutex(
    std::string_view key, std::chrono::milliseconds wait = kMaintenanceMutexWait);
std::uint64_t maintenance_mutex_request_count();

}  // namespace tamrel
