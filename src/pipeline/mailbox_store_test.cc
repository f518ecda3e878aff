#include "pipeline/mailbox_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

MailboxMessage message(const std::string& id, const std::string& body = "hello") {
  MailboxMessage m;
  m.message_id = id;
  m.test_id = "t1";
  m.received_at = "2026-12-15T08:00:26Z";
  m.target_display_name = "Tamrel Mailbox";
  m.provider = "tamrel_mailbox";
  m.provider_session_id = "tamrel_mailbox:default";
  m.sender_resolved = true;
  m.sender_name = "Ada";
  m.sender_node = "local";
  m.sender_source = "explicit_agent";
  m.final_visible_body = body;
  m.delivery_method = "tamrel_mailbox_atomic_spool";
  return m;
}

MailboxStoreOptions quick_options() {
  MailboxStoreOptions options;
  options.lock_wait = std::chrono::milliseconds(100);
  options.lock_poll = std::chrono::milliseconds(5);
  return options;
}

TEST(MailboxStore, StoresOneFileNamedByTimeAndIdWithRealByteCount) {
  TempDir dir;
  MailboxMessage m = message("  abc  ");
  m.body_bytes = 999;
  const MailboxStoreResult result = store_mailbox_message(dir / "messages", m);
  ASSERT_TRUE(result.committed) << result.error;
  EXPECT_FALSE(result.idempotent);
  EXPECT_EQ(result.committed_path, dir / "messages" / "2026-12-15T08-00-26Z_abc.json");
  const std::string text = read_file(result.committed_path);
  EXPECT_EQ(result.stored_bytes, text.size());
  const auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["message_id"], "abc");
  EXPECT_EQ(json["body_bytes"], 5);
  EXPECT_EQ(json["schema_version"], 1);
  EXPECT_EQ(text.substr(0, 22), "{\n  \"schema_version\": ");

  const auto read = read_mailbox_messages(dir / "messages");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_FALSE(read[0].invalid) << read[0].read_error;
  EXPECT_TRUE(same_mailbox_content(read[0], message("abc")));
}

