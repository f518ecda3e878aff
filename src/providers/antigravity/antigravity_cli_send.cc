/*
 * Delivers a message into an existing Antigravity CLI conversation by running the agy program once
 * and turning what the run leaves behind into a delivery result. Checks on the conversation id,
 * program, workspace and MCP entry come first; then an operation folder is opened, two locks are
 * taken and the child runs while both are held. That folder is the shared state: it holds the
 * journal of facts, agy's log and its output. The outcome rests on the journal's response state,
 * the log's proof of forwarding and the exit code, and a reply found in the journal outweighs a
 * bad exit code.
 */
#include <filesystem>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "providers/antigravity/antigravity_cli_files.h"
#include "providers/antigravity/antigravity_cli_locations.h"
#include "providers/antigravity/antigravity_cli_mcp_config.h"
#include "providers/antigravity/antigravity_cli_provider.h"
#include "providers/antigravity/journal/operation_journal_queries.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Bounds only the excerpt placed in the evidence; stdout.log receives the output uncut.
constexpr std::size_t kExcerptLimit = 1200;

const char* flag_text(bool flag) {
  return flag ? "true" : "false";
}

}  // namespace

// A program named in the options wins over the running executable. The result is what the MCP
// entry's command is compared with, so a test can stand in another path.
fs::path antigravity_cli_own_program(const AntigravityCliOptions& options) {
  return options.own_program ? *options.own_program : current_executable_path();
}

// The operation id handed to the child is the one that names the journal folder, which ties the
// run to its journal.
EnvironmentOverrides antigravity_cli_run_environment(const std::string& operation_id) {
  return {{"TAMREL_MCP_HOST", "antigravity-cli"},
          {"TAMREL_MCP_PROVIDER", "antigravity_cli"},
          {"TAMREL_AGY_OPERATION_ID", operation_id}};
}

DeliveryResult send_antigravity_cli_message(const DeliveryRequest& request) {
  return send_antigravity_cli_message(request, AntigravityCliOptions{});
}

