/*
 * Checks the worker's result line as a round trip, then its lenient parsing and its fallback, and
 * last the log writers against a SendStateRoot fixture. The parser tests need only strings. The
 * log test writes a good record first and then blocks the log folder, so its two halves must stay
 * in that order.
 */
#include "pipeline/delivery_log_records.h"

#include <gtest/gtest.h>

#include "support/json_lines.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

TEST(DeliveryWorkerResultLine, FormatsAndParsesTheLastResultLine) {
  DeliveryResult result;
  result.provider = "p";
  result.state = "s";
  result.accepted = true;
  result.method_used = "m";
  result.evidence = "a=\"b\"";
  const std::string line = format_delivery_worker_result(result);
  EXPECT_EQ(line,
            R"({"type":"delivery_worker_result","accepted":true,"degraded":false,"provider":"p",)"
            R"("state":"s","method_used":"m","evidence":"a=\"b\"","error":""})"
            "\n");
  DeliveryResult earlier;
  earlier.state = "first";
  // Noise and an older result come first, so a parser that took the first match would return
  // "first" instead of "s".
  const DeliveryResult parsed =
      parse_delivery_worker_result("noise\n" + format_delivery_worker_result(earlier) + line);
  EXPECT_EQ(parsed.state, "s");
  EXPECT_TRUE(parsed.accepted);
  EXPECT_EQ(parsed.evidence, "a=\"b\"");
}

TEST(DeliveryWorkerResultLine, LenientMembersAndFallback) {
  struct Case {
    std::string output;
    bool accepted;
    std::string provider;
  };
  // The provider column tells the two outcomes apart: "delivery_worker" marks the fallback, while
  // an empty provider means the line was taken as a result that named none.
  const std::vector<Case> cases = {
      {R"({"type":"delivery_worker_result","accepted":"yes"})", true, ""},
      {R"({"type":"delivery_worker_result","accepted":1,"provider":"x"})", true, "x"},
      {R"({"type":"delivery_worker_result"})", false, ""},
      // Only the "type" member names a result line, not a mention elsewhere.
      {R"({"type":"note","detail":"delivery_worker_result","accepted":true,"provider":"x"})", false,
       "delivery_worker"},
      {R"({"type" : "delivery_worker_result", "provider" : "spaced"})", false, "spaced"},
  };
  for (const Case& c : cases) {
    const DeliveryResult parsed = parse_delivery_worker_result(c.output);
    EXPECT_EQ(parsed.accepted, c.accepted) << c.output;
    EXPECT_EQ(parsed.provider, c.provider) << c.output;
  }
  // The evidence must equal the output exactly, its line feed included.
  const DeliveryResult fallback = parse_delivery_worker_result("crashed\n");
  EXPECT_EQ(fallback.state, "delivery_worker_failed");
  EXPECT_EQ(fallback.provider, "delivery_worker");
  EXPECT_EQ(fallback.method_used, "delivery_worker");
  EXPECT_EQ(fallback.error, "delivery worker returned no parseable result");
  EXPECT_EQ(fallback.evidence, "crashed\n");
}

TEST(DeliveryLogRecords, StageFallsBackToTargetProviderAndLogFailureIsReported) {
  testing::SendStateRoot state;
  DeliveryRequest request;
  request.message_id = "m1";
  request.target.provider = "codex";
  append_worker_delivery_stage(request, DeliveryResult{}, "provider_write_started", "ok", "d");
  const auto lines = testing::events_of_type(state.delivery_log(), "delivery_stage");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["provider"], "codex");
  EXPECT_EQ(lines[0]["source"], "delivery_worker");

  std::filesystem::remove_all(state.root() / "logs");
  // A plain file in the folder's place makes the append fail without relying on permissions, which
  // some users can bypass.
  testing::write_file(state.root() / "logs", "a file in the way");
  ::testing::internal::CaptureStderr();
  append_worker_event("delivery_worker_delivery_result", request, DeliveryResult{}, "r");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the system's error text open.
  EXPECT_EQ(err.rfind("delivery worker could not append evidence log: ", 0), 0u) << err;
}

}  // namespace
}  // namespace tamrel
