/*
 * Carries out one command through a Cursor bridge by exchanging files. The request is checked, a
 * command file is written under a random id, the bridge is woken if it does not watch its queue,
 * and the result file for the same id is awaited and turned into a DeliveryResult. The checks, the
 * write, the trigger and the wait can each end the run early with a refusal. A BridgeRun passes
 * through the later steps and collects the paths, the chosen bridge and the route taken, so that
 * the evidence can say how far the run came.
 */
#include "providers/codex_cursor/cursor_bridge_command.h"

#include <chrono>

#include "foundation/detached_start.h"
#include "foundation/directory_tree.h"
#include "foundation/file_publish.h"
#include "foundation/file_text.h"
#include "foundation/text.h"
#include "providers/codex_cursor/cursor_bridge_choice.h"
#include "providers/codex_cursor/cursor_bridge_files.h"
#include "providers/vscode/patch_status_gates.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMethod = "tamrel_cursor_bridge_multi_method";
constexpr const char* kCreateOperation = "create_cursor_composer";
constexpr const char* kSendOperation = "send_to_cursor_existing_composer";
// These limits, in milliseconds, travel inside the command. Unless the options set another wait,
// they are also the base of the wait on this side.
constexpr int64_t kCreateTimeoutMs = 240000;
constexpr int64_t kOtherTimeoutMs = 250000;
constexpr int64_t kCreateCorrelationTimeoutMs = 20000;

// Both spellings must be lower case, since the text compared with them has been lowered.
struct MethodName {
  const char* canonical;
  const char* letter;
};
constexpr MethodName kMethods[] = {
    {"direct_chat_service_submit", "a"},
    {"direct_loaded_agent_submit", "b"},
    {"canvas_open_then_direct_loaded_agent_submit", "c"},
    {"surface_then_direct_loaded_agent_submit", "d"},
    {"surface_then_ui_handler_submit", "e"},
};

const char* bool_word(bool value) {
  return value ? "true" : "false";
}

int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Works on its own copy and changes only the error and the evidence. The state "failed" comes from
// initial_result, so that must have filled the result first.
DeliveryResult refusal(DeliveryResult result, std::string error, std::string evidence) {
  result.error = std::move(error);
  result.evidence = std::move(evidence);
  return result;
}

}  // namespace

// Accepts the full name, the letter, or the letter after "method-" or "method_", in any ASCII case
// and with blanks around it. " Method-D " gives "surface_then_direct_loaded_agent_submit". Empty
// and unknown texts both give nothing, so a caller that must tell them apart has to test for empty
// first.
std::optional<std::string> parse_cursor_delivery_method(const std::string& text) {
  const std::string word = to_lower_ascii(trim_ascii(text));
  if (word.empty()) return std::nullopt;
  for (const MethodName& method : kMethods) {
    const std::string letter = method.letter;
    if (word == method.canonical || word == letter || word == "method-" + letter ||
        word == "method_" + letter) {
      return std::string(method.canonical);
    }
  }
  return std::nullopt;
}

std::vector<std::string> default_cursor_delivery_methods() {
  // The list goes into the command in this order. The two direct methods, a and b, are not among
  // the defaults and are used only when asked for.
  return {"surface_then_direct_loaded_agent_submit", "canvas_open_then_direct_loaded_agent_submit",
          "surface_then_ui_handler_submit"};
}

