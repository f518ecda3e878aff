#include "foundation/evidence_log.h"

#include <atomic>
#include <stdexcept>
#include <system_error>

#include "foundation/text.h"
#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

std::string evidence_line(std::string_view event_type, std::string_view created_at,
                          const EvidenceFields& fields) {
  std::string line = "{\"event_type\":\"";
  line += json_escape(event_type);
  line += "\",\"created_at\":\"";
  line += json_escape(created_at);
  line += '"';
  for (const auto& [name, value] : fields) {
    line += ",\"";
    line += json_escape(name);
    line += "\":\"";
    line += json_escape(value);
    line += '"';
  }
  line += '}';
  return line;
}

void EvidenceLog::append_evidence_event(std::string_view event_type,
                                        const EvidenceFields& fields) const {
  fs::path folder = log_path.parent_path();
  if (platform::SysError error = platform::create_private_directories(folder)) {
    throw fs::filesystem_error("create_directories", folder,
                               std::error_code(error.code, std::system_category()));
  }
  rotate_log_if_oversized(log_path, kEvidenceLogMaxBytes);
  std::string line = evidence_line(event_type, utc_timestamp(), fields);
  if (const platform::SysError failed = platform::append_line(log_path, line)) {
    throw std::runtime_error("could not append evidence log: " + log_path.string() + ": " +
                             platform::system_message(failed.code));
  }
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
  std::uint64_t hash = 1469598103934665603ull;
  for (char c : key) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte - 'A' + 'a');
    hash ^= byte;
    hash *= 1099511628211ull;
  }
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
