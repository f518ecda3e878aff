/*
 * Exercises the push fan-out and its drains against stores in a temporary directory. A test stores
 * configurations, queues a task's events, drains them on its own thread or beside it, and then
 * compares what the poster saw with the summary, the queue file and the logs. The fixture's poster
 * records requests and gives a fixed answer; tests of the real HTTP client clear it and post to a
 * loopback or silent receiver. Where a drain runs beside the test, it has to be waited for or
 * joined before the files and the results are read.
 */
#include "a2a/tasks/push_delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>
#include "a2a/tasks/task_events.h"
#include "foundation/beside_work.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "support/json_lines.h"
#include "support/loopback_server.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"
#include "support/test_seams.h"

namespace tamrel {
namespace {

using testing::read_json_lines;
using testing::ScopedEnv;
using testing::TempDir;

// Only keeps a broken test from hanging.
constexpr std::chrono::milliseconds kPushesBound{30000};

// One call of a poster, copied, because the poster gets references and the checks run after it has
// returned.
struct PostedRequest {
  std::string url;
  std::string body;
  HttpHeaders headers;
};

// Where a poster waits until the test lets it answer.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  // Goes from false to true once and stays so: after release() every later pass() returns without
  // waiting.
  bool open = false;
  // Counts arrivals, including posters still held, so a test can tell that a POST has begun before
  // it has been answered.
  int reached = 0;
  // Counts itself before it waits; otherwise wait_until_reached could not see a poster that is
  // being held. If the bound passes with no release the poster goes on anyway, so a failing test
  // ends late rather than never.
  void pass() {
    std::unique_lock lock(mutex);
    ++reached;
    changed.notify_all();
    changed.wait_for(lock, kPushesBound, [this] { return open; });
  }
  // False when the bound passes first. The count is compared with >=, so arrivals beyond `count`
  // do not make it miss.
  bool wait_until_reached(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPushesBound, [&] { return reached >= count; });
  }
  // Sets the flag under the mutex, so a poster between its check and its wait cannot miss the
  // notification.
  void release() {
    const std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Built anew for each test, so the stores start empty and ids such as "t1" and "c1" can be used
// again in every test.
class A2aPushDelivery : public ::testing::Test {
 protected:
  A2aPushDelivery() {
    options_.tasks_file = a2a_ / "tasks.jsonl";
    options_.push_configs_file = a2a_ / "pushNotificationConfigs.jsonl";
    options_.push_pending_file = a2a_ / "push-pending.jsonl";
    options_.push_delivery_file = a2a_ / "push-delivery.jsonl";
    options_.push_dead_letter_file = a2a_ / "push-dead-letter.jsonl";
    // A retry is due as soon as it is scheduled, so deliver() runs a failing delivery through to
    // its dead letter without sleeping.
    options_.push_retry_delay_ms = 0;
    options_.push_poster = [this](const std::string& url, const std::string& body,
                                  const HttpHeaders& headers) {
      // The poster may run on the thread of a drain beside the test, so posted_ is filled under
      // the mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      posted_.push_back({url, body, headers});
      HttpClientResult result;
      // Read at each call, so a test can change the receiver's answer between two drains.
      result.status_code = answer_status_;
      result.error = answer_error_;
      return result;
    };
  }
  // No drain beside a test outlives its stores and its poster.
  ~A2aPushDelivery() override { EXPECT_TRUE(wait_for_beside_work(kPushesBound)); }

  // The fan-out's deliveries drained on this thread, as the thread beside a request drains them.
  std::vector<HttpClientResult> deliver(const A2aTaskRecord& task) {
    return drain_fanned_out_push_deliveries(options_, queue_task_push_notifications(options_, task),
                                            {})
        .results;
  }
  // For tests whose drain may still be running; the ones that drain on their own thread read
  // posted_ directly.
  size_t posted_count() {
    const std::lock_guard lock(mutex_);
    return posted_.size();
  }

  // Appends straight to the store, with no request and so none of a request's checks.
  // `authentication` is JSON text with a scheme and credentials. The record comes back so that a
  // test can queue a payload for it by hand with enqueue_push_delivery.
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

  // The reply changes the state and adds an artifact, so the payloads differ from those without
  // it. As a delivery id is derived from the payload, task(true) queues new deliveries even after
  // task() has been delivered, while a second task() queues none.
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
    // The order of the directory's entries is unspecified, so the text is only fit for searching,
    // not for comparing.
    for (const auto& entry : std::filesystem::directory_iterator(a2a_)) {
      if (!with_configs && entry.path() == options_.push_configs_file) continue;
      text += testing::read_file(entry.path());
    }
    return text;
  }

  // The order of the members matters: dir_ comes first because config_ and a2a_ are built from it,
  // and XDG_CONFIG_HOME is set before options_ is constructed. Destruction runs the other way, so
  // the directory goes last.
  TempDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  std::filesystem::path a2a_ = dir_ / "a2a";
  A2aServerOptions options_ = construct_a2a_server_options();
  // Guards posted_ only. The two answer fields are plain, so a test sets them before it starts a
  // drain on another thread.
  std::mutex mutex_;
  std::vector<PostedRequest> posted_;
  int answer_status_ = 204;
  std::string answer_error_;
};

TEST_F(A2aPushDelivery, FanOutQueuesEachEventOnceWithItsHeaders) {
  store_config("with-token", "https://hooks.example.com/a", "tok-secret-1",
               R"({"scheme":"Bearer","credentials":"cred-secret-2"})");
  store_config("plain", "https://hooks.example.com/b");

  const std::vector<HttpClientResult> results = deliver(task());
  ASSERT_EQ(results.size(), 4u);  // two events for each of two configurations
  ASSERT_EQ(posted_.size(), 4u);
  const std::vector<PushDeliveryRecord> queue = load_push_deliveries(options_.push_pending_file);
  ASSERT_EQ(queue.size(), 4u);
  // With no failures the posts and the queue's records both keep the order of queueing, which lets
  // one index serve for both.
  for (size_t i = 0; i < posted_.size(); ++i) {
    const PostedRequest& post = posted_[i];
    const bool tokened = post.url.ends_with("/a");
    EXPECT_EQ(post.headers.at("Idempotency-Key"), post.headers.at("X-Tamrel-Push-Delivery-Id"));
    // The id is computed again from the body that arrived, so this also shows that the posted
    // bytes are the ones the delivery was queued with.
    EXPECT_EQ(post.headers.at("Idempotency-Key"),
              push_delivery_id("t1", tokened ? "with-token" : "plain", post.body));
    EXPECT_EQ(post.headers.count("X-A2A-Notification-Token"), tokened ? 1u : 0u);
    EXPECT_EQ(post.headers.count("Authorization"), tokened ? 1u : 0u);
    if (tokened) {
      EXPECT_EQ(post.headers.at("X-A2A-Notification-Token"), "tok-secret-1");
      EXPECT_EQ(post.headers.at("Authorization"), "Bearer cred-secret-2");
    }
    // Both idempotency headers go with every delivery, which makes 2; a token and an authorization
    // add one each, which makes 4. A header added to deliveries changes these counts.
    EXPECT_EQ(post.headers.size(), tokened ? 4u : 2u);
    EXPECT_EQ(queue[i].state, "delivered");
  }
  EXPECT_EQ(posted_[0].body, task_event_payloads(task())[0]);
  EXPECT_EQ(read_json_lines(options_.push_delivery_file).size(), 4u);
  EXPECT_EQ(read_json_lines(options_.push_delivery_file)[0]["outcome"], "delivered");
  EXPECT_FALSE(std::filesystem::exists(options_.push_dead_letter_file));

  // The same task again: nothing new is queued and nothing is posted.
  EXPECT_TRUE(deliver(task()).empty());
  EXPECT_EQ(posted_.size(), 4u);
  // The queue file is only appended to: four pending lines and four delivered lines make 8, which
  // load_push_deliveries reduces to one record per delivery. The repeated fan-out added no line.
  EXPECT_EQ(read_json_lines(options_.push_pending_file).size(), 8u);

  // A reply adds an artifact: three events per configuration.
  EXPECT_EQ(deliver(task(true)).size(), 6u);

  // The configuration store is searched too: it has to hold the token and the credentials in a
  // form other than their plain text.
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
  // Checks first that the version survives the store; if it were lost, every configuration would
  // be treated as one from before the version was kept.
  ASSERT_EQ(read_push_notification_configs(options_.push_configs_file, "t1")[0].protocolVersion,
            "1.0");
  deliver(task(true));
  // Three events each for "v10" and "older", and a single Task object for "v03": 3 + 3 + 1 = 7.
  ASSERT_EQ(posted_.size(), 7u);
  for (const PostedRequest& post : posted_) {
    const nlohmann::json body = nlohmann::json::parse(post.body);
    const bool v10 = post.url.ends_with("/v10");
    if (post.url.ends_with("/v03")) {
      EXPECT_EQ(body["kind"], "task") << post.body;
      EXPECT_EQ(body["id"], "t1");
      // The 0.3 Task names its state "completed", while the update events checked below keep
      // "TASK_STATE_COMPLETED" in both of their forms.
      EXPECT_EQ(body["status"]["state"], "completed") << post.body;
      EXPECT_FALSE(body.contains("statusUpdate"));
      continue;
    }
    for (const char* event : {"statusUpdate", "artifactUpdate"}) {
      // A body holds one kind of event, and the first event of a task may be neither of these two,
      // so an absent member is passed over rather than failed.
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
      // nlohmann::json keeps an object's members sorted by name, so the list is alphabetical
      // whatever order they were written in. Comparing the whole list catches an extra member that
      // the checks for "kind" and "final" would let through.
      EXPECT_EQ(members, (std::vector<std::string>{"contextId", "metadata", "status", "taskId"}));
    }
  }
}

// The fan-out's drain follows the retries it scheduled; what is past its limit waits for the
// drain command, which leaves its own retries to a later drain.
TEST_F(A2aPushDelivery, RetriesFollowTheirScheduleThenDeadLetter) {
  store_config("c1", "https://hooks.example.com/a");
  answer_status_ = 500;
  // The limit counts deliveries, not POSTs: the one delivery taken up is still followed through
  // its retry, which is why two results come back below.
  options_.immediate_drain_limit = 1;
  const std::vector<HttpClientResult> first = deliver(task());
  ASSERT_EQ(first.size(), 2u);  // the first event, twice; the second is past the limit
  EXPECT_EQ(first[0].status_code, 500);
  std::vector<PushDeliveryRecord> queue = load_push_deliveries(options_.push_pending_file);
  ASSERT_EQ(queue.size(), 2u);
  // The records come in the order of their latest lines: the first event was written again after
  // its attempts, so it now stands behind the second, which still has only its pending line.
  EXPECT_EQ(queue[0].state, "pending");
  EXPECT_EQ(queue[0].attempt, 0);
  EXPECT_EQ(queue[1].state, "dead_letter");
  EXPECT_EQ(queue[1].attempt, 2);
  auto attempts = read_json_lines(options_.push_delivery_file);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0]["outcome"], "retry_scheduled");
  EXPECT_EQ(attempts[0]["nextRetryAfter"], "0ms");
  EXPECT_EQ(attempts[0]["taskId"], "t1");
  EXPECT_EQ(attempts[1]["outcome"], "dead_letter");
  EXPECT_EQ(attempts[1]["attempt"], 2);

  // One pass makes one attempt per delivery: the retry it schedules is due at once with a delay of
  // 0, yet stays pending until the next call.
  PushDrainSummary drain = drain_all_push_deliveries(options_, 50);
  EXPECT_EQ(drain.pendingConsidered, 1u);
  EXPECT_EQ(drain.retryScheduled, 1u);
  EXPECT_TRUE(drain.results.empty());
  drain = drain_all_push_deliveries(options_, 50);
  EXPECT_EQ(drain.deadLettered, 1u);
  const auto dead = read_json_lines(options_.push_dead_letter_file);
  // One from the fan-out's drain and one from the drain command's second pass.
  ASSERT_EQ(dead.size(), 2u);
  EXPECT_EQ(dead[1]["outcome"], "dead_letter");
  EXPECT_EQ(dead[1]["attempt"], 2);
  EXPECT_EQ(dead[1]["maxAttempts"], 2);
  // A dead letter has no next attempt, so the member is left out rather than written empty.
  EXPECT_FALSE(dead[1].contains("nextRetryAfter"));
}

