// The push delivery queue "push-pending.jsonl": one delivery per (task event, configuration)
// with a stable id, its JSON line, and the idempotent enqueue. The URL and the secrets never
// enter the queue; its "callback" is the callback label.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/server/server_options.h"
#include "a2a/tasks/push_config.h"

namespace tamrel {

struct A2aTaskRecord;

struct PushDeliveryRecord {
  std::string deliveryId;  // 64 lower-case hexadecimal digits
  std::string taskId;
  std::string configId;
  std::string callback;  // the callback label
  std::string payloadJson;
  std::string payloadSha256;
  std::string state = "pending";  // "pending", "delivered" or "dead_letter"
  int32_t attempt = 0;
  int32_t maxAttempts = 1;
  int64_t dueAtEpochMs = 0;
  int32_t statusCode = 0;
  std::string error;
};

PushDeliveryRecord construct_push_delivery_record();

// The options' path when set, else the file under <state root>/a2a.
std::filesystem::path push_pending_path(const A2aServerOptions& options);
std::filesystem::path push_delivery_log_path(const A2aServerOptions& options);
std::filesystem::path push_dead_letter_log_path(const A2aServerOptions& options);

// sha256_hex of trimmed task id, LF, trimmed configuration id, LF, payload: the same event for
// the same configuration always gets the same id, which receivers see as the idempotency key.
std::string push_delivery_id(std::string_view task_id, std::string_view config_id,
                             std::string_view payload);
// No record when deliveryId, taskId, configId or payloadJson is blank.
std::optional<PushDeliveryRecord> parse_push_delivery_record(std::string_view line);
std::string push_delivery_to_json_line(const PushDeliveryRecord& record);
// The last line of every delivery id, in the order of those lines; any state.
std::vector<PushDeliveryRecord> load_push_deliveries(const std::filesystem::path& path);
// One whole line in one append; false on any failure, never throws.
bool append_push_jsonl_line(const std::filesystem::path& path, std::string_view line);
// The same append: empty when the line was written, else why not (the path and the system's
// reason). Never throws.
std::string append_push_jsonl_line_failure(const std::filesystem::path& path,
                                           std::string_view line);
// A push store line that could not be written goes to the event log with its cause (and to the
// standard error when that log cannot be written either): a full disk must not lose a delivery
// without a word. Never throws.
void report_push_write_failure(std::string_view store, const PushDeliveryRecord& record,
                               std::string_view cause);
// Queues the delivery unless its id is already queued (in any state); the id, or nullopt when
// the line could not be written (reported as above).
std::optional<std::string> enqueue_push_delivery(const A2aServerOptions& options,
                                                 const A2aTaskRecord& task,
                                                 const A2aPushConfigRecord& config,
                                                 std::string_view payload, int32_t max_attempts,
                                                 int64_t due_at_epoch_ms);

}  // namespace tamrel
