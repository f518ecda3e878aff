/*
 * Runs a batch of SQL statements on a database file, opening and closing it within the one call
 * and turning a failure into an exception.
 */
#include "support/discovery_fixtures.h"

#include <sqlite3.h>

#include <stdexcept>

namespace tamrel::testing {

void discovery_sqlite_exec(const std::filesystem::path& path, const std::string& sql) {
  std::filesystem::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it has to be closed as well.
    sqlite3_close(db);
    throw std::runtime_error("fixture: cannot open " + path.string());
  }
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // Copied before the free below, because the exception still needs the text.
  std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("fixture: " + message);
}

}  // namespace tamrel::testing
