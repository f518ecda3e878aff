/*
 * Exercises the batch files from their exact texts up to recovery at start-up. Small builders make
 * batches and items in memory, or minimal JSON that a case extends with its own members. The first
 * tests compare written texts and try the readers on good and bad input without touching the disk.
 * The later ones save batches into a temporary folder, damage or add files there, and load the
 * result back, so writer, reader and folder scan are checked together.
 */
#include "mailbox/test_batch.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The id starts with "b1-" whatever batch the item joins, and the test id, times and error stay
// empty. The quotes in the display name make the written text depend on escaping.
TestBatchItem sample_item(int sequence, TestBatchItemState state) {
  TestBatchItem item;
  item.sequence = sequence;
  item.item_id = "b1-" + std::to_string(sequence);
  item.preset_id = "send-cursor-capital";
  item.test_type = TestType::send;
  item.provider = "cursor";
  item.target_session_id = "s-1";
  item.target_display_name = "Chat \"one\"";
  item.state = state;
  return item;
}

// Has no items and keeps the default spacing of 30, so a test adds just what it needs.
TestBatch sample_batch(const std::string& id, const std::string& created_at) {
  TestBatch batch;
  batch.batch_id = id;
  batch.created_at = created_at;
  batch.state = TestBatchState::queued;
  return batch;
}

// The members go straight after the state's value, so a non-empty argument must begin with a
// comma. An empty one gives a short text that the reader still accepts.
std::string batch_text(const std::string& members) {
  return R"({"schema_version":1,"batch_id":"b1","state":"queued")" + members + "}";
}

// Leaves out the sequence on purpose: the reader rejects an item without one, so a case that
// should parse has to add it.
std::string item_text(const std::string& members) {
  return R"({"schema_version":1,"item_id":"b1-0","test_type":"create","state":"queued")" + members +
         "}";
}

// Whole texts are compared, so a change in member order, indentation or the final newline fails
// here.
TEST(TestBatchFiles, TextsAreWrittenByteForByte) {
  TestBatch batch = sample_batch("b1", "2026-01-02T03:04:05Z");
  batch.state = TestBatchState::waiting_between_tests;
  batch.next_item_index = 1;
  batch.stop_after_current = true;
  // The batch text holds just the count of items; the item itself goes into a file of its own.
  batch.items.push_back(sample_item(0, TestBatchItemState::passed));
  EXPECT_EQ(batch_json(batch),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"batch_id\": \"b1\",\n"
            "  \"created_at\": \"2026-01-02T03:04:05Z\",\n"
            "  \"started_at\": \"\",\n"
            "  \"completed_at\": \"\",\n"
            "  \"state\": \"waiting_between_tests\",\n"
            "  \"spacing_seconds\": 30,\n"
            "  \"next_item_index\": 1,\n"
            "  \"stop_after_current\": true,\n"
            "  \"item_count\": 1\n"
            "}\n");
  // Covers the values the first text lacks: a false flag, and an error whose newline becomes \n
  // and whose backslash is doubled.
  TestBatchItem item = sample_item(7, TestBatchItemState::unsupported);
  item.operation_supported = false;
  item.error = "line\nbreak\\";
  EXPECT_EQ(batch_item_json(item),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"sequence\": 7,\n"
            "  \"item_id\": \"b1-7\",\n"
            "  \"preset_id\": \"send-cursor-capital\",\n"
            "  \"test_type\": \"send\",\n"
            "  \"provider\": \"cursor\",\n"
            "  \"target_session_id\": \"s-1\",\n"
            "  \"target_display_name\": \"Chat \\\"one\\\"\",\n"
            "  \"operation_supported\": false,\n"
            "  \"state\": \"unsupported\",\n"
            "  \"test_id\": \"\",\n"
            "  \"started_at\": \"\",\n"
            "  \"completed_at\": \"\",\n"
            "  \"error\": \"line\\nbreak\\\\\"\n"
            "}\n");
  // Three digits are a minimum, not a width: 7 is padded to 007, while 1234 keeps its four digits.
  EXPECT_EQ(item_file_name(7), "item-007.json");
  EXPECT_EQ(item_file_name(1234), "item-1234.json");
  EXPECT_EQ(item_file_name(0), "item-000.json");
}

TEST(TestBatchFiles, ItemTextRoundTripsUnchanged) {
  TestBatchItem item = sample_item(3, TestBatchItemState::failed);
  // Mixes characters that JSON must escape, the control byte 0x07 among them, with a two-byte
  // UTF-8 character that has to come back unchanged.
  item.error = "quote \" backslash \\ tab \t bell \x07 \xC3\xA9";
  // The space after \x01 is needed: without it the hex escape would also take in the "e" of "end".
  item.target_display_name = "\xE2\x86\xBB \x01 end";
  const std::optional<TestBatchItem> read = parse_batch_item_json(batch_item_json(item));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->error, item.error);
  EXPECT_EQ(read->target_display_name, item.target_display_name);
  // Writing the read item again also covers the stored fields that are not compared one by one
  // above.
  EXPECT_EQ(batch_item_json(*read), batch_item_json(item));
}

