/*
 * Queues a task's push notifications in a file of pending deliveries and posts them to the
 * registered callbacks, retrying until a delivery succeeds or becomes a dead letter. A fan-out
 * queues one delivery for each configuration and payload, then starts a drain beside the caller's
 * work that follows those ids through their retries. The other drains make a single pass and leave
 * retries on the queue. Each pass claims ids process-wide, reads their states, posts, appends the
 * new state to the queue and then logs the attempt; claims must come before the read, and the
 * queue line before the log line.
 */
#include "a2a/tasks/push_delivery.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "a2a/tasks/json_members.h"
#include "a2a/tasks/push_policy.h"
#include "a2a/tasks/task_events.h"
#include "a2a/tasks/task_model.h"
#include "foundation/beside_work.h"
#include "foundation/json_text.h"
#include "foundation/request_cancellation.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

// Outcomes as the attempt log shows them. Two of them are also queue states; a scheduled retry is
// queued as "pending", because that is the state drains look for.
constexpr std::string_view kDelivered = "delivered";
constexpr std::string_view kRetryScheduled = "retry_scheduled";
constexpr std::string_view kDeadLetter = "dead_letter";

// Gives refusals and exceptions the same shape as an HTTP reply, so the drain has one kind of
// result to record.
HttpClientResult failed_result(std::string error) {
  HttpClientResult result;
  result.error = std::move(error);
  return result;
}

// Turns whatever the poster throws into a failed result. An exception that got out would end the
// pass and leave this attempt uncounted.
HttpClientResult post_delivery(const A2aServerOptions& options, const A2aPushConfigRecord& config,
                               const PushDeliveryRecord& delivery,
                               const std::vector<std::string>& approved_addresses,
                               const std::stop_token& stop) {
  const HttpHeaders headers = push_delivery_headers(config, delivery.deliveryId);
  try {
    // A configured poster replaces the network path. It receives url, body and headers; the
    // approved addresses, timeouts and stop token apply to the built-in path.
    if (options.push_poster) return options.push_poster(config.url, delivery.payloadJson, headers);
    return post_push_notification(config.url, delivery.payloadJson, headers, approved_addresses,
                                  options.push_timeouts, stop);
  } catch (const std::exception& error) {
    return failed_result(std::string("push notification post failed: ") + error.what());
  } catch (...) {
    return failed_result("push notification post failed");
  }
}

// A blank first part is dropped, so the text does not begin with "; ".
std::string join_errors(const std::string& first, const std::string& second) {
  return is_blank(first) ? second : first + "; " + second;
}

// The deliveries that drains of this process have taken up. Another drain here passes them by:
// two fan-outs of one unchanged task would otherwise post one delivery twice at once and each
// count the attempt, which ends it before its configured attempts are made.
class DeliveryClaims {
 public:
  // Takes those of `wanted` that no other drain holds.
  explicit DeliveryClaims(const std::set<std::string>& wanted) {
    // The whole set is taken under one lock. If one drain holds {a, b} and another asks for {b,
    // c}, the second gets c. An id already claimed stays out of held_, so the destructor below
    // cannot release another drain's claim.
    const std::lock_guard lock(mutex());
    for (const std::string& id : wanted) {
      if (claimed().insert(id).second) held_.insert(id);
    }
  }
  // Runs on every way out of a pass, exceptions included; an id left behind would be passed over
  // for the rest of the process.
  ~DeliveryClaims() {
    const std::lock_guard lock(mutex());
    for (const std::string& id : held_) claimed().erase(id);
  }
  // A copy would release the same ids a second time, perhaps after another drain had claimed them.
  DeliveryClaims(const DeliveryClaims&) = delete;
  DeliveryClaims& operator=(const DeliveryClaims&) = delete;

  bool holds(const std::string& id) const { return held_.contains(id); }
  bool empty() const { return held_.empty(); }

