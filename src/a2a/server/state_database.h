// The A2A server's SQLite state database: one writable connection, the schema kept as migration
// scripts numbered by SQLite's user_version, and the procedure that brings a file up to date.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace tamrel {

// Closes itself (rolling back an open transaction) when destroyed.
struct WritableSqliteDatabase {
  sqlite3* db = nullptr;
  bool in_transaction = false;

  WritableSqliteDatabase() = default;
  ~WritableSqliteDatabase();
  WritableSqliteDatabase(const WritableSqliteDatabase&) = delete;
  WritableSqliteDatabase& operator=(const WritableSqliteDatabase&) = delete;
};

using A2aStateStore = std::unique_ptr<WritableSqliteDatabase>;

// Opens (creating the file and its private parent folders) and migrates; throws on failure.
A2aStateStore open_a2a_state_store(const std::filesystem::path& path);
// An empty handle is ignored.
void close_a2a_state_store(A2aStateStore& store);

// Read-write, create, full mutex, busy time-out 1000 ms, foreign keys on.
// Throws "could not open writable SQLite database: <path>: <message>".
void open_writable_sqlite(WritableSqliteDatabase& database, const std::filesystem::path& path);
void close_writable_sqlite(WritableSqliteDatabase& database);
// Throws "SQLite exec failed: <message>".
void exec_sqlite(WritableSqliteDatabase& database, const std::string& sql);
int read_sqlite_user_version(WritableSqliteDatabase& database);
// Script i (from 1) brings user_version i-1 to i, each in its own BEGIN IMMEDIATE transaction.
void migrate_sqlite_schema(WritableSqliteDatabase& database,
                           const std::vector<std::string>& scripts);
void commit_sqlite_transaction(WritableSqliteDatabase& database);
void rollback_sqlite_transaction(WritableSqliteDatabase& database) noexcept;
// OK, ROW and DONE pass; any other code throws "<context>: <message>".
void check_sqlite_result(int code, sqlite3* connection, const std::string& context);

const std::vector<std::string>& a2a_state_schema_migrations();

}  // namespace tamrel