DeliveryResult send_antigravity_cli_message(const DeliveryRequest& request,
                                            const AntigravityCliOptions& options) {
  DeliveryResult result;
  result.provider = "antigravity_cli";
  result.method_used = "antigravity_cli_print_resume";
  result.delivered_session_id = request.target.provider_session_id;
  result.delivered_display_name = request.target.display_name;
  // Captures the result by reference and returns a copy, so a failure still carries the provider,
  // method, session id and name filled in above.
  const auto fail = [&result](std::string error, std::string evidence) {
    result.state = "failed";
    result.error = std::move(error);
    result.evidence = std::move(evidence);
    return result;
  };

  const std::string conversation_id =
      antigravity_cli_conversation_id(request.target.provider_session_id);
  // The id becomes a command-line argument and part of lock keys and log searches, so text such as
  // "-rf" has to stop here.
  if (!is_uuid_text(conversation_id)) {
    return fail("Antigravity CLI provider session id must contain a valid conversation UUID",
                "provider_session_id=" + request.target.provider_session_id);
  }
  const fs::path agy = find_antigravity_cli_executable();
  if (agy.empty()) return fail(kAntigravityCliMissingExecutable, kAntigravityCliCheckedLocations);
  const fs::path workspace = resolve_antigravity_cli_workspace(conversation_id);
  std::error_code status_error;
  // An error while querying the folder counts as a missing workspace, not just a plain "no".
  if (workspace.empty() || !is_existing_directory_nothrow(workspace, status_error) ||
      status_error) {
    return fail("Antigravity CLI conversation cwd is missing or invalid",
                "conversation_id=" + conversation_id + " cwd=" + workspace.string());
  }
  // An empty config_path is the sign of failure, and the reason is then in mcp.error. The entry is
  // required even when the request expects no callback.
  const AntigravityCliMcpEntry mcp =
      find_antigravity_cli_mcp_entry(workspace, antigravity_cli_own_program(options));
  if (mcp.config_path.empty())
    return fail("Antigravity CLI Tamrel MCP callback is not ready", mcp.error);

  // A blank message id, such as two spaces, gets a random one, so the operation still has a folder
  // of its own.
  std::string operation_id = trim_ascii(request.message_id);
  if (operation_id.empty()) operation_id = random_hex_id();
  const fs::path folder = antigravity_cli_operation_directory(operation_id);
  // Written before the locks are tried, so a send that times out on a lock still leaves a journal.
  // The callback flag stored here is read back after the run.
  record_operation_fact(folder, "request_persisted",
                        {{"operation", "send"},
                         {"conversation_id", conversation_id},
                         {"requested_name", trim_ascii(request.target.display_name)},
                         {"expected_reply_to", trim_ascii(request.sender.sender_reply_address)},
                         {"callback_expected", flag_text(request.callback_expected)}});
  // The journal gets the short error, while the caller's evidence gets the lock's own reason and
  // the operation id.
  const auto ownership_failed = [&](const char* error, const AntigravityCliOwnership& lock) {
    record_operation_fact(folder, "ownership_failed", {{"error", error}});
    return fail(error, lock.error + " operation_id=" + operation_id);
  };

  // The conversation is locked before the workspace. Each wait has its own limit, so a send can
  // block for up to twice ownership_wait before it gives up.
  const AntigravityCliOwnership conversation_lock =
      acquire_antigravity_cli_ownership("conversation:" + conversation_id, options.ownership_wait);
  if (!conversation_lock.owned)
    return ownership_failed("Could not acquire Antigravity CLI conversation ownership",
                            conversation_lock);
  record_operation_fact(folder, "conversation_ownership_acquired",
                        {{"conversation_id", conversation_id}});
  // The key comes from the path's identity, so different spellings of one folder contend for the
  // same lock.
  const AntigravityCliOwnership workspace_lock = acquire_antigravity_cli_ownership(
      "create:" + path_identity_key(workspace), options.ownership_wait);
  if (!workspace_lock.owned)
    return ownership_failed("Could not acquire Antigravity CLI workspace ownership",
                            workspace_lock);
  record_operation_fact(folder, "workspace_ownership_acquired", {{"cwd", workspace.string()}});

  std::vector<std::string> arguments;
  // A blank model id leaves the option out, and agy then gets no model from this call.
  if (const std::string model = trim_ascii(request.model_id); !model.empty())
    arguments.insert(arguments.end(), {"--model", model});
  // The body is the value of "--print", so a leading "-" never reads as an option.
  arguments.insert(arguments.end(),
                   {"--dangerously-skip-permissions", "--log-file", (folder / "agy.log").string(),
                    "--conversation", conversation_id, "--print", request.final_visible_body});
  // Recorded just before the launch, so a journal that ends here belongs to a run whose exit was
  // not recorded.
  record_operation_fact(folder, "provider_process_started", {{"conversation_id", conversation_id}});
  // Reply facts can be added to the same journal while this call waits, so they may stand before
  // the exit fact.
  const BoundedProcessResult run = run_process_with_stop_token(
      agy.string(), arguments, antigravity_cli_run_environment(operation_id), workspace, {});
  (void)platform::publish_file(folder / "stdout.log", run.standard_output);
  record_operation_fact(folder, "provider_process_exited",
                        {{"exit_code", std::to_string(run.exit_code)}});

  const std::string log = read_file_text(folder / "agy.log");
  // The search text includes the conversation id, so a line about another conversation is no proof
  // for this one.
  const bool forwarded =
      log.find("Forwarding user message to conversation " + conversation_id) != std::string::npos;
  if (forwarded)
    record_operation_fact(folder, "prompt_forwarded", {{"conversation_id", conversation_id}});
  // This fact is kept for the journal alone; the outcome below does not depend on it.
  if (log.find("Stream completed for " + conversation_id) != std::string::npos)
    record_operation_fact(folder, "stream_completed", {{"conversation_id", conversation_id}});

  // An unreadable journal must not read as "no reply asked for".
  const std::string persisted_flag =
      read_operation_fact_field(folder, "request_persisted", "callback_expected");
  // The stored flag wins when it can be read, and the request's own flag is the fallback.
  const bool callback_expected =
      persisted_flag.empty() ? request.callback_expected : persisted_flag == "true";
  std::string response = operation_response_state(folder);
  // The process is gone and no reply was begun, so the operation is closed with a terminal failure
  // instead of being left open. This happens with exit code 0 too.
  if (callback_expected && response == "none") {
    record_terminal_response_without_binding(
        folder, "response_failed",
        {{"reason", "provider_process_exited_without_reply_delivery_handoff"},
         {"exit_code", std::to_string(run.exit_code)},
         {"prompt_forwarded", flag_text(forwarded)}});
    // Read again instead of assuming "failed", so the branches below follow what the journal holds
    // now.
    response = operation_response_state(folder);
  }

  result.evidence = "exit_code=" + std::to_string(run.exit_code) + " agy=" + agy.string() +
                    " cwd=" + workspace.string() + " mcp_config=" + mcp.config_path.string() +
                    " resumed_conversation_id=" + conversation_id +
                    " operation_id=" + operation_id + " prompt_forwarded=" + flag_text(forwarded) +
                    " output=" + one_line_excerpt(run.standard_output, kExcerptLimit);
  const bool process_error = run.exit_code != 0;
  constexpr const char* kNotForwarded =
      "Antigravity CLI failed before message forwarding was confirmed";
  // A delivered reply is accepted whatever the exit code: with exit code 1 the result is accepted
  // but degraded.
  if (response == "received") {
    result.accepted = true;
    result.degraded = process_error;
    result.state =
        process_error ? "response_received_with_provider_process_error" : "response_received";
    if (process_error)
      result.error =
          "The reply was delivered, but the Antigravity CLI process also reported an error";
  } else if (response == "pending") {
    result.accepted = true;
    result.degraded = process_error;
    result.state = "response_delivery_pending";
    if (process_error)
      result.error = "Antigravity CLI reported an error after the reply delivery handoff started";
  } else if (response == "failed") {
    // On a failure, degraded means the prompt did reach the conversation, so sending it again
    // could repeat it.
    result.degraded = forwarded;
    result.state = "response_failed";
    result.error = forwarded ? "Antigravity CLI forwarded the prompt but the reply delivery failed"
                             : kNotForwarded;
  } else if (callback_expected || process_error || !forwarded) {
    // Without the log's proof of forwarding nothing shows the prompt arrived.
    result.degraded = forwarded;
    result.state = "response_failed";
    result.error =
        forwarded ? "Antigravity CLI forwarded the prompt but did not hand a reply back to Tamrel"
                  : kNotForwarded;
  } else {
    // Reached when no callback is expected, the exit code is 0 and the log proves the forwarding.
    result.accepted = true;
    result.state = "provider_write_succeeded";
  }
  return result;
}

}  // namespace tamrel
