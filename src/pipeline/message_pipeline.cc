/*
 * Takes one send request from entry to a final result: it checks the request, settles who is
 * sending, finds the target and then delivers or refuses. A Run object carries the result, sender,
 * final body and pending stage records through these steps, and a step that returns a value ends
 * the run with it. A target found in the registry goes to the delivery worker after its row and
 * final body pass their checks. Without such a row the upstream outbox is tried, and failing that
 * the discovery report decides the wording of the refusal. Events are appended as they happen,
 * while delivery stages collect in a batch that is written before the worker starts and again at
 * the end.
 */
#include "pipeline/message_pipeline.h"

#include "discovery/discovery_output.h"
#include "discovery/discovery_targets.h"
#include "discovery/miss_resolution.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/delivery_handoff.h"
#include "pipeline/final_visible_body.h"
#include "pipeline/mailbox_store.h"
#include "pipeline/provider_dispatch.h"
#include "pipeline/send_target_resolution.h"
#include "pipeline/upstream_outbox.h"
#include "providers/sender_resolution.h"
#include "registry/agent_lookup.h"
#include "registry/builtin_mailbox.h"
#include "registry/normalization_contract.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace {

const char* flag_text(bool flag) {
  return flag ? "true" : "false";
}

// These two sources mean the sender was placed only through a display fallback. The send path
// treats that as too weak to send under, even where the resolution itself is marked resolved.
bool is_display_fallback(const std::string& source) {
  return source == "registry_session_id_display_fallback" ||
         source == "registry_name_session_id_display_fallback";
}

constexpr const char* kBodyTooLarge =
    "message body exceeds the one MiB limit (after invalid UTF-8 is replaced)";

// A body of exactly the limit passes. The raw size is tested first and valid text needs no second
// look, so the repaired copy is built only for invalid text that would otherwise fit.
bool exceeds_body_limit(const std::string& body) {
  return body.size() > kMailboxMaxBodyBytes ||
         (!utf8_is_valid(body) && utf8_repair(body).size() > kMailboxMaxBodyBytes);
}

// The one chat the targeted discovery found under the target's name or session, when it found
// exactly one and it cannot take messages; such a chat is known, not missing.
std::optional<DiscoveredAgent> discovered_unsendable_target(const DiscoveryReport& report,
                                                            const std::string& target) {
  // Rows that agree on provider, node and session count as one chat, and the last of them is kept.
  // Two matching rows with different sessions leave no single answer, so the result is empty.
  std::optional<DiscoveredAgent> found;
  for (const DiscoveredAgent& row : report.rows) {
    if (!discovery_target_matches(target, row.display_name, row.provider_session_id)) continue;
    // One sendable match is enough to give up, whatever was found before it, since the target can
    // then no longer be described as unable to take messages.
    if (row.sendable) return std::nullopt;
    if (found && !(found->provider == row.provider && found->node_id == row.node_id &&
                   found->provider_session_id == row.provider_session_id)) {
      return std::nullopt;
    }
    found = row;
  }
  return found;
}

// All six checks must hold; a single false one makes the row undeliverable, and the caller lists
// the issues in its refusal.
bool contract_complete(const NormalizationCheck& check) {
  return check.schema_valid && check.identity_complete && check.surface_known &&
         check.binding_valid && check.binding_verified && check.conflict_free;
}

// Opens the registry afresh on each call, so a second call after discovery sees the rows that
// discovery enrolled or updated. A relay of an already final body is checked from the request
// alone and opens no registry here.
SenderResolution resolve_sender(const MessagePipelineContext& context,
                                const MessageSendRequest& request) {
  if (request.body_is_final_visible) return check_final_visible_sender(request);
  Registry registry(context.registry_path);
  return resolve_explicit_sender(registry, request.sender, request.sender_node);
}

