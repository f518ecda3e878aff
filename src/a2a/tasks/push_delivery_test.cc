#include "a2a/tasks/push_delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include "a2a/tasks/task_events.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "support/json_lines.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/test_seams.h"

namespace tamrel {
namespace {

using testing::read_json_lines;
using testing::ScopedEnv;
using testing::TempDir;

struct PostedRequest {
  std::string url;
  std::string body;
  HttpHeaders headers;
};

class A2aPushDelivery : public ::testing::Test {
 protected:
  A2aPushDelivery() {
    options_.tasks_file = a2a_ / "tasks.jsonl";
    options_.push_configs_file = a2a_ / "pushNotificationConfigs.jsonl";
    options_.push_pending_file = a2a_ / "push-pending.jsonl";
    options_.push_delivery_file = a2a_ / "push-delivery.jsonl";
    options_.push_dead_letter_file = a2a_ / "push-dead-letter.jsonl";
    options_.push_retry_delay_ms = 0;
    options_.push_poster = [this](const std::string& url, const std::string& body,
                                  const HttpHeaders& headers) {
      std::lock_guard<std::mutex> lock(mutex_);
      posted_.push_back({url, body, headers});
      HttpClientResult result;
      result.status_code = answer_status_;
      result.error = answer_error_;
      return result;
    };
  }

  A2aPushConfigRecord store_config(const std::string& id, const std::string& url,
                                   const std::string& token = "",
                                   const std::string& authentication = "") {
    A2aPushConfigRecord config;
    config.taskId = "t1";
    config.id = id;
    config.url = url;
    config.token = token;
    config.authentication = authentication;
    append_push_config_record(options_.push_configs_file, config);
    return config;
  }

  static A2aTaskRecord task(bool with_reply = false) {
    A2aTaskRecord record;
    record.id = "t1";
    record.context_id = "c1";
    record.state = with_reply ? "TASK_STATE_COMPLETED" : "TASK_STATE_WORKING";
    record.message_id = "m1";
    if (with_reply) record.reply_body = "the answer";
    return record;
  }

  // Every byte the stores wrote; the queue and the logs alone without the configuration store,
  // which is the one file that holds the callback URL.
  std::string all_files(bool with_configs = true) const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(a2a_)) {
      if (!with_configs && entry.path() == options_.push_configs_file) continue;
      text += testing::read_file(entry.path());
    }
    return text;
  }

  TempDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  std::filesystem::path a2a_ = dir_ / "a2a";
  A2aServerOptions options_ = construct_a2a_server_options();
  std::mutex mutex_;
  std::vector<PostedRequest> posted_;
  int answer_status_ = 204;
  std::string answer_error_;
};

