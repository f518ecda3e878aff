/*
 * Exercises the delivery queue through real files in a temporary folder. The tests follow a
 * delivery from its id and JSON line, through lenient parsing and last-line-wins loading, to the
 * enqueue that must not add a second line for the same event. Failed writes are provoked by paths
 * that lead through a regular file, which works without a full disk.
 */
#include "a2a/tasks/push_queue.h"

#include <gtest/gtest.h>

#include "a2a/tasks/task_model.h"
#include "foundation/digest.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(A2aPushQueue, DeliveryIdAndLineRoundTrip) {
  // Expected material is "t1", LF, "c1", LF and the payload with its spaces, since trimming
  // applies to the two ids alone.
  EXPECT_EQ(push_delivery_id(" t1 ", " c1 ", " {} "), sha256_hex("t1\nc1\n {} "));
  PushDeliveryRecord record;
  record.deliveryId = push_delivery_id("t1", "c1", "{\"a\":\"\\\"\"}");
  record.taskId = "t1";
  record.configId = "c1";
  record.callback = "h.example#0123456789abcdef";
  // The payload is {"a":"\""}, whose quotes and backslash must be escaped once more inside the
  // line and come back unchanged.
  record.payloadJson = "{\"a\":\"\\\"\"}";
  record.payloadSha256 = sha256_hex(record.payloadJson);
  record.attempt = 1;
  record.maxAttempts = 2;
  record.dueAtEpochMs = 1767225600123;
  record.statusCode = 500;
  record.error = "HTTP 500";
  const std::string line = push_delivery_to_json_line(record);
  // The start and the end are checked separately because updatedAt holds the current time and
  // cannot be compared as a fixed text.
  EXPECT_TRUE(line.starts_with(R"({"deliveryId":")" + record.deliveryId + R"(","updatedAt":")"));
  EXPECT_TRUE(
      line.ends_with(R"(","state":"pending","attempt":1,"maxAttempts":2,)"
                     R"("dueAtEpochMs":1767225600123,"statusCode":500,"error":"HTTP 500"})"))
      << line;
  const auto parsed = parse_push_delivery_record(line);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->payloadJson, record.payloadJson);
  EXPECT_EQ(parsed->dueAtEpochMs, record.dueAtEpochMs);
  EXPECT_EQ(parsed->error, "HTTP 500");
  // An error of spaces counts as blank, so the member must vanish from the line.
  record.error = " ";
  EXPECT_EQ(push_delivery_to_json_line(record).find("\"error\""), std::string::npos);
}