FinalVisibleBody final_visible_body_for(const MessageSendRequest& request,
                                        const SenderResolution& sender,
                                        const std::string& message_id) {
  // An ordinary body is built into its final form with the sender and message id, so the sender
  // has to be settled before this is called.
  if (!request.body_is_final_visible) {
    return build_final_visible_body({request.body, sender, message_id});
  }
  // A body that is already final passes through byte for byte: nothing is added, no callback is
  // expected, and both sizes are equal. A 200-byte body is recorded as 200 original and 200 final
  // bytes.
  FinalVisibleBody body;
  body.text = request.body;
  body.callback_expected = false;
  body.body_policy = "already_final_visible";
  body.original_body_bytes = request.body.size();
  body.final_visible_body_bytes = request.body.size();
  return body;
}

// Single source of the stage record's shape, used by both the batched stages of a run and
// append_delivery_stage, so records from either route carry the same keys.
EvidenceFields delivery_stage_fields(const std::string& test_id, const std::string& stage,
                                     const std::string& result, const std::string& message_id,
                                     const std::string& target, const std::string& provider,
                                     const std::string& session_id, const std::string& node,
                                     const std::string& detail) {
  return {{"test_id", test_id},       {"message_id", message_id},
          {"provider", provider},     {"target", target},
          {"session_id", session_id}, {"node", node},
          {"stage", stage},           {"result", result},
          {"detail", detail},         {"source", "message_pipeline"}};
}

// State shared by the steps of one run. Each step that can refuse the message returns the
// rejection; an empty answer means the run goes on.
struct Run {
  // run_message_pipeline fills this struct by position, so a field added, removed or moved here
  // needs the same change in that initializer.
  MessagePipelineContext& context;
  const MessageSendRequest& request;
  const MessagePipelineOptions& options;
  // Built up as the run advances; steps that refuse return a copy of it, so whatever was set
  // earlier, such as the message id, reaches the caller too.
  MessageSendResult result;
  std::string test_id;
  // Node used for the entry stage and the sender repair event; it holds "local" when the request
  // names no node. Sender lookup gets the request's own value instead.
  std::string entry_node;
  SenderResolution sender;
  // Set when the body is checked and reused at hand-off, so the text that passed the checks is the
  // text that is sent.
  std::optional<FinalVisibleBody> final_body;
  // Delivery stages stamped as they happen and written together: those before the hand-off
  // just before the worker starts (its stages follow them), the rest when the run ends.
  EvidenceBatch stages;

  // Only adds to the batch; nothing reaches the log until write_stages runs. The message id comes
  // from result, so record_entry must have set it first.
  void record_stage(const std::string& name, const std::string& outcome, const std::string& target,
                    const std::string& provider, const std::string& session_id,
                    const std::string& node, const std::string& detail) {
    stages.add("delivery_stage", delivery_stage_fields(test_id, name, outcome, result.message_id,
                                                       target, provider, session_id, node, detail));
  }
  // Runs twice for a message that is handed off, so the append has to leave the batch empty or the
  // early stages would be logged a second time.
  void write_stages() { EvidenceLog(delivery_log_path()).append_evidence_batch(stages); }

  // `caller_reason`, when given, is what the caller is told in place of the logged reason.
  MessageSendResult reject(const std::string& reason, const EvidenceFields& event_fields,
                           const std::string& stage, const std::string& target,
                           const std::string& provider, const std::string& session_id,
                           const std::string& node, const std::string* caller_reason = nullptr) {
    // Only the returned error is swapped for the caller's version. The stage record keeps the full
    // reason, and the event fields were built by the calling step.
    result.error = caller_reason != nullptr ? *caller_reason : reason;
    result.state = "failed";
    // Both flags are cleared here so that a refusal never carries an acceptance, whichever step it
    // comes from.
    result.accepted_by_tamrel = false;
    result.accepted_by_provider = false;
    context.events_log.append_evidence_event("send_rejected", event_fields);
    record_stage(stage, "error", target, provider, session_id, node, reason);
    return result;
  }