TEST_F(A2aPushDelivery, FanOutQueuesEachEventOnceWithItsHeaders) {
  store_config("with-token", "https://hooks.example.com/a", "tok-secret-1",
               R"({"scheme":"Bearer","credentials":"cred-secret-2"})");
  store_config("plain", "https://hooks.example.com/b");

  const std::vector<HttpClientResult> results = fan_out_task_push_notifications(options_, task());
  ASSERT_EQ(results.size(), 4u);  // two events for each of two configurations
  ASSERT_EQ(posted_.size(), 4u);
  const std::vector<PushDeliveryRecord> queue = load_push_deliveries(options_.push_pending_file);
  ASSERT_EQ(queue.size(), 4u);
  for (size_t i = 0; i < posted_.size(); ++i) {
    const PostedRequest& post = posted_[i];
    const bool tokened = post.url.ends_with("/a");
    EXPECT_EQ(post.headers.at("Idempotency-Key"), post.headers.at("X-Tamrel-Push-Delivery-Id"));
    EXPECT_EQ(post.headers.at("Idempotency-Key"),
              push_delivery_id("t1", tokened ? "with-token" : "plain", post.body));
    EXPECT_EQ(post.headers.count("X-A2A-Notification-Token"), tokened ? 1u : 0u);
    EXPECT_EQ(post.headers.count("Authorization"), tokened ? 1u : 0u);
    if (tokened) {
      EXPECT_EQ(post.headers.at("X-A2A-Notification-Token"), "tok-secret-1");
      EXPECT_EQ(post.headers.at("Authorization"), "Bearer cred-secret-2");
    }
    EXPECT_EQ(post.headers.size(), tokened ? 4u : 2u);
    EXPECT_EQ(queue[i].state, "delivered");
  }
  EXPECT_EQ(posted_[0].body, task_event_payloads(task())[0]);
  EXPECT_EQ(read_json_lines(options_.push_delivery_file).size(), 4u);
  EXPECT_EQ(read_json_lines(options_.push_delivery_file)[0]["outcome"], "delivered");
  EXPECT_FALSE(std::filesystem::exists(options_.push_dead_letter_file));

  // The same task again: nothing new is queued and nothing is posted.
  EXPECT_TRUE(fan_out_task_push_notifications(options_, task()).empty());
  EXPECT_EQ(posted_.size(), 4u);
  EXPECT_EQ(read_json_lines(options_.push_pending_file).size(), 8u);

  // A reply adds an artifact: three events per configuration.
  EXPECT_EQ(fan_out_task_push_notifications(options_, task(true)).size(), 6u);

  const std::string written = all_files();
  for (const char* secret : {"tok-secret-1", "cred-secret-2"}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(all_files(false).find("hooks.example.com/a"), std::string::npos);
}

// A receiver that registered over 1.0 gets update events with the 1.0 members only; one that
// registered over 0.3 the 0.3 Task object itself; one from before the version was kept, the
// events in their 0.3 form.
TEST_F(A2aPushDelivery, UpdateEventsInTheFormOfTheConfigurationsVersion) {
  for (const auto& [id, version] :
       {std::pair{"v10", "1.0"}, std::pair{"v03", "0.3"}, std::pair{"older", ""}}) {
    A2aPushConfigRecord config;
    config.taskId = "t1";
    config.id = id;
    config.url = std::string("https://hooks.example.com/") + id;
    config.protocolVersion = version;
    append_push_config_record(options_.push_configs_file, config);
  }
  ASSERT_EQ(read_push_notification_configs(options_.push_configs_file, "t1")[0].protocolVersion,
            "1.0");
  fan_out_task_push_notifications(options_, task(true));
  ASSERT_EQ(posted_.size(), 7u);
  for (const PostedRequest& post : posted_) {
    const nlohmann::json body = nlohmann::json::parse(post.body);
    const bool v10 = post.url.ends_with("/v10");
    if (post.url.ends_with("/v03")) {
      EXPECT_EQ(body["kind"], "task") << post.body;
      EXPECT_EQ(body["id"], "t1");
      EXPECT_EQ(body["status"]["state"], "completed") << post.body;
      EXPECT_FALSE(body.contains("statusUpdate"));
      continue;
    }
    for (const char* event : {"statusUpdate", "artifactUpdate"}) {
      if (!body.contains(event)) continue;
      EXPECT_EQ(body[event].contains("kind"), !v10) << post.url << " " << post.body;
      EXPECT_EQ(body[event]["taskId"], "t1");
    }
    if (body.contains("statusUpdate")) {
      EXPECT_EQ(body["statusUpdate"].contains("final"), !v10) << post.url;
      EXPECT_EQ(body["statusUpdate"]["status"]["state"], "TASK_STATE_COMPLETED");
    }
    if (v10 && body.contains("statusUpdate")) {
      std::vector<std::string> members;
      for (const auto& [name, value] : body["statusUpdate"].items()) members.push_back(name);
      EXPECT_EQ(members, (std::vector<std::string>{"contextId", "metadata", "status", "taskId"}));
    }
  }
}

TEST_F(A2aPushDelivery, RetryAfterOneFailureThenDeadLetter) {
  store_config("c1", "https://hooks.example.com/a");
  answer_status_ = 500;
  options_.immediate_drain_limit = 1;
  const std::vector<HttpClientResult> first = fan_out_task_push_notifications(options_, task());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].status_code, 500);
  std::vector<PushDeliveryRecord> queue = load_push_deliveries(options_.push_pending_file);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.back().state, "pending");
  EXPECT_EQ(queue.back().attempt, 1);
  EXPECT_EQ(queue.back().statusCode, 500);
  const auto attempts = read_json_lines(options_.push_delivery_file);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["outcome"], "retry_scheduled");
  EXPECT_EQ(attempts[0]["nextRetryAfter"], "0ms");
  EXPECT_EQ(attempts[0]["taskId"], "t1");

  const PushDrainSummary drain = drain_all_push_deliveries(options_, 50);
  EXPECT_EQ(drain.pendingConsidered, 2u);
  EXPECT_EQ(drain.attempted, 2u);
  EXPECT_EQ(drain.deadLettered, 1u);
  EXPECT_EQ(drain.retryScheduled, 1u);
  EXPECT_TRUE(drain.results.empty());
  const auto dead = read_json_lines(options_.push_dead_letter_file);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0]["outcome"], "dead_letter");
  EXPECT_EQ(dead[0]["attempt"], 2);
  EXPECT_EQ(dead[0]["maxAttempts"], 2);
  EXPECT_FALSE(dead[0].contains("nextRetryAfter"));
}