 private:
  // Function-local statics are created once, on first use, even with several threads, and are
  // shared by all claims in the process.
  static std::mutex& mutex() {
    static std::mutex claims_mutex;
    return claims_mutex;
  }
  static std::set<std::string>& claimed() {
    static std::set<std::string> ids;  // under mutex()
    return ids;
  }

  // Not changed between constructor and destructor, so holds() and empty() read it without the
  // lock.
  std::set<std::string> held_;
};

// Adds up passes, not deliveries: one that is retried once and then arrives adds 1 to
// retryScheduled and 1 to delivered. The results are moved out of the pass.
void add_summary(PushDrainSummary& total, PushDrainSummary&& pass) {
  total.pendingConsidered += pass.pendingConsidered;
  total.attempted += pass.attempted;
  total.delivered += pass.delivered;
  total.retryScheduled += pass.retryScheduled;
  total.deadLettered += pass.deadLettered;
  total.skipped += pass.skipped;
  for (HttpClientResult& result : pass.results) total.results.push_back(std::move(result));
}

// Takes back the count an attempt has just added, so that it can be counted again as a retry. A
// delivered attempt the queue could not record goes from delivered 1 to delivered 0 and
// retryScheduled 1.
void uncount_outcome(PushDrainSummary& summary, std::string_view outcome) {
  if (outcome == kDelivered) {
    --summary.delivered;
  } else if (outcome == kDeadLetter) {
    --summary.deadLettered;
  } else if (outcome == kRetryScheduled) {
    --summary.retryScheduled;
  }
}

}  // namespace

HttpClientResult post_push_notification(const std::string& url, const std::string& body,
                                        const HttpHeaders& headers,
                                        const std::vector<std::string>& approved_addresses,
                                        const HttpTimeouts& timeouts, std::stop_token stop) {
  HttpRequestOptions request;
  request.direct_connection = true;
  // A redirect could take the body and headers to a URL the callback policy has not judged.
  request.refuse_redirects = true;
  // The peer check is on when there are addresses to check against; an empty list turns it off.
  request.require_approved_peer = !approved_addresses.empty();
  request.approved_peer_addresses = approved_addresses;
  request.timeouts = timeouts;
  request.stop_token = std::move(stop);
  return http_post(url, body, headers, "application/a2a+json", request);
}

// Both parts are needed: with scheme or credentials blank there is no header at all. "Bearer" and
// "cred-secret" become "Bearer cred-secret".
HttpHeaders push_authorization_headers(const A2aPushConfigRecord& config) {
  const std::string scheme = trim_ascii(json_string_field(config.authentication, "scheme"));
  const std::string credentials =
      trim_ascii(json_string_field(config.authentication, "credentials"));
  if (scheme.empty() || credentials.empty()) return {};
  return {{"Authorization", scheme + " " + credentials}};
}

// A delivery keeps its id through its retries, so a receiver can tell a repeat from a new
// notification by either of the two id headers.
HttpHeaders push_delivery_headers(const A2aPushConfigRecord& config, std::string_view delivery_id) {
  HttpHeaders headers = push_authorization_headers(config);
  headers["Idempotency-Key"] = std::string(delivery_id);
  headers["X-Tamrel-Push-Delivery-Id"] = std::string(delivery_id);
  // Receivers written to the protocol refuse a push without the token they registered.
  const std::string token = trim_ascii(config.token);
  if (!token.empty()) headers[kPushNotificationTokenHeader] = token;
  return headers;
}

// Both conditions count: a status of 200 with an error text is still a failure, while 204 without
// one is a success.
bool is_push_delivery_success(const HttpClientResult& result) {
  return result.status_code >= 200 && result.status_code <= 299 && is_blank(result.error);
}