  MessageSendResult send();
  void record_entry();
  std::optional<MessageSendResult> check_request();
  std::optional<MessageSendResult> resolve_sender_with_repair();
  void repair_sender_by_discovery();
  MessageSendResult deliver_to_row(const AgentRecord& row);
  std::optional<MessageSendResult> check_row_deliverable(const AgentRecord& row);
  std::optional<MessageSendResult> check_body_deliverable(const AgentRecord& row);
  void record_receipt(const AgentRecord& row);
  void hand_off(const AgentRecord& row);
  std::optional<MessageSendResult> relay_upstream();
  MessageSendResult reject_unresolved_target(const DiscoveryReport& report);
  MessageSendResult reject_known_target(const std::string& reason, const std::string& name,
                                        const std::string& provider, const std::string& session_id,
                                        const std::string& node);
};

// The order matters: the sender is settled before any target lookup, so a message without a valid
// sender triggers no target discovery. A found row also ends the search, so the upstream outbox is
// not tried even when that row is then refused.
MessageSendResult Run::send() {
  record_entry();
  if (auto rejection = check_request()) return *rejection;
  if (auto rejection = resolve_sender_with_repair()) return *rejection;

  // Filled by the target lookup and read again only if the message ends up refused, where it
  // decides which explanation is given.
  DiscoveryReport report;
  const std::optional<AgentRecord> found =
      resolve_send_target(context, request, result.message_id, report);
  if (found) return deliver_to_row(*found);
  if (auto relayed = relay_upstream()) return *relayed;
  return reject_unresolved_target(report);
}

void Run::record_entry() {
  // The id comes first because the stage recorded below, and every later event, is tied together
  // by it.
  result.message_id = random_hex_id();
  result.target = request.target;
  test_id = trim_ascii(request.test_id);
  // A blank test id is replaced by a random one, so stage records can still be grouped by run when
  // the caller supplied none.
  if (test_id.empty()) test_id = random_hex_id();
  entry_node = trim_ascii(request.sender_node);
  if (entry_node.empty()) entry_node = "local";
  // Recorded before any check, so a refused message also has an "accepted" stage; it means only
  // that the request entered the pipeline.
  record_stage("accepted", "ok", request.target, "", "", entry_node,
               "MCP/CLI request entered Tamrel message pipeline; provider delivery is not implied");
}

// Whitespace alone counts as empty for both target and body. These checks read nothing but the
// request, which is why they come before any registry access.
std::optional<MessageSendResult> Run::check_request() {
  const std::string& message_id = result.message_id;
  if (trim_ascii(request.target).empty()) {
    return reject("target is required",
                  {{"message_id", message_id}, {"reason", "target is required"}}, "target_resolved",
                  request.target, "", "", "");
  }
  if (trim_ascii(request.body).empty()) {
    return reject("message body is empty",
                  {{"message_id", message_id},
                   {"target", request.target},
                   {"reason", "message body is empty"}},
                  "target_resolved", request.target, "", "", "");
  }
  // Every route stores or sends the repaired text, which may be larger than what was given.
  if (exceeds_body_limit(request.body)) {
    // The logged body_bytes is the size as given, so it can be below the limit when it was the
    // repaired text that went over.
    return reject(kBodyTooLarge,
                  {{"message_id", message_id},
                   {"target", request.target},
                   {"reason", kBodyTooLarge},
                   {"body_bytes", std::to_string(request.body.size())}},
                  "target_resolved", request.target, "", "", "");
  }
  return std::nullopt;
}

std::optional<MessageSendResult> Run::resolve_sender_with_repair() {
  sender = resolve_sender(context, request);
  // Repair is tried only for a named sender, and only when its session was not found or it was
  // placed by display fallback. A blank sender, a final-visible relay or another kind of failure
  // goes straight to the check below.
  if (!request.body_is_final_visible && !trim_ascii(request.sender).empty() &&
      ((!sender.resolved && sender.sender_source == "unresolved_sender_session") ||
       is_display_fallback(sender.sender_source))) {
    repair_sender_by_discovery();
  }
  if (sender.resolved) return std::nullopt;
  // The prefix tells the caller which rule failed, the relay's identity check or the explicit
  // sender; the resolver's own reason follows it.
  const std::string reason =
      (request.body_is_final_visible
           ? "send requires resolved sender identity for final-visible relay body: "
           : "send requires explicit --from sender identity: ") +
      sender.reason;
  return reject(reason,
                {{"message_id", result.message_id}, {"target", request.target}, {"reason", reason}},
                "target_resolved", request.target, "", "", sender.sender_node);
}