// A full disk stood in for by the push stores' writer seam: every refused line is in the event
// log with its cause, and a delivery whose queue line was lost comes back on the next drain.
TEST_F(A2aPushDelivery, LinesThatCannotBeWrittenAreReportedAndTheRetryKept) {
  const std::string full = "No space left on device";
  const ScopedEnv state("XDG_STATE_HOME", (dir_ / "state").string());
  std::set<std::filesystem::path> refused;
  set_push_line_writer_for_testing(
      [&](const std::filesystem::path& path, std::string_view) -> std::string {
        return refused.contains(path) ? full : std::string();
      });
  struct Reset {
    ~Reset() { set_push_line_writer_for_testing({}); }
  } reset;
  const auto write_failures = [] {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& event : read_json_lines(events_log_path()))
      if (event.value("event_type", "") == "a2a_push_write_failed") found.push_back(event);
    return found;
  };
  store_config("c1", "https://hooks.example.com/a");
  options_.immediate_drain_limit = 1;

  // The enqueue itself: nothing is queued or posted, and the event says which delivery.
  refused = {options_.push_pending_file};
  EXPECT_TRUE(fan_out_task_push_notifications(options_, task()).empty());
  EXPECT_TRUE(posted_.empty());
  std::vector<nlohmann::json> failures = write_failures();
  ASSERT_EQ(failures.size(), 2u);  // the task's two events
  EXPECT_EQ(failures[0]["store"], "queue");
  EXPECT_EQ(failures[0]["task_id"], "t1");
  EXPECT_EQ(failures[0]["state"], "pending");
  EXPECT_EQ(failures[0]["error"], options_.push_pending_file.string() + ": " + full);

  // Queued, then the delivered attempt's queue line is lost: the attempt counts as failed.
  refused.clear();
  options_.immediate_drain_limit = 0;
  (void)fan_out_task_push_notifications(options_, task());
  ASSERT_EQ(load_push_deliveries(options_.push_pending_file).size(), 2u);
  refused = {options_.push_pending_file, options_.push_delivery_file};
  PushDrainSummary drain = drain_push_deliveries(options_, 1, {});
  EXPECT_EQ(drain.attempted, 1u);
  EXPECT_EQ(drain.delivered, 0u);
  EXPECT_EQ(drain.retryScheduled, 1u);
  ASSERT_EQ(drain.results.size(), 1u);
  EXPECT_EQ(drain.results[0].status_code, 204);
  EXPECT_NE(drain.results[0].error.find("push queue did not record the attempt: "),
            std::string::npos);
  EXPECT_NE(drain.results[0].error.find(full), std::string::npos);
  failures = write_failures();
  ASSERT_EQ(failures.size(), 4u);
  EXPECT_EQ(failures[2]["store"], "queue");
  EXPECT_EQ(failures[2]["state"], "delivered");
  EXPECT_EQ(failures[2]["attempt"], "1");
  EXPECT_EQ(failures[3]["store"], "delivery log");
  EXPECT_EQ(failures[3]["state"], "retry_scheduled");
  EXPECT_EQ(failures[3]["delivery_id"], failures[2]["delivery_id"]);
  EXPECT_EQ(failures[3]["error"], options_.push_delivery_file.string() + ": " + full);
  const std::vector<PushDeliveryRecord> queue = load_push_deliveries(options_.push_pending_file);
  EXPECT_EQ(queue.front().deliveryId, failures[2]["delivery_id"]);
  EXPECT_EQ(queue.front().state, "pending");
  EXPECT_EQ(queue.front().attempt, 0);

  // With room again the next drain delivers both; a dead letter's log lines are reported too.
  refused.clear();
  drain = drain_all_push_deliveries(options_, 50);
  EXPECT_EQ(drain.delivered, 2u);
  EXPECT_EQ(posted_.size(), 3u);
  answer_status_ = 500;
  options_.push_max_attempts = 1;
  options_.immediate_drain_limit = 10;
  refused = {options_.push_dead_letter_file};
  (void)fan_out_task_push_notifications(options_, task(true));
  failures = write_failures();
  ASSERT_GE(failures.size(), 5u);
  EXPECT_EQ(failures[4]["store"], "dead-letter log");
  EXPECT_EQ(failures[4]["state"], "dead_letter");
  EXPECT_EQ(load_push_deliveries(options_.push_pending_file).back().state, "dead_letter");
}

