/*
 * Opens the A2A state file and brings its schema up to date. open_a2a_state_store opens the
 * connection, then migrate_sqlite_schema compares the file's user_version with the number of
 * scripts and runs the ones still due, each in its own transaction. The in_transaction flag is
 * shared by the migrate, commit and rollback functions and by closing, and exec_sqlite does not
 * maintain it, so whoever runs BEGIN must set it. Failures surface as exceptions, and the handle's
 * destructor rolls back and closes.
 */
#include "a2a/server/state_database.h"

#include <sqlite3.h>

#include <stdexcept>

#include "foundation/directory_tree.h"
#include "foundation/sqlite_reader.h"

namespace tamrel {

namespace {

// How long a statement blocked by another connection's lock keeps retrying before SQLite reports
// it as busy.
constexpr int kBusyTimeoutMs = 1000;

// Version 1. No IF NOT EXISTS: it only ever runs on a database at user_version 0.
constexpr const char* kSchemaVersion1 = R"sql(
CREATE TABLE a2a_agents (
  agent_id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  aliases_json TEXT NOT NULL DEFAULT '[]',
  provider TEXT NOT NULL,
  provider_session_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  sendable INTEGER NOT NULL DEFAULT 0 CHECK (sendable IN (0, 1)),
  source TEXT NOT NULL,
  first_seen_at TEXT,
  last_seen_at TEXT,
  last_verified_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE a2a_clients (
  token_sha256 TEXT PRIMARY KEY,
  client_id TEXT NOT NULL UNIQUE,
  principal_type TEXT NOT NULL,
  sender_agent TEXT NOT NULL,
  sender_node TEXT NOT NULL DEFAULT 'local',
  scopes_json TEXT NOT NULL DEFAULT '[]',
  external_sender INTEGER NOT NULL DEFAULT 0 CHECK (external_sender IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE a2a_tasks (
  task_id TEXT PRIMARY KEY,
  context_id TEXT NOT NULL DEFAULT '',
  target_agent TEXT NOT NULL DEFAULT '',
  target_provider TEXT NOT NULL DEFAULT '',
  target_provider_session_id TEXT NOT NULL DEFAULT '',
  requester_client_id TEXT,
  requester_agent TEXT NOT NULL DEFAULT '',
  requester_node TEXT NOT NULL DEFAULT 'local',
  state TEXT NOT NULL,
  status_timestamp TEXT NOT NULL,
  message_id TEXT NOT NULL DEFAULT '',
  error_code TEXT NOT NULL DEFAULT '',
  error_message TEXT NOT NULL DEFAULT '',
  result_text TEXT NOT NULL DEFAULT '',
  reply_message_id TEXT NOT NULL DEFAULT '',
  reply_sender_agent TEXT NOT NULL DEFAULT '',
  reply_sender_node TEXT NOT NULL DEFAULT 'local',
  prior_history_json TEXT NOT NULL DEFAULT '',
  raw_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE a2a_task_events (
  task_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  event_time TEXT NOT NULL,
  state TEXT NOT NULL,
  code TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (task_id, sequence),
  FOREIGN KEY (task_id) REFERENCES a2a_tasks(task_id) ON DELETE CASCADE
);
CREATE TABLE a2a_push_configs (
  task_id TEXT NOT NULL,
  config_id TEXT NOT NULL,
  url TEXT NOT NULL,
  protected_token TEXT,
  authentication_json TEXT NOT NULL DEFAULT '',
  requester_client_id TEXT,
  requester_agent TEXT NOT NULL DEFAULT '',
  requester_node TEXT NOT NULL DEFAULT 'local',
  deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (task_id, config_id),
  FOREIGN KEY (task_id) REFERENCES a2a_tasks(task_id) ON DELETE CASCADE
);
CREATE INDEX a2a_tasks_message_id ON a2a_tasks(message_id);
CREATE INDEX a2a_tasks_owner ON a2a_tasks(requester_client_id, requester_agent, requester_node);
)sql";

}  // namespace

WritableSqliteDatabase::~WritableSqliteDatabase() {
  close_writable_sqlite(*this);
}

// A script's place in the list is its version, so new scripts go at the end. Changing or
// reordering an existing one has no effect on files already past that version.
const std::vector<std::string>& a2a_state_schema_migrations() {
  static const std::vector<std::string> scripts = {kSchemaVersion1};
  return scripts;
}

A2aStateStore open_a2a_state_store(const std::filesystem::path& path) {
  auto store = std::make_unique<WritableSqliteDatabase>();
  open_writable_sqlite(*store, path);
  // On a throw the handle's destructor closes the connection.
  migrate_sqlite_schema(*store, a2a_state_schema_migrations());
  return store;
}

void close_a2a_state_store(A2aStateStore& store) {
  if (!store) return;
  close_writable_sqlite(*store);
  store.reset();
}

void open_writable_sqlite(WritableSqliteDatabase& database, const std::filesystem::path& path) {
  // The record must not hold an open connection on entry, because db is overwritten here.
  database.db = nullptr;
  database.in_transaction = false;
  // A bare file name such as "state.sqlite3" has no parent path, so there is no folder to create.
  if (path.has_parent_path()) create_directory_tree_checked(path.parent_path());
  sqlite3* handle = nullptr;
  int rc =
      sqlite3_open_v2(path.string().c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails. The message is read from it first,
    // since closing releases it.
    std::string message = sqlite_error_text(handle);
    if (handle != nullptr) sqlite3_close(handle);
    throw std::runtime_error("could not open writable SQLite database: " + path.string() + ": " +
                             message);
  }
  // The record owns the handle only from here on. Until now db stayed null, so after a failed open
  // the destructor does not close the handle a second time.
  database.db = handle;
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  // SQLite keeps this setting per connection and ignores changes to it inside a transaction, so it
  // is set at each open, before any BEGIN. Without it the ON DELETE CASCADE clauses would do
  // nothing.
  exec_sqlite(database, "PRAGMA foreign_keys = ON");
}

void close_writable_sqlite(WritableSqliteDatabase& database) {
  if (database.db == nullptr) return;
  rollback_sqlite_transaction(database);
  sqlite3_close(database.db);
  database.db = nullptr;
}

// sqlite3_exec runs the statements of a script in turn and stops at the first that fails; undoing
// the earlier ones is left to the caller's transaction.
void exec_sqlite(WritableSqliteDatabase& database, const std::string& sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(database.db, sql.c_str(), nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return;
  // The text is copied before sqlite3_free releases it; freeing a null pointer is harmless.
  std::string message = error != nullptr ? std::string(error) : sqlite_error_text(database.db);
  sqlite3_free(error);
  throw std::runtime_error("SQLite exec failed: " + message);
}

void check_sqlite_result(int code, sqlite3* connection, const std::string& context) {
  if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) return;
  throw std::runtime_error(context + ": " + sqlite_error_text(connection));
}

int read_sqlite_user_version(WritableSqliteDatabase& database) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(database.db, "PRAGMA user_version", -1, &raw, nullptr);
  SqliteStatement statement(raw);
  check_sqlite_result(rc, database.db, "prepare user_version");
  check_sqlite_result(sqlite3_step(statement.get()), database.db, "read user_version");
  return sqlite3_column_int(statement.get(), 0);
}

void migrate_sqlite_schema(WritableSqliteDatabase& database,
                           const std::vector<std::string>& scripts) {
  const int current = read_sqlite_user_version(database);
  const int target = static_cast<int>(scripts.size());
  if (current < 0) throw std::runtime_error("SQLite user_version cannot be negative");
  if (current > target)
    throw std::runtime_error("SQLite database schema is newer than this application supports");
  // With one script and a new file, current is 0 and target 1, so the loop runs once with
  // scripts[0]. A file already at 1 skips the loop.
  for (int version = current + 1; version <= target; ++version) {
    // This check stands outside the try block so that the catch below does not roll back a
    // transaction the caller began.
    if (database.in_transaction) throw std::logic_error("SQLite transaction already active");
    try {
      exec_sqlite(database, "BEGIN IMMEDIATE");
      // Set only after BEGIN succeeded; if the write lock could not be had, the rollback in the
      // catch finds the flag false and does nothing.
      database.in_transaction = true;
      // Another process starting on the same file may have applied this version between the
      // first read and our write lock.
      if (read_sqlite_user_version(database) >= version) {
        // Nothing was written; the commit just ends the transaction and releases the write lock
        // before the next version is tried.
        commit_sqlite_transaction(database);
        continue;
      }
      exec_sqlite(database, scripts[static_cast<std::size_t>(version - 1)]);
      // user_version is part of the database file and follows the transaction, so the tables and
      // their version number appear together or not at all.
      exec_sqlite(database, "PRAGMA user_version = " + std::to_string(version));
      commit_sqlite_transaction(database);
    } catch (...) {
      rollback_sqlite_transaction(database);
      throw;
    }
  }
}

void commit_sqlite_transaction(WritableSqliteDatabase& database) {
  if (!database.in_transaction) throw std::logic_error("SQLite transaction is not active");
  try {
    exec_sqlite(database, "COMMIT");
  } catch (...) {
    // A COMMIT that fails, for example because the file is busy, can leave the transaction open.
    // Rolling back here also clears the flag, so a second rollback by migrate_sqlite_schema does
    // nothing.
    rollback_sqlite_transaction(database);
    throw;
  }
  database.in_transaction = false;
}

void rollback_sqlite_transaction(WritableSqliteDatabase& database) noexcept {
  if (!database.in_transaction) return;
  char* error = nullptr;
  // The result is dropped because this runs in destructors and catch blocks, where a second error
  // must not replace the first. SQLite may also have ended the transaction itself after a serious
  // error, and then ROLLBACK merely reports that none is active.
  sqlite3_exec(database.db, "ROLLBACK", nullptr, nullptr, &error);
  sqlite3_free(error);
  database.in_transaction = false;
}

}  // namespace tamrel