// A named sender the registry cannot place, or places only by a display fallback, gets one
// targeted discovery before the send is refused.
void Run::repair_sender_by_discovery() {
  const std::string& message_id = result.message_id;
  EvidenceLog& events = context.events_log;
  events.append_evidence_event("registry_sender_requires_repair", {{"message_id", message_id},
                                                                   {"target", request.target},
                                                                   {"sender", request.sender},
                                                                   {"node_id", entry_node},
                                                                   {"reason", sender.reason}});
  DiscoveryReport sender_report;
  {
    // The inner scope destroys this registry object before resolve_sender opens its own on the
    // same path.
    Registry registry(context.registry_path);
    sender_report =
        resolve_sender_miss_by_discovery(request.sender, request.sender_node, registry, &events);
  }
  // The discovery report is not used as the answer. The sender is looked up again by the normal
  // route, so a repaired sender meets the same rules as one that was registered all along.
  sender = resolve_sender(context, request);
  // A fallback that survives discovery is forced to unresolved, even if the lookup called it
  // resolved. This is what makes resolve_sender_with_repair refuse it.
  if (is_display_fallback(sender.sender_source)) {
    sender.resolved = false;
    sender.reason =
        "targeted sender discovery did not establish a visible normalized sender identity";
  }
  events.append_evidence_event(sender.resolved
                                   ? "registry_sender_found_after_targeted_discovery"
                                   : "registry_sender_still_unresolved_after_targeted_discovery",
                               {{"message_id", message_id},
                                {"target", request.target},
                                {"sender", request.sender},
                                {"sender_agent", sender.sender_agent},
                                {"sender_source", sender.sender_source},
                                {"rows_found", std::to_string(sender_report.rows.size())},
                                {"enrolled", std::to_string(sender_report.enrolled)},
                                {"updated", std::to_string(sender_report.updated)},
                                {"skipped", std::to_string(sender_report.skipped)},
                                {"reason", sender.reason}});
}

// Both checks come before the receipt, since a rejection must not follow a logged acceptance. The
// result then names the row's display name, which can differ from the target text the caller
// typed.
MessageSendResult Run::deliver_to_row(const AgentRecord& row) {
  result.target = row.display_name;
  result.provider = row.provider;
  record_stage("target_resolved", "ok", row.display_name, row.provider, row.provider_session_id,
               row.node_id, "target matched canonical registry row");
  if (auto rejection = check_row_deliverable(row)) return *rejection;
  if (auto rejection = check_body_deliverable(row)) return *rejection;
  record_receipt(row);
  hand_off(row);
  return result;
}

std::optional<MessageSendResult> Run::check_row_deliverable(const AgentRecord& row) {
  const std::string& message_id = result.message_id;
  if (!row.sendable) {
    // The row's last error is appended when there is one: a last error of "session closed" gives
    // "target is known but not sendable: session closed".
    std::string reason = "target is known but not sendable";
    if (!row.last_error.empty()) reason += ": " + row.last_error;
    return reject(reason,
                  {{"message_id", message_id},
                   {"target", row.display_name},
                   {"provider", row.provider},
                   {"sender_resolved", flag_text(sender.resolved)},
                   {"sender_agent", sender.sender_agent},
                   {"reason", reason}},
                  "route_resolved", row.display_name, row.provider, row.provider_session_id,
                  row.node_id);
  }
  // The mailbox row has no provider surface or binding by design; it is delivered unchecked.
  if (!is_builtin_mailbox_row(row)) {
    const NormalizationCheck check = check_normalization_contract(row);
    if (!contract_complete(check)) {
      const std::string reason =
          "target normalization contract is incomplete: " + join_normalization_issues(check);
      return reject(reason,
                    {{"message_id", message_id},
                     {"target", row.display_name},
                     {"provider", row.provider},
                     {"normalization_schema", row.normalization_schema},
                     {"provider_surface", row.provider_surface},
                     {"delivery_binding", row.delivery_binding},
                     {"reason", reason}},
                    "normalization_contract_validated", row.display_name, row.provider,
                    row.provider_session_id, row.node_id);
    }
  }
  // Also recorded for the built-in mailbox row, which skipped the contract check, so an "ok" here
  // does not by itself prove that the check ran.
  record_stage("normalization_contract_validated", "ok", row.display_name, row.provider,
               row.provider_session_id, row.node_id,
               "schema=" + row.normalization_schema + " surface=" + row.provider_surface +
                   " delivery_binding=" + row.delivery_binding);
  return std::nullopt;
}