// Builds one JSON object with its members in a fixed order. The callback appears as its label, and
// payload, token and credentials are not among the members. error and nextRetryAfter are left out
// when blank.
std::string push_attempt_log_line(const A2aTaskRecord& task, const A2aPushConfigRecord& config,
                                  const HttpClientResult& result, int32_t attempt,
                                  int32_t max_attempts, std::string_view outcome,
                                  std::string_view next_retry) {
  std::string out = "{";
  append_string_member(out, "createdAt", utc_timestamp());
  append_string_member(out, "taskId", task.id);
  append_string_member(out, "configId", config.id);
  append_string_member(out, "callback", push_callback_label(config));
  append_number_member(out, "attempt", attempt);
  append_number_member(out, "maxAttempts", max_attempts);
  append_number_member(out, "statusCode", result.status_code);
  append_string_member(out, "outcome", outcome);
  if (!is_blank(result.error)) append_string_member(out, "error", result.error);
  if (!is_blank(next_retry)) append_string_member(out, "nextRetryAfter", next_retry);
  out += "}";
  return out;
}

// Writes the attempt to the delivery log and, for a dead letter, to the dead-letter log too. A
// failed write is reported and not returned, so the state already queued stands.
void record_push_delivery_attempt(const A2aServerOptions& options, const A2aTaskRecord& task,
                                  const A2aPushConfigRecord& config, const HttpClientResult& result,
                                  int32_t attempt, int32_t max_attempts, std::string_view outcome,
                                  std::string_view next_retry, std::string_view delivery_id) {
  const std::string line =
      push_attempt_log_line(task, config, result, attempt, max_attempts, outcome, next_retry);
  // Carries just enough to name the delivery should a log write fail.
  PushDeliveryRecord reported;
  reported.deliveryId = std::string(delivery_id);
  reported.taskId = task.id;
  reported.configId = config.id;
  reported.state = std::string(outcome);
  reported.attempt = attempt;
  // Both logs receive the same line, so the creation time agrees between them.
  const auto append = [&](std::string_view store, const std::filesystem::path& path) {
    const std::string failure = append_push_jsonl_line_failure(path, line);
    if (!failure.empty()) report_push_write_failure(store, reported, failure);
  };
  append("delivery log", push_delivery_log_path(options));
  if (to_lower_ascii(trim_ascii(std::string(outcome))) == kDeadLetter)
    append("dead-letter log", push_dead_letter_log_path(options));
}

