/*
 * Exercises the mailbox view against real files in a temporary folder, and its text helpers on
 * plain strings. The folder tests store messages through the mailbox store, add a broken or
 * foreign file by hand, reload, and then check rows, selection and what is left on disk. Steps
 * within a test build on each other: the selection checks depend on which messages were stored
 * before them. Expected texts are spelled out in full, so a change in wording or line ends shows
 * up here.
 */
#include "mailbox/mailbox_view.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

MailboxMessage message(const std::string& id, const std::string& received_at,
                       const std::string& body = "hello") {
  MailboxMessage m;
  m.message_id = id;
  m.test_id = "t-" + id;
  m.received_at = received_at;
  m.target_display_name = "Tamrel Mailbox";
  m.provider = "cursor";
  m.provider_session_id = "tamrel_mailbox:default";
  m.sender_resolved = true;
  m.sender_name = "Ada";
  m.sender_node = "local";
  m.sender_source = "explicit_agent";
  m.final_visible_body = body;
  m.body_bytes = body.size();
  m.delivery_method = "tamrel_mailbox_atomic_spool";
  return m;
}

// ASSERT_TRUE returns from this helper only, so a failed store marks the test as failed while the
// test body runs on.
void store(const fs::path& dir, const MailboxMessage& m) {
  ASSERT_TRUE(store_mailbox_message(dir, m).committed) << m.message_id;
}

TEST(MailboxView, PreviewCutsBytesAndFoldsWhiteSpace) {
  std::string long_body;
  for (int i = 0; i < 20; ++i) long_body += "line " + std::to_string(i) + "\n\n";
  // The loop makes 10 lines of 8 bytes and 10 of 9, 170 in all, and the resize adds 30 x's.
  // Folding each double newline into one space leaves 180 bytes. The cut keeps 157 of them, ending
  // in x's, so trimming removes nothing and the dots bring the result to exactly 160.
  long_body.resize(200, 'x');
  const std::string preview = one_line_preview(long_body, 160);
  EXPECT_EQ(preview.size(), 160u);
  EXPECT_TRUE(preview.ends_with("..."));
  EXPECT_EQ(preview.find('\n'), std::string::npos);
  EXPECT_TRUE(preview.starts_with("line 0 line 1 line 2"));
  const std::string exact(160, 'a');
  EXPECT_EQ(one_line_preview(exact, 160), exact);
  // A cut that ends in white space is trimmed before the dots.
  EXPECT_EQ(one_line_preview("abcd efgh", 8), "abcd...");
  EXPECT_EQ(one_line_preview(" \t\r\n lead  and\ttrail \n", 160), "lead and trail");
  // A limit of 3 leaves no room for text before the dots, so the cut is plain.
  EXPECT_EQ(one_line_preview("abcdef", 3), "abc");
  EXPECT_EQ(one_line_preview("", 160), "");
}

TEST(MailboxView, DetailsOfAWellFormedAndAMalformedRecord) {
  // The body has 4 + 2 + 4 = 10 bytes, the figure expected after "Stored body bytes".
  MailboxMessage m = message("m1", "2026-01-01T00:00:00Z", "Body\r\nmore");
  m.source_path = "/state/m1.json";
  EXPECT_EQ(format_message_details(m),
            "Received: 2026-01-01T00:00:00Z\r\nSender: Ada\r\nSender node: local\r\n"
            "Sender source: explicit_agent\r\nProvider: cursor\r\n"
            "Provider session: tamrel_mailbox:default\r\nTest ID: t-m1\r\nMessage ID: m1\r\n"
            "Delivery method: tamrel_mailbox_atomic_spool\r\nStored body bytes: 10\r\n"
            "File: /state/m1.json\r\n\r\nBody\r\nmore");
  MailboxMessage bad;
  bad.source_path = "/state/bad.json";
  bad.invalid = true;
  // This text, not the invalid flag, makes the details take the malformed form.
  bad.read_error = "could not read mailbox message file";
  EXPECT_EQ(format_message_details(bad),
            "Malformed mailbox record\r\nFile: /state/bad.json\r\nError: could not read mailbox "
            "message file");
}