// Refused before the receipt: a body cut short or refused by the worker later would otherwise
// stand as accepted.
std::optional<MessageSendResult> Run::check_body_deliverable(const AgentRecord& row) {
  // The final text is what gets tested, not the request body, because building it can change the
  // size. A body that passed check_request can therefore still be refused here.
  final_body = final_visible_body_for(request, sender, result.message_id);
  const std::string reason = undeliverable_body_reason(row.provider, final_body->text);
  if (reason.empty()) return std::nullopt;
  return reject(reason,
                {{"message_id", result.message_id},
                 {"target", row.display_name},
                 {"provider", row.provider},
                 {"reason", reason},
                 {"final_visible_body_bytes", std::to_string(final_body->text.size())}},
                "route_resolved", row.display_name, row.provider, row.provider_session_id,
                row.node_id);
}

// The receipt means that the target was resolved and the message may be handed over. It says
// nothing about the provider, so accepted_by_provider stays false on this route.
void Run::record_receipt(const AgentRecord& row) {
  result.accepted_by_tamrel = true;
  result.state = "accepted_by_tamrel";
  result.detail = "tamrel_receipt_only";
  context.events_log.append_evidence_event(
      "message_accepted_by_tamrel",
      {{"message_id", result.message_id},
       {"target", row.display_name},
       {"provider", row.provider},
       {"sender_resolved", flag_text(sender.resolved)},
       {"delivery_receipt", "tamrel_only"},
       {"receipt_boundary", "after_target_resolution_before_delivery_worker_or_provider"}});
  record_stage("route_resolved", "ok", row.display_name, row.provider, row.provider_session_id,
               row.node_id, "local provider route selected");
}

void Run::hand_off(const AgentRecord& row) {
  const std::string& message_id = result.message_id;
  const FinalVisibleBody body =
      final_body ? *final_body : final_visible_body_for(request, sender, message_id);

  DeliveryRequest delivery;
  delivery.test_id = test_id;
  delivery.message_id = message_id;
  delivery.target = row;
  delivery.sender = sender;
  delivery.final_visible_body = body.text;
  delivery.callback_expected = body.callback_expected;
  delivery.requested_delivery_method = request.requested_delivery_method;
  delivery.source_context = request.source_context;
  delivery.live_upstream_outbox_path = request.live_upstream_outbox;
  delivery.strict = request.strict;
  // The batch must be flushed before the next call; left until the run ends, the earlier stages
  // would land in the log behind those the worker writes.
  write_stages();
  const DeliveryResult handoff = hand_off_delivery(delivery);

  context.events_log.append_evidence_event(
      handoff.accepted ? "delivery_handoff_started" : "delivery_handoff_failed",
      {{"message_id", message_id},
       {"target", row.display_name},
       {"provider", row.provider},
       {"state", handoff.state},
       {"accepted", flag_text(handoff.accepted)},
       {"requested_delivery_method", request.requested_delivery_method},
       {"method_used", handoff.method_used},
       {"evidence", handoff.evidence},
       {"error", handoff.error},
       {"body_policy", body.body_policy},
       {"original_body_bytes", std::to_string(body.original_body_bytes)},
       {"final_visible_body_bytes", std::to_string(body.final_visible_body_bytes)}});
  // The detail holds the evidence on success and the error on failure. The provider is the one the
  // hand-off reports, while the other fields come from the row.
  record_stage(
      handoff.accepted ? "delivery_worker_handoff_started" : "delivery_worker_handoff_failed",
      handoff.accepted ? "ok" : "error", row.display_name, handoff.provider,
      row.provider_session_id, row.node_id, handoff.accepted ? handoff.evidence : handoff.error);
  // On success the state stays "accepted_by_tamrel", because a started worker is not yet a
  // delivery. On failure state and error change but accepted_by_tamrel remains true.
  if (!handoff.accepted) {
    // The receipt stands, but the caller must not report a delivery that never started.
    result.state = handoff.state;
    result.error = handoff.error;
  }
}

