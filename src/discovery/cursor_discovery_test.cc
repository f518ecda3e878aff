/*
 * Checks the composer discovery from the text helpers up to whole reports. The first tests feed
 * the JSON array scanner and the UUID check directly. The fixture then gives each later test its
 * own Cursor database path inside a temporary folder, and the tests fill that database with a
 * header table, an item table or plain text before running the discovery. Together they pin down
 * how the two storage forms merge, which composers are skipped and what blocks sending.
 */
#include "discovery/cursor_discovery.h"

#include <gtest/gtest.h>

#include "foundation/text.h"
#include "providers/codex_cursor/cursor_composer_headers.h"
#include "providers/vscode/patch_status_gates.h"
#include "support/discovery_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::discovery_sqlite_exec;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr const char* kUuidA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUuidB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class CursorDiscovery : public ::testing::Test {
 protected:
  // The order of these members matters: the folder comes first, the variables that point into it
  // next, and the database path last, once both variables are set.
  TempDir dir;
  ScopedEnv app_data{"APPDATA", (dir.path() / "roaming").string()};
  ScopedEnv local{"LOCALAPPDATA", dir.path().string()};
  fs::path db = cursor_state_db_path();

  // SQLite can create a missing database file but not the folder that holds it.
  void SetUp() override { fs::create_directories(db.parent_path()); }

  // Makes an SQL text literal by doubling inner quotes: it's becomes 'it''s'. JSON documents can
  // then be placed in a statement unchanged.
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  // Builds one batch that creates the table if needed and inserts the rows in the given order. A
  // second call in the same test adds rows instead of failing.
  void headers_table(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string sql = "create table if not exists composerHeaders(composerId text, value text);";
    for (const auto& [id, value] : rows)
      sql += "insert into composerHeaders values(" + quoted(id) + "," + quoted(value) + ");";
    discovery_sqlite_exec(db, sql);
  }

  // Stores the whole document under the single key composer.composerHeaders. The table is created
  // without an existence check, so call this once per test.
  void item_table(const std::string& document) {
    discovery_sqlite_exec(db,
                          "create table ItemTable(key text, value text);"
                          "insert into ItemTable values('composer.composerHeaders'," +
                              quoted(document) + ");");
  }
};

TEST(ExtractJsonArrayObjects, ReadsTheDocumentsOwnMember) {
  // The brace inside the string does not close the first object, and the inner object of the
  // second stays part of it instead of becoming a result of its own.
  EXPECT_EQ(
      extract_json_array_objects(R"({"allComposers":[{"a":"}"},{"b":{"c":1}}]})", "allComposers"),
      (std::vector<std::string>{R"({"a":"}"})", R"({"b":{"c":1}})"}));
  // Elements that are not objects are passed over, the bracket inside "x]" does not end the array,
  // and spaces before the key and its colon are allowed.
  EXPECT_EQ(extract_json_array_objects(R"( {"k" : ["x]", {"a":1}, 2]})", "k"),
            std::vector<std::string>{R"({"a":1})"});
  // A member of the same name nested deeper, or inside a string, is not the document's.
  EXPECT_EQ(
      extract_json_array_objects(R"({"x":{"k":[{"n":1}]},"s":"\"k\":[{}]","k":[{"a":2}]})", "k"),
      std::vector<std::string>{R"({"a":2})"});
  // With no member of that name at the top level, the nested one is not used as a substitute.
  EXPECT_TRUE(extract_json_array_objects(R"({"x":{"k":[{"n":1}]}})", "k").empty());
  // A text cut short keeps the objects before the cut.
  EXPECT_EQ(extract_json_array_objects(R"({"k":[{"a":1}, {"b":2)", "k"),
            std::vector<std::string>{R"({"a":1})"});
  EXPECT_TRUE(extract_json_array_objects(R"({"other":[{"a":1}]})", "k").empty());
}

