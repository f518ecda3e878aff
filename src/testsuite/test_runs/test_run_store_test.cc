/*
 * Exercises the test-run store against real files in a temporary directory: starting, saving and
 * loading runs, missed deadlines, and evidence from the delivery log and the mailbox. The fixture
 * opens stores on one folder and pushes records through the usual stages, so a test begins from a
 * run that is already waiting, settled or late. Table-driven tests clear that folder before each
 * case, because opening a store loads whatever is there. Results are checked in memory and, where
 * a save is expected, against the text on disk.
 */
#include "testsuite/test_runs/test_run_store.h"

#include <gtest/gtest.h>

#include "foundation/text.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The search goes on behind the inserted text, so a replacement that contains the searched text
// does not loop. The searched text must not be empty, since an empty one is found at every
// position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Each test gets its own directory. Calling open() again builds a second store from the files
// alone, which shows what was really saved and not just held in memory.
class TestRunStoreTest : public ::testing::Test {
 protected:
  fs::path runs() const { return dir_ / "test-runs"; }
  TestRunStore open() const { return TestRunStore(runs(), dir_ / "agents.tsv"); }

  // A record of the preset, taken through the stages a dispatched test passes, in the store.
  TestRunRecord& dispatched(TestRunStore& store, const std::string& preset_id,
                            TestStage last = TestStage::awaiting_mailbox_response,
                            const std::string& started_at = "2026-03-04T05:06:07Z") {
    // The preset pointer is dereferenced unchecked, so the id passed in must be a known one.
    TestRunRecord record = begin_test_run(store, *find_test_preset(preset_id), "Target", "");
    // Replaces the clock time with a fixed one, so that replies can be placed exactly before, at
    // or after the start.
    record.started_at = started_at;
    record.accepted_by_tamrel = true;
    store.records.push_back(record);
    // The reference points into the vector, and a later push_back may move the records. Callers
    // that add another run must copy the id first or go through store.records.
    TestRunRecord& kept = store.records.back();
    // begin_test_run already put "ready" in the history, so the result reads
    // ready|building_request|dispatching|accepted_by_tamrel and then the last stage. Each step
    // also writes the file.
    for (const TestStage stage : {TestStage::building_request, TestStage::dispatching,
                                  TestStage::accepted_by_tamrel, last}) {
      EXPECT_TRUE(set_test_stage(store, kept, stage));
    }
    return kept;
  }

  testing::TempDir dir_;
};