// A target with no local row may still be reached through the live upstream relay's outbox.
std::optional<MessageSendResult> Run::relay_upstream() {
  const std::string outbox = trim_ascii(request.live_upstream_outbox);
  // An empty answer means the relay did not take the message, either because no outbox was given
  // or because the write failed, and send then goes on to refuse the target.
  if (outbox.empty()) return std::nullopt;
  const std::string& message_id = result.message_id;
  EvidenceLog& events = context.events_log;
  // Has to come before the write, or the message would already be in the outbox when the limit is
  // applied.
  apply_send_rate_limit(events, message_id, request.target, options.rate_limit);
  std::string outbox_reason;
  if (write_upstream_outbox_message(outbox, message_id, request, sender, outbox_reason)) {
    // Here a successful outbox write counts as acceptance by both sides, unlike the local route,
    // where only the receipt is claimed.
    result.accepted_by_tamrel = true;
    result.accepted_by_provider = true;
    result.provider = "live_upstream_relay";
    result.state = "accepted_by_live_upstream_relay";
    result.detail = "outbox=" + outbox;
    events.append_evidence_event("live_upstream_message_accepted",
                                 {{"message_id", message_id},
                                  {"target", request.target},
                                  {"sender_resolved", flag_text(sender.resolved)},
                                  {"sender_agent", sender.sender_agent},
                                  {"outbox", outbox}});
    return result;
  }
  // The write error is kept in this event only; the caller is told why the target could not be
  // resolved instead.
  events.append_evidence_event("live_upstream_message_failed", {{"message_id", message_id},
                                                                {"target", request.target},
                                                                {"outbox", outbox},
                                                                {"reason", outbox_reason}});
  return std::nullopt;
}

// The branches run from the most specific explanation to the least, and the first that fits wins.
// Ambiguity comes first, since naming one disabled or unsendable chat would mislead when several
// share the name.
MessageSendResult Run::reject_unresolved_target(const DiscoveryReport& report) {
  std::string refusal;
  // The match depends on this exact issue text, so rewording it where discovery reports it would
  // silently turn this refusal into one of the later ones.
  if (report_has_issue(report, "Target name is ambiguous.")) {
    refusal = "target name is ambiguous; use an exact provider session id. ";
  } else if (const std::optional<AgentRecord> row =
                 find_disabled_agent(Registry(context.registry_path), request.target)) {
    // The lookups pass over a disabled row: it is refused as disabled, not as unknown.
    return reject_known_target("target is disabled", row->display_name, row->provider,
                               row->provider_session_id, row->node_id);
  } else if (const std::optional<DiscoveredAgent> chat =
                 discovered_unsendable_target(report, request.target)) {
    // The answer a registered row of that chat gets: only whether it is registered differs.
    std::string known = "target is known but not sendable";
    if (!chat->last_error.empty()) known += ": " + chat->last_error;
    return reject_known_target(known, chat->display_name, chat->provider, chat->provider_session_id,
                               chat->node_id);
  } else if (found_evidence_of_name(report)) {
    refusal = "target evidence found but no sendable exact target row was discovered. ";
  } else {
    refusal = "target is not in registry after targeted discovery. ";
  }
  // The issues and rows name this account's files and the addresses of its other agents.
  const std::string reason = refusal + format_targeted_discovery_summary(report);
  // A caller outside the local account gets the counts only, while the event and stage always
  // carry the full summary.
  const std::string told = refusal + format_targeted_discovery_counts(report);
  return reject(reason,
                {{"message_id", result.message_id},
                 {"target", request.target},
                 {"sender_resolved", flag_text(sender.resolved)},
                 {"sender_agent", sender.sender_agent},
                 {"reason", reason}},
                "target_resolved", request.target, "", "", sender.sender_node,
                request.caller_is_local_account ? &reason : &told);
}