TEST(A2aPushQueue, LinesOfTheWrongKindsLoadWithDefaults) {
  const std::string base = R"("deliveryId":"d","taskId":"t","configId":"c","payloadJson":"{}")";
  // The expected values follow from leading digits, range and floor. For example 99999999999 does
  // not fit 32 bits and gives the default 0, 2.9 gives 2, "x7" has no leading digits and gives 1,
  // and "-5ms" gives -5. A maxAttempts of 0 or -3 is raised to 1.
  const struct {
    std::string extra;
    int32_t attempt;
    int32_t max_attempts;
    int64_t due;
  } cases[] = {
      {"", 0, 1, 0},
      {R"(,"attempt":"3abc","maxAttempts":0)", 3, 1, 0},
      {R"(,"attempt":[1],"maxAttempts":true,"dueAtEpochMs":{"x":1})", 0, 1, 0},
      // Beyond 64 bits the number is read as a double, whose text leads with "1.".
      {R"(,"attempt":99999999999,"dueAtEpochMs":123456789012345678901234)", 0, 1, 1},
      {R"(,"dueAtEpochMs":"123456789012345678901234")", 0, 1, 0},
      {R"(,"attempt":" +4 ","maxAttempts":-3,"dueAtEpochMs":"-5ms")", 4, 1, -5},
      {R"(,"attempt":2.9,"maxAttempts":"x7","dueAtEpochMs":9223372036854775807)", 2, 1, INT64_MAX},
  };
  for (const auto& c : cases) {
    const auto record = parse_push_delivery_record("{" + base + c.extra + "}");
    ASSERT_TRUE(record.has_value()) << c.extra;
    EXPECT_EQ(record->attempt, c.attempt) << c.extra;
    EXPECT_EQ(record->maxAttempts, c.max_attempts) << c.extra;
    EXPECT_EQ(record->dueAtEpochMs, c.due) << c.extra;
    EXPECT_EQ(record->state, "pending");
  }
  // The payloadJson member is absent here, which is enough to drop the line.
  EXPECT_FALSE(parse_push_delivery_record(R"({"deliveryId":"d","taskId":"t","configId":"c"})"));
  EXPECT_FALSE(parse_push_delivery_record(R"(["deliveryId"])"));
  // With no callback member the label comes from url, without its spaces.
  EXPECT_EQ(parse_push_delivery_record("{" + base + R"(,"url":" h#1 "})")->callback, "h#1");
}

TEST(A2aPushQueue, LoadKeepsLastLinePerDelivery) {
  TempDir dir;
  const auto path = dir / "push-pending.jsonl";
  PushDeliveryRecord a;
  a.deliveryId = "a";
  a.taskId = "t";
  a.configId = "c";
  // 2 << 20 is 2097152 characters, so the reader has to return a very long line in one piece.
  a.payloadJson = std::string(2 << 20, 'p');
  PushDeliveryRecord b = a;
  b.deliveryId = "b";
  b.payloadJson = "{}";
  PushDeliveryRecord a2 = a;
  a2.state = "delivered";
  // Between the good lines stand an array, an empty line, an object with too few members and plain
  // text, all to be skipped. The last line has no line feed and must still be read.
  write_file(path, push_delivery_to_json_line(a) + "\n" + push_delivery_to_json_line(b) +
                       "\n[1]\n\n{\"deliveryId\":\"x\"}\nnot json\n" +
                       push_delivery_to_json_line(a2));
  const std::vector<PushDeliveryRecord> loaded = load_push_deliveries(path);
  ASSERT_EQ(loaded.size(), 2u);
  // The second line for a moves it behind b, although a was written first.
  EXPECT_EQ(loaded[0].deliveryId, "b");
  EXPECT_EQ(loaded[1].state, "delivered");
  EXPECT_EQ(loaded[1].payloadJson.size(), 2u << 20);
  EXPECT_TRUE(load_push_deliveries(dir / "missing").empty());
  // The path treats the queue file as a folder, so its parent folders cannot be created.
  EXPECT_FALSE(append_push_jsonl_line(dir / "push-pending.jsonl" / "sub" / "x", "{}"));
}

TEST(A2aPushQueue, EnqueueIsIdempotent) {
  TempDir dir;
  // The failed enqueue below reports itself in the state root's events: this test's own.
  testing::ScopedEnv root("LOCALAPPDATA", (dir / "state").string());
  A2aServerOptions options = construct_a2a_server_options();
  options.push_pending_file = dir / "a2a" / "push-pending.jsonl";
  A2aTaskRecord task;
  task.id = "t1";
  A2aPushConfigRecord config;
  config.taskId = "t1";
  config.id = "c1";
  config.url = "https://h.example/cb?secret=1";
  const auto first = enqueue_push_delivery(options, task, config, "{\"p\":1}", 0, 42);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, push_delivery_id("t1", "c1", "{\"p\":1}"));
  // The same ids and payload return the first id even though the limit and the due time differ;
  // the checks below show that the values 1 and 42 from the first call remain.
  EXPECT_EQ(enqueue_push_delivery(options, task, config, "{\"p\":1}", 3, 99), first);
  const std::vector<PushDeliveryRecord> queued = load_push_deliveries(options.push_pending_file);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].maxAttempts, 1);
  EXPECT_EQ(queued[0].dueAtEpochMs, 42);
  EXPECT_EQ(queued[0].callback.substr(0, 10), "h.example#");
  // The URL's query string must not reach the file, not even as part of the label.
  EXPECT_EQ(testing::read_file(options.push_pending_file).find("secret"), std::string::npos);

  // The parent is now the regular queue file, so the append fails and the failure has to appear in
  // the event log under the temporary state root.
  options.push_pending_file = dir / "a2a" / "push-pending.jsonl" / "not-a-folder";
  EXPECT_FALSE(enqueue_push_delivery(options, task, config, "{}", 1, 0).has_value());
  EXPECT_NE(testing::read_file(dir / "state" / "Tamrel" / "logs" / "events.jsonl")
                .find("\"a2a_push_write_failed\""),
            std::string::npos);
}

}  // namespace
}  // namespace tamrel