// The fan-out answers while its receiver has not; the drain beside it posts, and retries once
// the delay has passed, with no drain command.
TEST_F(A2aPushDelivery, FanOutAnswersBeforeTheReceiverAndRetriesBesideIt) {
  store_config("c1", "https://hooks.example.com/a");
  Gate gate;
  std::atomic<int> calls{0};
  options_.push_retry_delay_ms = 20;
  options_.push_poster = [&](const std::string& url, const std::string& body,
                             const HttpHeaders& headers) {
    HttpClientResult result;
    // Only the first call fails. The counter is atomic because the poster runs on the drain's
    // thread.
    result.status_code = calls++ == 0 ? 503 : 204;
    // The gate is passed before mutex_ is taken. A poster holding mutex_ while it waited would
    // block posted_count() on the test's thread, and the gate would not be released.
    if (result.status_code == 503) gate.pass();
    const std::lock_guard lock(mutex_);
    posted_.push_back({url, body, headers});
    return result;
  };
  const PushFanOut fan_out = fan_out_task_push_notifications(options_, task());
  EXPECT_TRUE(fan_out.drain_started);
  EXPECT_EQ(fan_out.ids.size(), 2u);
  ASSERT_TRUE(gate.wait_until_reached(1));
  EXPECT_EQ(posted_count(), 0u) << "the receiver still holds the first push";
  // An attempt is logged once its outcome is known, so no log exists while the first POST is held.
  EXPECT_FALSE(std::filesystem::exists(options_.push_delivery_file));
  gate.release();
  // Waits for the retry too, and has to come before `gate` and `calls` leave scope, since the
  // poster refers to both.
  ASSERT_TRUE(wait_for_beside_work(kPushesBound));

  const auto attempts = read_json_lines(options_.push_delivery_file);
  // The first delivery fails, the second goes out while that one waits its 20 ms, and then the
  // first is tried again: three lines for two deliveries, the last of them with attempt 2.
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0]["outcome"], "retry_scheduled");
  EXPECT_EQ(attempts[0]["nextRetryAfter"], "20ms");
  EXPECT_EQ(attempts[1]["outcome"], "delivered");
  EXPECT_EQ(attempts[2]["outcome"], "delivered");
  EXPECT_EQ(attempts[2]["attempt"], 2);
  for (const PushDeliveryRecord& record : load_push_deliveries(options_.push_pending_file))
    EXPECT_EQ(record.state, "delivered") << record.deliveryId;
}