TEST_F(TestRunStoreTest, BeginSetStageAndLoad) {
  TestRunStore store = open();
  EXPECT_TRUE(store.records.empty());
  TestRunRecord record = begin_test_run(store, *find_test_preset("create-cursor-capital"),
                                        "Tamrel Cursor test", "  Who are you?\n");
  EXPECT_EQ(record.test_id.size(), 32u);
  EXPECT_EQ(record.question, "Who are you?");
  EXPECT_EQ(record.provider, "cursor");
  EXPECT_EQ(record.sender, "Tamrel Mailbox");
  EXPECT_EQ(record.stage_history, std::vector<TestStage>{TestStage::ready});
  // The path is settled at the start, but nothing is written until the first stage change.
  EXPECT_EQ(record.file_path, runs() / (record.test_id + ".json"));
  EXPECT_FALSE(fs::exists(record.file_path));
  EXPECT_EQ(begin_test_run(store, *find_test_preset("create-cursor-capital"), "", " ").question,
            "What is the capital city of Maine?");

  EXPECT_TRUE(set_test_stage(store, record, TestStage::building_request));
  // Setting the same stage again succeeds and saves, yet the history keeps one entry for it.
  EXPECT_TRUE(set_test_stage(store, record, TestStage::building_request));
  EXPECT_EQ(join_stage_history(record.stage_history), "ready|building_request");
  EXPECT_EQ(read_file(record.file_path), write_test_run_record(record));

  // Loading: sorted by started_at, then test_id; other files, broken files and batches skipped.
  TestRunRecord early = record;
  early.test_id = "ffffffffffffffffffffffffffffffff";
  early.started_at = "2000-01-01T00:00:00Z";
  // An empty path makes the save derive the file name from the new id. Keeping the copied path
  // would overwrite the first record's file.
  early.file_path.clear();
  ASSERT_TRUE(save_test_run_record(runs(), early));
  TestRunRecord tie = early;
  tie.test_id = "00000000000000000000000000000000";
  // Sets the path by hand to show that a save keeps it and that loading accepts the capital
  // extension. Sharing the start time with the other copy leaves the order to the test id, so the
  // zeros come first.
  tie.file_path = runs() / "UPPER.JSON";
  ASSERT_TRUE(save_test_run_record(runs(), tie));
  write_file(runs() / "broken.json", "{\"schema_version\":1,\"test_id\":");
  // This file and the nested one below hold valid record text, so it is the extension and the
  // subfolder, not the content, that keep them out of the list.
  write_file(runs() / "notes.txt", write_test_run_record(early));
  write_file(runs() / "batches" / "b" / "batch.json", write_test_run_record(early));
  fs::create_directories(runs() / "folder.json");

  load_test_runs(store);
  // The three are the two copies dated 2000 and the record from the start of the test, which
  // carries the current time and so sorts last.
  ASSERT_EQ(store.records.size(), 3u);
  EXPECT_EQ(store.records[0].test_id, tie.test_id);
  EXPECT_EQ(store.records[0].file_path, runs() / "UPPER.JSON");
  EXPECT_EQ(store.records[1].test_id, early.test_id);
  EXPECT_EQ(store.records[2].test_id, record.test_id);
  EXPECT_EQ(find_test_run(store, record.test_id)->question, "Who are you?");
  EXPECT_FALSE(find_test_run(store, "missing"));
}

TEST_F(TestRunStoreTest, SaveFailureIsKeptOnceAndTheStageStaysInMemory) {
  TestRunStore store = open();
  // A regular file in the folder's place makes every save in this test fail in the same way.
  write_file(runs(), "a file where the folder belongs");
  TestRunRecord record = begin_test_run(store, *find_test_preset("send-codex-capital"), "x", "");
  record.error = "earlier";
  EXPECT_FALSE(set_test_stage(store, record, TestStage::building_request));
  // The second failure gives the same message, so it must not be added again, although the stage
  // itself still moves on in memory.
  EXPECT_FALSE(set_test_stage(store, record, TestStage::dispatching));
  EXPECT_EQ(record.final_state, TestStage::dispatching);
  const std::string prefix = "earlier | could not create test-run directory: ";
  EXPECT_EQ(record.error.rfind(prefix, 0), 0u) << record.error;
  // Looks for another separator behind the first message; finding one would mean that the failure
  // had been appended twice.
  EXPECT_EQ(record.error.find(" | ", prefix.size()), std::string::npos) << record.error;
}

TEST_F(TestRunStoreTest, DeadlineMissedOnlyWhileAwaiting) {
  TestRunStore store = open();
  TestRunRecord& awaiting = dispatched(store, "send-cursor-capital");
  // Copied now because the next dispatched call adds a record and may leave the reference
  // dangling.
  const std::string awaiting_id = awaiting.test_id;
  const std::string failed_id =
      dispatched(store, "send-codex-capital", TestStage::provider_delivery_failed).test_id;
  EXPECT_TRUE(mark_deadline_missed(store, awaiting_id));
  // The first call has moved the run out of the awaiting stage, so the second one finds nothing to
  // do.
  EXPECT_FALSE(mark_deadline_missed(store, awaiting_id));
  EXPECT_FALSE(mark_deadline_missed(store, failed_id));
  EXPECT_FALSE(mark_deadline_missed(store, "missing"));
  // A freshly loaded store shows that the missed deadline reached the file.
  TestRunStore reloaded = open();
  EXPECT_EQ(find_test_run(reloaded, awaiting_id)->final_state,
            TestStage::response_not_received_by_deadline);
}

