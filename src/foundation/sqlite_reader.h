// Read-only access to provider SQLite databases that the provider may be writing meanwhile:
// open without create, parameterised queries, every value as text.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tamrel {

// Owns one connection; closes it when destroyed.
class SqliteConnection {
 public:
  SqliteConnection() = default;
  explicit SqliteConnection(sqlite3* handle) : handle_(handle) {}
  ~SqliteConnection();
  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* get() const { return handle_; }
  sqlite3* release();

 private:
  sqlite3* handle_ = nullptr;
};

// Owns one prepared statement inside a query.
class SqliteStatement {
 public:
  SqliteStatement() = default;
  explicit SqliteStatement(sqlite3_stmt* handle) : handle_(handle) {}
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  sqlite3_stmt* get() const { return handle_; }
  sqlite3_stmt* release();

 private:
  sqlite3_stmt* handle_ = nullptr;
};

// Column name -> value text (NULL as empty); an unnamed column is keyed by its index.
using SqliteRow = std::map<std::string, std::string>;

// Opens read-only, serialized, with a 10000 ms busy time-out; never creates the file.
// Throws std::runtime_error "could not open SQLite database read-only: <path>: <message>".
SqliteConnection open_sqlite_read_only(const std::filesystem::path& path);
void close_sqlite_database(SqliteConnection& connection);
void finalize_sqlite_statement(SqliteStatement& statement);

// Runs the first statement of `sql` with every parameter bound as text (1, 2, ...).
// Throws "SQLite prepare failed: ", "SQLite bind failed: " or "SQLite step failed: " + message.
std::vector<SqliteRow> query_sqlite_rows(SqliteConnection& connection, const std::string& sql,
                                         const std::vector<std::string>& parameters);
// The first row's value of the column whose name sorts first, or nothing without a row.
std::optional<std::string> query_sqlite_first_value(SqliteConnection& connection,
                                                    const std::string& sql,
                                                    const std::vector<std::string>& parameters);
// The table's column names; an empty set for a missing table. A name that is not made of
// ASCII letters, digits and "_" throws "unsafe SQLite table identifier: <name>".
std::set<std::string> read_sqlite_table_columns(SqliteConnection& connection,
                                                const std::string& table);
// SQLite's message for the connection, else "unknown SQLite error".
std::string sqlite_error_text(sqlite3* handle);

}  // namespace tamrel