// A change of a task nobody subscribed to neither renders payloads nor takes up another task's
// pending deliveries: those are their own drain's, or the drain command's.
TEST_F(A2aPushDelivery, ATaskWithoutConfigurationsQueuesAndStartsNothing) {
  const A2aPushConfigRecord config = store_config("c1", "https://hooks.example.com/a");
  // Queued by hand and due at once, so any drain without a filter would take it up.
  ASSERT_TRUE(enqueue_push_delivery(options_, task(), config, "{\"n\":1}", 2, 0));
  A2aTaskRecord other = task();
  other.id = "t2";
  // "t2" has no configuration, so its set of ids is empty. drain_push_deliveries reads an empty
  // set as no filter at all, so a drain started with it would post the delivery of "t1"; the
  // fan-out has to stop before that.
  const PushFanOut fan_out = fan_out_task_push_notifications(options_, other);
  EXPECT_TRUE(fan_out.ids.empty());
  EXPECT_FALSE(fan_out.drain_started);
  ASSERT_TRUE(wait_for_beside_work(kPushesBound));
  EXPECT_EQ(posted_count(), 0u);
  const std::vector<PushDeliveryRecord> queue = load_push_deliveries(options_.push_pending_file);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].state, "pending");
  EXPECT_EQ(queue[0].attempt, 0);
}

