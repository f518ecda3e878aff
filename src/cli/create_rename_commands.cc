/*
 * Turns the words of a create or rename call into one workflow request, runs the workflow and
 * prints the outcome as plain lines with an exit code. Both commands check their option words
 * before any other work. Create leaves the judging of its values to the workflow; a failed result
 * goes to the failure printer first, and whatever that one does not cover goes on to the report
 * printer, as successes do. Rename checks its own values, finds the agent in the registry and may
 * wait before it starts its workflow.
 */
#include "cli/create_rename_commands.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>

#include "cli/dispatch.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/create_workflow.h"
#include "pipeline/rename_workflow.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace {

// Only the test uses the trimmed text; a text that is not blank is returned as it came. A title of
// one space prints as the placeholder, while " x " keeps its spaces.
std::string or_placeholder(const std::string& text, const char* placeholder) {
  return trim_ascii(text).empty() ? placeholder : text;
}

CreateAgentWorkflowRequest read_create_options(const Arguments& args) {
  CreateAgentWorkflowRequest input;
  CreateRequest& request = input.request;
  // Trimmed so that a blank --test-id counts as none and gets a random id. A given " op-9 "
  // becomes op-9 and is shown again as the operation of a pending create.
  request.request_id = trim_ascii(option_value(args, "--test-id"));
  if (request.request_id.empty()) request.request_id = random_hex_id();
  // An alias becomes the provider's own id here, such as agy to antigravity_cli, so that the
  // workflow and the reports deal with one spelling.
  request.provider = find_provider_descriptor_by_value(option_value(args, "--provider"));
  request.requested_name = option_value(args, "--name");
  request.initial_message = option_value(args, "--body");
  // Piped text wins over --body because it is read later; an empty pipe therefore clears a body
  // given as an option.
  if (has_flag(args, "--stdin")) request.initial_message = read_all_stdin();
  request.model = option_value(args, "--model");
  request.cwd = option_value(args, "--cwd");
  input.sender = option_value(args, "--from");
  input.sender_node = option_value(args, "--from-node");
  return input;
}

// Picks the text by the stage that failed and returns its exit code. For a stage without a text it
// prints nothing and returns -1, which sends run_create_command on to print_create_report. The
// failed initial send takes that way, because the agent may exist by then and has to be reported
// as saved.
int print_create_failure(const CreateAgentWorkflowResult& result) {
  const std::string& request_provider = result.request.provider;
  const std::string& created_provider = result.create_result.provider;
  switch (result.failed_stage) {
    case kCreateStageCheckingProviderAndName:
      // One stage stands for two missing options. With both missing only --provider is named, and
      // a provider that is filled in leaves the name as the cause.
      std::cout << (trim_ascii(request_provider).empty() ? "Create failed: --provider is required."
                                                         : "Create failed: --name is required.")
                << "\n";
      return 1;
    case kCreateStageResolvingSender:
      std::cout << "Create failed: this raw CLI create has an initial message but no sender "
                   "identity.\n"
                << "Use the tamrel_create_agent MCP tool from the provider host for an MCP test, "
                   "or pass --from explicitly for a CLI-only test.\n"
                << "Reason: " << result.sender.reason << "\n";
      return 1;
    case kCreateStagePreflight: {
      // The preflight result is optional; an empty one takes its place so that the lines below can
      // print without a further check.
      const DeliveryResult preflight = result.preflight.value_or(DeliveryResult{});
      std::cout << "Create failed before provider dispatch.\n"
                << "Provider: " << request_provider << "\n"
                << "Reason: " << preflight.error << "\n"
                << "Evidence: " << preflight.evidence << "\n";
      return 1;
    }
    case kCreateStageProviderCreate:
      std::cout << "Create failed.\n"
                << "Provider: " << request_provider << "\n"
                << "Reason: " << result.create_result.error << "\n"
                << "Evidence: " << result.create_result.evidence << "\n";
      return 1;
    case kCreateStageEnrollment:
      std::cout << "Create failed: provider accepted create but did not return a stable provider "
                   "session ID.\n"
                << "Provider: " << created_provider << "\n";
      // A provider such as codex_cli passes this test and gets its requested name printed. Cursor
      // does not, and the line speaks of the title that the provider itself owns.
      if (provider_owned_title_ready(request_provider)) {
        std::cout << "Requested name: " << result.request.requested_name << "\n";
      } else {
        std::cout << "Provider-owned title: unavailable\n";
      }
      std::cout << "State: pending_correlation\n"
                << "Lifecycle log: " << create_lifecycle_log_path().string() << "\n";
      return 1;
    case kCreateStageClaudeRename:
      std::cout << "Create failed after Claude created the provider session.\n"
                << "Provider: " << created_provider << "\n"
                << "Session: " << result.create_result.provider_session_id << "\n"
                << "Requested name: " << result.request.requested_name << "\n"
                << "Reason: " << result.error << "\n";
      // Without a rename result there is no evidence to show and both lines are left out. An empty
      // verification state prints as [missing].
      if (result.rename) {
        const RenameResult& rename = result.rename->provider_result;
        std::cout << "Rename evidence: " << rename.evidence << "\n"
                  << "Rename verification: "
                  << or_placeholder(rename.verification_state, "[missing]") << "\n";
      }
      return 1;
    default:
      return -1;
  }
}

