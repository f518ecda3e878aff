/*
 * Carries one request from its file to a provider and records the outcome in the callback, the
 * printed result and the logs. A run goes through parsing, a precheck, the target session's turn,
 * dispatch and recording, and every early exit prints a result too, because a waiting parent reads
 * it from the output. The request file stays until the outcome is recorded, and the session lock
 * is held until that file has been dealt with. The exit code is 0 for a validated or accepted
 * request, 1 for one that did not parse and 2 for a refused or failed delivery.
 */
#include "pipeline/delivery_worker.h"

#include "foundation/digest.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/abandoned_deliveries.h"
#include "pipeline/callback_binding.h"
#include "pipeline/delivery_checkpoints.h"
#include "pipeline/delivery_end.h"
#include "pipeline/delivery_log_records.h"
#include "pipeline/delivery_request_file.h"
#include "pipeline/provider_dispatch.h"
#include "platform/files.h"
#include "registry/builtin_mailbox.h"
#include "registry/normalization_contract.h"

namespace tamrel {

namespace {

// An empty reason means the file is the handoff's own and may go. Callers record the outcome
// first, so a removal error changes nothing and is ignored.
void remove_request_file(const std::filesystem::path& path, const std::string& kept_reason) {
  if (!kept_reason.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The leading blank keeps the note apart from the evidence before it, which is a row of name=value
// words.
void note_kept_request_file(DeliveryResult& result, const std::string& kept_reason) {
  if (!kept_reason.empty()) result.evidence += " request_file_kept=" + kept_reason;
}

// A request may name no provider; its result then names the worker, so the field is not left
// empty.
std::string provider_or_worker(const std::string& provider) {
  return provider.empty() ? "delivery_worker" : provider;
}

// The closing log stage of a run: its name, a short status word and the text that explains it.
struct FinalStage {
  std::string stage;
  std::string word;
  std::string detail;
};

// The first case that fits wins. A result that was not accepted is a failed write whatever its
// state says, and a received or pending response goes before the signs of an unverified one. For
// example, an accepted but degraded "response_received" keeps that stage, with the word "degraded"
// and the error in front of the evidence.
FinalStage final_stage_of(const DeliveryResult& r) {
  FinalStage out;
  const bool received = r.accepted && (r.state == "response_received" ||
                                       r.state == "response_received_with_provider_process_error");
  const bool pending = r.accepted && r.state == "response_delivery_pending";
  // One sign is enough: the degraded flag, the word in the state, or the marker in the evidence.
  // Two of them are plain text searches, so rewording those texts elsewhere changes the stage.
  const bool unverified =
      r.accepted && (r.degraded || r.state.find("unverified") != std::string::npos ||
                     r.evidence.find("provider_delivery_unverified=true") != std::string::npos);
  if (!r.accepted) {
    out.stage = "provider_write_failed";
  } else if (received) {
    out.stage = "response_received";
  } else if (pending) {
    out.stage = "response_delivery_pending";
  } else if (unverified) {
    out.stage = "provider_handoff_started_unverified";
  } else {
    out.stage = "provider_write_succeeded";
  }
  out.word = !r.accepted ? "error" : (r.degraded ? "degraded" : "ok");
  out.detail = (r.accepted && !r.degraded) ? r.evidence : r.error + " " + r.evidence;
  return out;
}

}  // namespace

std::string target_session_lock_name(const AgentRecord& target) {
  const std::string session = trim_ascii(target.provider_session_id);
  // An A2A agent answers each send with a task of its own: messages to it go side by side.
  if (session.empty() || is_builtin_mailbox_row(target) || trim_ascii(target.provider) == "a2a")
    return {};
  // Hashing gives any session id a short name that can serve as a file name; 40 hex digits keep
  // 160 bits of the digest. The line feed between the parts keeps "a" with "bc" apart from "ab"
  // with "c".
  return "delivery-target-" +
         sha256_hex(trim_ascii(target.provider) + "\n" + session).substr(0, 40);
}

// There are three outcomes: an empty lock name when no turn is needed, `held` true, or a name with
// `held` false and an error. Callers must look at the name before `held`, which is false in the
// first case too.
TargetSessionTurn wait_for_target_session_turn(const AgentRecord& target,
                                               std::chrono::milliseconds bound) {
  TargetSessionTurn turn;
  turn.lock_name = target_session_lock_name(target);
  if (turn.lock_name.empty()) return turn;
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path folder = resolve_state_root() / "runtime" / "delivery-targets";
  // When the folder cannot be made the lock is not tried, so `failure` keeps the folder's cause
  // for the message below.
  platform::SysError failure = platform::create_private_directories(folder);
  if (!failure) {
    platform::LockWait wait;
    // The deadline counts from the start of the call, so time spent making the folder comes out of
    // the same bound.
    wait.deadline = start + bound;
    turn.lock = platform::FileLock::acquire(folder / (turn.lock_name + ".lock"), wait, &failure);
  }
  turn.held = turn.lock.held();
  // Measured whether or not the lock was taken, so a failed turn also shows how long it waited.
  turn.waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
  if (!turn.held) {
    turn.error = failure.kind == platform::ErrorKind::timed_out
                     ? "an earlier delivery to the same provider session did not end in time"
                     : "the provider session lock could not be taken: " +
                           platform::system_message(failure.code);
  }
  return turn;
}

// State and method are those of a request that did not parse; callers with another failure, such
// as a busy session or a throwing dispatch, overwrite both afterwards.
DeliveryResult make_worker_failure_result(const std::string& provider, const std::string& error,
                                          const std::string& evidence) {
  DeliveryResult result;
  result.provider = provider_or_worker(provider);
  result.state = "delivery_worker_request_parse_failed";
  result.method_used = "delivery_worker_request_validation";
  result.error = error;
  result.evidence = evidence;
  return result;
}

// Starts as accepted, and only a failed contract check takes that back. Validate mode returns
// before that check, so its acceptance means that the file parsed, not that the target is
// complete.
DeliveryResult check_delivery_request(const DeliveryRequest& request, const std::string& mode) {
  DeliveryResult result;
  result.provider = provider_or_worker(request.target.provider);
  result.accepted = true;
  result.method_used = "delivery_worker_request_validation";
  result.evidence = "request_parse=ok";
  if (mode == "validate") {
    result.state = "delivery_worker_validation_accepted";
    return result;
  }
  result.state = "delivery_worker_request_accepted";
  // The mailbox row has no provider surface or binding by design; it is delivered unchecked.
  if (is_builtin_mailbox_row(request.target)) return result;
  const NormalizationCheck check = check_normalization_contract(request.target);
  // All six parts must hold; the joined issues in the evidence tell which did not.
  if (check.schema_valid && check.identity_complete && check.surface_known && check.binding_valid &&
      check.binding_verified && check.conflict_free) {
    return result;
  }
  result.state = "delivery_worker_normalization_rejected";
  result.accepted = false;
  result.error = "delivery worker rejected incomplete normalization contract";
  result.evidence = "normalization_issues=" + join_normalization_issues(check);
  return result;
}

int run_delivery_worker(const std::string& request_file, bool validate_only,
                        const DeliveryWorkerOptions& options) {
  const std::filesystem::path path(request_file);
  // Held for the whole run, so that a sweep knows this request is in hand; under a supervisor
  // both hold it.
  const platform::FileLock mark = mark_delivery_request(path);
  sweep_abandoned_deliveries();
  delivery_checkpoint("worker_started");
  // Decided before anything is read, so a file swapped in later cannot change it.
  std::string kept_reason = foreign_request_file_reason(path);
  std::string error;
  const DeliveryRequest request = read_delivery_request(path, error);
  std::string mode = "validate";
  if (!validate_only) {
    // The mode is a member of the file but not of the parsed request, so the text is read again. A
    // blank mode means "deliver", and the validate-only argument wins over whatever the file says.
    mode = json_string_field(read_file_text(path), "mode");
    if (trim_ascii(mode).empty()) mode = "deliver";
  }

  if (!error.empty()) {
    // What did not parse as a request is not ours to remove.
    if (kept_reason.empty()) kept_reason = "the file did not parse as a delivery request";
    // The kept reason is not empty by now, so this path leaves the file in place and the result
    // says why.
    DeliveryResult result =
        make_worker_failure_result("delivery_worker", error, "request_file=" + request_file);
    note_kept_request_file(result, kept_reason);
    // The request itself is unusable, but its attribution may still be readable and is enough to
    // look for the callback.
    terminalize_callback_after_delivery(read_delivery_request_attribution(path), result);
    print_delivery_worker_result(result);
    append_worker_parse_failure_event("delivery_worker_request_parse_failed", request_file, result);
    return 1;
  }

  const DeliveryResult precheck = check_delivery_request(request, mode);
  // Leaves before the session lock, the callback and the provider are touched, and does not remove
  // the file, which is left to the caller.
  if (mode == "validate") {
    print_delivery_worker_result(precheck);
    append_worker_event("delivery_worker_request_validated", request, precheck, request_file);
    append_worker_delivery_stage(request, precheck, "delivery_worker_request_validated", "ok",
                                 "delivery worker validated request without provider dispatch");
    return 0;
  }
  if (!precheck.accepted) {
    // The copy carries the kept-file note to the output, the event and the hand-off; the callback
    // and the stage record get the precheck without it.
    DeliveryResult rejected = precheck;
    note_kept_request_file(rejected, kept_reason);
    terminalize_callback_after_delivery(request, precheck);
    print_delivery_worker_result(rejected);
    append_worker_event("delivery_worker_normalization_rejected", request, rejected, request_file);
    append_worker_delivery_stage(request, precheck, "delivery_worker_normalization_rejected",
                                 "error", precheck.error);
    remove_request_file(path, kept_reason);
    hand_off_delivery_end(request, rejected);
    return 2;
  }

  append_worker_delivery_stage(request, precheck, "provider_write_started", "ok",
                               "delivery worker accepted request and is dispatching provider edge");
  delivery_checkpoint("provider_write_started");
  DeliveryResult result;
  // Held until the result is recorded, so the next delivery to the session starts after it.
  TargetSessionTurn turn =
      wait_for_target_session_turn(request.target, options.target_session_wait);
  // Ends in a blank because it is set between two other parts, as in
  // "delivery_worker_request=accepted target_session_wait_ms=12 " and then the provider's
  // evidence.
  const std::string turn_evidence =
      turn.lock_name.empty() ? ""
                             : "target_session_wait_ms=" + std::to_string(turn.waited_ms) + " ";
  try {
    // Without the turn nothing is sent: the delivery ends as a failed result that names the lock.
    if (!turn.lock_name.empty() && !turn.held) {
      result = make_worker_failure_result(request.target.provider, turn.error,
                                          "target_session_lock=" + turn.lock_name);
      result.state = "delivery_worker_target_session_busy";
      result.method_used = "delivery_worker_target_session_lock";
    } else {
      result = dispatch_provider_send(request);
    }
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failed result, so that the steps below still close the
    // callback, print the result and deal with the request file.
    result = make_worker_failure_result(
        request.target.provider,
        std::string("delivery worker provider dispatch threw: ") + e.what(),
        "request_file=" + request_file);
    result.state = "delivery_worker_provider_dispatch_failed";
    result.method_used = "delivery_worker_provider_dispatch";
  } catch (...) {
    result = make_worker_failure_result(
        request.target.provider, "delivery worker provider dispatch threw an unknown exception",
        "request_file=" + request_file);
    result.state = "delivery_worker_provider_dispatch_failed";
    result.method_used = "delivery_worker_provider_dispatch";
  }
  delivery_checkpoint("provider_dispatched");
  // The prefix shows that a worker did the sending and keeps the inner method, so a busy session
  // reads "delivery_worker:delivery_worker_target_session_lock".
  result.method_used = "delivery_worker:" + result.method_used;
  result.evidence = "delivery_worker_request=accepted " + turn_evidence + result.evidence;
  note_kept_request_file(result, kept_reason);
  // Callback, output and logs all come before the file's removal; a stop among them leaves the
  // file as a sign that the delivery did not finish.
  terminalize_callback_after_delivery(request, result);
  print_delivery_worker_result(result);
  append_worker_event("delivery_worker_delivery_result", request, result, request_file);
  const FinalStage final_stage = final_stage_of(result);
  append_worker_delivery_stage(request, result, final_stage.stage, final_stage.word,
                               final_stage.detail);
  delivery_checkpoint("result_recorded");
  // Its absence tells a supervisor or a sweep that the result was recorded.
  remove_request_file(path, kept_reason);
  // Once recorded and the turn is free: the hand-off may wait for the caller's task to be written.
  turn.lock.release();
  hand_off_delivery_end(request, result);
  return result.accepted ? 0 : 2;
}

}  // namespace tamrel
