// The send tool: the road by which an agent hands a message to the pipeline.
#include <optional>
#include <vector>

#include "cli/send_command.h"
#include "foundation/arguments.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "mcp/a2a_reply_correlation.h"
#include "mcp/callback_binding.h"
#include "mcp/request.h"
#include "mcp/tool_arguments.h"
#include "mcp/tools.h"
#include "pipeline/message_pipeline.h"
#include "providers/antigravity/journal/operation_journal_queries.h"

namespace tamrel {
// Records the size of the body and not its text. It is called for refused reply targets as well as
// for finished sends, and the exit code tells them apart.
void log_mcp_inbound_send_receipt(std::string_view request_id, std::string_view arguments,
                                  std::string_view to, std::string_view body,
                                  const McpCallerIdentity& identity, const CliRunResult& result) {
  try {
    EvidenceLog log(events_log_path());
    log.append_evidence_event(
        "mcp_inbound_send_receipt",
        {{"mcp_request_id", std::string(request_id)},
         {"to", std::string(to)},
         {"body_bytes", std::to_string(body.size())},
         {"sender_session_id", identity.sender_session_id},
         {"sender_name", identity.sender_name},
         {"sender_address", identity.sender_address},
         {"sender_node", identity.sender_node},
         {"sender_provider", identity.sender_provider},
         {"host_kind", identity.host_kind},
         {"identity_source", identity.identity_source},
         {"source_context", argument_text(arguments, "sourceContext")},
         {"cli_exit_code", std::to_string(result.exit_code)},
         {"accepted_by_tamrel", result.exit_code == 0 ? "true" : "false"},
         {"receipt_boundary", "mcp_tool_call_reached_tamrel_and_cli_returned_to_host"}});
  } catch (...) {
    // The receipt event is evidence only; the call goes on without it.
  }
}

namespace {

// Written in addition to the general receipt, so that a reply aimed at the wrong target can be
// found by its own event name.
void log_a2a_reply_target_mismatch(std::string_view arguments, std::string_view to,
                                   const McpCallerIdentity& identity, const std::string& refusal) {
  try {
    EvidenceLog(events_log_path())
        .append_evidence_event(
            "a2a_reply_target_mismatch",
            {{"to", std::string(to)},
             {"sender_name", identity.sender_name},
             {"sender_provider", identity.sender_provider},
             {"receipt_for_message_id", argument_text(arguments, "receiptForMessageId")},
             {"error", refusal},
             {"receipt_boundary", "provider_mcp_reply_rejected_before_target_discovery"}});
  } catch (...) {
    // Evidence only: the refusal reaches the agent either way.
  }
}

}  // namespace

// The steps run from checks without effect to the send itself: arguments, reply target, sender
// identity, callback validation, registration, claim, send, then the records that follow it. Each
// refusal sends its one answer and returns, so later steps can rely on what the earlier ones
// established.
void handle_mcp_send_tool(std::string_view id, std::string_view params,
                          const McpHostConfig& config) {
  const std::string arguments = mcp_tool_arguments(params);
  const std::string to = argument_text(arguments, "to");
  const std::string body = argument_text(arguments, "body");
  McpCallerIdentity identity = resolve_mcp_caller_identity(config, params);
  // Failures go back as a tool result flagged as an error and not as a JSON-RPC error, so the
  // agent gets to read the text.
  const auto answer_error = [&](std::string_view text) {
    send_mcp_result(id, mcp_text_tool_result(text, true));
  };
  // Stores the refusal as the outcome of the callback. The identity is null for the argument
  // checks, which do not depend on who is calling.
  const auto reject = [&](std::string_view detail, const McpCallerIdentity* who) {
    record_antigravity_callback_outcome(config, id, arguments, to, who, false, detail, "", "");
  };

  if (to.empty()) {
    reject("callback target was empty", nullptr);
    return answer_error("error: the argument \"to\" is required.");
  }
  if (body.empty()) {
    reject("callback body was empty", nullptr);
    return answer_error("error: the argument \"body\" is required.");
  }
  if (std::optional<std::string> refusal = check_a2a_reply_target(arguments, to)) {
    // The refusal is put in the shape of a failed run with exit code 1, so the receipt log and the
    // result formatting treat it like a real send.
    const CliRunResult refused{1, "", *refusal + "\n"};
    log_mcp_inbound_send_receipt(id, arguments, to, body, identity, refused);
    log_a2a_reply_target_mismatch(arguments, to, identity, *refusal);
    send_mcp_result(id, mcp_cli_tool_result("Tamrel send failed loudly", refused));
    return;
  }
  if (identity.sender_session_id.empty()) {
    reject("callback sender identity was missing", &identity);
    // The agent must learn why, or it retries a send that can never work.
    return answer_error("error: Tamrel could not tell which chat is sending. " +
                        no_session_refusal_message(identity, "send the message"));
  }

  // An operation id in the host configuration makes this call the callback of an Antigravity
  // operation. This flag then turns on validation, the claim, the direct pipeline request and the
  // binding afterwards; without it the call is an ordinary send.
  const bool has_operation = !trim_ascii(config.operation_id).empty();
  CallbackValidation validation;
  std::string operation_kind;
  if (has_operation) {
    // Has to come before the facts are read below, because the operation directory is taken from
    // its result.
    validation = validate_antigravity_cli_callback(config, arguments, identity);
    if (!validation.ok) {
      reject(validation.reason, &identity);
      send_mcp_result(
          id, mcp_text_tool_result(
                  "Tamrel rejected the Antigravity CLI callback: " + validation.reason, true));
      return;
    }
    const std::string requested_name = read_operation_fact_field(
        validation.operation_directory, "request_persisted", "requested_name");
    // The name stored with the operation replaces the resolved one. It is set before registration
    // and sending, so both use the same name.
    if (!requested_name.empty()) identity.sender_name = requested_name;
    operation_kind =
        read_operation_fact_field(validation.operation_directory, "request_persisted", "operation");
  }

  // A create operation's chat is registered once its conversation is correlated.
  if (operation_kind != "create") {
    // Ordinary sends get here too, since their operation kind is empty. Registering comes before
    // the claim, so a failed registration returns without having claimed the callback.
    const CliRunResult registration = register_mcp_sender(identity);
    if (registration.exit_code != 0) {
      // `registry add-agent` says why on standard output; both streams are the run's own text.
      const std::string why =
          trim_ascii(trim_ascii(registration.stderr) + "\n" + trim_ascii(registration.stdout));
      reject("callback sender registration failed: " + why, &identity);
      return answer_error("error: Tamrel could not register the sending chat" +
                          (why.empty() ? std::string(".") : ": " + why));
    }
  }

  std::string dispatch_token;
  if (has_operation) {
    // One token ties the steps together: it is passed to the claim, becomes the test id of the
    // send and is handed to the binding afterwards.
    dispatch_token = random_hex_id();
    std::string reason;
    // The claim precedes the send, so a repeated callback that fails to get it is answered here
    // and its message is not sent again.
    if (!claim_antigravity_callback(validation, id, to, body, dispatch_token, reason)) {
      send_mcp_result(id,
                      mcp_text_tool_result(
                          "Tamrel rejected a duplicate Antigravity CLI callback: " + reason, true));
      return;
    }
  }

  const std::string source_context = trim_ascii(argument_text(arguments, "sourceContext"));
  const bool strict = argument_flag(arguments, "strict", false);
  const std::string sender =
      first_non_empty_trimmed({identity.sender_address, identity.sender_session_id});
  // The checks on these values run for both kinds of send, but only an ordinary send is carried
  // out from this list.
  std::vector<std::string> args = {"send", "--to", checked_argument("to", to)};
  if (has_operation) args.insert(args.end(), {"--test-id", dispatch_token});
  if (!sender.empty()) {
    // Sender and sender node are added as a pair, so the command never gets a node without the
    // sender it belongs to.
    args.insert(args.end(), {"--from", checked_argument("sender", sender), "--from-node",
                             checked_argument("sender node", identity.sender_node)});
  }
  append_option_if_present(args, "--source-context",
                           checked_argument("sourceContext", source_context));
  // The body is passed on standard input, so its length and its characters play no part in the
  // command line.
  args.push_back("--stdin");
  if (strict) args.push_back("--strict");

  CliRunResult result;
  if (!has_operation) {
    result = run_cli_in_process(args, body);
  } else {
    // The final-body sender is handed to the pipeline here and never through a command
    // line, so no console caller can claim a resolved sender.
    MessageSendRequest request;
    request.test_id = dispatch_token;
    request.target = to;
    request.body = body;
    request.strict = strict;
    request.source_context = source_context;
    request.sender = sender;
    // Mirrors the option pair above: without a sender there is no sender node either. The relayed
    // node below is set in both cases.
    request.sender_node = sender.empty() ? std::string() : identity.sender_node;
    request.body_is_final_visible = true;
    request.sender_resolved = true;
    request.sender_agent = identity.sender_name;
    request.relayed_sender_node = identity.sender_node;
    request.sender_source = "antigravity_cli_exact_response_callback";
    request.live_upstream_outbox = getenv_trimmed("TAMREL_LIVE_UPSTREAM_OUTBOX");
    request.caller_is_local_account = true;
    // Capturing the printed receipt gives this road the same kind of result as a command run, so
    // the logging and the answer below serve both.
    result = run_captured_in_process(
        [&] { return print_send_receipt(send_with_default_state_paths(request)); }, body);
  }
  // Logged before the exit code is looked at, so failed sends leave a receipt as well.
  log_mcp_inbound_send_receipt(id, arguments, to, body, identity, result);
  if (has_operation) {
    // Called for failed sends too; the result is passed along so that the binding can tell how the
    // send ended.
    bind_antigravity_callback_after_send(config, id, arguments, to, identity, dispatch_token,
                                         result);
  }
  // The agent reads why the send failed, as the command line prints it.
  if (result.exit_code != 0) {
    send_mcp_result(id, mcp_cli_tool_result("Tamrel send failed", result));
    return;
  }
  // Reached only after a send with exit code 0, so a reply that failed to go out is not matched to
  // a task.
  correlate_reply_with_a2a_task(arguments, body, identity, result);
  send_mcp_result(id, mcp_cli_tool_result("Tamrel MCP-to-Tamrel handoff receipt", result));
}

}  // namespace tamrel
