/*
 * Compares an envelope with the request file it names, runs the worker as a child process, then
 * looks in the operation's journal for a terminal fact and writes a failure there when it finds
 * none. The journal, not the worker's exit code, decides whether the callback is finished. Whether
 * the request file may be removed is settled once, at the start, and holds for the whole run. The
 * order of child run, leftover check, journal check and removal matters, because a file still
 * present after the run shows that the worker recorded no result.
 */
#include "pipeline/delivery_supervisor.h"

#include <filesystem>
#include <iostream>
#include <stop_token>
#include <system_error>

#include "foundation/evidence_log.h"
#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/abandoned_deliveries.h"
#include "pipeline/callback_binding.h"
#include "pipeline/delivery_handoff.h"
#include "pipeline/delivery_request_file.h"
#include "providers/antigravity/journal/operation_facts_file.h"
#include "providers/antigravity/journal/operation_journal_queries.h"
#include "providers/antigravity/journal/reply_callback.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Only a handoff's own request is ours to remove; the path comes from a command line.
std::string kept_request_reason(const fs::path& path) {
  // An empty result means the file may be removed. The foreign-file reason wins when there is one;
  // a file that passes must still parse, and then a fixed text stands in for the parser's own
  // message.
  std::string reason = foreign_request_file_reason(path);
  if (!reason.empty()) return reason;
  std::string error;
  read_delivery_request(path, error);
  return error.empty() ? "" : "the file did not parse as a delivery request";
}

// Errors are ignored because the worker has often removed the file already, and the exit code must
// not depend on this step.
void remove_own_request(const fs::path& path, bool own) {
  if (!own) return;
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Binds the request's attribution afresh and compares operation, token and message id with the
// envelope, so that a request naming another callback does not run under this one. The file's ids
// are trimmed first, the envelope's are taken as they stand. An unreadable file shows up as empty
// fields, not as a read error.
bool attribution_matches(const SupervisorEnvelope& envelope, std::string& detail) {
  const DeliveryRequest attribution = read_delivery_request_attribution(envelope.request_file);
  std::string operation_id;
  fs::path operation_directory;
  std::string error;
  const bool bound = bind_request_callback(attribution, operation_id, operation_directory, error);
  if (bound && operation_id == envelope.operation_id &&
      trim_ascii(attribution.test_id) == envelope.dispatch_token &&
      trim_ascii(attribution.message_id) == envelope.callback_message_id) {
    return true;
  }
  // Without an error from the binding it was the comparison that failed; otherwise the binding's
  // own reason says more.
  detail =
      error.empty() ? "request attribution did not match the immutable supervisor envelope" : error;
  return false;
}

void append_child_exit_event(const SupervisorEnvelope& envelope, int exit_code, bool present,
                             bool recorded, const std::string& terminal_error) {
  // Logging is best effort: an exception must not stop the caller from removing the request and
  // giving its exit code.
  try {
    EvidenceLog(events_log_path())
        .append_evidence_event("delivery_supervisor_child_exit",
                               {{"operation_id", envelope.operation_id},
                                {"dispatch_token", envelope.dispatch_token},
                                {"callback_message_id", envelope.callback_message_id},
                                {"request_file", envelope.request_file},
                                {"delivery_worker_exit_code", std::to_string(exit_code)},
                                {"terminal_response_present", present ? "true" : "false"},
                                {"missing_terminal_recorded", recorded ? "true" : "false"},
                                {"terminal_error", terminal_error}});
  } catch (const std::exception& e) {
    std::cerr << "delivery supervisor could not append evidence log: " << e.what() << "\n";
  }
}

}  // namespace

bool fail_supervised_callback(const SupervisorEnvelope& envelope, const std::string& reason,
                              const std::string& detail) {
  std::string error;
  // The directory comes from the envelope's operation id, not from the request file, so the
  // failure can be recorded even when that file disagrees or cannot be read.
  const bool recorded = record_operation_terminal_response(
      antigravity_cli_operation_directory(envelope.operation_id), envelope.dispatch_token,
      envelope.callback_message_id, "response_failed",
      {{"operation_id", envelope.operation_id},
       {"reason", reason},
       {"detail", detail},
       {"request_file", envelope.request_file}},
      &error);
  if (!recorded) {
    std::cerr << "delivery supervisor could not terminalize exact callback: " << error << "\n";
  }
  return recorded;
}

int run_delivery_supervisor(const SupervisorEnvelope& envelope) {
  const fs::path operation_directory = antigravity_cli_operation_directory(envelope.operation_id);
  const std::string kept_reason = kept_request_reason(envelope.request_file);
  // Decided before the worker starts, since afterwards the file is normally gone and could no
  // longer be judged.
  const bool own = kept_reason.empty();
  if (!own)
    std::cerr << "delivery supervisor leaves the request file in place: " << kept_reason << "\n";

  std::string detail;
  if (!attribution_matches(envelope, detail)) {
    // The worker is not started. The failure is recorded before the file goes, so a stop between
    // the two steps does not lose the request while its callback is still open.
    fail_supervised_callback(envelope, "delivery_supervisor_request_attribution_failed", detail);
    remove_own_request(envelope.request_file, own);
    std::cerr << "delivery supervisor rejected callback attribution: " << detail << "\n";
    return 1;
  }

  // Marked as in hand while the worker runs, so that a sweep leaves it to this process.
  const platform::FileLock mark = mark_delivery_request(envelope.request_file);
  // No overall time limit: the worker's own provider calls carry theirs.
  const BoundedProcessResult worker = run_process_with_stop_token(
      locate_cli_executable(), {"delivery-worker", "--request", envelope.request_file}, {}, {},
      std::stop_token{});

  // The worker removes its request once its result is recorded.
  std::error_code ec;
  // A file that is ours and still there means the worker ended early, for example by a crash
  // during dispatch. Without the mark another process may have the request in hand, so nothing is
  // recorded. An error from the existence test counts as absent.
  if (own && mark.held() && fs::exists(envelope.request_file, ec)) {
    record_delivery_ended_without_result(envelope.request_file, "delivery_supervisor", false);
  }

  // Either fact closes the callback, so a failure that the worker recorded itself is not followed
  // by a second one.
  const bool present = operation_has_fact(operation_directory, "response_received") ||
                       operation_has_fact(operation_directory, "response_failed");
  bool recorded = false;
  std::string terminal_error;
  if (!present) {
    // The worker's exit code and output go into the fact, as the worker left no account of its own
    // there.
    recorded = record_operation_terminal_response(
        operation_directory, envelope.dispatch_token, envelope.callback_message_id,
        "response_failed",
        {{"operation_id", envelope.operation_id},
         {"reason", "delivery_worker_exited_without_terminal_response"},
         {"delivery_worker_exit_code", std::to_string(worker.exit_code)},
         {"delivery_worker_output", worker.output}},
        &terminal_error);
  }
  append_child_exit_event(envelope, worker.exit_code, present, recorded, terminal_error);
  remove_own_request(envelope.request_file, own);

  // A worker that exits with 0 but leaves no terminal fact still gives 2 once the failure is
  // recorded here; 1 means that the callback may still be open.
  if (present) return worker.exit_code == 0 ? 0 : 2;
  if (recorded) return 2;
  std::cerr << "delivery supervisor could not terminalize callback: " << terminal_error << "\n";
  return 1;
}

}  // namespace tamrel