namespace {

// The drain behind the public one. `follow`, when given, receives the held deliveries still
// pending afterwards whose due time is no further than one retry delay away, with that time:
// the retries this pass scheduled, and those another drain moved on meanwhile.
PushDrainSummary drain_pass(const A2aServerOptions& options, int32_t limit,
                            const std::set<std::string>& ids, const std::stop_token& stop,
                            std::map<std::string, int64_t>* follow) {
  PushDrainSummary summary;
  // Returns before any store is read, so a limit of 0 or less costs nothing.
  if (limit < 1 || stop.stop_requested()) return summary;
  const std::filesystem::path queue = push_pending_path(options);
  const std::filesystem::path configs = push_config_log_path(options);
  // A negative delay counts as 0, which makes a retry due at once.
  const int64_t delay = std::max<int64_t>(options.push_retry_delay_ms, 0);
  // Claimed before the read whose states the drain acts on: no drain of this process moves
  // them on meanwhile.
  std::set<std::string> wanted = ids;
  // No ids means every pending delivery. The queue is read here to learn the ids and once more
  // after claiming, since another drain may have finished some in between.
  if (wanted.empty()) {
    for (const PushDeliveryRecord& record : load_push_deliveries(queue)) {
      if (to_lower_ascii(trim_ascii(record.state)) == "pending") wanted.insert(record.deliveryId);
    }
  }
  // Held until the function returns, so the new state is on the queue before another drain here
  // can claim the delivery.
  const DeliveryClaims claims(wanted);
  if (claims.empty()) return summary;
  // Taken once for the pass: a delivery that falls due while others are being posted is still
  // treated as not due.
  const int64_t now = current_time_ms();
  for (PushDeliveryRecord& record : load_push_deliveries(queue)) {
    // The limit counts deliveries that were due, not skipped ones: with a limit of 2, five that
    // are not due do not keep two later ones from being handled.
    if (summary.pendingConsidered >= static_cast<uint32_t>(limit) || stop.stop_requested()) break;
    if (!claims.holds(record.deliveryId)) continue;
    // Looks at the state again, as a claimed delivery may have been finished before the claim was
    // made.
    if (to_lower_ascii(trim_ascii(record.state)) != "pending") continue;
    if (record.dueAtEpochMs > now) {
      // With a delay of 5000 ms, a delivery due in 3000 ms is followed, while one due in 9000 ms
      // is left for a later drain.
      ++summary.skipped;
      if (follow && record.dueAtEpochMs - now <= delay)
        (*follow)[record.deliveryId] = record.dueAtEpochMs;
      continue;
    }
    ++summary.pendingConsidered;
    // The pass has no task at hand, so the one for the attempt log is made from the queued
    // payload.
    const A2aTaskRecord task = task_summary_from_push_payload(record);
    // Looked up at each attempt, so a configuration changed or deleted after queueing takes effect
    // on deliveries already waiting.
    std::optional<A2aPushConfigRecord> found =
        find_push_notification_config(configs, record.taskId, record.configId);

    HttpClientResult result;
    std::string outcome;
    std::string next_retry;
    A2aPushConfigRecord config;
    if (!found) {
      // Filled in from the queue line, so that the attempt log can still name the configuration
      // and callback.
      config.taskId = record.taskId;
      config.id = record.configId;
      config.url = record.callback;
      result = failed_result("push notification config is missing or deleted");
    } else {
      config = std::move(*found);
      // The url may have changed since queueing, so the queue line gets the current label.
      record.callback = push_callback_label(config);
      if (std::optional<std::string> invalid = validate_push_notification_config(config)) {
        result = failed_result(std::move(*invalid));
      } else {
        // The addresses approved here go on to the POST, which ties the connection to what the
        // policy has checked.
        const PushCallbackPolicyDecision policy = check_push_callback_policy(options, config);
        if (!policy.allowed) {
          result = failed_result(policy.reason);
        } else {
          result = post_delivery(options, config, record, policy.approved_addresses, stop);
          // A success is recorded even if the stop came during the POST; otherwise a later drain
          // would post the same delivery again.
          if (stop.stop_requested() && !is_push_delivery_success(result)) {
            // Cut short by the process's end, not failed by the receiver: the queue keeps the
            // delivery as it was, for a later drain.
            --summary.pendingConsidered;
            break;
          }
          ++summary.attempted;
          ++record.attempt;
          // With 3 attempts allowed, failures 1 and 2 schedule a retry and failure 3, where 3 >=
          // 3, makes a dead letter. A stored maximum below 1 counts as 1, so the first failure is
          // final.
          record.maxAttempts = std::max(record.maxAttempts, 1);
          record.statusCode = result.status_code;
          record.error = result.error;
          if (is_push_delivery_success(result)) {
            outcome = kDelivered;
            record.state = kDelivered;
            ++summary.delivered;
          } else if (record.attempt >= record.maxAttempts) {
            outcome = kDeadLetter;
            record.state = kDeadLetter;
            ++summary.deadLettered;
          } else {
            outcome = kRetryScheduled;
            next_retry = std::to_string(delay) + "ms";
            record.state = "pending";
            // Counted from the end of the POST and not from the start of the pass, so a slow
            // callback does not use up the delay.
            record.dueAtEpochMs = current_time_ms() + delay;
            ++summary.retryScheduled;
          }
        }
      }
    }
    // Each path that posted has set an outcome, so an empty one means a missing or invalid
    // configuration or a policy refusal. These become dead letters at once, without retries, and
    // do not add to summary.attempted.
    if (outcome.empty()) {  // refused before any POST
      outcome = kDeadLetter;
      ++record.attempt;
      record.state = kDeadLetter;
      record.statusCode = 0;
      record.error = result.error;
      ++summary.deadLettered;
    }
    // Comes before the attempt log, because a failed write here changes the outcome that log has
    // to show.
    const std::string unqueued =
        append_push_jsonl_line_failure(queue, push_delivery_to_json_line(record));
    if (!unqueued.empty()) {
      // The queue still holds the delivery's earlier, pending line, which a later drain takes
      // up again: the attempt counts as failed, whatever the callback answered, and the attempt
      // line says so. This drain does not follow it, or a full disk would have it posted
      // again and again.
      report_push_write_failure("queue", record, unqueued);
      uncount_outcome(summary, outcome);
      ++summary.retryScheduled;
      outcome = kRetryScheduled;
      // No due time was stored for this retry, so the log line must not promise one.
      next_retry.clear();
      result.error =
          join_errors(result.error, "push queue did not record the attempt: " + unqueued);
    } else if (follow && outcome == kRetryScheduled) {
      (*follow)[record.deliveryId] = record.dueAtEpochMs;
    }
    // Logged before the result is moved into the summary below, which leaves it empty of its text.
    record_push_delivery_attempt(options, task, config, result, record.attempt, record.maxAttempts,
                                 outcome, next_retry, record.deliveryId);
    summary.results.push_back(std::move(result));
  }
  return summary;
}

// The stores a request used, named in full: a drain beside it may run after the process's
// state root is resolved differently (a test's next root).
A2aServerOptions with_push_stores_named(A2aServerOptions options) {
  // Each path is resolved now and written back as an explicit setting. The options come in by
  // value, so the caller's copy stays as it was.
  options.push_configs_file = push_config_log_path(options);
  options.push_pending_file = push_pending_path(options);
  options.push_delivery_file = push_delivery_log_path(options);
  options.push_dead_letter_file = push_dead_letter_log_path(options);
  return options;
}

}  // namespace