TEST_F(A2aPushDelivery, OneAttemptMeansDeadLetterAtOnce) {
  store_config("c1", "https://hooks.example.com/a");
  options_.push_max_attempts = 1;
  answer_status_ = 200;
  answer_error_ =
      "reading the HTTP response from hooks.example.com failed: connection reset by peer (errno "
      "104)";
  const std::vector<HttpClientResult> results = fan_out_task_push_notifications(options_, task());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(read_json_lines(options_.push_dead_letter_file).size(), 2u);
  EXPECT_EQ(read_json_lines(options_.push_delivery_file).size(), 2u);
  EXPECT_EQ(read_json_lines(options_.push_dead_letter_file)[0]["error"],
            "reading the HTTP response from hooks.example.com failed: connection reset by peer "
            "(errno 104)");
}

TEST_F(A2aPushDelivery, LimitsDueTimesAndMissingConfigurations) {
  const A2aPushConfigRecord config = store_config("c1", "https://hooks.example.com/a");
  enqueue_push_delivery(options_, task(), config, "{\"n\":1}", 2, 0);
  enqueue_push_delivery(options_, task(), config, "{\"n\":2}", 2, 0);
  enqueue_push_delivery(options_, task(), config, "{\"n\":3}", 2, INT64_MAX);
  PushDrainSummary one = drain_push_deliveries(options_, 1, {});
  EXPECT_EQ(one.pendingConsidered, 1u);
  EXPECT_EQ(one.skipped, 0u);
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0].body, "{\"n\":1}");

  PushDrainSummary rest = drain_push_deliveries(options_, 10, {});
  EXPECT_EQ(rest.delivered, 1u);
  EXPECT_EQ(rest.skipped, 1u);
  EXPECT_EQ(drain_push_deliveries(options_, 0, {}).pendingConsidered, 0u);

  enqueue_push_delivery(options_, task(), config, "{\"n\":4}", 2, 0);
  ASSERT_TRUE(delete_push_notification_config(options_.push_configs_file, "t1", "c1"));
  const PushDrainSummary missing = drain_push_deliveries(options_, 10, {});
  EXPECT_EQ(missing.deadLettered, 1u);
  EXPECT_EQ(missing.attempted, 0u);
  ASSERT_EQ(missing.results.size(), 1u);
  EXPECT_EQ(missing.results[0].status_code, 0);
  EXPECT_EQ(missing.results[0].error, "push notification config is missing or deleted");
  EXPECT_EQ(posted_.size(), 2u);
  const auto dead = read_json_lines(options_.push_dead_letter_file);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0]["callback"], "");
  EXPECT_EQ(dead[0]["attempt"], 1);
}

TEST_F(A2aPushDelivery, ImmediateLimitZeroLeavesDeliveriesForTheDrainCommand) {
  store_config("c1", "https://hooks.example.com/a");
  options_.immediate_drain_limit = 0;
  EXPECT_TRUE(fan_out_task_push_notifications(options_, task()).empty());
  EXPECT_TRUE(posted_.empty());
  const PushDrainSummary drain = drain_all_push_deliveries(options_, 50);
  EXPECT_EQ(drain.delivered, 2u);
  EXPECT_EQ(posted_.size(), 2u);
}

TEST_F(A2aPushDelivery, PolicyRefusalsAndPosterFailures) {
  store_config("c1", "https://hooks.example.com/a");
  options_.dns_resolver = [](const std::string& host) {
    EXPECT_EQ(host, "hooks.example.com");
    return A2aDnsResolveResult{{"93.184.216.34", "192.168.1.5"}, ""};
  };
  fan_out_task_push_notifications(options_, task());
  EXPECT_TRUE(posted_.empty());
  const auto dead = read_json_lines(options_.push_dead_letter_file);
  ASSERT_EQ(dead.size(), 2u);
  EXPECT_EQ(dead[0]["error"], "HTTPS callback host resolved to a private or local address");
  EXPECT_EQ(dead[0]["statusCode"], 0);

  options_.dns_resolver = nullptr;
  options_.push_poster = [](const std::string&, const std::string&,
                            const HttpHeaders&) -> HttpClientResult {
    throw std::runtime_error("boom");
  };
  options_.push_max_attempts = 1;
  const std::vector<HttpClientResult> thrown =
      fan_out_task_push_notifications(options_, task(true));
  ASSERT_FALSE(thrown.empty());
  EXPECT_EQ(thrown[0].error, "push notification post failed: boom");
}

