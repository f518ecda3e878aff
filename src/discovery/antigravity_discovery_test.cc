/*
 * Covers the title helpers first and then whole discovery runs over a temporary editor layout. The
 * fixture redirects the home and both application data folders, so the files written through it
 * are the ones discovery scans. The runs check how titles from several files compete for one
 * cascade, what is skipped and noted as an issue, and how missing delivery prerequisites change a
 * row without removing it.
 */
#include "discovery/antigravity_discovery.h"

#include <gtest/gtest.h>

#include "discovery/antigravity_titles.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(AntigravityTitles, Cleaning) {
  // Outer blanks, asterisks and a stray final H are removed. The three cases after it show the H
  // staying when it follows a capital or a digit, and when the title is only two characters long.
  EXPECT_EQ(clean_title_candidate("  **Parser cleanupH** "), "Parser cleanup");
  EXPECT_EQ(clean_title_candidate("Build ABH"), "Build ABH");
  EXPECT_EQ(clean_title_candidate("Step 2H"), "Step 2H");
  EXPECT_EQ(clean_title_candidate("aH"), "aH");
  EXPECT_FALSE(is_plausible_cascade_title("Timetable planner"));
  EXPECT_FALSE(is_plausible_cascade_title("Notes on the mcp server"));
  // The hex escape ends before the t, which is no hex digit, so the string holds one control byte
  // between two words.
  EXPECT_FALSE(is_plausible_cascade_title("Bad\x01title"));
  EXPECT_TRUE(is_plausible_cascade_title("Parser cleanup"));
}

TEST(AntigravityTitles, Extraction) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: no title
  };
  // In the first case the line break is a backslash and an n, as inside JSON text, and must still
  // end a line. In the second, the conversation heading wins although two objective lines come
  // before it.
  const Case cases[] = {
      {"### USER Objective:\\nRefine the parser\\nmore", "Refine the parser"},
      {"### USER Objective: please fix it\n### USER Objective: Good title\n"
       "## Conversation 1: Heading title",
       "Heading title"},
      {"## Conversation abc\nline\nmore: Heading later", "Heading later"},
      {"junk {\"name\": \"Named chat\"} junk", "Named chat"},
      {"title:\"Annotation title\"", "Annotation title"},
      {"<USER_REQUEST>\nRequest title<more", "Request title"},
      {"nothing here", nullptr},
  };
  // The input text is attached to each check, since a failure would otherwise not show which case
  // it came from.
  for (const Case& c : cases) {
    std::optional<std::string> title = extract_cascade_title(c.text);
    if (c.expected == nullptr) {
      EXPECT_FALSE(title) << c.text;
    } else {
      // The placeholder turns a missing title into an ordinary mismatch instead of reading an
      // empty optional.
      EXPECT_EQ(title.value_or("<none>"), c.expected) << c.text;
    }
  }
  // The first title field holds a value that is not accepted as a title, so the reader has to go
  // on to the display name.
  EXPECT_EQ(read_title_fields("title:\"please run it\" \"displayName\":\"Shown name\""),
            "Shown name");
}

class AntigravityDiscovery : public ::testing::Test {
 protected:
  // Has to stay the first member, as the environment values and the root below are built from its
  // path.
  TempDir dir;
  ScopedEnv profile{"USERPROFILE", (dir.path() / "home").string()};
  ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  ScopedEnv roaming{"APPDATA", (dir.path() / "roaming").string()};
  fs::path root = dir.path() / "home" / ".gemini" / "antigravity";

  void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    write_file(path, text);
  }
  // Creates both files that delivery depends on; the log text passed in decides whether an
  // endpoint is found.
  void prerequisites(const std::string& log) {
    put(dir.path() / "local" / "Programs" / "Antigravity" / "resources" / "bin" / "language_server",
        "x");
    put(dir.path() / "roaming" / "Antigravity" / "logs" / "main.log", log);
  }
};

