/*
 * Runs one Antigravity CLI create in the background process and turns its outcome into facts and
 * an exit code. It reads the request file, takes ownership of the workspace, stores which
 * conversations already exist, and only then starts `agy`. While `agy` runs, an observer thread
 * tries to bind the new conversation; after the exit a final pass on the main thread completes the
 * binding. The remaining code looks at the binding first and at the reply second.
 */
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

#include "foundation/file_text.h"
#include "foundation/process_run.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "providers/antigravity/antigravity_cli_binding.h"
#include "providers/antigravity/antigravity_cli_create_request.h"
#include "providers/antigravity/antigravity_cli_locations.h"
#include "providers/antigravity/antigravity_cli_provider.h"
#include "providers/antigravity/journal/operation_journal_queries.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// The value after the first "--request" that has one.
std::string request_path_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    // A blank value trims to the empty path and is then treated like a missing one.
    if (args[i] == "--request") return trim_ascii(args[i + 1]);
  }
  return {};
}

// The ids are taken from the file names exactly as they stand.
void add_baseline_entry(const fs::directory_entry& entry, std::set<std::string>& ids) {
  std::error_code ec;
  const fs::file_status status = entry.status(ec);
  if (ec) {
    // The file was removed between the listing and this query, so it is no longer part of the
    // baseline. Any other error is thrown: leaving the entry out would make an old conversation
    // look new.
    if (ec == std::errc::no_such_file_or_directory) return;
    throw fs::filesystem_error("directory_entry::status", entry.path(), ec);
  }
  // The status follows symbolic links, and the ending is compared with its case.
  if (!fs::is_regular_file(status) || entry.path().extension() != ".db") return;
  const std::string name = entry.path().stem().string();
  if (is_uuid_text(name)) ids.insert(name);
}

}  // namespace

// Lists the conversations that have a database now. An error in the middle of the listing is
// thrown, so a partly read folder is not passed off as the full baseline.
std::set<std::string> collect_antigravity_cli_conversation_baseline() {
  std::set<std::string> ids;
  const fs::path folder = antigravity_cli_data_directory() / "conversations";
  std::error_code ec;
  if (!is_existing_directory_nothrow(folder, ec) || ec) return ids;
  fs::directory_iterator it(folder, ec);
  if (ec) return ids;
  // The step is taken in the body with an error code, because the `++` of a range loop would leave
  // no place to name the folder.
  for (const fs::directory_iterator end; it != end;) {
    add_baseline_entry(*it, ids);
    it.increment(ec);
    if (ec) throw fs::filesystem_error("directory_iterator::operator++", folder, ec);
  }
  return ids;
}

int run_antigravity_cli_create_worker(const std::vector<std::string>& args) {
  return run_antigravity_cli_create_worker(args, AntigravityCliOptions{});
}

