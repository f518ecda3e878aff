/*
 * Takes a request for a new agent from validation through the provider's create, enrollment, an
 * optional rename and the first message to a title refresh. One result travels through all of it:
 * it holds the working copy of the request, which the steps rewrite in place, and the stage is set
 * before a step begins. A step that fails ends the workflow there, with what earlier steps
 * produced still in the result. Providers differ by their create road, which decides the wording
 * of the first message, whether a worker finishes the job and whether a rename follows.
 */
#include "pipeline/create_workflow.h"

#include <string>

#include "foundation/evidence_log.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/created_agent_enrollment.h"
#include "pipeline/delivery_worker_sync.h"
#include "pipeline/final_visible_body.h"
#include "pipeline/provider_dispatch.h"
#include "pipeline/rename_workflow.h"
#include "providers/created_session_claims.h"
#include "providers/sender_resolution.h"
#include "registry/agent_identity.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace {

// Moves the step's own stage into failed_stage, since stage itself now says "failed". Returning
// the same result lets callers fail and return in one statement, keeping the fields filled so far.
CreateAgentWorkflowResult& fail_at(CreateAgentWorkflowResult& result, std::int32_t stage,
                                   const std::string& error) {
  result.stage = kCreateStageFailed;
  result.failed_stage = stage;
  result.error = error;
  return result;
}

// Replaces the request's initial message with the text the new chat will see.
void build_initial_body(CreateRequest& request, const SenderResolution& sender) {
  // Copied because the request's field is overwritten below, while the text and the original size
  // must come from what the caller wrote.
  const std::string message = request.initial_message;
  std::string policy;
  std::uint64_t original_bytes = 0;
  std::uint64_t final_bytes = 0;
  // On this road the reply is asked for in the text alone; expected_reply_to and callback_expected
  // stay as they came. With "Hi" and the sender "Ann", 31 bytes before the name and 14 after it
  // are added, so the sizes logged are 2 and 50.
  if (provider_create_road(request.provider).asks_for_reply_in_plain_words) {
    request.initial_message = message + "\n\nPlease send your response to " +
                              trim_ascii(sender.sender_agent) + " using Tamrel.";
    policy = "claude_plain_english_reply_route";
    original_bytes = message.size();
    final_bytes = request.initial_message.size();
  } else {
    const FinalVisibleBody body = build_final_visible_body({message, sender, request.request_id});
    request.initial_message = body.text;
    request.expected_reply_to = sender.sender_reply_address;
    request.callback_expected = body.callback_expected;
    policy = body.body_policy;
    original_bytes = body.original_body_bytes;
    final_bytes = body.final_visible_body_bytes;
  }
  // Records the sizes and the policy but not the message text.
  EvidenceLog(events_log_path())
      .append_evidence_event("create_initial_body_built",
                             {{"request_id", request.request_id},
                              {"provider", request.provider},
                              {"requested_name", provider_owned_title_ready(request.provider)
                                                     ? request.requested_name
                                                     : "[ignored_for_provider]"},
                              {"sender_resolved", sender.resolved ? "true" : "false"},
                              {"sender_agent", sender.sender_agent},
                              {"body_policy", policy},
                              {"original_body_bytes", std::to_string(original_bytes)},
                              {"final_visible_body_bytes", std::to_string(final_bytes)}});
}

// The prefix keeps the send's provider, state and error apart from the create's own in the event
// that carries both.
LifecycleFields initial_send_fields(const DeliveryResult& send) {
  return {{"initial_send_provider", send.provider},
          {"initial_send_state", send.state},
          {"initial_send_method", send.method_used},
          {"initial_send_provider_session_id", send.delivered_session_id},
          {"initial_send_evidence", send.evidence},
          {"initial_send_error", send.error}};
}

}  // namespace