// Two drains of one unchanged task's deliveries in one process: the second passes by what the
// first has taken up, so each delivery is posted once and counted once.
TEST_F(A2aPushDelivery, TwoDrainsOfOneDeliveryPostItOnce) {
  store_config("c1", "https://hooks.example.com/a");
  Gate gate;
  options_.push_poster = [&](const std::string& url, const std::string& body,
                             const HttpHeaders& headers) {
    gate.pass();
    const std::lock_guard lock(mutex_);
    posted_.push_back({url, body, headers});
    HttpClientResult result;
    result.status_code = 204;
    return result;
  };
  ASSERT_TRUE(fan_out_task_push_notifications(options_, task()).drain_started);
  // Without this wait the second drain could come first and take the deliveries up itself.
  ASSERT_TRUE(gate.wait_until_reached(1));
  // The unchanged task gives the same ids again, although nothing new is queued. The call has to
  // return while the gate is shut, because the release follows it on this same thread.
  const PushDrainSummary second = drain_fanned_out_push_deliveries(
      options_, queue_task_push_notifications(options_, task()), {});
  // Zero for both deliveries, although the first drain has had only one poster arrive for certain:
  // the claim covers a delivery before its own POST begins.
  EXPECT_EQ(second.pendingConsidered, 0u);
  EXPECT_EQ(second.attempted, 0u);
  gate.release();
  ASSERT_TRUE(wait_for_beside_work(kPushesBound));
  EXPECT_EQ(posted_count(), 2u);
  EXPECT_EQ(read_json_lines(options_.push_delivery_file).size(), 2u);
}