TEST_F(A2aPushDelivery, InvalidStoredConfigurationIsDeadLettered) {
  // Stored by hand with a scheme but credentials that no longer open.
  testing::write_file(options_.push_configs_file,
                      R"({"taskId":"t1","id":"c1","url":"https://hooks.example.com/a",)"
                      R"("authentication":{"scheme":"Bearer","protectedCredentials":)"
                      R"("dpapi-user-v1:AAAA","protectedBy":"dpapi-user-v1"}})"
                      "\n");
  fan_out_task_push_notifications(options_, task());
  EXPECT_TRUE(posted_.empty());
  EXPECT_EQ(read_json_lines(options_.push_dead_letter_file)[0]["error"],
            "A2A push notification config authentication requires both scheme and credentials.");
}

TEST_F(A2aPushDelivery, LoopbackCallbackStoredLocallyIsDeliveredWhenServingRemoteCallers) {
  store_config("c1", "http://127.0.0.1:9/cb");
  options_.allow_non_loopback = true;
  const std::vector<HttpClientResult> results = fan_out_task_push_notifications(options_, task());
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(posted_.size(), 2u);
}

TEST_F(A2aPushDelivery, EndToEndThroughTheHttpClientWithApprovedPeers) {
  std::atomic<int> served{0};
  testing::LoopbackServer receiver([&served](const std::string&) -> std::optional<std::string> {
    switch (served++) {
      case 0:
        return testing::http_response(204, "");
      case 1:
        return testing::http_response(500, "{}");
      default:
        return testing::http_response(301, "", {"Location: http://127.0.0.1:1/elsewhere"});
    }
  });
  options_.push_poster = nullptr;
  store_config("c1", receiver.url("/cb"), "tok-e2e",
               R"({"scheme":"Bearer","credentials":"cred-e2e"})");

  const std::vector<HttpClientResult> results =
      fan_out_task_push_notifications(options_, task(true));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].status_code, 204);
  EXPECT_EQ(results[1].status_code, 500);
  EXPECT_EQ(results[2].status_code, 301);
  const std::vector<testing::ReceivedConnection> connections = receiver.connections();
  ASSERT_EQ(connections.size(), 3u);  // the redirect was not followed
  const std::vector<std::string> payloads = task_event_payloads(task(true));
  for (size_t i = 0; i < connections.size(); ++i) {
    const std::string& raw = connections[i].request;
    const std::string id = push_delivery_id("t1", "c1", payloads[i]);
    EXPECT_TRUE(raw.starts_with("POST /cb HTTP/1.1\r\n")) << raw.substr(0, 40);
    EXPECT_TRUE(raw.ends_with("\r\n\r\n" + payloads[i])) << i;
    for (const std::string& header : {"Idempotency-Key: " + id, "X-Tamrel-Push-Delivery-Id: " + id,
                                      std::string("X-A2A-Notification-Token: tok-e2e"),
                                      std::string("Authorization: Bearer cred-e2e"),
                                      std::string("Content-Type: application/a2a+json")}) {
      EXPECT_NE(raw.find("\r\n" + header + "\r\n"), std::string::npos) << header;
    }
  }
  const auto attempts = read_json_lines(options_.push_delivery_file);
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0]["outcome"], "delivered");
  EXPECT_EQ(attempts[1]["outcome"], "retry_scheduled");
  EXPECT_EQ(attempts[2]["outcome"], "retry_scheduled");
  EXPECT_EQ(all_files().find("tok-e2e"), std::string::npos);
  EXPECT_EQ(all_files().find("cred-e2e"), std::string::npos);
}

TEST_F(A2aPushDelivery, ApprovedPeerOutsideTheResolvedSetIsRefusedBeforeSending) {
  testing::LoopbackServer receiver([](const std::string&) -> std::optional<std::string> {
    return testing::http_response(204, "");
  });
  const HttpClientResult result =
      post_push_notification(receiver.url("/cb"), "{}", {}, {"127.0.0.2"});
  EXPECT_EQ(result.status_code, 0);
  EXPECT_EQ(result.error, "remote callback socket address was not in approved DNS result set");
}

}  // namespace
}  // namespace tamrel
