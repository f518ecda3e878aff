/*
 * Keeps push deliveries as JSON lines in an append-only file, where a later line for the same
 * delivery id replaces an earlier one on load. Enqueueing builds a record, derives its id from
 * task, configuration and payload, scans the loaded file for that id and appends a line if it is
 * not there. Reading is lenient: lines that do not give a usable record are skipped. A failed
 * append comes back as a text, which the enqueue passes to the reporter before it returns no id.
 * The one piece of shared state in memory is the line writer that tests can install.
 */
#include "a2a/tasks/push_queue.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>

#include "a2a/tasks/json_members.h"
#include "a2a/tasks/jsonl_file.h"
#include "a2a/tasks/push_policy.h"
#include "a2a/tasks/task_model.h"
#include "foundation/arguments.h"
#include "foundation/digest.h"
#include "foundation/directory_tree.h"
#include "foundation/evidence_log.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"

namespace tamrel {

namespace {

// Tests stand in for a full disk: a non-empty answer is the reason a write failed.
using PushLineWriter = std::function<std::string(const std::filesystem::path&, std::string_view)>;

// The static lives for the whole process and is handed out by reference, so the setter below
// replaces the very object the append function reads. A test that installs a writer has to restore
// the empty one, or later appends still go through it.
PushLineWriter& push_line_writer_for_testing() {
  static PushLineWriter writer;
  return writer;
}

std::filesystem::path a2a_file(const std::filesystem::path& configured, const char* name) {
  if (!configured.empty()) return configured;
  return resolve_state_root() / "a2a" / name;
}

}  // namespace

PushDeliveryRecord construct_push_delivery_record() {
  return PushDeliveryRecord{};
}

std::filesystem::path push_pending_path(const A2aServerOptions& options) {
  return a2a_file(options.push_pending_file, "push-pending.jsonl");
}

std::filesystem::path push_delivery_log_path(const A2aServerOptions& options) {
  return a2a_file(options.push_delivery_file, "push-delivery.jsonl");
}

std::filesystem::path push_dead_letter_log_path(const A2aServerOptions& options) {
  return a2a_file(options.push_dead_letter_file, "push-dead-letter.jsonl");
}

std::string push_delivery_id(std::string_view task_id, std::string_view config_id,
                             std::string_view payload) {
  // The line feeds keep the parts apart, so the ids "ab" and "c" do not hash like "a" and "bc".
  // The ids are trimmed but the payload is not: " {} " and "{}" give different deliveries.
  std::string material = trim_ascii(std::string(task_id));
  material += "\n";
  material += trim_ascii(std::string(config_id));
  material += "\n";
  material += payload;
  return sha256_hex(material);
}

std::optional<PushDeliveryRecord> parse_push_delivery_record(std::string_view line) {
  std::optional<nlohmann::json> document = parse_untrusted_json(line);
  if (!document || !document->is_object()) return std::nullopt;
  // Members are read as text whatever their JSON kind, so the number 3 and the string "3abc" both
  // end up as attempt 3 through the leading digits.
  const auto text = [&document](std::string_view name) {
    return json_member_text(*document, name);
  };
  PushDeliveryRecord record;
  record.deliveryId = text("deliveryId");
  record.taskId = text("taskId");
  record.configId = text("configId");
  record.payloadJson = text("payloadJson");
  record.payloadSha256 = text("payloadSha256");
  record.state = text("state");
  record.error = text("error");
  // A line without a usable callback member takes its url member instead, trimmed.
  record.callback = first_non_empty_trimmed({text("callback"), text("url")});
  record.attempt = leading_decimal_or<int32_t>(text("attempt"), 0);
  record.maxAttempts = leading_decimal_or<int32_t>(text("maxAttempts"), 1);
  record.statusCode = leading_decimal_or<int32_t>(text("statusCode"), 0);
  record.dueAtEpochMs = leading_decimal_or<int64_t>(text("dueAtEpochMs"), 0);
  // Without these four a delivery could not be identified or sent, so the line yields no record;
  // the other members have defaults.
  if (is_blank(record.deliveryId) || is_blank(record.taskId) || is_blank(record.configId) ||
      is_blank(record.payloadJson)) {
    return std::nullopt;
  }
  if (is_blank(record.state)) record.state = "pending";
  // Zero and negative limits are raised to 1, so a loaded record allows at least one attempt.
  if (record.maxAttempts < 1) record.maxAttempts = 1;
  return record;
}

std::string push_delivery_to_json_line(const PushDeliveryRecord& record) {
  std::string out = "{";
  append_string_member(out, "deliveryId", record.deliveryId);
  // The time is taken when the line is made and is not a field of the record. Two lines for the
  // same record can therefore differ here, and the parser does not read it back.
  append_string_member(out, "updatedAt", utc_timestamp());
  append_string_member(out, "taskId", record.taskId);
  append_string_member(out, "configId", record.configId);
  append_string_member(out, "callback", record.callback);
  append_string_member(out, "payloadJson", record.payloadJson);
  append_string_member(out, "payloadSha256", record.payloadSha256);
  append_string_member(out, "state", record.state);
  append_number_member(out, "attempt", record.attempt);
  append_number_member(out, "maxAttempts", record.maxAttempts);
  append_number_member(out, "dueAtEpochMs", record.dueAtEpochMs);
  append_number_member(out, "statusCode", record.statusCode);
  // A blank error is left out of the line and loads as an empty string.
  if (!is_blank(record.error)) append_string_member(out, "error", record.error);
  out += "}";
  return out;
}

std::vector<PushDeliveryRecord> load_push_deliveries(const std::filesystem::path& path) {
  // Each id maps to the position of its last line and the record from that line.
  std::map<std::string, std::pair<std::size_t, PushDeliveryRecord>> latest;
  std::size_t position = 0;
  for (const std::string& line : read_jsonl_lines(path)) {
    std::optional<PushDeliveryRecord> record = parse_push_delivery_record(line);
    if (!record) continue;
    // The id is copied out first because the next statement moves the record, and its deliveryId
    // with it, into the map entry.
    std::string id = record->deliveryId;
    // The position moves forward with each usable line. For the ids a, b, a the entry for a is
    // overwritten with position 2, so the result is b (1) followed by a (2).
    latest[std::move(id)] = {position++, std::move(*record)};
  }
  std::vector<std::pair<std::size_t, PushDeliveryRecord>> ordered;
  ordered.reserve(latest.size());
  for (auto& [id, entry] : latest) ordered.push_back(std::move(entry));
  // The map iterates by id, so sorting on the position is what brings back the order of the file.
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PushDeliveryRecord> records;
  records.reserve(ordered.size());
  for (auto& entry : ordered) records.push_back(std::move(entry.second));
  return records;
}

// Declared only in tests/support/test_seams.h. An empty function restores plain writes.
void set_push_line_writer_for_testing(PushLineWriter writer) {
  push_line_writer_for_testing() = std::move(writer);
}

bool append_push_jsonl_line(const std::filesystem::path& path, std::string_view line) {
  return append_push_jsonl_line_failure(path, line).empty();
}

std::string append_push_jsonl_line_failure(const std::filesystem::path& path,
                                           std::string_view line) {
  try {
    if (const PushLineWriter& writer = push_line_writer_for_testing()) {
      // A non-empty answer ends the call as a failure; an empty one falls through to the real
      // append, so the hook can watch lines without replacing the write.
      const std::string refused = writer(path, line);
      if (!refused.empty()) return path.string() + ": " + refused;
    }
    // The folder may not exist before the first write. A bare file name has no parent and skips
    // this step.
    if (path.has_parent_path()) create_directory_tree_checked(path.parent_path());
    if (const platform::SysError failure = platform::append_line(path, line))
      return path.string() + ": " + platform::system_message(failure.code);
    return std::string();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return path.string() + ": the line could not be written";
  }
}

void report_push_write_failure(std::string_view store, const PushDeliveryRecord& record,
                               std::string_view cause) {
  // The event names the delivery and its state but leaves out the payload and the callback label.
  const EvidenceFields fields = {
      {"store", std::string(store)}, {"delivery_id", record.deliveryId},
      {"task_id", record.taskId},    {"config_id", record.configId},
      {"state", record.state},       {"attempt", std::to_string(record.attempt)},
      {"error", std::string(cause)}};
  try {
    EvidenceLog(events_log_path()).append_evidence_event("a2a_push_write_failed", fields);
    return;
  } catch (const std::exception&) {
    // The event log may sit on the same full disk: the standard error still hears of it.
  }
  // Reached when the event log threw. The stream write has its own catch-all, which stays empty
  // because there is nowhere further to report.
  try {
    std::cerr << "Tamrel A2A push: could not write the " << store << " line of delivery "
              << record.deliveryId << " (task " << record.taskId << "): " << cause << "\n";
  } catch (...) {
  }
}

std::optional<std::string> enqueue_push_delivery(const A2aServerOptions& options,
                                                 const A2aTaskRecord& task,
                                                 const A2aPushConfigRecord& config,
                                                 std::string_view payload, int32_t max_attempts,
                                                 int64_t due_at_epoch_ms) {
  PushDeliveryRecord record;
  record.taskId = task.id;
  record.configId = config.id;
  record.callback = push_callback_label(config);
  record.payloadJson = std::string(payload);
  record.payloadSha256 = sha256_hex(payload);
  record.deliveryId = push_delivery_id(task.id, config.id, payload);
  record.state = "pending";
  record.attempt = 0;
  // A limit of 0 or less is queued as 1, the same floor the parser applies.
  record.maxAttempts = std::max(max_attempts, 1);
  record.dueAtEpochMs = due_at_epoch_ms;
  const std::filesystem::path path = push_pending_path(options);
  // The whole queue file is read for each enqueue, so the cost grows with its length.
  for (const PushDeliveryRecord& queued : load_push_deliveries(path)) {
    // A repeat writes nothing and the first line's values stand: queued with due time 42 and again
    // with 99, the delivery keeps 42. A delivered or dead-lettered id counts as queued too, so the
    // same payload is not sent anew.
    if (queued.deliveryId == record.deliveryId) return record.deliveryId;
  }
  const std::string failure =
      append_push_jsonl_line_failure(path, push_delivery_to_json_line(record));
  if (!failure.empty()) {
    report_push_write_failure("queue", record, failure);
    return std::nullopt;
  }
  return record.deliveryId;
}

}  // namespace tamrel