TEST_F(AntigravityDiscovery, TitlesByPriorityAndPrerequisites) {
  prerequisites("started at https://127.0.0.1:4321/\n");
  // This cascade has an untitled annotation and a titled transcript. The annotation adds evidence
  // and the issue count, the transcript adds the name, and the final H is cleaned off.
  put(root / "annotations" / "c1.pbtxt", "no title here");
  put(root / "brain" / "c1" / ".system_generated" / "logs" / "transcript.jsonl",
      "{\"text\":\"### USER Objective:\\nTranscript titleH\"}");
  // Both files carry a good title for this id, and the annotation (30) outranks the database (20).
  put(root / "annotations" / "c2.pbtxt", "title:\"Annotation title\"");
  put(root / "conversations" / "c2.db", "## Conversation 9: Database title");
  // The only title here is judged implausible, so the entry stays unnamed: the database gets its
  // own issue and the cascade is skipped.
  put(root / "conversations" / "c3.db", "CREATE TABLE x; name: \"Timetable planner\"");
  // The path lacks the .system_generated folder, so it names no cascade and does not count as
  // skipped either.
  put(root / "brain" / "c4" / "logs" / "transcript.jsonl", "### USER Objective: Ignored");

  DiscoveryReport report = discover_antigravity_cascades("");
  ASSERT_EQ(report.rows.size(), 2u);
  const DiscoveredAgent& first = report.rows[0];
  EXPECT_EQ(first.display_name, "Transcript title");
  EXPECT_EQ(first.source, "antigravity_transcript_log");
  EXPECT_EQ(first.status, "active");
  EXPECT_TRUE(first.sendable);
  // Two file strings, annotation before transcript as in the scan order, and then the six fixed
  // ones.
  ASSERT_EQ(first.evidence.size(), 8u);
  EXPECT_TRUE(first.evidence[0].ends_with(" annotation_title=missing"));
  EXPECT_TRUE(first.evidence[1].starts_with("transcript_log="));
  EXPECT_EQ(first.evidence[2], "raw_conversation_id=c1");
  EXPECT_EQ(first.evidence[7], "delivery_prereq_agentapi_endpoint=present");
  EXPECT_EQ(report.rows[1].display_name, "Annotation title");
  EXPECT_EQ(report.rows[1].source, "antigravity_annotation_title");
  EXPECT_EQ(report.skipped, 1);  // c3: only an implausible title
  EXPECT_EQ(report.issues, (std::vector<std::string>{
                               "Antigravity annotations found but no title fields present: 1",
                               "Antigravity conversation DB read but no title found: " +
                                   (root / "conversations" / "c3.db").string()}));

  DiscoveryReport targeted = discover_antigravity_cascades("antigravity:cascade:c2");
  ASSERT_EQ(targeted.rows.size(), 1u);
  // The unnamed cascade is now ruled out by the target before its title is looked at, so nothing
  // is counted.
  EXPECT_EQ(targeted.skipped, 0);
}

TEST_F(AntigravityDiscovery, MissingPrerequisitesKeepRowsUnsendable) {
  put(root / "annotations" / "c1.pbtxt", "title:\"Some chat\"");
  DiscoveryReport absent = discover_antigravity_cascades("");
  EXPECT_EQ(absent.issues, (std::vector<std::string>{"Antigravity language_server was not found",
                                                     "Antigravity main.log was not found: " +
                                                         antigravity_main_log_path().string()}));
  ASSERT_EQ(absent.rows.size(), 1u);
  EXPECT_EQ(absent.rows[0].status, "delivery_prereqs_missing");
  EXPECT_EQ(absent.rows[0].last_error, "Antigravity delivery prerequisites are missing");
  // One file string and three id and title strings come first, which puts the language server at
  // index 4.
  EXPECT_EQ(absent.rows[0].evidence[4], "delivery_prereq_language_server=[missing]");

  // Both files now exist but the log has no address, so the two earlier issues give way to a
  // single one about the endpoint.
  prerequisites("no endpoint here");
  DiscoveryReport no_endpoint = discover_antigravity_cascades("");
  EXPECT_EQ(no_endpoint.issues,
            std::vector<std::string>{"Antigravity main.log did not contain a localhost "
                                     "language-server endpoint"});
  EXPECT_FALSE(no_endpoint.rows[0].sendable);
}

}  // namespace
}  // namespace tamrel