// Makes one pass and does not wait: retries it schedules stay on the queue until a later drain
// finds them due.
PushDrainSummary drain_push_deliveries(const A2aServerOptions& options, int32_t limit,
                                       const std::set<std::string>& ids,
                                       const std::stop_token& stop) {
  return drain_pass(options, limit, ids, stop, nullptr);
}

// Takes deliveries of all tasks, as no ids are named, and drops the single results so that the
// counts remain.
PushDrainSummary drain_all_push_deliveries(const A2aServerOptions& options, int32_t limit) {
  PushDrainSummary summary = drain_push_deliveries(options, limit, {});
  summary.results.clear();
  return summary;
}

// Returns the ids the queue accepted; a payload for which enqueue gives no id is left out, so the
// drain after it does not wait for it.
std::set<std::string> queue_task_push_notifications(const A2aServerOptions& options,
                                                    const A2aTaskRecord& task) {
  std::set<std::string> ids;
  const std::vector<A2aPushConfigRecord> configs =
      read_push_notification_configs(push_config_log_path(options), task.id);
  // Most tasks have no callback: their payloads are rendered only for one.
  if (configs.empty()) return ids;
  // Filled when a configuration first needs that form and reused after that: three configurations
  // on "1.0" render the task once.
  std::optional<std::vector<std::string>> payloads;
  std::optional<std::vector<std::string>> payloads_v10;
  std::optional<std::vector<std::string>> payloads_v03;
  // Settings of 1, 0 or below all mean a single attempt.
  const int32_t max_attempts = options.push_max_attempts < 2 ? 1 : options.push_max_attempts;
  // Due at once, so the drain started by a fan-out can take them in its first pass.
  const int64_t due = current_time_ms();
  for (const A2aPushConfigRecord& config : configs) {
    const std::string version = trim_ascii(config.protocolVersion);
    // Points into one of the optionals above. They outlive the loop and are not assigned again
    // once filled, so the pointer stays valid.
    const std::vector<std::string>* chosen = nullptr;
    // The version has to match exactly after trimming; anything but "1.0" and "0.3", an empty one
    // included, gets the default rendering.
    if (version == "1.0") {
      if (!payloads_v10) payloads_v10 = task_event_payloads(task, true);
      chosen = &*payloads_v10;
    } else if (version == "0.3") {
      // A 0.3 receiver reads a Task object itself, in 0.3 form; the stream envelopes are 1.0's.
      if (!payloads_v03)
        payloads_v03 = std::vector<std::string>{a2a_task_to_json_for_version(task, "0.3")};
      chosen = &*payloads_v03;
    } else {
      if (!payloads) payloads = task_event_payloads(task);
      chosen = &*payloads;
    }
    // Two configurations with three payloads each make six enqueue calls, and every delivery then
    // succeeds or fails on its own.
    for (const std::string& payload : *chosen) {
      if (std::optional<std::string> id =
              enqueue_push_delivery(options, task, config, payload, max_attempts, due)) {
        ids.insert(std::move(*id));
      }
    }
  }
  return ids;
}

