// The a2a subcommands that work with external cards, gateway sends, the task log and pushes.
// Apart from the two word errors of "push", every line is one compact JSON object.
#include <iostream>
#include <stdexcept>

#include "a2a/server/server_options.h"
#include "a2a/tasks/gateway_send.h"
#include "a2a/tasks/push_delivery.h"
#include "a2a/tasks/task_store.h"
#include "cli/a2a_command.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/registry_transaction.h"
#include "remote/a2a_card_outputs.h"
#include "remote/agent_card_fetch.h"

namespace tamrel {

namespace {

// Used by "push drain" when --limit is absent or blank.
constexpr int32_t kDefaultPushDrainLimit = 50;

// Resolves the state root on each call instead of keeping it, so a path follows the root in force
// at that moment.
std::filesystem::path a2a_state_file(const char* name) {
  return resolve_state_root() / "a2a" / name;
}

// Returns the exit code 1 so that a command can print and leave in one statement. Callers whose
// message comes from a fetch or an import also pass a fallback, since that message may be blank.
int print_error(const std::string& code, const std::string& message,
                const std::string& fallback = "") {
  std::cout << a2a_command_error_json(code, message, fallback) << "\n";
  return 1;
}

int refuse_missing_url() {
  return print_error("TAMREL_A2A_URL_REQUIRED", "--url is required");
}

}  // namespace

std::filesystem::path a2a_tasks_log_path() {
  return a2a_state_file("tasks.jsonl");
}
std::filesystem::path a2a_push_configs_path() {
  return a2a_state_file("pushNotificationConfigs.jsonl");
}
std::filesystem::path a2a_push_pending_path() {
  return a2a_state_file("push-pending.jsonl");
}
std::filesystem::path a2a_push_delivery_path() {
  return a2a_state_file("push-delivery.jsonl");
}
std::filesystem::path a2a_push_dead_letter_path() {
  return a2a_state_file("push-dead-letter.jsonl");
}
std::filesystem::path a2a_external_cards_path() {
  return a2a_state_file("external-agent-cards.jsonl");
}

// Goes through the same path functions as the commands, so a drain and a command that reads the
// task log name the same files, whatever the options held before.
void set_a2a_state_file_paths(A2aServerOptions& options) {
  options.tasks_file = a2a_tasks_log_path();
  options.push_configs_file = a2a_push_configs_path();
  options.push_pending_file = a2a_push_pending_path();
  options.push_delivery_file = a2a_push_delivery_path();
  options.push_dead_letter_file = a2a_push_dead_letter_path();
}

// Looks at a card without importing it: unlike run_a2a_import it passes on no registry and no card
// file, and it does not prepare the state folders.
int run_a2a_discover(const Arguments& args) {
  const std::string url = option_value(args, "--url");
  if (is_blank(url)) return refuse_missing_url();
  std::string error;
  const std::optional<A2aExternalAgentCard> card = fetch_a2a_agent_card(url, error);
  // A card that arrives together with an error text is refused too. When there is neither card nor
  // text, error is blank and the fallback sentence is there to give a reason.
  if (!card || !is_blank(error))
    return print_error("TAMREL_A2A_DISCOVERY_FAILED", error, "Agent Card discovery failed.");
  std::cout << "{\"agentCard\":" << a2a_discover_json(*card) << "}\n";
  return 0;
}

int run_a2a_import(const Arguments& args) {
  const std::string url = option_value(args, "--url");
  const std::string name = option_value(args, "--name");
  if (is_blank(url)) return refuse_missing_url();
  // The import works on the registry and the card file, so the folders are prepared first, but
  // only after the URL check, so that a refused call does not get this far.
  ensure_state_directories();
  const A2aExternalImportResult result = import_a2a_agent_card_from_url(
      Registry(agents_registry_path()), url, a2a_external_cards_path(), name);
  if (!result.imported)
    return print_error("TAMREL_A2A_IMPORT_FAILED", result.error, "Agent Card import failed.");
  std::cout << a2a_import_answer_json(result) << "\n";
  return 0;
}

int run_a2a_send(const Arguments& args) {
  A2aSendParams params;
  params.task_id = option_value(args, "--task-id");
  params.context_id = option_value(args, "--context-id");
  params.target_agent = option_value(args, "--to");
  // --target is looked at only when --to came back empty.
  if (params.target_agent.empty()) params.target_agent = option_value(args, "--target");
  params.requester_agent = option_value(args, "--from");
  // Replaces the default even when empty: the gateway reads a blank node as "local".
  params.requester_node = option_value(args, "--from-node");
  params.message_text =
      first_non_empty_trimmed({option_value(args, "--body"), option_value(args, "--text")});
  if (has_flag(args, "--no-strict")) params.strict = false;
  // Read after --body and --text so that piped input replaces both, even when it is empty.
  if (has_flag(args, "--stdin")) params.message_text = read_all_stdin();

  // Has to precede the send and the append below, which work with files under the state root.
  ensure_state_directories();
  const A2aTaskRecord task =
      send_a2a_gateway_message(params, agents_registry_path(), events_log_path());
  // The gateway leaves the log to its caller; rejected sends are recorded too.
  append_a2a_task_log(a2a_tasks_log_path(), task);
  std::cout << "{\"task\":" << a2a_task_to_json(task) << "}\n";
  // The task is printed in every case, so a script tells the outcome by the exit code: failed and
  // rejected give 1, any other state gives 0, whether the task is finished or not.
  return task.state == "TASK_STATE_FAILED" || task.state == "TASK_STATE_REJECTED" ? 1 : 0;
}

int run_a2a_get_task(const Arguments& args) {
  const std::string id = option_value(args, "--id");
  if (is_blank(id)) return print_error("TAMREL_A2A_TASK_ID_REQUIRED", "--id is required");
  // The task comes back as JSON text and goes into the answer unparsed, so each stored task must
  // be a complete JSON value by itself.
  const std::optional<std::string> task = find_a2a_task(a2a_tasks_log_path(), id);
  if (!task) return print_error("TASK_NOT_FOUND", "Task not found");
  std::cout << "{\"task\":" << *task << "}\n";
  return 0;
}

int run_a2a_list_tasks(const Arguments&) {
  // The items are JSON texts already and only need commas between them; an empty log gives
  // {"tasks":[]}.
  std::cout << "{\"tasks\":[" << join_strings(list_a2a_tasks(a2a_tasks_log_path()), ",") << "]}\n";
  return 0;
}

int run_a2a_push(const Arguments& args) {
  // The words "a2a" and "push" take the first two places, so the subcommand is args[2]. This check
  // must come first to keep that access in range.
  if (args.size() < 3) {
    std::cout << "A2A push failed: command is required.\n";
    return 1;
  }
  if (args[2] != "drain") {
    std::cout << "Unknown A2A push command: " << args[2] << "\n";
    return 1;
  }
  int32_t limit = kDefaultPushDrainLimit;
  const std::string limit_text = option_value(args, "--limit");
  if (!is_blank(limit_text)) {
    // The parser throws on text such as 5s or 99999999999. Catching it here turns the exception
    // into a JSON error instead of leaving it to the dispatcher.
    try {
      limit = parse_int_option(limit_text);
    } catch (const std::exception&) {
      return print_error("TAMREL_A2A_PUSH_DRAIN_LIMIT_INVALID", "--limit must be an integer");
    }
  }
  // A negative limit is not refused but treated as 0, so --limit -5 drains with a limit of 0.
  if (limit < 0) limit = 0;
  A2aServerOptions options = construct_a2a_server_options();
  set_a2a_state_file_paths(options);
  const PushDrainSummary summary = drain_all_push_deliveries(options, limit);
  std::cout << "{\"pendingConsidered\":" << summary.pendingConsidered
            << ",\"attempted\":" << summary.attempted << ",\"delivered\":" << summary.delivered
            << ",\"retryScheduled\":" << summary.retryScheduled
            << ",\"deadLettered\":" << summary.deadLettered << ",\"skipped\":" << summary.skipped
            << "}\n";
  // Still 0 when deliveries were rescheduled or dead-lettered; a caller has to read the counts to
  // learn that.
  return 0;
}

}  // namespace tamrel