// Returns 0 when the create is complete or its reply is pending, 1 when `agy` was not started, 2
// without a bound conversation, 3, 4 and 5 when the workspace record, the title or the enrollment
// is missing, and 6 when the conversation stands but its first turn or reply failed.
int run_antigravity_cli_create_worker(const std::vector<std::string>& args,
                                      const AntigravityCliOptions& options) {
  const std::string request_path = request_path_argument(args);
  if (request_path.empty()) {
    std::cerr << "Antigravity CLI create worker requires --request\n";
    return 1;
  }
  std::string operation_id;
  std::string error;
  const CreateRequest request =
      read_antigravity_cli_create_request(request_path, operation_id, error);
  const fs::path folder = antigravity_cli_operation_directory(operation_id);
  // For facts that report progress or an ending; the worker goes on whether or not they were
  // stored. The baseline below uses append_operation_fact() instead because there a failure must
  // stop the run.
  const auto note = [&folder](const std::string& fact, const FactFields& fields) {
    record_operation_fact(folder, fact, fields);
  };
  if (!error.empty()) {
    note("worker_request_invalid", {{"error", error}});
    std::cerr << error << "\n";
    return 1;
  }
  note("worker_active", {});

  const fs::path cwd = trim_ascii(request.cwd);
  std::error_code status_error;
  if (!is_existing_directory_nothrow(cwd, status_error) || status_error) {
    note("launch_failed", {{"error", "create cwd is missing or invalid"}, {"cwd", cwd.string()}});
    return 1;
  }
  const fs::path agy = find_antigravity_cli_executable();
  if (agy.empty()) {
    note("launch_failed", {{"error", kAntigravityCliMissingExecutable}});
    return 1;
  }
  // Held by this local until the function returns, so it covers the run, the binding and the
  // verdict. A second create in the same folder waits at most `ownership_wait`.
  const AntigravityCliOwnership ownership =
      acquire_antigravity_cli_ownership("create:" + path_identity_key(cwd), options.ownership_wait);
  if (!ownership.owned) {
    note("ownership_failed", {{"error", ownership.error}});
    return 1;
  }
  note("workspace_ownership_acquired", {{"cwd", cwd.string()}});

  // The journal refuses to bind a conversation without the complete baseline, so it must be
  // stored before `agy` starts.
  const std::set<std::string> baseline = collect_antigravity_cli_conversation_baseline();
  std::vector<std::pair<std::string, FactFields>> baseline_facts;
  for (const std::string& id : baseline)
    baseline_facts.push_back({"create_baseline_conversation", {{"conversation_id", id}}});
  // Comes last and is written for an empty baseline too, with the count "0". If storing an id
  // fails, the loop returns before this fact, so it stands only behind a full list.
  baseline_facts.push_back(
      {"create_baseline_complete", {{"conversation_db_count", std::to_string(baseline.size())}}});
  for (const auto& [fact, fields] : baseline_facts) {
    if (!append_operation_fact(folder, fact, fields, &error)) {
      note("create_baseline_failed", {{"error", error}});
      return 1;
    }
  }

  // `agy` is told to write here, and the binding gets the same path through the context.
  const fs::path log_path = folder / "agy.log";
  std::vector<std::string> arguments;
  if (const std::string model = trim_ascii(request.model); !model.empty())
    arguments.insert(arguments.end(), {"--model", model});
  // The message is passed unaltered as the last argument, directly behind "--print".
  arguments.insert(arguments.end(),
                   {"--dangerously-skip-permissions", "--log-file", log_path.string(),
                    "--new-project", "--print", request.initial_message});
  // Written ahead of the launch so that it precedes whatever the observer or `agy` adds.
  note("provider_process_started", {});

  // Shared with the observer thread. This thread leaves it alone until stop_observer() has joined
  // that one.
  AntigravityCliCreateBinding binding = init_create_binding();
  const AntigravityCliCreateContext context{request, folder,   log_path,
                                            cwd,     baseline, options.registry_deadline};
  std::optional<platform::CancelEvent> provider_exited;
  try {
    provider_exited.emplace();
  } catch (const std::exception&) {
    // Without an event no observer runs; the final pass binds alone.
  }
  std::thread observer;
  if (provider_exited) {
    try {
      observer = std::thread([&] { run_create_observer(context, *provider_exited, binding); });
    } catch (const std::exception& e) {
      // Not fatal: without the thread the final pass does the whole binding after `agy` has ended.
      note("filesystem_observer_unavailable", {{"error", e.what()}});
    }
  }

  // The event is set before the join, since the observer has to be told that the process is gone.
  // Works as well when there is no event or no thread.
  const auto stop_observer = [&] {
    if (provider_exited) provider_exited->set();
    if (observer.joinable()) observer.join();
  };
  BoundedProcessResult run;
  try {
    run = run_process_with_stop_token(agy.string(), arguments,
                                      antigravity_cli_run_environment(operation_id), cwd, {});
  } catch (...) {
    // Destroying a std::thread that is still joinable ends the program, so it is joined before the
    // exception leaves.
    stop_observer();
    throw;
  }
  stop_observer();

  const bool launched = run.processes_launched > 0;
  // Picks up what the observer did not finish, and does so even when `agy` exited with an error,
  // because the conversation may exist all the same.
  bind_antigravity_cli_conversation(context, launched, binding);
  (void)platform::publish_file(folder / "stdout.log", run.standard_output);
  const std::string exit_code = std::to_string(run.exit_code);
  note("provider_process_exited", {{"exit_code", exit_code}});

  if (binding.conversation_id.empty()) {
    note("conversation_correlation_failed", {{"correlation_state", binding.correlation_state}});
    return 2;
  }
  // The binding stages are checked in order, so the code names the first one that is missing:
  // without a title and without a row the result is 4, not 5.
  if (!binding.workspace_recorded) return 3;
  if (!binding.title_verified) return 4;
  if (!binding.registry_enrolled) return 5;

  const std::string& id = binding.conversation_id;
  if (run.exit_code != 0) note("initial_turn_process_error", {{"exit_code", exit_code}});
  // Taken from the journal, where the create start stored it, and not from the request file.
  const bool callback_expected =
      read_operation_fact_field(folder, "request_persisted", "callback_expected") == "true";
  std::string response = operation_response_state(folder);
  // `agy` is gone and no reply was handed over, so waiting would have no end; the response is
  // closed as failed. The state is then read again, so that the journal decides and not the
  // assumption made here.
  if (callback_expected && response == "none") {
    record_terminal_response_without_binding(
        folder, "response_failed",
        {{"reason", "provider_process_exited_without_reply_delivery_handoff"},
         {"exit_code", exit_code},
         {"conversation_id", id}});
    response = operation_response_state(folder);
  }
  if (response == "failed") {
    note("create_partial_failure", {{"conversation_id", id}, {"reason", "reply_delivery_failed"}});
    return 6;
  }
  // A reply that arrived outweighs the exit code: with exit code 3 the process error is noted
  // above, yet the create completes with 0.
  if (response == "received") {
    note("create_completed", {{"conversation_id", id}, {"response", "received"}});
    return 0;
  }
  // Delivery is under way and goes on without this process, so the worker can end with success.
  if (response == "pending") {
    note("create_ready_response_pending", {{"conversation_id", id}});
    return 0;
  }
  // Reached when the response is neither failed, received nor pending. Without an expected
  // callback the exit code of `agy` alone decides.
  if (callback_expected || run.exit_code != 0) {
    note("create_partial_failure",
         {{"conversation_id", id},
          {"reason", callback_expected ? "reply_not_delivered" : "initial_turn_process_error"}});
    return 6;
  }
  note("create_completed", {{"conversation_id", id}, {"response", "not_requested"}});
  return 0;
}

}  // namespace tamrel
