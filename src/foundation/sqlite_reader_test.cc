/*
 * Checks the reader against a small real database that is set up in a temporary folder for each
 * test, covering value conversion, column keys, binding, error texts and read-only opening.
 * Failure cases call FAIL inside the try block: it records the failure and returns rather than
 * throwing, so the catch does not swallow it. Where SQLite supplies the tail of a message, only
 * the leading part is compared.
 */
#include "foundation/sqlite_reader.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/discovery_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::discovery_sqlite_exec;
using testing::TempDir;

class SqliteReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_ / "state.sqlite";
    // Row a has a null title, which the first test needs for its empty text; n is an integer to
    // show that numbers come back as text.
    discovery_sqlite_exec(db_path_,
                          "create table threads(id text, title text, n integer);"
                          "insert into threads values('a', null, 1);"
                          "insert into threads values('b', 'two', 2);");
  }
  TempDir dir_;
  std::filesystem::path db_path_;
};

TEST_F(SqliteReaderTest, RowsCarryTextValuesAndNullAsEmpty) {
  SqliteConnection db = open_sqlite_read_only(db_path_);
  auto rows =
      query_sqlite_rows(db, "select id, title, n from threads where id >= ? order by id", {"a"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("title"), "");
  EXPECT_EQ(rows[1].at("title"), "two");
  EXPECT_EQ(rows[1].at("n"), "2");
}

TEST_F(SqliteReaderTest, DuplicateColumnNamesKeepTheLaterValue) {
  SqliteConnection db = open_sqlite_read_only(db_path_);
  auto rows = query_sqlite_rows(db, "select 'x' as v, 'y' as v", {});
  ASSERT_EQ(rows.size(), 1u);
  // One entry, not two, because the row is a map keyed by column name.
  EXPECT_EQ(rows[0].size(), 1u);
  EXPECT_EQ(rows[0].at("v"), "y");
}

TEST_F(SqliteReaderTest, FirstValueTakesTheColumnThatSortsFirst) {
  SqliteConnection db = open_sqlite_read_only(db_path_);
  // "alpha" sorts before "zeta" in the map, so its value comes back although it is selected
  // second.
  EXPECT_EQ(query_sqlite_first_value(db, "select 'z' as zeta, 'a' as alpha", {}), "a");
  EXPECT_EQ(query_sqlite_first_value(db, "select id from threads where id = ?", {"none"}),
            std::nullopt);
}

TEST_F(SqliteReaderTest, MissingParametersAreNullAndExtraOnesFailToBind) {
  SqliteConnection db = open_sqlite_read_only(db_path_);
  // The unbound placeholder stays NULL, so coalesce falls through to its second argument.
  EXPECT_EQ(query_sqlite_first_value(db, "select coalesce(?, 'null') as v", {}), "null");
  try {
    // The statement has one placeholder, so binding index 2 is out of range and throws before any
    // step.
    query_sqlite_rows(db, "select ?", {"1", "2"});
    FAIL() << "expected a bind failure";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("SQLite bind failed: ", 0), 0u) << error.what();
  }
}

TEST_F(SqliteReaderTest, ErrorsNameTheStep) {
  SqliteConnection db = open_sqlite_read_only(db_path_);
  try {
    query_sqlite_rows(db, "select * from missing_table", {});
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("SQLite prepare failed: ", 0), 0u);
  }
  // Read-only: a write fails instead of changing the provider's file.
  EXPECT_THROW(query_sqlite_rows(db, "insert into threads values('c', 'c', 3)", {}),
               std::runtime_error);
}

TEST_F(SqliteReaderTest, TableColumnsAndUnsafeNames) {
  SqliteConnection db = open_sqlite_read_only(db_path_);
  // std::set orders the names, so the declared id, title, n compare as id, n, title.
  EXPECT_EQ(read_sqlite_table_columns(db, "threads"), (std::set<std::string>{"id", "n", "title"}));
  EXPECT_TRUE(read_sqlite_table_columns(db, "absent").empty());
  for (std::string bad : {"a.b", "a'b", "a b", "a-b", "a[b]", ""}) {
    try {
      read_sqlite_table_columns(db, bad);
      FAIL() << bad;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "unsafe SQLite table identifier: " + bad);
    }
  }
}

TEST_F(SqliteReaderTest, OpeningAMissingFileFailsWithoutCreatingIt) {
  auto missing = dir_ / "missing.sqlite";
  try {
    open_sqlite_read_only(missing);
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what())
                  .rfind("could not open SQLite database read-only: " + missing.string() + ": ", 0),
              0u);
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace tamrel