TEST(TestBatchFiles, BatchReaderCases) {
  struct Case {
    std::string text;
    bool parses;
    int spacing;
    std::uint64_t next;
  };
  // Spacing is held to 1 to 3600, so 0 and -5 give 1 and 99999 gives 3600, and a number in quotes
  // is still read. A negative next index becomes 0, but 4 stays 4 although there are no items,
  // because this reader sees the batch text alone. The version and state are required, and state
  // names are matched with their case.
  const Case cases[] = {
      {batch_text(""), true, 30, 0},
      {batch_text(R"(,"spacing_seconds":0)"), true, 1, 0},
      {batch_text(R"(,"spacing_seconds":-5)"), true, 1, 0},
      {batch_text(R"(,"spacing_seconds":99999)"), true, 3600, 0},
      {batch_text(R"(,"spacing_seconds":"45")"), true, 45, 0},
      {batch_text(R"(,"next_item_index":-2)"), true, 30, 0},
      {batch_text(R"(,"next_item_index":4)"), true, 30, 4},
      {R"({"schema_version":"1","batch_id":"b1","state":" running "})", true, 30, 0},
      {R"({"schema_version":2,"batch_id":"b1","state":"queued"})", false, 0, 0},
      {R"({"batch_id":"b1","state":"queued"})", false, 0, 0},
      {R"({"schema_version":1,"batch_id":"b1","state":"Queued"})", false, 0, 0},
      {R"({"schema_version":1,"batch_id":"b1","state":"paused"})", false, 0, 0},
      {R"({"schema_version":1,"batch_id":"","state":"queued"})", false, 0, 0},
      {R"({"schema_version":1,"batch_id":"b1","state":"queued")", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    const std::optional<TestBatch> batch = parse_batch_json(c.text, "/dir");
    ASSERT_EQ(batch.has_value(), c.parses) << c.text;
    // A rejected text has no batch to look into, so the zeros in its row are not compared.
    if (!batch) continue;
    EXPECT_EQ(batch->spacing_seconds, c.spacing) << c.text;
    EXPECT_EQ(batch->next_item_index, c.next) << c.text;
    // The folder comes from the argument, since the text does not store it.
    EXPECT_EQ(batch->directory, fs::path("/dir"));
  }
}

TEST(TestBatchFiles, ItemReaderCases) {
  struct Case {
    std::string text;
    bool parses;
  };
  // The first three rows differ in the sequence alone: 0 is the lowest accepted, and a negative or
  // absent one rejects the item. The others each spoil one required member.
  const Case cases[] = {
      {item_text(R"(,"sequence":0)"), true},
      {item_text(R"(,"sequence":-1)"), false},
      {item_text(""), false},
      {R"({"schema_version":1,"sequence":0,"item_id":"","test_type":"create","state":"queued"})",
       false},
      {R"({"schema_version":1,"sequence":0,"item_id":"x","test_type":"Create","state":"queued"})",
       false},
      {R"({"schema_version":1,"sequence":0,"item_id":"x","test_type":"send","state":"done"})",
       false},
      {R"({"schema_version":3,"sequence":0,"item_id":"x","test_type":"send","state":"queued"})",
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_batch_item_json(c.text).has_value(), c.parses) << c.text;
  // An absent operation_supported reads as true; it takes an explicit false to turn it off.
  const std::optional<TestBatchItem> item = parse_batch_item_json(item_text(R"(,"sequence":2)"));
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->operation_supported);
  EXPECT_FALSE(parse_batch_item_json(item_text(R"(,"sequence":2,"operation_supported":false)"))
                   ->operation_supported);
}

TEST(TestBatchFiles, SaveAndLoadKeepTheItemsInSequenceOrder) {
  testing::TempDir dir;
  TestBatch batch = sample_batch("b1", "2026-01-01T00:00:00Z");
  for (int sequence : {0, 1, 2})
    batch.items.push_back(sample_item(sequence, TestBatchItemState::queued));
  std::string error;
  ASSERT_TRUE(save_batch(dir.path(), batch, error)) << error;
  // The directory was empty before the save, so save_batch filled it in from the batch id.
  EXPECT_EQ(batch.directory, dir.path() / "b1");
  EXPECT_EQ(read_file(dir.path() / "b1" / "items" / "item-002.json"),
            batch_item_json(batch.items[2]));

  // The next index never passes the items that could be read; other files are not items.
  write_file(dir.path() / "b1" / "batch.json",
             R"({"schema_version":1,"batch_id":"b1","state":"running","next_item_index":12})");
  // The content is a valid item with sequence 3, so it is the file name that must keep it out. The
  // next file has the .json ending but cannot be parsed.
  write_file(dir.path() / "b1" / "items" / "item-003.json.tmp.0123456789abcdef0123456789abcdef",
             batch_item_json(sample_item(3, TestBatchItemState::queued)));
  write_file(dir.path() / "b1" / "items" / "broken.json", "{");
  const std::optional<TestBatch> loaded = load_batch(dir.path(), "b1");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->items.size(), 3u);
  // The stored 12 is cut to 3, one past the last readable item.
  EXPECT_EQ(loaded->next_item_index, 3u);
  // A directory listing has no guaranteed order, so the loader has to provide this one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loaded->items[i].sequence, i);

  // With an empty id the batch folder would be the batches folder itself, so the save must refuse.
  TestBatch unnamed;
  EXPECT_FALSE(save_batch(dir.path(), unnamed, error));
  EXPECT_EQ(error, "batch_id is empty");
}

