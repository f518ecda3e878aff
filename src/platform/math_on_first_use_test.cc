/*
 * Runs SQL expressions through an in-memory SQLite database and compares the text of each answer
 * with a known value. One row of the table is one statement, prepared, stepped once and finalized
 * on the shared connection.
 */
#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// The SQL engine's math functions reach the C library's through the functions loaded on first
// use: each must land on its own namesake, with its arguments in their order.
TEST(MathOnFirstUse, SqlMathFunctionsGiveTheLibraryAnswers) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Rounding to six places keeps the last bits of a double out of the compared text. Some rows
  // catch near misses: atan2(1, 2) gives 0.463648 but 1.107149 with its arguments swapped, and
  // trunc(-2.7) gives -2.0 where a floor would give -3.0.
  const struct {
    const char* expression;
    const char* expected;
  } cases[] = {
      {"round(acos(0.5), 6)", "1.047198"},
      {"round(acosh(2), 6)", "1.316958"},
      {"round(asin(0.5), 6)", "0.523599"},
      {"round(asinh(1), 6)", "0.881374"},
      {"round(atan(1), 6)", "0.785398"},
      {"round(atanh(0.5), 6)", "0.549306"},
      {"round(cos(1), 6)", "0.540302"},
      {"round(cosh(1), 6)", "1.543081"},
      {"round(exp(1), 6)", "2.718282"},
      {"round(ln(10), 6)", "2.302585"},
      {"round(sin(1), 6)", "0.841471"},
      {"round(sinh(1), 6)", "1.175201"},
      {"sqrt(16)", "4.0"},
      {"round(tan(1), 6)", "1.557408"},
      {"round(tanh(1), 6)", "0.761594"},
      {"trunc(-2.7)", "-2.0"},
      {"round(atan2(1, 2), 6)", "0.463648"},
      {"round(atan2(2, 1), 6)", "1.107149"},
      {"mod(7.5, 2)", "1.5"},
      {"mod(-7.5, 2)", "-1.5"},
      {"pow(2, 10)", "1024.0"},
      {"pow(10, -1)", "0.1"},
  };
  for (const auto& c : cases) {
    sqlite3_stmt* statement = nullptr;
    const std::string sql = std::string("SELECT ") + c.expression;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << c.expression << ": " << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW) << c.expression;
    // The text belongs to the statement, so it has to be compared before the finalize below frees
    // it.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), c.expected)
        << c.expression;
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
}

}  // namespace
