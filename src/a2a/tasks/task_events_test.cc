/*
 * Pins the exact bytes of the payloads for a task change and the way back from a queued payload.
 * Each test starts from the same routed task and changes the fields it is about. Where member
 * order matters the raw string is compared, so a reordered member fails even though the JSON means
 * the same; elsewhere the payload is parsed first. The last test feeds such payloads, and some
 * broken ones, to the summary reader.
 */
#include "a2a/tasks/task_events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tamrel {
namespace {

// A working task without events, reply or error, so its status update has no message or timestamp
// and there is no artifact. The requester node is not set here, yet the expected metadata names
// "local".
A2aTaskRecord routed_task() {
  A2aTaskRecord task;
  task.id = "t1";
  task.context_id = "c1";
  task.target_agent = "Reviewer";
  task.target_provider = "codex_cli";
  task.target_provider_session_id = "s-1";
  task.requester_client_id = "client-a";
  task.requester_agent = "alice";
  task.message_id = "m1";
  task.state = "TASK_STATE_WORKING";
  return task;
}

constexpr const char* kRoutingMetadata =
    R"("metadata":{"tamrelTargetAgent":"Reviewer","tamrelTargetProvider":"codex_cli",)"
    R"("tamrelTargetProviderSessionId":"s-1","tamrelRequesterClientId":"client-a",)"
    R"("tamrelRequesterAgent":"alice","tamrelRequesterNode":"local","tamrelMessageId":"m1"})";

TEST(A2aTaskEvents, TaskWithoutReplyGivesTwoPayloads) {
  const A2aTaskRecord task = routed_task();
  const std::vector<std::string> payloads = task_event_payloads(task);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], "{\"task\":" + a2a_task_to_json(task) + "}");
  // The routing metadata closes its own object; the two braces after it close "statusUpdate" and
  // the outer object.
  EXPECT_EQ(payloads[1],
            std::string(R"({"statusUpdate":{"kind":"status-update","taskId":"t1","contextId":)"
                        R"("c1","status":{"state":"TASK_STATE_WORKING"},"final":false,)") +
                kRoutingMetadata + "}}");
  EXPECT_EQ(task_metadata_json_fragment(task), kRoutingMetadata);
}

TEST(A2aTaskEvents, StatusMessageAndFinalFlag) {
  A2aTaskRecord canceled = routed_task();
  canceled.state = "TASK_STATE_CANCELED";
  // Two events with different texts and times, so that the checks below show the last one being
  // used: 00:00:09Z and "Canceled by client", not "first".
  canceled.events = {{"2026-01-01T00:00:00Z", "TASK_STATE_WORKING", "x", "first"},
                     {"2026-01-01T00:00:09Z", "TASK_STATE_CANCELED", "c", "Canceled by client"}};
  const nlohmann::json update =
      nlohmann::json::parse(status_update_event_json(canceled))["statusUpdate"];
  EXPECT_EQ(update["final"], true);
  // A parsed object keeps its keys sorted, so this string is in alphabetical order and says
  // nothing about the order the writer used.
  EXPECT_EQ(update["status"].dump(),
            R"({"message":{"parts":[{"text":"Canceled by client"}],"role":"ROLE_AGENT"},)"
            R"("state":"TASK_STATE_CANCELED","timestamp":"2026-01-01T00:00:09Z"})");

  A2aTaskRecord both = routed_task();
  both.error_message = "provider said no";
  both.error_code = "E";
  both.reply_body = "the reply";
  EXPECT_EQ(task_status_message_text(both), "the reply");
  const std::string fragment = task_metadata_json_fragment(both);
  // A reply body alone brings in all three reply members, the empty id and sender included, and
  // they stand before the error members.
  EXPECT_NE(fragment.find(R"("tamrelReplyMessageId":"","tamrelReplySenderAgent":"",)"
                          R"("tamrelReplySenderNode":"local","tamrelErrorCode":"E",)"
                          R"("tamrelErrorMessage":"provider said no"})"),
            std::string::npos)
      << fragment;
  both.reply_body.clear();
  EXPECT_EQ(task_status_message_text(both), "provider said no");
}