TEST_F(TestRunStoreTest, DeliveryLogEvidence) {
  // Holds the complete history of a waiting run, not just its end; most expected histories are
  // this text with further stages appended.
  const std::string tail =
      R"(ready|building_request|dispatching|accepted_by_tamrel|awaiting_mailbox_response)";
  struct Case {
    std::string name;
    TestStage start;
    std::vector<std::string> lines;  // {id} and {msg} stand for the record's ids
    bool changed;
    std::string history;
    std::string error;
  };
  // Carries both ids, so cases can remove or replace one and test the other. The time, session and
  // detail reappear in the checks after the loop.
  const std::string accept =
      R"({"event_type":"delivery_stage","created_at":"2026-03-04T05:07:00Z","test_id":"{id}",)"
      R"("message_id":"{msg}","stage":"provider_write_succeeded","result":"ok",)"
      R"("detail":"written","provider":"cursor","session_id":"cursor:composer:9"})";
  // The failure by stage has result "ok", so the stage name alone must decide. With acceptance
  // twice, the second line finds the record already accepted and adds no stages. The line cut by
  // 20 characters ends inside a string, so it is no longer JSON and has no effect.
  const std::vector<Case> cases = {
      {"failure by stage",
       TestStage::awaiting_mailbox_response,
       {R"({"event_type":"delivery_stage","test_id":"{id}","stage":"provider_write_failed",)"
        R"("result":"ok","detail":"pipe closed"})"},
       true,
       tail + "|provider_delivery_failed",
       "pipe closed"},
      {"failure by result",
       TestStage::awaiting_mailbox_response,
       {R"({"event_type":"delivery_stage","test_id":"{id}","stage":"provider_bridge_wait",)"
        R"("result":"error","detail":"no window"})"},
       true,
       tail + "|provider_delivery_failed",
       "no window"},
      {"error outside the provider stages",
       TestStage::awaiting_mailbox_response,
       {R"({"event_type":"delivery_stage","test_id":"{id}","stage":"worker_started",)"
        R"("result":"error","detail":"x"})"},
       false,
       tail,
       ""},
      {"acceptance",
       TestStage::awaiting_mailbox_response,
       {accept},
       true,
       tail + "|accepted_by_provider|awaiting_mailbox_response",
       ""},
      {"acceptance after the deadline",
       TestStage::response_not_received_by_deadline,
       {accept},
       true,
       "ready|building_request|dispatching|accepted_by_tamrel|response_not_received_by_deadline|"
       "accepted_by_provider|response_not_received_by_deadline",
       ""},
      {"acceptance twice",
       TestStage::awaiting_mailbox_response,
       {accept, accept},
       true,
       tail + "|accepted_by_provider|awaiting_mailbox_response",
       ""},
      {"matched by message id alone",
       TestStage::awaiting_mailbox_response,
       {replace_all(accept, R"("test_id":"{id}",)", "")},
       true,
       tail + "|accepted_by_provider|awaiting_mailbox_response",
       ""},
      {"settled record",
       TestStage::provider_delivery_failed,
       {accept},
       false,
       "ready|building_request|dispatching|accepted_by_tamrel|provider_delivery_failed",
       ""},
      {"another event",
       TestStage::awaiting_mailbox_response,
       {replace_all(accept, "delivery_stage", "delivery_result")},
       false,
       tail,
       ""},
      {"another test",
       TestStage::awaiting_mailbox_response,
       {replace_all(replace_all(accept, "{id}", "other"), "{msg}", "other")},
       false,
       tail,
       ""},
      {"a line cut short",
       TestStage::awaiting_mailbox_response,
       {accept.substr(0, accept.size() - 20)},
       false,
       tail,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, open() would load the record of the previous case and store.records.front()
    // could be the wrong one.
    fs::remove_all(runs());
    TestRunStore store = open();
    TestRunRecord& record = dispatched(store, "send-cursor-capital", c.start);
    // Derived from the test id so that the {msg} placeholder can be filled in below. It is set
    // after the last save, so the file does not hold it yet.
    record.outbound_message_id = "m-" + record.test_id;
    const std::string id = record.test_id;
    std::string log;
    for (const std::string& line : c.lines) {
      // Lines in which a case has already put "other" in place of the placeholders pass through
      // unchanged and so name no record here.
      log += replace_all(replace_all(line, "{id}", id), "{msg}", "m-" + id) + "\n";
    }
    write_file(dir_ / "delivery.jsonl", log);
    EXPECT_EQ(apply_delivery_log(store, dir_ / "delivery.jsonl"),
              c.changed ? std::vector<std::string>{id} : std::vector<std::string>{});
    const TestRunRecord& after = store.records.front();
    EXPECT_EQ(join_stage_history(after.stage_history), c.history);
    EXPECT_EQ(after.error, c.error);
    // Files are compared for changed records alone: an unchanged one was last saved before its
    // outbound message id was set, so its text would differ.
    if (c.changed) {
      EXPECT_EQ(read_file(after.file_path), write_test_run_record(after));
    }
    // An expected error marks the failure cases, so what remains here are the acceptances.
    if (c.changed && c.error.empty()) {
      EXPECT_TRUE(after.accepted_by_provider);
      EXPECT_EQ(after.provider_accepted_at, "2026-03-04T05:07:00Z");
      // The record had no session of its own, so the one from the log line is taken.
      EXPECT_EQ(after.provider_session_id, "cursor:composer:9");
      EXPECT_EQ(after.method_used, "provider_write_succeeded");
      EXPECT_EQ(after.evidence, "written");
      // The same log again changes nothing.
      EXPECT_TRUE(apply_delivery_log(store, dir_ / "delivery.jsonl").empty());
    }
  }
}

TEST_F(TestRunStoreTest, DeliveryLineGoesToTheFirstRecordItChanges) {
  TestRunStore store = open();
  TestRunRecord& first = dispatched(store, "send-cursor-capital");
  first.outbound_message_id = "shared";
  // A session set beforehand, so that the line's "new" can be shown not to replace it.
  first.provider_session_id = "kept";
  const std::string first_id = first.test_id;
  // From here on the first reference may dangle, so the test uses store.records[0]. The new
  // reference is used at once, before anything else is added.
  dispatched(store, "send-codex-capital").outbound_message_id = "shared";
  // The line has no test id, so it reaches both records through the shared message id alone.
  const std::string line =
      R"({"event_type":"delivery_stage","message_id":"shared","stage":)"
      R"("provider_handoff_started_unverified","result":"ok","session_id":"new"})";
  // Applying the line directly to the first record marks it accepted before the log is read.
  EXPECT_EQ(apply_delivery_stage_line(store, line, store.records[0]), true);
  EXPECT_EQ(store.records[0].provider_session_id, "kept");
  write_file(dir_ / "delivery.jsonl", line + "\n" + line + "\n");
  // The first record is already accepted, so both lines fall to the second.
  EXPECT_EQ(apply_delivery_log(store, dir_ / "delivery.jsonl"),
            std::vector<std::string>{store.records[1].test_id});
  EXPECT_EQ(store.records[1].provider_session_id, "new");
  // A missing log gives no changes and no error.
  EXPECT_TRUE(apply_delivery_log(store, dir_ / "missing.jsonl").empty());
  EXPECT_EQ(store.records[0].test_id, first_id);
}

TEST_F(TestRunStoreTest, MailboxEvidence) {
  struct Case {
    std::string name;
    std::string received_at;
    std::string body;
    std::string session;
    std::string provider;
    bool resolved;
    TestStage start;
    bool matches;
    std::string history_tail;
  };
  const std::string started = "2026-03-04T05:06:07Z";
  // The matching cases cover the limits: a reply at the very second of the start, a session that
  // differs in case and has a trailing blank, an answer in capitals, and a reply after the
  // deadline, which ends as response_received_late. Each refused case breaks one condition and
  // keeps the rest valid.
  const std::vector<Case> cases = {
      {"a reply in the same second", started, "Augusta.", "Cursor:Composer:1 ", "cursor", true,
       TestStage::awaiting_mailbox_response, true,
       "awaiting_mailbox_response|accepted_by_provider|response_received"},
      {"a reply one second early", "2026-03-04T05:06:06Z", "Augusta.", "cursor:composer:1",
       "cursor", true, TestStage::awaiting_mailbox_response, false, "awaiting_mailbox_response"},
      {"the answer in capitals", "2026-03-04T06:00:00Z", "IT IS AUGUSTA", "cursor:composer:1",
       "cursor", true, TestStage::awaiting_mailbox_response, true,
       "accepted_by_provider|response_received"},
      {"without the answer", "2026-03-04T06:00:00Z", "Portland", "cursor:composer:1", "cursor",
       true, TestStage::awaiting_mailbox_response, false, "awaiting_mailbox_response"},
      {"after the deadline", "2026-03-04T06:00:00Z", "Augusta", "cursor:composer:1", "cursor", true,
       TestStage::response_not_received_by_deadline, true,
       "response_not_received_by_deadline|accepted_by_provider|response_received_late"},
      {"another session", "2026-03-04T06:00:00Z", "Augusta", "cursor:composer:2", "cursor", true,
       TestStage::awaiting_mailbox_response, false, "awaiting_mailbox_response"},
      {"another provider", "2026-03-04T06:00:00Z", "Augusta", "cursor:composer:1", "codex", true,
       TestStage::awaiting_mailbox_response, false, "awaiting_mailbox_response"},
      {"an unresolved sender", "2026-03-04T06:00:00Z", "Augusta", "cursor:composer:1", "cursor",
       false, TestStage::awaiting_mailbox_response, false, "awaiting_mailbox_response"},
      {"a settled record", "2026-03-04T06:00:00Z", "Augusta", "cursor:composer:1", "cursor", true,
       TestStage::cancelled, false, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runs());
    // The mailbox is emptied as well, so that the one message read back below belongs to this
    // case.
    fs::remove_all(dir_ / "mailbox");
    TestRunStore store = open();
    TestRunRecord& record = dispatched(store, "send-cursor-capital", c.start, started);
    // Gives the record a session to compare with; left empty, it would accept the reply from
    // "cursor:composer:2" too.
    record.provider_session_id = "cursor:composer:1";
    const std::string id = record.test_id;

    MailboxMessage message;
    message.message_id = "reply-1";
    message.received_at = c.received_at;
    message.provider = c.provider;
    message.provider_session_id = c.session;
    message.sender_resolved = c.resolved;
    message.target_display_name = "Tamrel Mailbox";
    message.sender_name = "Helper";
    message.sender_node = "local";
    message.sender_source = "mcp";
    message.delivery_method = "tamrel_mailbox_atomic_spool";
    message.final_visible_body = c.body;
    // The message is stored and read back before it is applied, so matching is tested on what the
    // mailbox reader delivers and not on the hand-built value.
    ASSERT_TRUE(store_mailbox_message(dir_ / "mailbox", message).committed);
    const std::vector<MailboxMessage> stored = read_mailbox_messages(dir_ / "mailbox");
    ASSERT_EQ(stored.size(), 1u);

    EXPECT_EQ(apply_mailbox_message(store, stored[0]),
              c.matches ? std::vector<std::string>{id} : std::vector<std::string>{});
    const TestRunRecord& after = store.records.front();
    const std::string history = join_stage_history(after.stage_history);
    // Compares just the end of the history. The expected tail must not be longer than the history,
    // or the subtraction wraps round and substr throws.
    EXPECT_EQ(history.substr(history.size() - c.history_tail.size()), c.history_tail);
    if (c.matches) {
      EXPECT_EQ(after.mailbox_message_id, "reply-1");
      EXPECT_EQ(after.response_received_at, c.received_at);
      // No delivery log is applied here, so acceptance is inferred from the reply and takes the
      // reply's time.
      EXPECT_EQ(after.provider_accepted_at, c.received_at);
      EXPECT_EQ(after.evidence, "provider acceptance inferred from durable mailbox response");
      EXPECT_EQ(read_file(after.file_path), write_test_run_record(after));
    }
  }
}

TEST_F(TestRunStoreTest, MailboxMatchNeedsAKnownPresetAndAWellFormedMessage) {
  TestRunStore store = open();
  dispatched(store, "send-existing-acknowledgement");
  dispatched(store, "send-cursor-capital");
  // With the provider cleared, a reply from codex_cli is not refused for coming from another
  // provider.
  store.records[0].provider.clear();
  // No preset has this id, so the record must stay open whatever the reply says.
  store.records[1].preset_id = "send-retired-capital";
  MailboxMessage message;
  message.message_id = "m";
  message.received_at = "2030-01-01T00:00:00Z";
  message.provider = "codex_cli";
  message.provider_session_id = "codex_cli:session:1";
  message.sender_resolved = true;
  message.final_visible_body = "received";
  // Without an expected answer and a provider, any resolved reply answers the record.
  EXPECT_EQ(apply_mailbox_message(store, message),
            std::vector<std::string>{store.records[0].test_id});
  EXPECT_EQ(store.records[0].final_state, TestStage::response_received);
  EXPECT_EQ(store.records[1].final_state, TestStage::awaiting_mailbox_response);

  // The first record is settled by now, so a new open one is needed. The same message would answer
  // it if it were not marked invalid.
  dispatched(store, "send-existing-acknowledgement");
  store.records[2].provider.clear();
  message.invalid = true;
  message.read_error = "mailbox message file exceeds read limit";
  EXPECT_TRUE(apply_mailbox_message(store, message).empty());
}

// Only messages received since the oldest open run started are read: a reply between the two
// runs' starts still answers the older run.
TEST_F(TestRunStoreTest, NewestFirstMessagesAreReadBackToTheOldestOpenRun) {
  TestRunStore store = open();
  // The settled run has the earliest start, 01:00. If it counted towards the limit, the pass would
  // read further back than any open run needs.
  TestRunRecord& settled = dispatched(store, "send-existing-acknowledgement", TestStage::cancelled,
                                      "2026-03-04T01:00:00Z");
  settled.provider.clear();
  // The provider is cleared on the returned reference straight away, before the next call can move
  // the records.
  dispatched(store, "send-existing-acknowledgement", TestStage::awaiting_mailbox_response,
             "2026-03-04T05:00:00Z")
      .provider.clear();
  dispatched(store, "send-existing-acknowledgement", TestStage::awaiting_mailbox_response,
             "2026-03-04T07:00:00Z")
      .provider.clear();
  const auto reply = [](const std::string& id, const std::string& at) {
    MailboxMessage message;
    message.message_id = id;
    message.received_at = at;
    message.provider = "codex_cli";
    message.provider_session_id = "codex_cli:session:1";
    message.sender_resolved = true;
    message.final_visible_body = "received";
    return message;
  };
  // The oldest open run started at 05:00, so a reply from 04:00 ends the pass before it is tried.
  apply_mailbox_messages(store, {reply("before-both", "2026-03-04T04:00:00Z")});
  EXPECT_EQ(store.records[1].final_state, TestStage::awaiting_mailbox_response);
  // The reply from 06:00 answers the run started at 05:00 but is too early for the one started at
  // 07:00. The pass then stops at the 04:00 reply.
  apply_mailbox_messages(store, {reply("between", "2026-03-04T06:00:00Z"),
                                 reply("before-both", "2026-03-04T04:00:00Z")});
  EXPECT_EQ(store.records[1].mailbox_message_id, "between");
  EXPECT_EQ(store.records[2].final_state, TestStage::awaiting_mailbox_response);
  EXPECT_EQ(store.records[0].final_state, TestStage::cancelled);
}

}  // namespace
}  // namespace tamrel