TEST(MailboxStore, RejectsUnsafeIdsAndBadBodiesBeforeTouchingTheFolder) {
  struct Case {
    std::string id;
    std::string body;
    std::string error;
  };
  const std::string id_error = "mailbox message_id is empty or contains unsafe filename characters";
  const std::vector<Case> cases = {
      {std::string(129, 'a'), "b", id_error},
      {"a.b", "b", id_error},
      {"a/b", "b", id_error},
      {"caf\xc3\xa9", "b", id_error},
      {"   ", "b", id_error},
      {"ok", "", "mailbox final_visible_body is empty"},
      {"ok", std::string(kMailboxMaxBodyBytes + 1, 'x'),
       "mailbox final_visible_body exceeds one MiB limit"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const MailboxStoreResult result =
        store_mailbox_message(dir / "messages", message(c.id, c.body));
    EXPECT_FALSE(result.committed);
    EXPECT_EQ(result.error, c.error) << c.id;
  }
  EXPECT_FALSE(fs::exists(dir / "messages"));

  EXPECT_TRUE(store_mailbox_message(dir / "m", message(std::string(128, 'a'))).committed);
  EXPECT_TRUE(
      store_mailbox_message(dir / "m", message("big", std::string(kMailboxMaxBodyBytes, 'x')))
          .committed);
}

TEST(MailboxStore, RepeatedDeliveryIsIdempotentAndOtherContentConflicts) {
  TempDir dir;
  const auto first = store_mailbox_message(dir / "m", message("id1"));
  MailboxMessage again = message("id1");
  again.received_at = "2026-12-15T09:00:00Z";
  const auto second = store_mailbox_message(dir / "m", again);
  EXPECT_TRUE(second.committed);
  EXPECT_TRUE(second.idempotent);
  EXPECT_EQ(second.committed_path, first.committed_path);
  EXPECT_EQ(second.stored_bytes, first.stored_bytes);

  const auto conflict = store_mailbox_message(dir / "m", message("id1", "other"));
  EXPECT_FALSE(conflict.committed);
  EXPECT_EQ(conflict.error, "mailbox message_id conflicts with different existing content: id1");
  EXPECT_EQ(read_mailbox_messages(dir / "m").size(), 1u);
}

TEST(MailboxStore, InvalidExistingFileOfTheSameIdDoesNotCount) {
  TempDir dir;
  MailboxMessage broken = message("id1");
  broken.sender_node.clear();
  write_file(dir / "m" / "2026-12-15T08-00-26Z_id1.json", render_mailbox_message_json(broken));
  const auto result = store_mailbox_message(dir / "m", message("id1"));
  ASSERT_TRUE(result.committed);
  EXPECT_FALSE(result.idempotent);
  const auto read = read_mailbox_messages(dir / "m");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_FALSE(read[0].invalid);
}

TEST(MailboxStore, LiveLockTimesOutButStaleLockIsTakenOver) {
  TempDir dir;
  fs::create_directories(dir / "m" / "id1.lock");
  const auto blocked = store_mailbox_message(dir / "m", message("id1"), quick_options());
  EXPECT_FALSE(blocked.committed);
  EXPECT_EQ(blocked.error,
            "timed out waiting for mailbox message lock: " + (dir / "m" / "id1.lock").string());

  fs::last_write_time(dir / "m" / "id1.lock",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto taken = store_mailbox_message(dir / "m", message("id1"), quick_options());
  EXPECT_TRUE(taken.committed) << taken.error;
  EXPECT_FALSE(fs::exists(dir / "m" / "id1.lock"));
}

TEST(MailboxStore, ReaderValidatesFilesAndListsNewestFirst) {
  TempDir dir;
  const fs::path d = dir / "m";
  MailboxMessage a = message("aaa");
  MailboxMessage b = message("bbb");
  write_file(d / "x_aaa.JSON", render_mailbox_message_json(a));
  write_file(d / "x_bbb.json", render_mailbox_message_json(b));
  write_file(d / "x_ccc.json.tmp.0123", render_mailbox_message_json(message("ccc")));
  write_file(d / "big.json", std::string(kMailboxMaxFileBytes + 1, ' '));
  std::string v2 = render_mailbox_message_json(message("v2"));
  v2.replace(v2.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
  write_file(d / "v2.json", v2);
  std::string no_bytes = render_mailbox_message_json(message("nob"));
  no_bytes.replace(no_bytes.find("\"body_bytes\": 0"), 15, "\"x\": 0");
  write_file(d / "nob.json", no_bytes);
  std::string word_bytes = render_mailbox_message_json(message("wb"));
  word_bytes.replace(word_bytes.find("\"body_bytes\": 0"), 15, "\"body_bytes\": \"many\"");
  write_file(d / "wb.json", word_bytes);

  std::map<std::string, MailboxMessage> by_file;
  const auto read = read_mailbox_messages(d);
  for (const auto& m : read) by_file[m.source_path.filename().string()] = m;
  EXPECT_EQ(by_file.count("x_ccc.json.tmp.0123"), 0u);
  EXPECT_FALSE(by_file["x_aaa.JSON"].invalid);
  EXPECT_EQ(by_file["big.json"].read_error, "mailbox message file exceeds read limit");
  EXPECT_EQ(by_file["v2.json"].read_error, "unsupported or missing mailbox schema_version");
  EXPECT_FALSE(by_file["nob.json"].invalid);
  EXPECT_EQ(by_file["nob.json"].body_bytes, 5u);
  EXPECT_EQ(by_file["wb.json"].read_error, "invalid mailbox body_bytes field");
  // Same time stamp: descending ids.
  std::vector<std::string> valid_ids;
  for (const auto& m : read) {
    if (!m.invalid && (m.message_id == "aaa" || m.message_id == "bbb")) {
      valid_ids.push_back(m.message_id);
    }
  }
  EXPECT_EQ(valid_ids, (std::vector<std::string>{"bbb", "aaa"}));
}

}  // namespace
}  // namespace tamrel
