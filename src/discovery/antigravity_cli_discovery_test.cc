/*
 * Exercises CLI conversation discovery against a temporary home, state and PATH layout, after a
 * check of the text helpers it relies on. The fixture points the environment at the temporary
 * folder, and each test writes just the records, cache, databases and annotations its case needs
 * before running discovery. Expected row positions follow from the order of the passes: table
 * entries by ascending id, then ids found only as databases.
 */
#include "discovery/antigravity_cli_discovery.h"

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "providers/antigravity/antigravity_cli_locations.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr const char* kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// This id sorts between the other two, yet its row comes last below because only the database walk
// finds it.
constexpr const char* kC = "16fd2706-8baf-433b-82eb-8c7fada847da";

TEST(AntigravityCliLocations, TextHelpers) {
  // An unknown escape loses its backslash and keeps its letter, so \q becomes q, while a single
  // backslash at the very end stays.
  EXPECT_EQ(unescape_backslash_sequences("a\\nb\\qc\\"), "a\nbqc\\");
  EXPECT_EQ(unescape_backslash_sequences("\\t\\r\\\\"), "\t\r\\");
  EXPECT_TRUE(is_uuid_text("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950g"));
  EXPECT_FALSE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e0"));
  // The length is right here; only the first hyphen sits one place too far along.
  EXPECT_FALSE(is_uuid_text("0f8fad5bd-9cb-469f-a165-70867728950e"));
}

class AntigravityCliDiscovery : public ::testing::Test {
 protected:
  // Declared first because the members below build their values from its path, and members are
  // initialised in declaration order.
  TempDir dir;
  ScopedEnv profile{"USERPROFILE", (dir.path() / "home").string()};
  ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  ScopedEnv path{"PATH", (dir.path() / "bin").string()};
  fs::path data = dir.path() / "home" / ".gemini" / "antigravity-cli";
  fs::path agy = dir.path() / "bin" / "agy";

  void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    write_file(file, text);
  }
  void install_agy() {
    put(agy, "#!/bin/sh\n");
    // Gives the stub execute permission, so that it can pass for a program on PATH.
    fs::permissions(agy, fs::perms::owner_all);
  }
  // Has to match the folder layout that discovery builds under the state root, or the records
  // written here would not be found.
  fs::path record(const std::string& id) {
    return resolve_state_root() / "providers" / "antigravity_cli" / "conversations" / id /
           "workspace.txt";
  }
};

TEST_F(AntigravityCliDiscovery, WithoutAgyNothingIsRead) {
  DiscoveryReport report = discover_antigravity_cli_conversations("");
  EXPECT_EQ(report.issues, std::vector<std::string>{"Antigravity CLI executable was not found"});
  // The four locations are listed although the run stops at the missing executable.
  EXPECT_EQ(report.searched_locations.size(), 4u);
  EXPECT_EQ(find_antigravity_cli_executable(), fs::path());
  install_agy();
  EXPECT_EQ(find_antigravity_cli_executable(), agy);
}

TEST_F(AntigravityCliDiscovery, RowsFromRecordsCacheAndDatabases) {
  install_agy();
  fs::path ws = dir.path() / "ws" / "project";
  fs::create_directories(ws);
  // The padding and the newline check that a record's text is trimmed before use.
  put(record(kA), "  " + ws.string() + "\n");
  // This record points to a folder that is never created, so the cache entry for the same id below
  // takes its place. The cache's second value, "short", is no UUID and is dropped.
  put(record(kB), (dir.path() / "gone").string());
  put(record("not-a-uuid"), ws.string());
  put(data / "cache" / "last_conversations.json",
      "{\"" + ws.string() + "\":\"" + kB + "\",\"/x\":\"short\"}");
  for (const char* id : {kA, kB, kC}) put(data / "conversations" / (std::string(id) + ".db"), "");
  put(data / "conversations" / "notes.db", "");
  put(data / "annotations" / (std::string(kC) + ".pbtxt"), "x: 1\ntitle: \"Named \\\"chat\\\"\"\n");

  DiscoveryReport report = discover_antigravity_cli_conversations("");
  ASSERT_EQ(report.rows.size(), 3u);
  const DiscoveredAgent& a = report.rows[0];
  EXPECT_EQ(a.display_name, "Antigravity CLI project");
  EXPECT_EQ(a.status, "active");
  EXPECT_TRUE(a.sendable);
  EXPECT_EQ(a.source, "antigravity_cli_tamrel_workspace_record");
  // A row without an annotation has four evidence strings in the order id, database, executable,
  // cwd, hence the last place here and index 2 for the executable.
  EXPECT_EQ(a.evidence.back(), "cwd=" + ws.string());
  EXPECT_EQ(a.evidence[2], "agy=" + agy.string());
  const DiscoveredAgent& b = report.rows[1];
  EXPECT_EQ(b.source, "antigravity_cli_last_conversations_json");
  EXPECT_EQ(b.status, "active");
  const DiscoveredAgent& c = report.rows[2];
  EXPECT_EQ(c.display_name, "Named \"chat\"");
  // This id has a database and an annotation but no known workspace, so it is named from the
  // annotation yet stale. The enrollment proof is set whatever the status.
  EXPECT_EQ(c.source, "antigravity_cli_native_annotation");
  EXPECT_EQ(c.status, "stale");
  EXPECT_FALSE(c.sendable);
  EXPECT_TRUE(c.has_enrollment_proof);
  EXPECT_EQ(c.last_error, "Antigravity CLI conversation workspace cwd is not known");
  // Two databases already reported from the table, and one whose name is no id.
  EXPECT_EQ(report.skipped, 3);
}

TEST_F(AntigravityCliDiscovery, StaleWorkspaceAndFallbackNames) {
  install_agy();
  put(record(kA), (dir.path() / "gone").string());
  put(data / "conversations" / (std::string(kA) + ".db"), "");
  // The blank first title line ends the search, so "Later" is not used and the name falls back to
  // the missing folder's last component, "gone", which is what the target asks for.
  put(data / "annotations" / (std::string(kA) + ".pbtxt"), "title:\ntitle: \"Later\"\n");
  DiscoveryReport report = discover_antigravity_cli_conversations("Antigravity CLI gone");
  ASSERT_EQ(report.rows.size(), 1u);
  EXPECT_EQ(report.rows[0].last_error, "Antigravity CLI conversation cwd no longer exists");
  // The trailing slash leaves no filename, so the id prefix is used, just as for the blank cwd.
  EXPECT_EQ(antigravity_cli_fallback_title(kA, "/some/dir/"), "Antigravity CLI 0f8fad5b");
  EXPECT_EQ(antigravity_cli_fallback_title(kA, "  "), "Antigravity CLI 0f8fad5b");
}

TEST_F(AntigravityCliDiscovery, MissingConversationsFolder) {
  install_agy();
  put(record(kA), dir.path().string());
  DiscoveryReport report = discover_antigravity_cli_conversations("");
  EXPECT_TRUE(report.rows.empty());
  // The one record has a valid id and an existing cwd but no database, so it is counted as skipped
  // before the missing folder is noted.
  EXPECT_EQ(report.skipped, 1);
  EXPECT_EQ(report.issues,
            std::vector<std::string>{"Antigravity CLI conversations directory was not found"});
}

}  // namespace
}  // namespace tamrel