// Builds a delivery from the create's result for a chat that did not get its first message while
// being created. The body is sent as it stands in the request, so build_initial_body must have run
// before. The request id serves as both test id and message id, which ties the delivery's records
// to the create.
DeliveryResult send_initial_message(const CreateRequest& request, const CreateResult& result,
                                    const SenderResolution& sender) {
  DeliveryRequest delivery;
  delivery.test_id = request.request_id;
  delivery.message_id = request.request_id;
  const std::string sid = created_session_id(result);
  delivery.target = result.agent;
  AgentRecord& target = delivery.target;
  // Only blanks are filled; what the provider returned wins. Provider and session id come first
  // because the pending display name is made from them.
  if (is_blank(target.provider)) target.provider = request.provider;
  if (is_blank(target.provider_session_id)) target.provider_session_id = sid;
  if (is_blank(target.display_name)) {
    if (find_provider_descriptor(result.provider) == "vscode_copilot_backed") {
      target.display_name = pending_display_name(target.provider, sid);
    } else if (!is_blank(result.provider_title)) {
      target.display_name = result.provider_title;
    } else {
      target.display_name = request.requested_name;
    }
  }
  // A row no registry has loaded yet: normalised here, once, as a load would.
  normalize_agent_record(target);
  delivery.sender = sender;
  delivery.final_visible_body = request.initial_message;
  delivery.callback_expected = request.callback_expected;
  // For the request id "op-1" this gives "tamrel-operation:op-1", the form from which
  // bind_request_callback takes an operation id. Without an id there would be only a bare prefix,
  // which it refuses.
  if (delivery.callback_expected && !request.request_id.empty()) {
    delivery.source_context = "tamrel-operation:" + trim_ascii(request.request_id);
  }
  return dispatch_provider_send(delivery);
}

