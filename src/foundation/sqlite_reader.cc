/*
 * Runs queries over the SQLite C API with text in and text out, and turns SQLite's failures into a
 * std::runtime_error carrying its message. A caller opens a connection, passes it to the query
 * functions and lets its destructor close it; the first-value and column readers are both built on
 * query_sqlite_rows, which prepares, binds, steps and finalizes one statement per call. Handles
 * live in owning wrappers that are emptied on release, so a throw halfway through a query still
 * finalizes the statement.
 */
#include "foundation/sqlite_reader.h"

#include <sqlite3.h>

#include <stdexcept>
#include <utility>

namespace tamrel {

namespace {

constexpr int kBusyTimeoutMs = 10000;

bool is_safe_identifier(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

SqliteConnection::~SqliteConnection() {
  close_sqlite_database(*this);
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept : handle_(other.release()) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    // The old handle must be closed before it is overwritten, or it would leak; the self check
    // above keeps a self-move from closing its own connection.
    close_sqlite_database(*this);
    handle_ = other.release();
  }
  return *this;
}

sqlite3* SqliteConnection::release() {
  return std::exchange(handle_, nullptr);
}

SqliteStatement::~SqliteStatement() {
  finalize_sqlite_statement(*this);
}

sqlite3_stmt* SqliteStatement::release() {
  return std::exchange(handle_, nullptr);
}

void close_sqlite_database(SqliteConnection& connection) {
  // Releasing first leaves the wrapper null, so a later call or the destructor does nothing.
  if (sqlite3* handle = connection.release()) sqlite3_close(handle);
}

void finalize_sqlite_statement(SqliteStatement& statement) {
  if (sqlite3_stmt* handle = statement.release()) sqlite3_finalize(handle);
}

std::string sqlite_error_text(sqlite3* handle) {
  if (handle != nullptr) {
    if (const char* message = sqlite3_errmsg(handle)) return message;
  }
  return "unknown SQLite error";
}

SqliteConnection open_sqlite_read_only(const std::filesystem::path& path) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.string().c_str(), &handle,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Wrapped before the result check because SQLite usually hands back a handle even when opening
  // fails, and that one must be closed too.
  SqliteConnection connection(handle);
  if (rc != SQLITE_OK) {
    // Copied before closing, since the message belongs to the handle.
    std::string message = sqlite_error_text(handle);
    close_sqlite_database(connection);
    throw std::runtime_error("could not open SQLite database read-only: " + path.string() + ": " +
                             message);
  }
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  return connection;
}

std::vector<SqliteRow> query_sqlite_rows(SqliteConnection& connection, const std::string& sql,
                                         const std::vector<std::string>& parameters) {
  sqlite3* db = connection.get();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    SqliteStatement cleanup(raw);
    throw std::runtime_error("SQLite prepare failed: " + sqlite_error_text(db));
  }
  SqliteStatement statement(raw);
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    // SQLite numbers parameters from 1, so parameters[0] binds to index 1. SQLITE_TRANSIENT makes
    // SQLite take its own copy of the text.
    if (sqlite3_bind_text(raw, static_cast<int>(i + 1), parameters[i].data(),
                          static_cast<int>(parameters[i].size()), SQLITE_TRANSIENT) != SQLITE_OK) {
      throw std::runtime_error("SQLite bind failed: " + sqlite_error_text(db));
    }
  }
  std::vector<SqliteRow> rows;
  while (true) {
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw std::runtime_error("SQLite step failed: " + sqlite_error_text(db));
    SqliteRow row;
    int count = sqlite3_column_count(raw);
    for (int column = 0; column < count; ++column) {
      const char* name = sqlite3_column_name(raw, column);
      std::string key = name != nullptr ? std::string(name) : std::to_string(column);
      // Fetched before sqlite3_column_bytes, because reading as text may convert the value and
      // change its byte count.
      const unsigned char* text = sqlite3_column_text(raw, column);
      // Text may hold NUL bytes; take its full length.
      std::string value =
          text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                        static_cast<std::size_t>(sqlite3_column_bytes(raw, column)))
                          : std::string();
      // Assignment lets a repeated column name keep the later value.
      row[key] = std::move(value);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> query_sqlite_first_value(SqliteConnection& connection,
                                                    const std::string& sql,
                                                    const std::vector<std::string>& parameters) {
  std::vector<SqliteRow> rows = query_sqlite_rows(connection, sql, parameters);
  if (rows.empty() || rows.front().empty()) return std::nullopt;
  return rows.front().begin()->second;
}

std::set<std::string> read_sqlite_table_columns(SqliteConnection& connection,
                                                const std::string& table) {
  if (!is_safe_identifier(table)) {
    throw std::runtime_error("unsafe SQLite table identifier: " + table);
  }
  std::set<std::string> columns;
  for (const SqliteRow& row :
       query_sqlite_rows(connection, "pragma table_info(" + table + ")", {})) {
    auto it = row.find("name");
    if (it != row.end() && !it->second.empty()) columns.insert(it->second);
  }
  return columns;
}

}  // namespace tamrel
