/*
 * Runs the rename on annotation files and a registry under a test root. The tests cover escaping
 * and reading back a title, changing row and title together, returning to the old bytes after a
 * registry failure or a readback mismatch, and the checks made before anything is written. The
 * fixture adds one conversation, and its helpers build the target, the annotation and the call. No
 * matching registry row exists at the start, so a test that needs one adds it.
 */
#include <gtest/gtest.h>

#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "providers/antigravity/antigravity_cli_files.h"
#include "providers/antigravity/antigravity_cli_locations.h"
#include "providers/antigravity/antigravity_cli_provider.h"
#include "providers/antigravity/journal/operation_journal_queries.h"
#include "registry/registry_lock.h"
#include "registry/registry_transaction.h"
#include "support/antigravity_cli_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::kAgyConversation;
using testing::read_file;
using testing::write_file;

class AntigravityCliRename : public ::testing::Test {
 protected:
  // A title is refused for a conversation without a database, so one is set up before each test
  // body.
  AntigravityCliRename() { root.add_conversation(kAgyConversation, root.work()); }

  fs::path annotation() const { return antigravity_cli_annotation_path(kAgyConversation); }
  // Makes the parent folder first, so a test can call it before anything else has written there.
  void write_annotation(const std::string& text) const {
    fs::create_directories(annotation().parent_path());
    write_file(annotation(), text);
  }
  AgentRecord target() const {
    // The id carries a prefix, so each rename of this target also goes through the prefix removal.
    return testing::sendable_agent("Old Name", "antigravity_cli",
                                   std::string("antigravity-cli:session:") + kAgyConversation);
  }
  // With `required` true, a registry that does not commit undoes the title; with false, the native
  // title alone is enough.
  RenameResult rename(const std::string& name, bool required) const {
    return rename_antigravity_cli_provider({target(), name, required}, root.options());
  }
  std::vector<AgentRecord> rows() const { return load_agents(Registry(agents_registry_path())); }

  testing::AntigravityCliRoot root;
};

TEST_F(AntigravityCliRename, TitlesRoundTripThroughTheAnnotation) {
  // Two title lines, one indented, and no final line feed. The rewrite must drop both titles, keep
  // the comment, the blank line and the summary in order, and end the last line.
  write_annotation("# comment\ntitle: \"one\"\n\n  title:\"two\"\nsummary: \"kept\"");
  std::string error;
  // Ends in a backslash, which has to be doubled in the file or it would escape the closing quote.
  // The tab is stored as a backslash and "t".
  const std::string title = "say \"hi\"\tto C:\\work\\";
  // The blanks added around the title must be gone from the file and from the value read back.
  ASSERT_TRUE(write_antigravity_cli_title(kAgyConversation, "  " + title + " ", error)) << error;
  EXPECT_EQ(read_file(annotation()),
            "title:\"say \\\"hi\\\"\\tto C:\\\\work\\\\\"\n# comment\n\nsummary: \"kept\"\n");
  EXPECT_EQ(read_antigravity_cli_title(kAgyConversation), title);

  // This conversation was not added, so it has no database and the write must fail, naming the
  // path.
  EXPECT_FALSE(write_antigravity_cli_title(testing::kAgyOtherConversation, "x", error));
  EXPECT_EQ(
      error,
      "Antigravity CLI conversation DB does not exist: " +
          antigravity_cli_conversation_database_path(testing::kAgyOtherConversation).string());
}

TEST_F(AntigravityCliRename, TheRowAndTheTitleChangeTogether) {
  testing::add_agents({target()});
  const RenameResult result = rename("  New Name ", true);
  ASSERT_TRUE(result.accepted) << result.error;
  EXPECT_EQ(result.state, "renamed_provider_session_and_registry");
  EXPECT_EQ(result.verification_state, "verified");
  EXPECT_EQ(result.verified_provider_title, "New Name");
  // The name the row had before the rename, taken inside the transaction.
  EXPECT_EQ(result.spare_text, "Old Name");
  EXPECT_TRUE(result.spare_flag);
  EXPECT_EQ(read_antigravity_cli_title(kAgyConversation), "New Name");
  EXPECT_NE(result.evidence.find(" verification=readback_match registry_commit=true"),
            std::string::npos);
  for (const AgentRecord& row : rows()) {
    if (row.provider != "antigravity_cli") continue;
    // The row is edited in place, so its `agent_id` must survive the new name.
    EXPECT_EQ(row.agent_id, target().agent_id);
    EXPECT_EQ(row.display_name, "New Name");
    EXPECT_NE(std::find(row.aliases.begin(), row.aliases.end(), "Old Name"), row.aliases.end());
    EXPECT_EQ(row.source, "antigravity_cli_native_annotation_rename");
  }

  // Without a row and no commit required the native title still counts.
  fs::remove(agents_registry_path());
  const RenameResult native = rename("Third", false);
  EXPECT_TRUE(native.accepted);
  EXPECT_EQ(native.state, "renamed_provider_session");
  EXPECT_EQ(native.agent.display_name, "Third");
  EXPECT_TRUE(native.evidence.ends_with("registry_commit=not_requested_or_row_absent"));
}

