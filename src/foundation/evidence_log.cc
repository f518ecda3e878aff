#include "foundation/evidence_log.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "platform/append_file.h"
#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

std::string evidence_line(std::string_view event_type, std::string_view created_at,
                          const EvidenceFields& fields) {
  std::string line = "{\"event_type\":\"";
  append_json_escaped(line, event_type);
  line += "\",\"created_at\":\"";
  append_json_escaped(line, created_at);
  line += '"';
  for (const auto& [name, value] : fields) {
    line += ",\"";
    append_json_escaped(line, name);
    line += "\":\"";
    append_json_escaped(line, value);
    line += '"';
  }
  line += '}';
  return line;
}

namespace {

// A log kept open for the process: a server appends to the same few logs for every message.
struct OpenLog {
  std::mutex mutex;
  platform::AppendFile file;
};

// Logs beyond this many are closed once no append uses them (a process that writes to many
// state roots, such as the tests, keeps no file of each).
constexpr std::size_t kMaxOpenLogs = 16;

std::shared_ptr<OpenLog> open_log_for(const fs::path& path) {
  static std::mutex table_mutex;
  static auto* table = new std::map<std::string, std::shared_ptr<OpenLog>>();
  const std::lock_guard lock(table_mutex);
  std::shared_ptr<OpenLog>& log = (*table)[path.string()];
  if (!log) {
    if (table->size() > kMaxOpenLogs) {
      std::erase_if(*table, [&log](const auto& entry) {
        return &entry.second != &log && entry.second.use_count() == 1;
      });
    }
    log = std::make_shared<OpenLog>();
  }
  return log;
}

// `lines`: one or more whole lines, without the last line end.
void append_to_log(const fs::path& log_path, std::string_view lines) {
  const std::shared_ptr<OpenLog> log = open_log_for(log_path);
  const std::lock_guard lock(log->mutex);
  // Opened again once the file was rotated away, replaced or removed.
  if (!log->file.still_at(log_path)) {
    log->file.close();
    fs::path folder = log_path.parent_path();
    if (platform::SysError error = platform::create_private_directories(folder)) {
      throw fs::filesystem_error("create_directories", folder,
                                 std::error_code(error.code, std::system_category()));
    }
    if (const platform::SysError failed = log->file.open(log_path)) {
      throw std::runtime_error("could not append evidence log: " + log_path.string() + ": " +
                               platform::system_message(failed.code));
    }
  }
  if (const platform::SysError failed = log->file.append_line(lines)) {
    log->file.close();
    throw std::runtime_error("could not append evidence log: " + log_path.string() + ": " +
                             platform::system_message(failed.code));
  }
}

}  // namespace

void EvidenceLog::append_evidence_event(std::string_view event_type,
                                        const EvidenceFields& fields) const {
  rotate_log_if_oversized(log_path, kEvidenceLogMaxBytes);
  append_to_log(log_path, evidence_line(event_type, utc_timestamp(), fields));
}

void EvidenceLog::append_evidence_events(const std::vector<EvidenceEvent>& events) const {
  if (events.empty()) return;
  rotate_log_if_oversized(log_path, kEvidenceLogMaxBytes);
  const std::string created_at = utc_timestamp();
  std::string lines;
  for (const EvidenceEvent& event : events) {
    if (!lines.empty()) lines += '\n';
    lines += evidence_line(event.event_type, created_at, event.fields);
  }
  append_to_log(log_path, lines);
}

void EvidenceBatch::add(std::string_view event_type, const EvidenceFields& fields) {
  if (!lines.empty()) lines += '\n';
  lines += evidence_line(event_type, utc_timestamp(), fields);
}

void EvidenceLog::append_evidence_batch(EvidenceBatch& batch) const {
  const std::string lines = std::move(batch.lines);
  batch.lines.clear();
  if (lines.empty()) return;
  rotate_log_if_oversized(log_path, kEvidenceLogMaxBytes);
  append_to_log(log_path, lines);
}

void rotate_log_if_oversized(const fs::path& path, std::uintmax_t max_bytes,
                             std::chrono::milliseconds mutex_wait) {
  if (path.empty() || max_bytes == 0) return;
  try {
    // Most appends need no rotation: they must not wait on a holder of the mutex.
    const auto due = [&] {
      const auto size = platform::regular_file_size(path);
      return size && static_cast<std::uintmax_t>(*size) >= max_bytes;
    };
    if (!due()) return;
    std::string key = "log-rotate:" + path.lexically_normal().generic_string();
    MaintenanceMutexLock lock = acquire_maintenance_mutex(key, mutex_wait);
    if (!lock.acquired || !due()) return;
    (void)platform::create_private_directories(path.parent_path());
    fs::path backup = path;
    backup += ".1";
    std::error_code ignored;
    fs::remove(backup, ignored);
    // A failed move leaves the log whole; the next append tries again.
    (void)platform::move_replace(path, backup);
  } catch (const std::exception&) {
    // Rotation never stops an append.
  }
}

std::string maintenance_mutex_name(std::string_view key) {
  // Case-blind, so that one folder written in two cases shares one mutex. The start value is
  // not the usual offset basis; every process that shares the mutex uses this one.
  constexpr std::uint64_t kMaintenanceHashStart = 1469598103934665603ULL;
  const std::uint64_t hash = fnv1a64(to_lower_ascii(std::string(key)), kMaintenanceHashStart);
  return "Local\\TamrelMaintenance-" + std::to_string(hash);
}

namespace {
std::atomic<std::uint64_t> maintenance_mutex_requests{0};
}  // namespace

std::uint64_t maintenance_mutex_request_count() {
  return maintenance_mutex_requests.load();
}

MaintenanceMutexLock acquire_maintenance_mutex(std::string_view key,
                                               std::chrono::milliseconds wait) {
  ++maintenance_mutex_requests;
  MaintenanceMutexLock lock;
  lock.handle = platform::NamedMutex::acquire(maintenance_mutex_name(key),
                                              std::chrono::steady_clock::now() + wait);
  lock.acquired = lock.handle.held();
  return lock;
}

}  // namespace tamrel