TEST(MailboxView, ReloadListsMalformedRowsAndKeepsTheSelection) {
  testing::TempDir dir;
  MailboxView view;
  view.messages_dir = dir.path() / "messages";
  // The test has not created the folder yet; a reload must take that as an empty mailbox, not as
  // an error.
  MailboxReloadResult reload = reload_mailbox_view(view);
  EXPECT_TRUE(reload.ok);
  EXPECT_EQ(reload.message_count, 0u);
  EXPECT_TRUE(build_mailbox_list_entries(view).empty());

  for (int i = 1; i <= 4; ++i) {
    store(view.messages_dir,
          message("m" + std::to_string(i), "2026-01-0" + std::to_string(i) + "T00:00:00Z"));
  }
  // A file that does not parse must still become a row: four messages and this one make five.
  write_file(view.messages_dir / "broken.json", "{not json");
  reload = reload_mailbox_view(view);
  ASSERT_TRUE(reload.ok);
  EXPECT_EQ(reload.message_count, 5u);
  EXPECT_EQ(reload.malformed_count, 1u);

  const std::vector<MailboxListEntry> entries = build_mailbox_list_entries(view);
  // Newest first; the malformed record has no time and sorts last.
  EXPECT_EQ(entries[0].message_id, "m4");
  const MailboxListEntry& bad = entries.back();
  EXPECT_TRUE(bad.malformed);
  EXPECT_EQ(bad.sender, "[malformed record]");
  EXPECT_EQ(bad.preview, one_line_preview(bad.error, 160));
  EXPECT_FALSE(bad.error.empty());
  EXPECT_EQ(entries[0].provider_and_run, "cursor / t-m4");

  // The selected third row keeps its row when an older message arrives, and follows its
  // message when a newer one arrives above it.
  ASSERT_TRUE(select_mailbox_message(view, 2));
  EXPECT_EQ(view.messages[2].message_id, "m2");
  // The order so far is m4, m3, m2, m1, broken. m0 goes in below m1, so m2 stays at index 2; m5
  // later goes on top and pushes it to 3.
  store(view.messages_dir, message("m0", "2025-12-31T00:00:00Z"));
  reload = reload_mailbox_view(view);
  EXPECT_TRUE(reload.selection_kept);
  EXPECT_EQ(view.selected_index, 2u);
  MailboxMessage newer = message("m5", "2026-01-09T00:00:00Z");
  // Without a test id the row shows the provider alone, with no " / " after it.
  newer.test_id.clear();
  store(view.messages_dir, newer);
  reload = reload_mailbox_view(view);
  EXPECT_TRUE(reload.selection_kept);
  ASSERT_TRUE(view.has_selection);
  EXPECT_EQ(view.selected_index, 3u);
  EXPECT_EQ(view.messages[3].message_id, "m2");
  EXPECT_EQ(build_mailbox_list_entries(view)[0].provider_and_run, "cursor");
  EXPECT_EQ(selected_message_body(view), "hello");

  // A malformed selection has details but no body to copy.
  ASSERT_TRUE(select_mailbox_message(view, view.messages.size() - 1));
  EXPECT_EQ(selected_message_body(view), "");
  EXPECT_TRUE(selected_message_details(view).starts_with("Malformed mailbox record\r\n"));
  // An index equal to the size is one past the end and must be refused.
  EXPECT_FALSE(select_mailbox_message(view, view.messages.size()));

  // A selected message that is gone leaves nothing selected.
  ASSERT_TRUE(select_mailbox_message(view, 0));
  fs::remove(view.messages[0].source_path);
  reload = reload_mailbox_view(view);
  EXPECT_FALSE(reload.selection_kept);
  EXPECT_FALSE(view.has_selection);
  EXPECT_EQ(selected_message_details(view), "");
}

TEST(MailboxView, ClearRemovesMessageFilesAndKeepsFolders) {
  testing::TempDir dir;
  MailboxView view;
  view.messages_dir = dir.path() / "messages";
  store(view.messages_dir, message("a", "2026-01-01T00:00:00Z"));
  store(view.messages_dir, message("b", "2026-01-02T00:00:00Z"));
  // This entry is a folder and its extension is ".lock", so it fails both conditions of the clear;
  // notes.txt fails on the extension alone.
  fs::create_directories(view.messages_dir / "b.json.lock");
  write_file(view.messages_dir / "notes.txt", "kept");
  reload_mailbox_view(view);
  ASSERT_EQ(view.messages.size(), 2u);
  const MailboxClearResult cleared = clear_mailbox_messages(view);
  EXPECT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.removed_count, 2u);
  EXPECT_EQ(cleared.failed_count, 0u);
  EXPECT_TRUE(fs::is_directory(view.messages_dir / "b.json.lock"));
  EXPECT_TRUE(fs::exists(view.messages_dir / "notes.txt"));
  EXPECT_TRUE(view.messages.empty());
  // The store's index and lock stay; a message of a cleared id can be stored again.
  store(view.messages_dir, message("a", "2026-01-03T00:00:00Z"));
  reload_mailbox_view(view);
  EXPECT_EQ(view.messages.size(), 1u);

  MailboxView missing;
  missing.messages_dir = dir.path() / "none";
  // A leftover record proves that the list is emptied even when the folder does not exist.
  missing.messages.push_back(message("x", "t"));
  const MailboxClearResult none = clear_mailbox_messages(missing);
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.removed_count, 0u);
  EXPECT_TRUE(missing.messages.empty());
}

TEST(MailboxView, DisplayTextWidensBytesOfInvalidUtf8) {
  EXPECT_EQ(utf8_to_wide(""), "");
  EXPECT_EQ(utf8_to_wide("caf\xC3\xA9 \xE2\x86\xBB"), "caf\xC3\xA9 \xE2\x86\xBB");
  // Latin-1 bytes: each becomes the character of its value.
  EXPECT_EQ(utf8_to_wide("caf\xE9!"), "caf\xC3\xA9!");
  // C3 A9 alone would be one valid character, but the FF makes the whole text invalid, so the
  // three bytes are widened one by one to C3 83, C2 A9 and C3 BF.
  EXPECT_EQ(utf8_to_wide("\xC3\xA9\xFF"), "\xC3\x83\xC2\xA9\xC3\xBF");
}

}  // namespace
}  // namespace tamrel