// Reports accepted and pending creates, and also the one failure that print_create_failure leaves
// over, the initial send.
int print_create_report(const CreateAgentWorkflowResult& result) {
  const CreateResult& created = result.create_result;
  // Printed before the stage is looked at, since the reader needs the name and session of a saved
  // agent even when its first message failed.
  if (result.agent) {
    std::cout << "Agent saved.\n"
              << "Name: " << result.agent->display_name << "\n"
              << "Provider: " << result.agent->provider << "\n"
              << "Session: " << result.agent->provider_session_id << "\n"
              << "Registry: " << agents_registry_path().string() << "\n";
  }
  // Exit code 2 means that the message was sent off and its delivery failed, 1 that no delivery
  // was tried for want of a sender. In both cases the provider has accepted the create, so running
  // the command again would ask it for another session.
  if (result.stage == kCreateStageFailed && result.failed_stage == kCreateStageInitialSend) {
    if (result.initial_send) {
      std::cout << "Create accepted, but initial message delivery failed.\n"
                << "Provider: " << created.provider << "\n"
                << "Reason: " << result.initial_send->error << "\n"
                << "Evidence: " << result.initial_send->evidence << "\n";
      return 2;
    }
    std::cout << "Create accepted, but initial message was not sent.\n"
              << "Provider: " << created.provider << "\n"
              << "Reason: missing sender identity after create enrollment.\n";
    return 1;
  }
  std::cout << (result.stage == kCreateStagePending
                    ? "Create operation accepted; provider result is pending."
                    : "Create accepted.")
            << "\n"
            << "Provider: " << created.provider << "\n";
  // The provider's result is still to come here, so the request id is printed as the handle by
  // which the operation can be recognised.
  if (created.correlation_state == "event_pending") {
    std::cout << "Operation: " << result.request.request_id << "\n";
  }
  if (provider_owned_title_ready(result.request.provider)) {
    std::cout << "Requested name: " << result.request.requested_name << "\n";
  } else {
    std::cout << "Provider-owned title: "
              << or_placeholder(created.provider_title, "[pending regular discovery]") << "\n";
  }
  // Not the raw field of the result: a provider_session_id of " comp-1 " is shown as comp-1, and
  // an empty answer means that the session is not known yet.
  const std::string session = created_session_id(created);
  std::cout << "Provider title: " << or_placeholder(created.provider_title, "[pending]") << "\n"
            << "Session: " << (session.empty() ? "[pending]" : session) << "\n"
            << "State: " << created.state << "\n"
            << "Correlation: " << or_placeholder(created.correlation_state, "[unknown]") << "\n"
            << "Rename recommended: " << (created.rename_recommended ? "true" : "false") << "\n";
  // An accepted create can still carry an error text. It is shown as a warning and leaves the exit
  // code at 0.
  if (!trim_ascii(created.error).empty()) std::cout << "Warning: " << created.error << "\n";
  return 0;
}

}  // namespace

// The names given to the option check are the ones read_create_options reads, so a new option has
// to be added in both places.
int run_create_command(const Arguments& args) {
  // Blank values are named by the workflow's own refusals.
  if (std::optional<int> refused =
          refuse_faulty_options(args, 1,
                                {.values = {"--test-id", "--provider", "--name", "--body",
                                            "--model", "--cwd", "--from", "--from-node"},
                                 .flags = {"--stdin"},
                                 .blank_is_value = true},
                                "create", 1))
    return *refused;
  const CreateAgentWorkflowResult result = create_agent_workflow(read_create_options(args));
  if (result.stage == kCreateStageFailed) {
    const int code = print_create_failure(result);
    if (code >= 0) return code;
  }
  return print_create_report(result);
}

