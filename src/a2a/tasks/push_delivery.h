// Push delivery: the fan-out that queues every event of a changed task for each of its
// configurations and hands those deliveries to a drain of their own beside the caller, and the
// drain that POSTs due deliveries, schedules retries, writes dead letters and logs every attempt.
// No request, command or turn waits on a receiver: only the drain command posts on its caller's
// thread.
#pragma once

#include <cstdint>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/server/server_options.h"
#include "a2a/tasks/push_config.h"
#include "a2a/tasks/push_queue.h"
#include "a2a/tasks/task_model.h"
#include "foundation/http_client.h"

namespace tamrel {

struct PushDrainSummary {
  uint32_t pendingConsidered = 0;  // due pending deliveries taken up
  uint32_t attempted = 0;          // POSTs tried
  uint32_t delivered = 0;
  uint32_t retryScheduled = 0;
  uint32_t deadLettered = 0;
  uint32_t skipped = 0;                   // pending deliveries not yet due
  std::vector<HttpClientResult> results;  // one per delivery taken up
};

// The header the receiver checks against the token it registered.
inline constexpr const char* kPushNotificationTokenHeader = "X-A2A-Notification-Token";

// What a fan-out did on its caller's thread.
struct PushFanOut {
  std::set<std::string> ids;   // the task's deliveries in the queue, new or queued before
  bool drain_started = false;  // their drain runs beside the caller
};

// A direct POST of "application/a2a+json" that follows no redirect and, when addresses are
// given, sends nothing over a connection to any other peer; it ends at `timeouts` or `stop`.
HttpClientResult post_push_notification(const std::string& url, const std::string& body,
                                        const HttpHeaders& headers,
                                        const std::vector<std::string>& approved_addresses,
                                        const HttpTimeouts& timeouts = {},
                                        std::stop_token stop = {});
// "Authorization: <scheme> <credentials>" when the configuration has both.
HttpHeaders push_authorization_headers(const A2aPushConfigRecord& config);
// Everything a delivery POST carries: authorization, the two idempotency headers and the
// configuration's token.
HttpHeaders push_delivery_headers(const A2aPushConfigRecord& config, std::string_view delivery_id);
// A 2xx status and no transfer error.
bool is_push_delivery_success(const HttpClientResult& result);
std::string push_attempt_log_line(const A2aTaskRecord& task, const A2aPushConfigRecord& config,
                                  const HttpClientResult& result, int32_t attempt,
                                  int32_t max_attempts, std::string_view outcome,
                                  std::string_view next_retry);
// Appends to "push-delivery.jsonl" and, for a dead letter, "push-dead-letter.jsonl"; a line
// that cannot be written is reported with its cause (report_push_write_failure), naming the
// delivery `delivery_id` when given.
void record_push_delivery_attempt(const A2aServerOptions& options, const A2aTaskRecord& task,
                                  const A2aPushConfigRecord& config, const HttpClientResult& result,
                                  int32_t attempt, int32_t max_attempts, std::string_view outcome,
                                  std::string_view next_retry, std::string_view delivery_id = {});

// Attempts due pending deliveries in queue order, at most `limit`, only those in `ids` unless
// it is empty, and none that another drain of this process has taken up. An attempt whose queue
// line cannot be written counts as a scheduled retry with the cause in its result's error: the
// queue's earlier pending line brings it back. Once `stop` is requested no further delivery is
// taken up, and an attempt it cut short is not counted: the delivery stays as it was queued.
PushDrainSummary drain_push_deliveries(const A2aServerOptions& options, int32_t limit,
                                       const std::set<std::string>& ids,
                                       const std::stop_token& stop = {});
// The counters of an unfiltered drain; the results are dropped.
PushDrainSummary drain_all_push_deliveries(const A2aServerOptions& options, int32_t limit);
// Queues the task's payloads for every configuration of the task and answers the deliveries'
// ids; a task without configurations costs one read of the configuration store. Throws only
// what rendering the task throws.
std::set<std::string> queue_task_push_notifications(const A2aServerOptions& options,
                                                    const A2aTaskRecord& task);
// The drain of one fan-out's deliveries: up to the immediate-drain limit of them at once, then
// each retry when it falls due, until none is left pending or `stop` is requested.
PushDrainSummary drain_fanned_out_push_deliveries(const A2aServerOptions& options,
                                                  std::set<std::string> ids,
                                                  const std::stop_token& stop);
// Queues the task's deliveries (queue_task_push_notifications) and starts their drain beside
// the caller (start_beside_work); with an immediate-drain limit of 0, or when the process is
// ending, they wait for the drain command.
PushFanOut fan_out_task_push_notifications(const A2aServerOptions& options,
                                           const A2aTaskRecord& task);
PushFanOut notify_task_push_subscribers(const A2aServerOptions& options, const A2aTaskRecord& task);

}  // namespace tamrel