TEST(CanonicalUuid, Shape) {
  EXPECT_TRUE(is_uuid_text(kUuidA));
  // Upper-case hex digits are accepted as well.
  EXPECT_TRUE(is_uuid_text("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  // An underscore is no hex digit, although length and hyphens are right.
  EXPECT_FALSE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950_"));
  // Still 36 characters, but the first hyphen sits one place too late.
  EXPECT_FALSE(is_uuid_text("0f8fad5bd-9cb-469f-a165-70867728950e"));
  // One digit short, 35 characters in all.
  EXPECT_FALSE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950"));
}

TEST_F(CursorDiscovery, MissingDatabaseAndEmptyTables) {
  DiscoveryReport missing = discover_cursor_composers("");
  EXPECT_EQ(missing.issues,
            std::vector<std::string>{"Cursor global state database was not found: " + db.string()});
  EXPECT_EQ(missing.searched_locations, std::vector<std::string>{db.string()});

  // This table has an id column but no value column. That counts as having no headers, not as a
  // failed query, so the issue below is the one for missing headers.
  discovery_sqlite_exec(db,
                        "create table composerHeaders(composerId text);"
                        "insert into composerHeaders values('x');");
  DiscoveryReport empty = discover_cursor_composers("");
  EXPECT_EQ(empty.issues,
            std::vector<std::string>{"Cursor composer headers were not found in composerHeaders or "
                                     "ItemTable."});
  EXPECT_TRUE(empty.rows.empty());
}

TEST_F(CursorDiscovery, MergesBothStorageForms) {
  // Each source holds only part of a composer. The first gets its time from this table and its
  // name from the item table; the second gets its name here and its archived flag there. The time
  // is in milliseconds: 1767225600000 / 1000 = 1767225600 seconds, the start of 2026 in UTC.
  headers_table({{kUuidA, R"({"isArchived":false,"lastUpdatedAt":1767225600000})"},
                 {kUuidB, R"({"name":"Archived work"})"}});
  // A list of the same name nested in another member is not the document's.
  item_table(R"({"x":{"allComposers":[{"composerId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
             R"("name":"Nested decoy"}]},"allComposers":[],"composers":[{"composerId":")" +
             std::string(kUuidA) + R"(","name":"Parser refactor"},{"composerId":")" + kUuidB +
             R"(","isArchived":true}]})");
  DiscoveryReport report = discover_cursor_composers("");
  ASSERT_EQ(report.rows.size(), 2u);
  const DiscoveredAgent& active = report.rows[0];
  // The composer's own time is its last activity.
  EXPECT_EQ(active.last_seen_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(active.display_name, "Parser refactor");
  EXPECT_EQ(active.provider_session_id, std::string("cursor:composer:") + kUuidA);
  EXPECT_EQ(active.status, "active");
  EXPECT_TRUE(active.sendable);
  // Both sources are named, joined by a plus sign, because both contributed to this row.
  EXPECT_EQ(active.evidence,
            (std::vector<std::string>{"source=composerHeaders+ItemTable:composer.composerHeaders",
                                      std::string("composer_id=") + kUuidA}));
  EXPECT_EQ(report.rows[1].status, "archived");
  EXPECT_EQ(report.rows[1].last_error, "Cursor composer is archived");
  EXPECT_FALSE(report.rows[1].sendable);
}

TEST_F(CursorDiscovery, UntitledComposersNeedTheirExactId) {
  std::string odd = "0f8fad5b-d9cb-469f-a165-70867728950_";
  // A value that is not JSON still leaves a header, only without a title. The second composer has
  // a title, but its id ends in an underscore and so fails the UUID check.
  headers_table({{kUuidA, "not json"}, {odd, R"({"title":"Odd id chat"})"}});
  DiscoveryReport full = discover_cursor_composers("");
  EXPECT_EQ(full.skipped, 1);
  ASSERT_EQ(full.rows.size(), 1u);
  EXPECT_EQ(full.rows[0].status, "evidence_only");
  EXPECT_EQ(full.rows[0].last_error, "Cursor composer id is not a stable UUID");

  // The spaces around the target are trimmed. Naming the exact id admits the untitled composer,
  // which then shows its session id as its name.
  DiscoveryReport by_id = discover_cursor_composers(std::string(" ") + kUuidA + " ");
  ASSERT_EQ(by_id.rows.size(), 1u);
  EXPECT_EQ(by_id.rows[0].display_name, std::string("cursor:composer:") + kUuidA);
  EXPECT_EQ(by_id.rows[0].evidence.back(),
            "title=pending; exact session metadata used for targeted enrollment");

  // The same id in upper case passes the title gate, which ignores case, so nothing is skipped. It
  // then fails the target filter, which compares ids exactly, so there is no row either.
  std::string upper = std::string("cursor:composer:") + "0F8FAD5B-D9CB-469F-A165-70867728950E";
  DiscoveryReport by_upper = discover_cursor_composers(upper);
  EXPECT_TRUE(by_upper.rows.empty());
  EXPECT_EQ(by_upper.skipped, 0);
}

TEST_F(CursorDiscovery, UnhealthyPatchBlocksSending) {
  // Title and id are both good, so only the status file written below can keep this composer from
  // being active.
  headers_table({{kUuidA, R"({"name":"Patched chat"})"}});
  fs::create_directories(cursor_patch_status_path().parent_path());
  write_file(cursor_patch_status_path(), R"({"provider":"cursor","patch_status":"failed"})");
  DiscoveryReport report = discover_cursor_composers("");
  ASSERT_EQ(report.rows.size(), 1u);
  EXPECT_EQ(report.rows[0].status, "unhealthy");
  EXPECT_FALSE(report.rows[0].sendable);
  EXPECT_FALSE(report.rows[0].last_error.empty());
  // The patch evidence is added while the status is chosen, ahead of the source and id entries,
  // hence index 0.
  EXPECT_EQ(report.rows[0].evidence[0], "patch_status=" + cursor_patch_status_path().string());
}

TEST_F(CursorDiscovery, QueryFailureDropsCollectedRows) {
  // The file exists, so the check for a missing database passes and the failure comes from reading
  // it.
  write_file(db, "this is not a database file, only text that sqlite will refuse");
  DiscoveryReport report = discover_cursor_composers("");
  ASSERT_EQ(report.issues.size(), 1u);
  // Only the prefix is compared, since the rest is the text of the caught error.
  EXPECT_TRUE(report.issues[0].starts_with("Cursor native SQLite discovery query failed: "));
  EXPECT_TRUE(report.rows.empty());
}

}  // namespace
}  // namespace tamrel