namespace {

// What one run has set up and seen so far: its answers' evidence names all of it.
struct BridgeRun {
  CursorBridgeCommand command;
  fs::path command_path;
  fs::path result_path;
  CursorBridgeChoice choice;
  std::string files;  // the command id and both files, as the evidence names them
  // Set by trigger_refusal once the chosen bridge proves to watch its queue; the evidence reports
  // it.
  bool watcher = false;
  // Assumes the URI route from the start; trigger_refusal replaces it when the watcher takes the
  // command, so the evidence names the route used.
  std::string trigger = "cursor_bridge_uri_execute_no_active_watcher";
  std::string wait_detail;
};

DeliveryResult initial_result(const AgentRecord& target) {
  DeliveryResult result;
  result.provider = "cursor";
  // Failure is the starting state: the refusals rely on it, and only handled_result can change it
  // to accepted.
  result.state = "failed";
  result.method_used = kMethod;
  // Holds the target's own id for the refusals; handled_result replaces it with the id from the
  // answer.
  result.delivered_session_id = target.provider_session_id;
  result.delivered_display_name = target.display_name;
  return result;
}

// The patch's health, then what the operation needs from its target and message.
std::optional<DeliveryResult> request_refusal(DeliveryResult& result, const std::string& operation,
                                              const AgentRecord& target,
                                              const std::string& message) {
  std::string gate_detail;
  if (check_cursor_patch_unhealthy(&gate_detail)) {
    // Changed through the reference before refusal copies the result, so the returned copy names
    // the gate and not the bridge method.
    result.method_used = "cursor_patch_status_gate";
    return refusal(result, "Cursor provider patch is unhealthy", gate_detail);
  }
  if (trim_ascii(operation).empty()) {
    return refusal(result, "Cursor bridge operation is empty", "no fallback is allowed");
  }
  // Creation has no session yet, so the id is required for sending alone.
  if (operation == kSendOperation && trim_ascii(target.provider_session_id).empty()) {
    return refusal(result, "Cursor target is missing provider_session_id",
                   "provider_session_id must be cursor:composer:<uuid>");
  }
  // Operations other than create and send may come with an empty message.
  if ((operation == kSendOperation || operation == kCreateOperation) &&
      trim_ascii(message).empty()) {
    return refusal(result, "Cursor bridge command message is empty",
                   "create/send bridge paths require a non-empty message");
  }
  return std::nullopt;
}

// The one method asked for, or the defaults when none is.
std::optional<DeliveryResult> delivery_methods_refusal(const DeliveryResult& result,
                                                       const std::string& requested_method,
                                                       std::vector<std::string>& methods) {
  methods = default_cursor_delivery_methods();
  // Expects text that is already trimmed, as blanks alone would count as a request for an unknown
  // method. The caller trims it.
  if (requested_method.empty()) return std::nullopt;
  std::optional<std::string> canonical = parse_cursor_delivery_method(requested_method);
  if (!canonical) {
    return refusal(result, "Unsupported Cursor delivery method: " + requested_method,
                   "allowed_methods=A=direct_chat_service_submit, B=direct_loaded_agent_submit, "
                   "C=canvas_open_then_direct_loaded_agent_submit, "
                   "D=surface_then_direct_loaded_agent_submit, E=surface_then_ui_handler_submit");
  }
  // A requested method replaces the whole default list, so the command offers no other method to
  // fall back on.
  methods = {*canonical};
  return std::nullopt;
}

// The command for the bridge the target's workspace chooses, its folders made.
BridgeRun prepare_run(const std::string& operation, const AgentRecord& target,
                      const std::string& message, const std::string& requested_name,
                      const std::string& requested_method, const std::string& message_role,
                      const std::string& correlation_code, std::vector<std::string> methods) {
  BridgeRun run;
  CursorBridgeCommand& command = run.command;
  const bool creating = operation == kCreateOperation;
  // The id names both files and goes into the URI, which is what ties a result to this command.
  command.command_id = random_hex_id();
  command.timeout_ms = creating ? kCreateTimeoutMs : kOtherTimeoutMs;
  // Only creation gets a correlation time; the other operations send 0.
  command.correlation_timeout_ms = creating ? kCreateCorrelationTimeoutMs : 0;
  command.created_at_unix_ms = unix_now_ms();
  run.command_path = cursor_bridge_command_path(command.command_id);
  run.result_path = cursor_bridge_result_path(command.command_id);

  run.choice = choose_cursor_bridge(operation, target);
  // The folders for both files are made before the command is written, so the bridge finds a place
  // for its result.
  create_directory_tree_checked(run.command_path.parent_path());
  create_directory_tree_checked(run.result_path.parent_path());

  command.operation = operation;
  command.provider_session_id = target.provider_session_id;
  // Stays empty when the session id lacks the "cursor:composer:" prefix.
  command.cursor_composer_id = composer_id_from_session_id(target.provider_session_id);
  command.target_agent = target.display_name;
  // Without a chosen bridge the run still goes on: the target fields keep their defaults, the
  // reason says why, and the answer is later accepted without a check of its bridge id.
  if (run.choice.bridge) {
    command.target_bridge_id = run.choice.bridge->bridge_id;
    command.target_workspace_name = run.choice.bridge->workspace_name;
    command.target_workspace_uri = run.choice.bridge->workspace_uri;
  }
  command.target_bridge_reason = run.choice.reason;
  command.requested_name = requested_name;
  command.requested_delivery_method = requested_method;
  command.message_role = message_role;
  command.correlation_code = correlation_code;
  command.message = message;
  command.delivery_methods = std::move(methods);
  command.created_at = utc_timestamp();
  // Built once, so that the evidence of each later step names the same id and files.
  run.files = "command_id=" + command.command_id + " command_file=" + run.command_path.string() +
              " result_file=" + run.result_path.string();
  return run;
}

// A bridge that watches its queue takes the command file as it is; any other is woken by URI.
std::optional<DeliveryResult> trigger_refusal(const DeliveryResult& result, BridgeRun& run) {
  // This tests the host process again, as it may have ended since the bridge was chosen. In that
  // case the URI is used instead.
  if (run.choice.bridge && cursor_bridge_supports_queued_watch(*run.choice.bridge)) {
    run.watcher = true;
    run.trigger = "cursor_bridge_command_watcher";
    return std::nullopt;
  }
  // The URI is built from the command id alone, not the message, so the command file must already
  // be written when it is opened.
  BoundedProcessResult opened = shell_open(cursor_bridge_uri(run.command.command_id));
  if (opened.exit_code == 0) return std::nullopt;
  // The watcher can be reported as false outright, because a run with an active watcher has
  // returned above.
  return refusal(result, "failed to trigger Tamrel Cursor bridge URI",
                 opened.output + " " + run.files +
                     " watcher_primary_available=false watcher_primary_detail= trigger=" +
                     run.trigger + " target_bridge_reason=" + run.choice.reason +
                     " extension_id=" + kCursorBridgeExtensionId);
}

// A result that lands just after the wait still counts; without one the bridge is told to stop.
std::optional<DeliveryResult> wait_refusal(const DeliveryResult& result, BridgeRun& run,
                                           const CursorBridgeCommandOptions& options) {
  // The grace comes on top of either wait. For a creation with no wait set, that is 240000 ms plus
  // the grace, so the bridge's own limit has passed before this side gives up.
  const int64_t wait_ms =
      options.result_wait_ms.value_or(run.command.timeout_ms) + options.result_grace_ms;
  const bool arrived =
      options.wait_for_result
          ? options.wait_for_result(run.result_path, wait_ms, run.wait_detail)
          : wait_for_cursor_bridge_result(run.result_path, wait_ms, run.wait_detail);
  if (arrived) return std::nullopt;
  // The file may appear between the last look of the wait and its return; without this second
  // look, a finished command would be cancelled and reported as timed out.
  if (is_existing_regular_file(run.result_path)) {
    run.wait_detail += " final_result_recheck=present";
    return std::nullopt;
  }
  std::string cancellation_detail;
  // A failed cancellation does not change the outcome; it only shows in the evidence.
  const bool cancelled = write_cursor_bridge_cancellation(
      run.command.command_id, "provider_result_wait_timeout", cancellation_detail);
  return refusal(result, "timed out waiting for Tamrel Cursor bridge result",
                 run.files + " wait_detail=" + run.wait_detail +
                     " watcher_primary_available=" + bool_word(run.watcher) +
                     " trigger=" + run.trigger + " target_bridge_reason=" + run.choice.reason +
                     " cancellation_written=" + bool_word(cancelled) + " cancellation_detail=" +
                     cancellation_detail + " extension_id=" + kCursorBridgeExtensionId);
}

// The bridge's answer, taken only from the chosen bridge and the agent window.
DeliveryResult handled_result(DeliveryResult result, const BridgeRun& run) {
  const CursorBridgeResult answer =
      parse_cursor_bridge_result(read_file_text(run.result_path.string()));
  // Copied so that it can be filled in: an answer without a surface counts as the agent window
  // under the same empty-window rule that makes a bridge eligible.
  std::string surface = answer.surface;
  if (surface.empty() && answer.workspace_uri.empty() &&
      answer.workspace_name == "Cursor Empty Window") {
    surface = "cursor_agent_window";
  }
  // Empty when no bridge was chosen, which turns off the comparison of bridge ids below.
  const std::string expected_bridge = run.choice.bridge ? run.choice.bridge->bridge_id : "";
  // Captures by reference and so reports the surface after it was filled in. The session items are
  // passed in because they are known only once the answer has been taken; the two refusals below
  // pass an empty text.
  auto evidence = [&](const std::string& session_items) {
    return run.files + " wait_detail=" + run.wait_detail + " status=" + answer.status +
           " details=" + answer.details + " winning_method=" + answer.winning_method +
           " internal_method=" + answer.internal_method + " attempt_count=" + answer.attempt_count +
           session_items + " target_bridge_id=" + expected_bridge +
           " target_bridge_reason=" + run.choice.reason + " handled_bridge_id=" + answer.bridge_id +
           " handled_surface=" + surface + " handled_workspace_name=" + answer.workspace_name +
           " handled_workspace_uri=" + answer.workspace_uri +
           " watcher_primary_available=" + bool_word(run.watcher) + " trigger=" + run.trigger +
           " extension_id=" + kCursorBridgeExtensionId;
  };
  // Both checks come before anything from the answer enters the result, so a refusal still shows
  // the failed state and the target's own session id.
  if (!expected_bridge.empty() && answer.bridge_id != expected_bridge) {
    return refusal(result, "Cursor bridge result was handled by the wrong bridge.", evidence(""));
  }
  if (surface != "cursor_agent_window") {
    return refusal(result, "Cursor bridge result did not come from the agent window.",
                   evidence(""));
  }

  // The rfind call with position 0 tests for a prefix. A status that begins with "accepted_by_" is
  // enough, even when the answer's own flag is false.
  result.accepted = answer.accepted_by_provider || answer.status.rfind("accepted_by_", 0) == 0;
  result.state = result.accepted ? "accepted_by_provider" : "failed";
  // Prefers the session id the bridge reported, then one built from the composer id, as in abc
  // giving "cursor:composer:abc". With neither it becomes empty, so the target's old id is not
  // passed off as the one delivered to.
  result.delivered_session_id = !answer.provider_session_id.empty() ? answer.provider_session_id
                                : !answer.cursor_composer_id.empty()
                                    ? cursor_session_id_from_composer(answer.cursor_composer_id)
                                    : "";
  // The winning method is appended after a colon only on acceptance; a failed run keeps the plain
  // method name.
  if (result.accepted && !answer.winning_method.empty()) {
    result.method_used = std::string(kMethod) + ":" + answer.winning_method;
  }
  result.error = result.accepted ? "" : answer.details;
  result.evidence = evidence(" provider_session_id=" + result.delivered_session_id +
                             " cursor_composer_id=" + answer.cursor_composer_id);
  return result;
}

}  // namespace