int run_rename_command(const Arguments& args) {
  // A delay that is no whole number has a refusal of its own, below.
  if (std::optional<int> refused = refuse_faulty_options(
          args, 1,
          {.values = {"--agent", "--to", "--name", "--delay-seconds"}, .blank_is_value = true},
          "rename", 1))
    return *refused;
  std::string agent = option_value(args, "--agent");
  // --to is a second spelling of --agent, used when that one came back empty. The trim follows the
  // choice, so it serves both.
  if (agent.empty()) agent = option_value(args, "--to");
  agent = trim_ascii(agent);
  if (agent.empty()) {
    std::cout << "Rename failed: --agent is required.\n";
    return 1;
  }
  const std::string new_name = trim_ascii(option_value(args, "--name"));
  if (new_name.empty()) {
    std::cout << "Rename failed: --name is required.\n";
    return 1;
  }
  int delay_seconds = 0;
  // An absent or blank delay stays 0. The parser throws for 5s as well as for 99999999999, which
  // does not fit an int, and both get the same refusal. This happens before the registry is read,
  // so a bad delay is reported even for an unknown agent.
  if (const std::string delay = trim_ascii(option_value(args, "--delay-seconds")); !delay.empty()) {
    try {
      delay_seconds = parse_int_option(delay);
    } catch (const std::exception&) {
      std::cout << "Rename failed: --delay-seconds must be an integer.\n";
      return 1;
    }
  }

  ensure_state_directories();
  const Registry registry(agents_registry_path());
  // The first match wins: with two rows called Twin, the one loaded first is renamed and the other
  // is left alone. The row is copied so that it outlives the loaded list.
  std::optional<AgentRecord> row;
  for (const AgentRecord& candidate : load_agents(registry)) {
    if (agent_matches_name(candidate, agent)) {
      row = candidate;
      break;
    }
  }
  if (!row) {
    std::cout << "Rename failed: agent not found in registry.\n"
              << "Requested: " << agent << "\n"
              << "Registry: " << registry.path().string() << "\n";
    return 1;
  }

  // Decides two things: whether a delay is refused, and whether the workflow is asked to roll back
  // when the registry cannot be updated. The stored provider goes through the lookup first, so the
  // comparison is made with the resolved id.
  const bool antigravity_cli =
      find_provider_descriptor_by_value(row->provider) == "antigravity_cli";
  // Zero and negative delays skip both the refusal and the wait, so --delay-seconds 0 is accepted
  // for Antigravity CLI too. The sleep blocks the process and stands after the checks, so that a
  // faulty call fails at once.
  if (delay_seconds > 0) {
    if (antigravity_cli) {
      std::cout << "Rename failed: Antigravity CLI rename is event-driven and does not accept "
                   "--delay-seconds.\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(delay_seconds));
  }

  const RenameAgentWorkflowResult result =
      rename_agent_workflow({*row, new_name, antigravity_cli, {}});
  // Both the flag and the updated row are required. A rename that the provider accepted but the
  // registry did not record is therefore reported as failed.
  if (result.registry_updated && result.updated_agent) {
    // The current name is taken from the updated row, not from the request, because the registry
    // can keep the old title while the provider has not confirmed the new one. A verification
    // state other than "verified", such as "pending", prints as unverified.
    const AgentRecord& after = *result.updated_agent;
    std::cout << "Agent rename recorded.\n"
              << "Requested name: " << new_name << "\n"
              << "Current registry name: " << after.display_name << "\n"
              << "Provider: " << after.provider << "\n"
              << "Session: " << after.provider_session_id << "\n"
              << "Verification: "
              << (result.provider_result.verification_state == "verified" ? "verified"
                                                                          : "unverified")
              << "\n"
              << "Registry: " << registry.path().string() << "\n";
    return 0;
  }
  // The workflow's own error goes first; only when it is empty does the provider's error give the
  // reason.
  std::cout << "Rename failed.\n"
            << "Provider: " << row->provider << "\n"
            << "Reason: " << (result.error.empty() ? result.provider_result.error : result.error)
            << "\n"
            << "Evidence: " << result.provider_result.evidence << "\n";
  return 1;
}

}  // namespace tamrel