// Ends in one of three stages: completed, failed, or pending when a worker carries on. Callers
// must look at the stage or the error, as a failure after the create still leaves a chat at the
// provider.
CreateAgentWorkflowResult create_agent_workflow(const CreateAgentWorkflowRequest& input,
                                                const CreateWorkflowOptions& options) {
  CreateAgentWorkflowResult result;
  result.request = input.request;
  CreateRequest& request = result.request;
  // The lookup's answer replaces the caller's text, and the check for a blank provider below is
  // made on that answer.
  request.provider = find_provider_descriptor(request.provider);
  // Set before the first check, so that even a refused request comes back with an id.
  if (is_blank(request.request_id)) request.request_id = random_hex_id();

  if (is_blank(request.provider)) {
    return fail_at(result, kCreateStageCheckingProviderAndName, "--provider is required");
  }
  if (is_blank(request.requested_name)) {
    return fail_at(result, kCreateStageCheckingProviderAndName, "--name is required");
  }

  // A sender is needed only when there is a message to answer. The preflight has to follow the
  // building of the body, since it judges the text the chat will see and not the caller's.
  if (!is_blank(request.initial_message)) {
    result.stage = kCreateStageResolvingSender;
    ensure_state_directories();
    result.sender =
        resolve_explicit_sender(Registry(agents_registry_path()), input.sender, input.sender_node);
    if (!result.sender.resolved) {
      return fail_at(result, kCreateStageResolvingSender,
                     "this raw CLI create has an initial message but no sender identity");
    }
    result.stage = kCreateStageBuildingInitialBody;
    build_initial_body(request, result.sender);
    result.stage = kCreateStagePreflight;
    const std::string target_name =
        provider_owned_title_ready(request.provider) ? request.requested_name : request.provider;
    result.preflight = run_create_preflight(request.request_id, target_name, result.sender,
                                            request.initial_message);
    if (!result.preflight->accepted) {
      return fail_at(result, kCreateStagePreflight, "final visible body validation failed");
    }
  }

  // Reached only when all checks have passed and before the provider is asked, so false means that
  // no create was attempted.
  result.validated = true;
  // Needed here as well, because a create without a message skips the block above and the event
  // below is written to the state folder.
  ensure_state_directories();
  append_create_request_event("create_requested", request, "requested");

  result.stage = kCreateStageProviderCreate;
  // A lister given by the caller is kept. It stays in the request because the rename step uses it
  // too.
  if (!request.list_sessions) request.list_sessions = discovered_sessions_lister(request.provider);
  // The sessions the adapter starts are held until this workflow ends, after the enrollment:
  // the new chat's first turn may look itself up from another process meanwhile.
  const CreatedSessionScope claims(request.provider, request.requested_name);
  result.create_result = dispatch_provider_create(request);
  const CreateResult& created = result.create_result;
  if (!created.accepted) {
    append_create_result_event("create_failed", request, created);
    return fail_at(result, kCreateStageProviderCreate, created.error);
  }
  append_create_result_event("provider_create_accepted", request, created);

  const ProviderCreateRoad road = provider_create_road(request.provider);
  // All three must hold. If the session id is already known, the workflow goes on to enroll the
  // agent here, even on a road that can complete in a worker.
  if (road.completes_in_worker && created.correlation_state == "event_pending" &&
      created_session_id(created).empty()) {
    append_create_result_event(
        "create_operation_pending", request, created,
        {{"reason",
          "detached worker owns correlation, native title verification, enrollment, and "
          "callback accounting"}});
    // Returns with no agent and no initial send: those steps would need the session id that has
    // not arrived.
    result.stage = kCreateStagePending;
    return result;
  }

  result.stage = kCreateStageEnrollment;
  result.agent = enroll_created_agent(request, created);
  if (!result.agent) {
    return fail_at(result, kCreateStageEnrollment,
                   "provider accepted create but did not return a stable provider session ID");
  }

  // Has to follow the enrollment, as the rename works on the enrolled agent.
  if (road.renames_after_create) {
    result.stage = kCreateStageClaudeRename;
    result.rename = rename_agent_workflow(
        {*result.agent, request.requested_name, false, request.list_sessions});
    const RenameAgentWorkflowResult& rename = *result.rename;
    // A changed registry alone is not enough; the provider must confirm the title as well. The
    // check for an updated agent also guards the dereferences below.
    const bool done = rename.registry_updated &&
                      rename.provider_result.verification_state == "verified" &&
                      rename.updated_agent.has_value();
    if (!done) {
      append_create_result_event(
          "create_rename_failed", request, created,
          {{"requested_name", request.requested_name},
           {"rename_error", rename.error},
           {"rename_evidence", rename.provider_result.evidence},
           {"rename_verification", rename.provider_result.verification_state}});
      // The rename can fall short without an error of its own, for example when the title is
      // simply not verified, hence the substitute text.
      return fail_at(result, kCreateStageClaudeRename,
                     rename.error.empty()
                         ? "Claude session creation succeeded but full rename verification failed"
                         : rename.error);
    }
    // From here on the result carries the renamed row in place of the one enrolled above.
    result.agent = rename.updated_agent;
    append_create_result_event(
        "create_rename_verified", request, created,
        {{"requested_name", request.requested_name},
         {"verified_name", rename.provider_result.verified_provider_title},
         {"provider_session_id", rename.updated_agent->provider_session_id}});
  }

  // A body here implies a resolved sender, because a blank message is never filled in and any
  // other went through the sender stage.
  const bool has_body = !is_blank(request.initial_message);
  // Three ways on: an unsent body is sent now, a create without a body ends without a title
  // refresh, and a body the provider already took goes straight to the refresh.
  if (!created.initial_message_sent && has_body) {
    result.stage = kCreateStageInitialSend;
    result.initial_send = send_initial_message(request, created, result.sender);
    const DeliveryResult& send = *result.initial_send;
    // Logged before the outcome is tested, so a failed send leaves its event too.
    append_create_result_event(
        send.accepted ? "create_initial_send_accepted" : "create_initial_send_failed", request,
        created, initial_send_fields(send));
    if (!send.accepted) return fail_at(result, kCreateStageInitialSend, send.error);
  } else if (!has_body) {
    result.stage = kCreateStageCompleted;
    return result;
  }

  result.stage = kCreateStageTitleRefresh;
  // The outcome is kept for the caller but not tested: a refresh that changes nothing does not
  // undo a create whose message has been delivered.
  result.title_refresh = refresh_created_agent_title(request, created, options.title_refresh);
  result.stage = kCreateStageCompleted;
  return result;
}

}  // namespace tamrel
