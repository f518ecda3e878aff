/*
 * Checks the state database on real files in temporary folders: the schema of a new file, refusal
 * of files that cannot be migrated, the transaction flag, and two threads opening one file at
 * once. File contents are mostly read back through the sqlite3 command-line tool, a separate
 * process that sees only what was committed, so the tests need that tool installed. The two error
 * helpers turn exceptions into text, with an empty string meaning success.
 */
#include "a2a/server/state_database.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "foundation/process_run.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::TempDir;

// The sqlite3 tool's output for `sql` on the file, trimmed of the final line feed.
std::string sqlite_tool(const std::filesystem::path& db, const std::string& sql) {
  BoundedProcessResult run = run_process("sqlite3", {db.string(), sql});
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::string out = run.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string exec_error(WritableSqliteDatabase& database, const std::string& sql) {
  try {
    exec_sqlite(database, sql);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

std::string open_error(const std::filesystem::path& path) {
  try {
    // The returned store is a temporary, so the connection is closed again before this helper
    // returns.
    open_a2a_state_store(path);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(A2aStateDatabase, FreshFileGetsTheVersionOneSchema) {
  TempDir dir;
  const auto path = dir / "a2a" / "state.sqlite3";
  A2aStateStore store = open_a2a_state_store(path);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->in_transaction);

  // The mask keeps just the permission bits; the state folder must be open to its owner alone.
  struct stat folder {};
  ASSERT_EQ(::stat((dir / "a2a").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  // The filter leaves out the indexes SQLite makes by itself for primary keys and UNIQUE columns,
  // whose names start with "sqlite_". Sorting by type puts the indexes before the tables.
  EXPECT_EQ(sqlite_tool(path,
                        "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE "
                        "'sqlite_%' ORDER BY type, name;"),
            "index a2a_tasks_message_id\nindex a2a_tasks_owner\ntable a2a_agents\ntable "
            "a2a_clients\ntable a2a_push_configs\ntable a2a_task_events\ntable a2a_tasks");
  EXPECT_EQ(sqlite_tool(path, "PRAGMA user_version;"), "1");
  EXPECT_EQ(sqlite_tool(path,
                        "SELECT group_concat(name, ',') FROM pragma_index_info("
                        "'a2a_tasks_owner');"),
            "requester_client_id,requester_agent,requester_node");
  // Defaults and checks of the script, and foreign keys enforced on our connection.
  exec_sqlite(*store,
              "INSERT INTO a2a_tasks (task_id, state, status_timestamp, raw_json, created_at, "
              "updated_at) VALUES ('t1', 'TASK_STATE_WORKING', 'now', '{}', 'now', 'now')");
  // The insert named neither column, so the row shows their defaults: "local", the bar, then an
  // empty message id.
  EXPECT_EQ(sqlite_tool(path, "SELECT requester_node || '|' || message_id FROM a2a_tasks;"),
            "local|");
  EXPECT_NE(exec_error(*store,
                       "INSERT INTO a2a_task_events (task_id, sequence, event_time, state) "
                       "VALUES ('missing', 1, 'now', 'x')")
                .find("FOREIGN KEY constraint failed"),
            std::string::npos);
  // The required columns are all given, so the value 2 for external_sender is the one thing that
  // can fail.
  EXPECT_NE(exec_error(*store,
                       "INSERT INTO a2a_clients (token_sha256, client_id, principal_type, "
                       "sender_agent, external_sender, created_at, updated_at) VALUES "
                       "('h', 'c', 'registry', 'A', 2, 'now', 'now')")
                .find("CHECK constraint failed"),
            std::string::npos);
  close_a2a_state_store(store);
  EXPECT_FALSE(store);
  close_a2a_state_store(store);  // an empty handle is ignored

  // A second open runs no script (the script would fail on the existing tables) and keeps data.
  A2aStateStore again = open_a2a_state_store(path);
  EXPECT_EQ(read_sqlite_user_version(*again), 1);
  // The one row is the t1 task inserted before the close.
  EXPECT_EQ(sqlite_tool(path, "SELECT count(*) FROM a2a_tasks;"), "1");
}

TEST(A2aStateDatabase, RefusedFilesKeepTheirContent) {
  TempDir dir;
  const auto newer = dir / "newer.sqlite3";
  // Version 2 counts as newer only while there is a single migration script; adding a second means
  // raising this number.
  sqlite_tool(newer,
              "CREATE TABLE keep (x); INSERT INTO keep VALUES (7); PRAGMA user_version = 2;");
  EXPECT_EQ(open_error(newer), "SQLite database schema is newer than this application supports");
  EXPECT_EQ(sqlite_tool(newer, "SELECT x FROM keep; PRAGMA user_version;"), "7\n2");

  const auto negative = dir / "negative.sqlite3";
  sqlite_tool(negative, "PRAGMA user_version = -1;");
  EXPECT_EQ(open_error(negative), "SQLite user_version cannot be negative");

  // A half-made database: the script fails and none of it stays.
  const auto clash = dir / "clash.sqlite3";
  // a2a_agents is the first table the script creates, so its first statement fails. Afterwards the
  // version is still 0 and this table is the only object in the file.
  sqlite_tool(clash, "CREATE TABLE a2a_agents (x);");
  EXPECT_EQ(open_error(clash), "SQLite exec failed: table a2a_agents already exists");
  EXPECT_EQ(sqlite_tool(clash, "PRAGMA user_version; SELECT count(*) FROM sqlite_master;"), "0\n1");

  const auto not_a_database = dir / "text.sqlite3";
  // SQLite does not read the file's header until a statement needs it, so the error comes from a
  // later step than the open call. That is why only part of the message is compared.
  testing::write_file(not_a_database, std::string(4096, 'x'));
  EXPECT_NE(open_error(not_a_database).find("file is not a database"), std::string::npos);

  // A regular file stands where the parent folder should be, so folder creation fails before
  // SQLite is called.
  testing::write_file(dir / "file", "");
  const std::string blocked = open_error(dir / "file" / "state.sqlite3");
  EXPECT_NE(blocked.find("create_directories"), std::string::npos) << blocked;
}

TEST(A2aStateDatabase, TransactionFlagGuardsBeginAndCommit) {
  TempDir dir;
  WritableSqliteDatabase database;
  open_writable_sqlite(database, dir / "t.sqlite3");
  EXPECT_THROW(commit_sqlite_transaction(database), std::logic_error);
  exec_sqlite(database, "BEGIN IMMEDIATE");
  // Set by hand, as migrate_sqlite_schema does, because exec_sqlite does not track BEGIN.
  database.in_transaction = true;
  // The refusal leaves the open transaction alone, so the rollback below still has something to
  // end.
  EXPECT_THROW(migrate_sqlite_schema(database, {"CREATE TABLE a (x);"}), std::logic_error);
  rollback_sqlite_transaction(database);
  EXPECT_FALSE(database.in_transaction);
  EXPECT_EQ(read_sqlite_user_version(database), 0);

  // Scripts apply in order, each committing its own version.
  migrate_sqlite_schema(database, {"CREATE TABLE a (x);", "CREATE TABLE b (y);"});
  EXPECT_EQ(read_sqlite_user_version(database), 2);
  // The file is at version 2, so only the third script runs. Its incomplete statement fails, and
  // the version stays at 2.
  EXPECT_THROW(migrate_sqlite_schema(database, {"CREATE TABLE a (x);", "CREATE TABLE b (y);",
                                                "CREATE TABLE broken ("}),
               std::runtime_error);
  EXPECT_EQ(read_sqlite_user_version(database), 2);
  EXPECT_FALSE(database.in_transaction);
  close_writable_sqlite(database);
  // With db null, the destructor at the end of the test has nothing left to close.
  EXPECT_EQ(database.db, nullptr);
}

// Both read user_version 0 before either takes the write lock; the second must find the
// first's version after its BEGIN IMMEDIATE instead of running the script again.
TEST(A2aStateDatabase, ConcurrentOpensOfOneFileBothSucceed) {
  // Whether the two opens really overlap depends on thread timing, so the race is tried on twenty
  // new files.
  constexpr int kRounds = 20;
  TempDir dir;
  for (int round = 0; round < kRounds; ++round) {
    const auto path = dir / ("state" + std::to_string(round) + ".sqlite3");
    std::string first_error, second_error;
    // Each thread opens its own connection. Errors come back as text because an exception leaving
    // a thread function would end the process, and the strings are read only after both joins.
    std::thread first([&] { first_error = open_error(path); });
    std::thread second([&] { second_error = open_error(path); });
    first.join();
    second.join();
    EXPECT_EQ(first_error, "") << round;
    EXPECT_EQ(second_error, "") << round;
  }
}

}  // namespace
}  // namespace tamrel