TEST_F(AntigravityCliRename, AFailedRequiredCommitPutsTheAnnotationBack) {
  // A missing row: the annotation that did not exist is removed again.
  RenameResult result = rename("New Name", true);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.error, "the exact Antigravity CLI registry row was not found");
  EXPECT_EQ(result.verification_state, "registry_commit_failed_native_rollback_verified");
  // The snapshot noted that there was no file, so the rollback must remove the new one and not
  // leave it empty.
  EXPECT_FALSE(fs::exists(annotation()));

  // A registry held past the deadline: the old bytes come back exactly.
  testing::add_agents({target()});
  // Only a byte-for-byte restore brings this text back. Writing the old title again would lose the
  // space after the colon and add a final line feed, as the first test shows.
  const std::string before = "title: \"Old\\tName\"\r\nsummary: 'x'\n\\odd";
  write_annotation(before);
  // Holds the registry lock while the rename runs. The title is written first, so the timeout
  // comes when the annotation has already changed and there is something to undo.
  testing::LockHolderProcess holder(registry_lock_path(agents_registry_path()));
  result = rename("New Name", true);
  EXPECT_FALSE(result.accepted);
  EXPECT_TRUE(result.error.starts_with("Antigravity CLI registry transaction lock_timeout"))
      << result.error;
  EXPECT_EQ(result.verification_state, "registry_commit_failed_native_rollback_verified");
  EXPECT_TRUE(result.evidence.ends_with("registry_commit=false native_rollback=verified"));
  EXPECT_EQ(read_file(annotation()), before);
}

TEST_F(AntigravityCliRename, AReadbackMismatchRestoresTheSnapshot) {
  write_annotation("title: \"Before\"\n");
  // Longer than any whole-file read takes in, so it never reads back.
  const std::string huge(kMaxFileTextBytes + 1, 'x');
  // No registry commit is required here, so the restore can only come from the readback check.
  const RenameResult result = rename(huge, false);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.error, "Antigravity CLI title readback did not match the requested title");
  EXPECT_EQ(read_file(annotation()), "title: \"Before\"\n");
}

TEST_F(AntigravityCliRename, IdsAndOwnershipAreCheckedFirst) {
  RenameRequest bad{target(), "x", true};
  // The prefix is a known one, so the part after it is what fails the UUID check; the evidence
  // still shows the full id.
  bad.target.provider_session_id = "antigravity_cli:conversation:not-a-uuid";
  RenameResult result = rename_antigravity_cli_provider(bad, root.options());
  EXPECT_EQ(result.error, "Antigravity CLI target does not contain a valid conversation UUID");
  EXPECT_EQ(result.evidence, "provider_session_id=antigravity_cli:conversation:not-a-uuid");

  // A conversation of this test alone, since the locks are shared with other tests.
  const std::string conversation = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
  const fs::path workspace = root.state.temp() / "held-workspace";
  fs::create_directories(workspace);
  root.add_conversation(conversation, workspace);
  AntigravityCliOptions options = root.options();
  // This wait appears in the expected evidence below as "100 ms", so the two must change together.
  options.ownership_wait = std::chrono::milliseconds(100);
  // Only the workspace is held, so the rename gets the conversation lock and fails on the second
  // one. The key must be built as the rename builds it, or the two would not meet.
  AntigravityCliOwnership held =
      acquire_antigravity_cli_ownership("create:" + path_identity_key(workspace));
  RenameRequest request{target(), "x", true};
  request.target.provider_session_id = "antigravity_cli:conversation:" + conversation;
  result = rename_antigravity_cli_provider(request, options);
  EXPECT_EQ(result.error, "Could not acquire Antigravity CLI workspace ownership");
  EXPECT_EQ(result.evidence, "Antigravity CLI operation ownership timed out after 100 ms");
  // Both locks are taken before the title is written, so a timeout must leave no annotation
  // behind.
  EXPECT_FALSE(fs::exists(antigravity_cli_annotation_path(conversation)));
}

}  // namespace
}  // namespace tamrel