// A process's end stops its drains: the wait for a retry ends at once, and an attempt the stop
// cut short is not counted, so the delivery waits, as queued, for a later drain.
TEST_F(A2aPushDelivery, AStopEndsTheRetryWaitAndTheAttemptInFlight) {
  store_config("c1", "https://hooks.example.com/a");
  answer_status_ = 500;
  // An hour: the join below can only come in time if the stop interrupts the wait.
  options_.push_retry_delay_ms = 3600000;
  std::stop_source waiting;
  PushDrainSummary waited;
  // `waited` is written on the drain's thread and read only after the join, so it needs no lock.
  std::thread drain([&] {
    waited = drain_fanned_out_push_deliveries(
        options_, queue_task_push_notifications(options_, task()), waiting.get_token());
  });
  // Polls for at most 3000 x 10 ms = 30 s until both attempts are logged. A stop requested earlier
  // could prevent one of them, and the counts of 2 below would not hold.
  for (int i = 0; i < 3000 && read_json_lines(options_.push_delivery_file).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  waiting.request_stop();
  drain.join();
  EXPECT_EQ(waited.attempted, 2u);
  EXPECT_EQ(waited.retryScheduled, 2u);
  for (const PushDeliveryRecord& record : load_push_deliveries(options_.push_pending_file)) {
    EXPECT_EQ(record.state, "pending");
    // The failed attempts stay counted and the retries stay scheduled; the stop gives up only the
    // waiting.
    EXPECT_EQ(record.attempt, 1);
  }

  // A real POST to a receiver that never answers: the stop ends it.
  testing::SilentListener receiver;
  options_.push_poster = nullptr;
  const A2aPushConfigRecord silent = store_config("c2", receiver.url("http", "/cb"));
  const A2aTaskRecord held = task();
  std::stop_source ending;
  PushDrainSummary stopped;
  std::thread post([&] {
    // Naming the one id keeps the two pending retries of "c1" out of this drain.
    stopped = drain_fanned_out_push_deliveries(
        options_, {*enqueue_push_delivery(options_, held, silent, "{\"n\":9}", 2, 0)},
        ending.get_token());
  });
  // Bytes at the receiver prove that the POST is in flight, so the stop hits an attempt and not a
  // drain that has yet to begin.
  ASSERT_TRUE(receiver.wait_for_bytes(kPushesBound));
  ending.request_stop();
  post.join();
  EXPECT_EQ(stopped.attempted, 0u);
  EXPECT_EQ(stopped.pendingConsidered, 0u);
  // The newest line in the queue is still the one enqueueing wrote, so the attempt is neither used
  // up nor logged. A later drain sends the same delivery id again, by which a receiver can
  // recognise a request it has already seen.
  EXPECT_EQ(load_push_deliveries(options_.push_pending_file).back().attempt, 0);
  EXPECT_EQ(load_push_deliveries(options_.push_pending_file).back().state, "pending");
}

// Each attempt is bounded: a receiver that accepts and never answers fails the attempt at the
// push time-outs.
TEST_F(A2aPushDelivery, AnAttemptEndsAtThePushTimeouts) {
  testing::SilentListener receiver;
  options_.push_poster = nullptr;
  // With a single attempt the time-out shows up as a dead letter at once, with no second wait.
  options_.push_max_attempts = 1;
  options_.push_timeouts.send = std::chrono::milliseconds(200);
  options_.push_timeouts.receive = std::chrono::milliseconds(200);
  const A2aPushConfigRecord config = store_config("c1", receiver.url("http", "/cb"));
  const PushDrainSummary summary = drain_push_deliveries(
      options_, 1, {*enqueue_push_delivery(options_, task(), config, "{}", 1, 0)});
  EXPECT_TRUE(receiver.wait_for_bytes(kPushesBound));
  EXPECT_EQ(summary.attempted, 1u);
  EXPECT_EQ(summary.deadLettered, 1u);
  ASSERT_EQ(summary.results.size(), 1u);
  // No response arrived, so there is no status; the cause is in the error alone.
  EXPECT_EQ(summary.results[0].status_code, 0);
  EXPECT_FALSE(summary.results[0].error.empty());
}

// A full disk stood in for by the push stores' writer seam: every refused line is in the event
// log with its cause, and a delivery whose queue line was lost comes back on the next drain.
TEST_F(A2aPushDelivery, LinesThatCannotBeWrittenAreReportedAndTheRetryKept) {
  const std::string full = "No space left on device";
  // The failures are counted exactly and picked by index below, so the event log must start out
  // empty.
  const ScopedEnv state("XDG_STATE_HOME", (dir_ / "state").string());
  // Declared before `reset`, so it is destroyed after it: the writer, which refers to this set, is
  // removed while the set still exists.
  std::set<std::filesystem::path> refused;
  set_push_line_writer_for_testing(
      [&](const std::filesystem::path& path, std::string_view) -> std::string {
        // An empty answer lets the line be written as usual; any other text is the cause of the
        // refusal.
        return refused.contains(path) ? full : std::string();
      });
  struct Reset {
    ~Reset() { set_push_line_writer_for_testing({}); }
  } reset;
  // Reads the whole log each time, so the indexes run on through the test: 0 and 1 are the
  // enqueues, 2 and 3 the lost attempt, 4 the first dead letter.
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
  EXPECT_TRUE(deliver(task()).empty());
  EXPECT_TRUE(posted_.empty());
  std::vector<nlohmann::json> failures = write_failures();
  ASSERT_EQ(failures.size(), 2u);  // the task's two events
  EXPECT_EQ(failures[0]["store"], "queue");
  EXPECT_EQ(failures[0]["task_id"], "t1");
  EXPECT_EQ(failures[0]["state"], "pending");
  EXPECT_EQ(failures[0]["error"], options_.push_pending_file.string() + ": " + full);

  // Queued, then the delivered attempt's queue line is lost: the attempt counts as failed.
  refused.clear();
  (void)queue_task_push_notifications(options_, task());
  ASSERT_EQ(load_push_deliveries(options_.push_pending_file).size(), 2u);
  // Both lines of the coming attempt are refused, the queue's and the delivery log's, while the
  // POST itself succeeds.
  refused = {options_.push_pending_file, options_.push_delivery_file};
  PushDrainSummary drain = drain_push_deliveries(options_, 1, {});
  EXPECT_EQ(drain.attempted, 1u);
  // The receiver answered 204, but what the queue cannot record does not count as delivered: a
  // later drain will read the delivery as pending and post it again.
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
  // The two events differ on purpose: the queue's names the state its lost line would have had,
  // the log's the outcome after the attempt was counted as a retry.
  EXPECT_EQ(failures[3]["state"], "retry_scheduled");
  EXPECT_EQ(failures[3]["delivery_id"], failures[2]["delivery_id"]);
  EXPECT_EQ(failures[3]["error"], options_.push_delivery_file.string() + ": " + full);
  const std::vector<PushDeliveryRecord> queue = load_push_deliveries(options_.push_pending_file);
  EXPECT_EQ(queue.front().deliveryId, failures[2]["delivery_id"]);
  EXPECT_EQ(queue.front().state, "pending");
  // Only the line from enqueueing is on disk, so the attempt left no trace in the count.
  EXPECT_EQ(queue.front().attempt, 0);

  // With room again the next drain delivers both; a dead letter's log lines are reported too.
  refused.clear();
  drain = drain_all_push_deliveries(options_, 50);
  EXPECT_EQ(drain.delivered, 2u);
  // One POST from the attempt that was lost and two from this drain: the first delivery reached
  // its receiver twice, with the same id.
  EXPECT_EQ(posted_.size(), 3u);
  answer_status_ = 500;
  options_.push_max_attempts = 1;
  // Above the three events of task(true), so none of them is left pending by the limit.
  options_.immediate_drain_limit = 10;
  refused = {options_.push_dead_letter_file};
  (void)deliver(task(true));
  failures = write_failures();
  // A lower bound, because each of the three dead letters reports its own refused line and only
  // the first is examined.
  ASSERT_GE(failures.size(), 5u);
  EXPECT_EQ(failures[4]["store"], "dead-letter log");
  EXPECT_EQ(failures[4]["state"], "dead_letter");
  // The queue's line was written although the dead-letter log's was not, so the delivery is
  // finished and is not tried again.
  EXPECT_EQ(load_push_deliveries(options_.push_pending_file).back().state, "dead_letter");
}

TEST_F(A2aPushDelivery, OneAttemptMeansDeadLetterAtOnce) {
  store_config("c1", "https://hooks.example.com/a");
  options_.push_max_attempts = 1;
  // A 2xx status together with a transfer error is a failure: the status line came through but the
  // response did not.
  answer_status_ = 200;
  answer_error_ =
      "reading the HTTP response from hooks.example.com failed: connection reset by peer (errno "
      "104)";
  const std::vector<HttpClientResult> results = deliver(task());
  ASSERT_EQ(results.size(), 2u);
  // A dead letter is written to both logs, so the delivery log still holds every attempt.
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
  // Due at the largest time there is, so it stays pending and not due for the whole test.
  enqueue_push_delivery(options_, task(), config, "{\"n\":3}", 2, INT64_MAX);
  PushDrainSummary one = drain_push_deliveries(options_, 1, {});
  EXPECT_EQ(one.pendingConsidered, 1u);
  // The drain ends at its limit with the first delivery and never gets as far as the one that is
  // not due; the next drain, with room for ten, does and counts it.
  EXPECT_EQ(one.skipped, 0u);
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0].body, "{\"n\":1}");

  PushDrainSummary rest = drain_push_deliveries(options_, 10, {});
  EXPECT_EQ(rest.delivered, 1u);
  EXPECT_EQ(rest.skipped, 1u);
  // A limit of 0 means none, not unlimited.
  EXPECT_EQ(drain_push_deliveries(options_, 0, {}).pendingConsidered, 0u);

  enqueue_push_delivery(options_, task(), config, "{\"n\":4}", 2, 0);
  // Deleted after the delivery was queued, so only the drain can notice that the configuration is
  // gone.
  ASSERT_TRUE(delete_push_notification_config(options_.push_configs_file, "t1", "c1"));
  const PushDrainSummary missing = drain_push_deliveries(options_, 10, {});
  // Dead-lettered on the first try, although two attempts were allowed: without a configuration
  // there is no URL to post to. No POST was tried, so `attempted` stays 0, yet the log line below
  // counts the try as attempt 1.
  EXPECT_EQ(missing.deadLettered, 1u);
  EXPECT_EQ(missing.attempted, 0u);
  ASSERT_EQ(missing.results.size(), 1u);
  EXPECT_EQ(missing.results[0].status_code, 0);
  EXPECT_EQ(missing.results[0].error, "push notification config is missing or deleted");
  EXPECT_EQ(posted_.size(), 2u);
  const auto dead = read_json_lines(options_.push_dead_letter_file);
  ASSERT_EQ(dead.size(), 1u);
  // The callback comes from the configuration, so it is empty here.
  EXPECT_EQ(dead[0]["callback"], "");
  EXPECT_EQ(dead[0]["attempt"], 1);
}