MessageSendResult Run::reject_known_target(const std::string& reason, const std::string& name,
                                           const std::string& provider,
                                           const std::string& session_id, const std::string& node) {
  // Set before rejecting, so that the caller sees which chat was meant even though nothing was
  // sent.
  result.target = name;
  result.provider = provider;
  return reject(reason,
                {{"message_id", result.message_id},
                 {"target", name},
                 {"provider", provider},
                 {"sender_resolved", flag_text(sender.resolved)},
                 {"sender_agent", sender.sender_agent},
                 {"reason", reason}},
                "target_resolved", name, provider, session_id, node);
}

}  // namespace

// Both parameters have the same type, so swapped arguments would compile and point the registry at
// the event log's path.
MessagePipelineContext make_path_pair(std::filesystem::path registry_path,
                                      std::filesystem::path events_log_path) {
  return MessagePipelineContext{std::move(registry_path), EvidenceLog(std::move(events_log_path))};
}

// Writes one stage straight to the delivery log instead of through a run's batch. The caller must
// pass the run's own test and message ids for the record to line up with the others.
void append_delivery_stage(const std::string& test_id, const std::string& stage,
                           const std::string& result, const std::string& message_id,
                           const std::string& target, const std::string& provider,
                           const std::string& session_id, const std::string& node,
                           const std::string& detail) {
  EvidenceLog(delivery_log_path())
      .append_evidence_event("delivery_stage",
                             delivery_stage_fields(test_id, stage, result, message_id, target,
                                                   provider, session_id, node, detail));
}

MessageSendResult run_message_pipeline(MessagePipelineContext& context,
                                       const MessageSendRequest& request,
                                       const MessagePipelineOptions& options) {
  // The six empty initializers stand for result, test_id, entry_node, sender, final_body and
  // stages, in the order Run declares them.
  Run run{context, request, options, {}, {}, {}, {}, {}, {}};
  try {
    MessageSendResult result = run.send();
    run.write_stages();
    return result;
  } catch (...) {
    // The stages reached before the fault are in the log, as the fault's own record.
    try {
      // The inner handler swallows a failed write, so the bare throw below still passes on the
      // exception that ended the run.
      run.write_stages();
    } catch (...) {
      // The fault that ended the run is the one to report.
    }
    throw;
  }
}

// An empty string means the body can be delivered. Two rules apply: no NUL byte for providers that
// take the body as an argument, and the size limit for every provider.
std::string undeliverable_body_reason(const std::string& provider,
                                      const std::string& final_visible_body) {
  // A process argument ends at its first NUL, so "ab", NUL, "cd" would arrive as "ab". Providers
  // that get the body another way are not held to this.
  if (provider_send_passes_body_as_argument(provider) &&
      final_visible_body.find('\0') != std::string::npos)
    return "message body contains a NUL byte, which the " + trim_ascii(provider) +
           " provider cannot receive whole";
  if (exceeds_body_limit(final_visible_body)) return kBodyTooLarge;
  return {};
}

MessageSendResult send_with_default_state_paths(const MessageSendRequest& request,
                                                const MessagePipelineOptions& options) {
  // The directories must exist before the registry and logs beneath them are used, so this comes
  // ahead of building the context.
  ensure_state_directories();
  MessagePipelineContext context = make_path_pair(agents_registry_path(), events_log_path());
  return run_message_pipeline(context, request, options);
}

}  // namespace tamrel