// Repeats passes over the given ids until none is due within one retry delay, sleeping in between.
// It blocks its thread meanwhile, which is why a fan-out runs it beside other work.
PushDrainSummary drain_fanned_out_push_deliveries(const A2aServerOptions& options,
                                                  std::set<std::string> ids,
                                                  const std::stop_token& stop) {
  PushDrainSummary total;
  // Bounds the first pass. With a limit of 2 and five ids, the three not reached are not followed
  // either and wait on the queue for another drain.
  int32_t limit = std::max(options.immediate_drain_limit, 0);
  while (!ids.empty() && limit > 0) {
    std::map<std::string, int64_t> follow;
    add_summary(total, drain_pass(options, limit, ids, stop, &follow));
    // What is left has been delivered, given up, not reached or put off beyond one delay.
    if (follow.empty()) break;
    int64_t due = INT64_MAX;
    ids.clear();
    for (const auto& [id, at] : follow) {
      ids.insert(id);
      // Wakes for the earliest due time. With retries due in 1000 and 1400 ms, the pass after 1000
      // ms posts the first, skips the second and follows it again.
      due = std::min(due, at);
    }
    // Large enough for every followed id, so none is crowded out by the first pass's limit.
    limit = static_cast<int32_t>(ids.size());
    const int64_t wait = due - current_time_ms();
    if (wait > 0 && !sleep_unless_stopped(std::chrono::milliseconds(wait), stop)) break;
    // Needed when the due time has already passed: the sleep, which would have noticed the stop,
    // is not reached then.
    if (stop.stop_requested()) break;
  }
  return total;
}

// Returns without waiting for the callbacks. With an immediate limit below 1 the ids are still
// queued and returned, but a later drain has to post them.
PushFanOut fan_out_task_push_notifications(const A2aServerOptions& options,
                                           const A2aTaskRecord& task) {
  PushFanOut fan_out;
  fan_out.ids = queue_task_push_notifications(options, task);
  if (fan_out.ids.empty() || options.immediate_drain_limit < 1) return fan_out;
  // The drain can outlast this call, so it owns copies of the options and ids; references to the
  // caller's objects could dangle. The store paths are fixed before it starts.
  fan_out.drain_started = start_beside_work(
      [drained = with_push_stores_named(options), ids = fan_out.ids](std::stop_token stop) {
        (void)drain_fanned_out_push_deliveries(drained, ids, stop);
      });
  return fan_out;
}

PushFanOut notify_task_push_subscribers(const A2aServerOptions& options,
                                        const A2aTaskRecord& task) {
  return fan_out_task_push_notifications(options, task);
}

}  // namespace tamrel