TEST(A2aTaskEvents, ArtifactUpdate) {
  A2aTaskRecord id_only = routed_task();
  // The reply id is enough for the reply metadata but not for an artifact, which needs a reply
  // body.
  id_only.reply_message_id = "r1";
  EXPECT_FALSE(artifact_update_event_json(id_only).has_value());
  EXPECT_NE(task_metadata_json_fragment(id_only).find("tamrelReplyMessageId"), std::string::npos);

  A2aTaskRecord replied = routed_task();
  replied.state = "TASK_STATE_COMPLETED";
  replied.reply_body = "done";
  // Blanks at the ends, capitals, a slash and an inner space: the artifact id becomes "reply-"
  // plus "reply-id-7", while the metadata keeps the id exactly as stored.
  replied.reply_message_id = " Reply/ID 7 ";
  replied.reply_sender_agent = "Reviewer";
  const std::optional<std::string> artifact = artifact_update_event_json(replied);
  ASSERT_TRUE(artifact.has_value());
  EXPECT_TRUE(artifact->starts_with(
      R"({"artifactUpdate":{"kind":"artifact-update","taskId":"t1","contextId":"c1",)"
      R"("artifact":{"artifactId":"reply-reply-id-7","name":"Provider reply","parts":)"
      R"([{"text":"done"}],"metadata":{"tamrelReplyMessageId":" Reply/ID 7 ",)"
      R"("tamrelReplySenderAgent":"Reviewer","tamrelReplySenderNode":"local"}},)"
      R"("append":false,"lastChunk":true,"metadata":{)"))
      << *artifact;
  EXPECT_EQ(task_event_payloads(replied).size(), 3u);

  replied.reply_message_id.clear();
  replied.message_id.clear();
  EXPECT_NE(artifact_update_event_json(replied)->find(R"("artifactId":"reply-unknown")"),
            std::string::npos);
}

TEST(A2aTaskEvents, TextsAreEscapedAndRepaired) {
  A2aTaskRecord task = routed_task();
  // The byte ff never occurs in UTF-8, and c3 below opens a two-byte character that the string
  // then cuts off. Each must come out as one U+FFFD (ef bf bd); otherwise the parse calls below
  // would throw.
  task.target_agent = "quote\" back\\ nl\n bad\xff";
  task.reply_body = "ctl\x01 caf\xc3";
  task.error_message = "tab\t";
  for (const std::string& payload : task_event_payloads(task)) {
    const nlohmann::json parsed = nlohmann::json::parse(payload);
    EXPECT_TRUE(parsed.is_object()) << payload;
  }
  const nlohmann::json update =
      nlohmann::json::parse(status_update_event_json(task))["statusUpdate"];
  EXPECT_EQ(update["metadata"]["tamrelTargetAgent"], "quote\" back\\ nl\n bad\xef\xbf\xbd");
  EXPECT_EQ(update["status"]["message"]["parts"][0]["text"], "ctl\x01 caf\xef\xbf\xbd");
}

TEST(A2aTaskEvents, SummaryFromQueuedPayload) {
  A2aTaskRecord task = routed_task();
  PushDeliveryRecord delivery;
  // Differs from the payload's "t1" to show which id wins: a wrapped task keeps its own, while an
  // update yields only the delivery's id unless that is empty.
  delivery.taskId = "queued";
  delivery.payloadJson = task_event_payloads(task)[0];
  EXPECT_EQ(task_summary_from_push_payload(delivery),
            *parse_a2a_task_record(a2a_task_to_json(task)));

  delivery.payloadJson = status_update_event_json(task);
  A2aTaskRecord only_id;
  only_id.id = "queued";
  EXPECT_EQ(task_summary_from_push_payload(delivery), only_id);

  delivery.taskId = "";
  const A2aTaskRecord from_update = task_summary_from_push_payload(delivery);
  EXPECT_EQ(from_update.id, "t1");
  EXPECT_EQ(from_update.context_id, "c1");
  EXPECT_EQ(from_update.state, "TASK_STATE_WORKING");

  delivery.payloadJson = R"({"artifactUpdate":{"taskId":"t2","contextId":"c2"}})";
  EXPECT_EQ(task_summary_from_push_payload(delivery).id, "t2");
  delivery.taskId = "fallback";
  delivery.payloadJson = "garbage";
  EXPECT_EQ(task_summary_from_push_payload(delivery).id, "fallback");
}

}  // namespace
}  // namespace tamrel