TEST_F(A2aPushDelivery, ImmediateLimitZeroLeavesDeliveriesForTheDrainCommand) {
  store_config("c1", "https://hooks.example.com/a");
  options_.immediate_drain_limit = 0;
  const PushFanOut fan_out = fan_out_task_push_notifications(options_, task());
  // The ids are answered even when no drain starts: being queued and being drained are reported
  // separately.
  EXPECT_EQ(fan_out.ids.size(), 2u);
  EXPECT_FALSE(fan_out.drain_started);
  ASSERT_TRUE(wait_for_beside_work(kPushesBound));
  EXPECT_TRUE(posted_.empty());
  const PushDrainSummary drain = drain_all_push_deliveries(options_, 50);
  EXPECT_EQ(drain.delivered, 2u);
  EXPECT_EQ(posted_.size(), 2u);
}

TEST_F(A2aPushDelivery, PolicyRefusalsAndPosterFailures) {
  store_config("c1", "https://hooks.example.com/a");
  options_.dns_resolver = [](const std::string& host) {
    EXPECT_EQ(host, "hooks.example.com");
    // One public and one private address: a single private one is enough to refuse the host, so
    // nothing is posted to the public one either.
    return A2aDnsResolveResult{{"93.184.216.34", "192.168.1.5"}, ""};
  };
  deliver(task());
  EXPECT_TRUE(posted_.empty());
  const auto dead = read_json_lines(options_.push_dead_letter_file);
  ASSERT_EQ(dead.size(), 2u);
  EXPECT_EQ(dead[0]["error"], "HTTPS callback host resolved to a private or local address");
  EXPECT_EQ(dead[0]["statusCode"], 0);

  options_.dns_resolver = nullptr;
  options_.push_poster = [](const std::string&, const std::string&,
                            const HttpHeaders&) -> HttpClientResult {
    // An exception from the poster must become a failed attempt and not leave the drain, which may
    // be running on a thread of its own.
    throw std::runtime_error("boom");
  };
  options_.push_max_attempts = 1;
  // The reply gives new payloads; those of task() are already dead letters and would not be queued
  // again.
  const std::vector<HttpClientResult> thrown = deliver(task(true));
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
  deliver(task());
  // Credentials that cannot be opened stop the delivery; it is not sent without its Authorization
  // header.
  EXPECT_TRUE(posted_.empty());
  EXPECT_EQ(read_json_lines(options_.push_dead_letter_file)[0]["error"],
            "A2A push notification config authentication requires both scheme and credentials.");
}