DeliveryResult run_cursor_bridge_command(const std::string& operation, const AgentRecord& target,
                                         const std::string& message,
                                         const std::string& requested_name,
                                         const std::string& requested_delivery_method,
                                         const std::string& message_role,
                                         const std::string& correlation_code,
                                         const CursorBridgeCommandOptions& options) {
  DeliveryResult result = initial_result(target);
  // The checks up to the delivery method run before prepare_run, so a refused request leaves no
  // folders or files behind.
  if (auto refused = request_refusal(result, operation, target, message)) return *refused;
  const std::string requested_method = trim_ascii(requested_delivery_method);
  std::vector<std::string> methods;
  if (auto refused = delivery_methods_refusal(result, requested_method, methods)) return *refused;
  BridgeRun run = prepare_run(operation, target, message, requested_name, requested_method,
                              message_role, correlation_code, std::move(methods));
  // The SysError counts as true when the write failed. Stopping here keeps a bridge from being
  // woken for a command it cannot read.
  if (const platform::SysError failed = write_cursor_bridge_command(
          run.command_path, format_cursor_bridge_command(run.command))) {
    return refusal(result, "could not write Cursor bridge command file",
                   file_failure_detail(run.command_path, failed));
  }
  ensure_cursor_bridge_registry();
  if (auto refused = trigger_refusal(result, run)) return *refused;
  // Must come before handled_result, which reads the result file without testing whether it
  // exists.
  if (auto refused = wait_refusal(result, run, options)) return *refused;
  return handled_result(std::move(result), run);
}

DeliveryResult send_to_cursor_provider(const DeliveryRequest& request) {
  // Sending has no new name, message role or correlation code, so these go empty.
  return run_cursor_bridge_command(kSendOperation, request.target, request.final_visible_body, "",
                                   request.requested_delivery_method, "", "");
}

}  // namespace tamrel