TEST(TestBatchFiles, LatestBatchIsTheNewestThenTheGreatestId) {
  testing::TempDir dir;
  // A folder that does not exist means no batch, not an exception.
  EXPECT_FALSE(load_latest_batch(dir.path() / "missing"));
  std::string error;
  // "aaa" and "ccc" share the later time, so the id decides between them. "ccc" is saved in the
  // middle, so taking the first or last one saved would fail.
  for (const auto& [id, created] :
       {std::pair{"aaa", "2026-01-02T00:00:00Z"}, std::pair{"ccc", "2026-01-02T00:00:00Z"},
        std::pair{"bbb", "2026-01-01T00:00:00Z"}}) {
    TestBatch batch = sample_batch(id, created);
    ASSERT_TRUE(save_batch(dir.path(), batch, error)) << error;
  }
  // "zzz" would win on its name, but a batch that cannot be parsed must not hide the readable
  // ones.
  fs::create_directories(dir.path() / "zzz");
  write_file(dir.path() / "zzz" / "batch.json", "not json");
  const std::optional<TestBatch> latest = load_latest_batch(dir.path());
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->batch_id, "ccc");
}

TEST(TestBatchFiles, RecoveryInterruptsOnlyUnfinishedBatches) {
  testing::TempDir dir;
  std::string warning;
  // No folder means nothing to recover, which counts as success.
  EXPECT_TRUE(recover_interrupted_batches(dir.path() / "missing", warning));
  TestBatch running = sample_batch("run", "2026-01-01T00:00:00Z");
  running.state = TestBatchState::running;
  // One finished item and three unfinished ones, in each of the unfinished item states. Just the
  // last has an error of its own.
  running.items.push_back(sample_item(0, TestBatchItemState::passed));
  running.items.push_back(sample_item(1, TestBatchItemState::running));
  running.items.push_back(sample_item(2, TestBatchItemState::queued));
  running.items.push_back(sample_item(3, TestBatchItemState::awaiting_response));
  running.items[3].error = "earlier";
  TestBatch done = sample_batch("done", "2026-01-01T00:00:00Z");
  done.state = TestBatchState::stopped;
  std::string error;
  ASSERT_TRUE(save_batch(dir.path(), running, error));
  ASSERT_TRUE(save_batch(dir.path(), done, error));
  // Kept from before the recovery, so that any change to the stopped batch's file shows.
  const std::string done_text = read_file(dir.path() / "done" / "batch.json");

  ASSERT_TRUE(recover_interrupted_batches(dir.path(), warning)) << warning;
  const std::optional<TestBatch> recovered = load_batch(dir.path(), "run");
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->state, TestBatchState::interrupted);
  // The time comes from the clock, so the test checks that it is set and, below, that the items
  // carry the same one.
  EXPECT_FALSE(recovered->completed_at.empty());
  EXPECT_EQ(recovered->items[0].state, TestBatchItemState::passed);
  EXPECT_EQ(recovered->items[0].error, "");
  for (int i : {1, 2, 3}) {
    EXPECT_EQ(recovered->items[i].state, TestBatchItemState::interrupted);
    EXPECT_EQ(recovered->items[i].completed_at, recovered->completed_at);
  }
  // Item 1 had no error and gets the closing text; item 3 keeps the one it had.
  EXPECT_EQ(recovered->items[1].error, "GUI closed before this batch item completed");
  EXPECT_EQ(recovered->items[3].error, "earlier");
  EXPECT_EQ(read_file(dir.path() / "done" / "batch.json"), done_text);
}

TEST(TestBatchFiles, StateNamesAndCounts) {
  // 9 is one past the last batch state and -1 one before the first item state.
  EXPECT_EQ(batch_state_name(static_cast<TestBatchState>(9)), "unknown");
  EXPECT_EQ(item_state_name(static_cast<TestBatchItemState>(-1)), "unknown");
  EXPECT_EQ(parse_item_state(" awaiting_response\n"), TestBatchItemState::awaiting_response);
  TestBatch batch;
  batch.items = {sample_item(0, TestBatchItemState::passed),
                 sample_item(1, TestBatchItemState::blocked),
                 sample_item(2, TestBatchItemState::awaiting_response)};
  // Passed and blocked count as finished, while awaiting a response does not, giving 2 of 3.
  EXPECT_EQ(finished_item_count(batch), 2u);
  EXPECT_TRUE(has_unpassed_item(batch));
}

}  // namespace
}  // namespace tamrel