TEST_F(A2aPushDelivery, LoopbackCallbackStoredLocallyIsDeliveredWhenServingRemoteCallers) {
  store_config("c1", "http://127.0.0.1:9/cb");
  // Serving remote callers does not stop delivery to a loopback URL that is already in the store.
  // The fixture's poster answers, so nothing has to listen on the port.
  options_.allow_non_loopback = true;
  const std::vector<HttpClientResult> results = deliver(task());
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(posted_.size(), 2u);
}

TEST_F(A2aPushDelivery, EndToEndThroughTheHttpClientWithApprovedPeers) {
  std::atomic<int> served{0};
  testing::LoopbackServer receiver([&served](const std::string&) -> std::optional<std::string> {
    // One answer for each connection in order of arrival. The handler runs outside the test's
    // thread, hence the atomic counter.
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

  // One pass: the two failures are left for later drains.
  const std::vector<HttpClientResult> results =
      drain_push_deliveries(options_, 10, queue_task_push_notifications(options_, task(true)))
          .results;
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].status_code, 204);
  EXPECT_EQ(results[1].status_code, 500);
  // A redirect is outside 2xx, so it counts as a failure and is retried like the 500.
  EXPECT_EQ(results[2].status_code, 301);
  const std::vector<testing::ReceivedConnection> connections = receiver.connections();
  ASSERT_EQ(connections.size(), 3u);  // the redirect was not followed
  const std::vector<std::string> payloads = task_event_payloads(task(true));
  // The drain posts one delivery after another in queue order, so connection i carries payload i.
  for (size_t i = 0; i < connections.size(); ++i) {
    const std::string& raw = connections[i].request;
    const std::string id = push_delivery_id("t1", "c1", payloads[i]);
    EXPECT_TRUE(raw.starts_with("POST /cb HTTP/1.1\r\n")) << raw.substr(0, 40);
    // The blank line before the payload shows that the body is exactly the queued text, with
    // nothing ahead of it.
    EXPECT_TRUE(raw.ends_with("\r\n\r\n" + payloads[i])) << i;
    for (const std::string& header : {"Idempotency-Key: " + id, "X-Tamrel-Push-Delivery-Id: " + id,
                                      std::string("X-A2A-Notification-Token: tok-e2e"),
                                      std::string("Authorization: Bearer cred-e2e"),
                                      std::string("Content-Type: application/a2a+json")}) {
      // The line breaks on both sides make this match a whole header line, so a longer value that
      // merely starts the same does not pass.
      EXPECT_NE(raw.find("\r\n" + header + "\r\n"), std::string::npos) << header;
    }
  }
  const auto attempts = read_json_lines(options_.push_delivery_file);
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0]["outcome"], "delivered");
  EXPECT_EQ(attempts[1]["outcome"], "retry_scheduled");
  EXPECT_EQ(attempts[2]["outcome"], "retry_scheduled");
  // Both secrets went over the wire just above, yet no store or log holds them in plain text.
  EXPECT_EQ(all_files().find("tok-e2e"), std::string::npos);
  EXPECT_EQ(all_files().find("cred-e2e"), std::string::npos);
}

TEST_F(A2aPushDelivery, ApprovedPeerOutsideTheResolvedSetIsRefusedBeforeSending) {
  testing::LoopbackServer receiver([](const std::string&) -> std::optional<std::string> {
    return testing::http_response(204, "");
  });
  // The approved list names another loopback address than the receiver's. The receiver would
  // answer 204, so a status of 0 shows that no exchange took place.
  const HttpClientResult result =
      post_push_notification(receiver.url("/cb"), "{}", {}, {"127.0.0.2"});
  EXPECT_EQ(result.status_code, 0);
  EXPECT_EQ(result.error, "remote callback socket address was not in approved DNS result set");
}

}  // namespace
}  // namespace tamrel
