/*
 * Judges, takes over and removes lock directories, turning file system errors into a false result
 * or ignoring them.
 */
#include "pipeline/lock_directory.h"

#include "foundation/text.h"

namespace tamrel {

namespace fs = std::filesystem;

bool lock_directory_is_stale(const fs::path& path, std::chrono::seconds stale_age) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  // A directory that is gone or unreadable does not count as stale.
  if (ec) return false;
  return fs::file_time_type::clock::now() - written > stale_age;
}

bool take_over_stale_lock_directory(const fs::path& path) {
  fs::path aside = path;
  aside += ".stale." + random_hex_id();
  std::error_code ec;
  // Renaming first lets just one of several rivals win; the others find the path gone and get
  // false.
  fs::rename(path, aside, ec);
  if (ec) return false;
  fs::remove_all(aside, ec);
  return true;
}

void remove_lock_directory(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace tamrel
