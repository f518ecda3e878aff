/*
 * Carries a worker's outcome out of its process in two forms: one JSON line on standard output,
 * which the parser here turns back into a DeliveryResult, and events appended to the logs. The
 * formatter and the parser agree only through the spelling of the member names, so a rename must
 * be made in both. The log writers flatten requests and results into text fields and share one
 * guarded append; stages go to the delivery log, the other events to the events log.
 */
#include "pipeline/delivery_log_records.h"

#include <iostream>

#include "foundation/evidence_log.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

const char* flag_text(bool flag) {
  return flag ? "true" : "false";
}

// The log path is resolved inside the guard: an unresolvable state root is reported, not thrown.
void append_or_report(std::filesystem::path (*log_path)(), const std::string& event_type,
                      const EvidenceFields& fields, const char* failure_prefix) {
  try {
    EvidenceLog(log_path()).append_evidence_event(event_type, fields);
  } catch (const std::exception& e) {
    std::cerr << failure_prefix << e.what() << "\n";
  }
}

}  // namespace

DeliveryResult init_delivery_result() {
  return DeliveryResult{};
}

// The strings may be moved out of from, so a caller must not rely on its contents afterwards.
void move_assign_delivery_result(DeliveryResult& to, DeliveryResult&& from) {
  to = std::move(from);
}

std::string format_delivery_worker_result(const DeliveryResult& r) {
  // The two flags are bare JSON booleans; the texts are escaped so that a quote cannot end its
  // member early: evidence a="b" is written as a=\"b\".
  return std::string("{\"type\":\"delivery_worker_result\",\"accepted\":") + flag_text(r.accepted) +
         ",\"degraded\":" + flag_text(r.degraded) + ",\"provider\":\"" + json_escape(r.provider) +
         "\",\"state\":\"" + json_escape(r.state) + "\",\"method_used\":\"" +
         json_escape(r.method_used) + "\",\"evidence\":\"" + json_escape(r.evidence) +
         "\",\"error\":\"" + json_escape(r.error) + "\"}\n";
}

void print_delivery_worker_result(const DeliveryResult& result) {
  std::cout << format_delivery_worker_result(result);
  // Standard output may be buffered when it is a pipe, so the flush hands the line over even if
  // the process later ends abruptly.
  std::cout.flush();
}

DeliveryResult parse_delivery_worker_result(const std::string& output) {
  const std::vector<std::string> lines = split_string(output, '\n');
  // Walking from the end makes the latest result win: given a noise line, a result with state
  // "first" and a result with state "s", the one with "s" is returned and the search stops there.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string& line = *it;
    // Drops short pieces without a JSON parse, such as the 7 characters of "crashed" or an empty
    // line. No result line is lost, since the type value alone is longer than 8 characters.
    if (line.size() < 8) continue;
    // Text that does not parse is not an error here: the null document goes through the same type
    // test, fails it, and the search moves on to the line before.
    const nlohmann::json document = parse_untrusted_json_or_null(line);
    // A line that only mentions the type in some other member is no result.
    if (json_member_text(document, "type") != "delivery_worker_result") continue;
    DeliveryResult result;
    result.provider = json_member_text(document, "provider");
    result.state = json_member_text(document, "state");
    result.method_used = json_member_text(document, "method_used");
    result.evidence = json_member_text(document, "evidence");
    result.error = json_member_text(document, "error");
    // A result line that lacks a flag counts as not accepted and not degraded. The helper is
    // lenient about the form: the tests expect "yes" and 1 to read as true.
    result.accepted = json_member_bool(document, "accepted", false);
    result.degraded = json_member_bool(document, "degraded", false);
    return result;
  }
  // With no result line found, the whole output is kept as evidence so that a crash message is not
  // lost. The flags keep their defaults, and the tests expect accepted to be false.
  DeliveryResult fallback;
  fallback.provider = "delivery_worker";
  fallback.state = "delivery_worker_failed";
  fallback.method_used = "delivery_worker";
  fallback.evidence = output;
  fallback.error = "delivery worker returned no parseable result";
  return fallback;
}

void append_worker_delivery_stage(const DeliveryRequest& request, const DeliveryResult& result,
                                  const std::string& stage, const std::string& result_word,
                                  const std::string& detail) {
  // A stage may be logged with a result that names no provider yet, so the target's provider
  // stands in: an empty result for a "codex" target is logged as "codex".
  const EvidenceFields fields = {
      {"test_id", request.test_id},
      {"message_id", request.message_id},
      {"provider", result.provider.empty() ? request.target.provider : result.provider},
      {"target", request.target.display_name},
      {"session_id", request.target.provider_session_id},
      {"node", request.target.node_id},
      {"stage", stage},
      {"result", result_word},
      {"detail", detail},
      {"source", "delivery_worker"}};
  append_or_report(delivery_log_path, "delivery_stage", fields,
                   "delivery worker could not append delivery log: ");
}

void append_worker_event(const std::string& event_type, const DeliveryRequest& request,
                         const DeliveryResult& result, const std::string& request_file) {
  // Target and result providers have separate fields here, so no fallback is applied and a result
  // that names no provider stays recognisable as such.
  const EvidenceFields fields = {{"test_id", request.test_id},
                                 {"message_id", request.message_id},
                                 {"request_file", request_file},
                                 {"target", request.target.display_name},
                                 {"target_provider", request.target.provider},
                                 {"target_provider_session_id", request.target.provider_session_id},
                                 {"target_node_id", request.target.node_id},
                                 {"sender_resolved", flag_text(request.sender.resolved)},
                                 {"sender_agent", request.sender.sender_agent},
                                 {"sender_reply_address", request.sender.sender_reply_address},
                                 {"sender_node", request.sender.sender_node},
                                 {"live_upstream_outbox_path", request.live_upstream_outbox_path},
                                 {"requested_delivery_method", request.requested_delivery_method},
                                 {"source_context", request.source_context},
                                 {"callback_expected", flag_text(request.callback_expected)},
                                 {"provider", result.provider},
                                 {"state", result.state},
                                 {"accepted", flag_text(result.accepted)},
                                 {"degraded", flag_text(result.degraded)},
                                 {"method_used", result.method_used},
                                 {"evidence", result.evidence},
                                 {"error", result.error}};
  append_or_report(events_log_path, event_type, fields,
                   "delivery worker could not append evidence log: ");
}

// Takes no DeliveryRequest, so the event holds no message or target ids; request_file is the field
// that ties it to a delivery.
void append_worker_parse_failure_event(const std::string& event_type,
                                       const std::string& request_file,
                                       const DeliveryResult& result) {
  const EvidenceFields fields = {{"request_file", request_file},
                                 {"provider", result.provider},
                                 {"state", result.state},
                                 {"accepted", flag_text(result.accepted)},
                                 {"degraded", flag_text(result.degraded)},
                                 {"method_used", result.method_used},
                                 {"evidence", result.evidence},
                                 {"error", result.error}};
  append_or_report(events_log_path, event_type, fields,
                   "delivery worker could not append evidence log: ");
}

}  // namespace tamrel
