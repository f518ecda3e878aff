/*
 * Accepts a request to create an Antigravity CLI agent and hands the work to a detached worker
 * process. It checks the name, first message, working folder, executable and MCP entry, writes the
 * request file into the operation folder and starts its own program as the worker with that file's
 * path. The result says only that the operation was accepted; which conversation comes of it is
 * not known at this point. Once the request is written, the start of the worker or its failure is
 * also recorded as a fact in the folder.
 */
#include <filesystem>
#include <system_error>

#include "foundation/detached_start.h"
#include "foundation/file_text.h"
#include "foundation/text.h"
#include "providers/antigravity/antigravity_cli_create_request.h"
#include "providers/antigravity/antigravity_cli_locations.h"
#include "providers/antigravity/antigravity_cli_mcp_config.h"
#include "providers/antigravity/antigravity_cli_provider.h"
#include "providers/antigravity/journal/operation_facts_file.h"

namespace tamrel {

namespace fs = std::filesystem;

CreateResult create_antigravity_cli_agent(const CreateRequest& request) {
  return create_antigravity_cli_agent(request, AntigravityCliOptions{});
}

CreateResult create_antigravity_cli_agent(const CreateRequest& request,
                                          const AntigravityCliOptions& options) {
  CreateResult result;
  result.provider = request.provider;
  result.state = "failed";
  result.method_used = "antigravity_cli_print_create";
  result.requested_name = trim_ascii(request.requested_name);
  // Captures the result by reference, so a failure carries the provider, method and name already
  // filled in.
  const auto fail = [&result](const char* correlation, std::string error, std::string evidence) {
    return create_failure(result, correlation, std::move(error), std::move(evidence));
  };

  if (result.requested_name.empty()) {
    return fail("missing_display_name", "Antigravity CLI create requires an explicit display name",
                "display name fallback is disabled for antigravity_cli");
  }
  if (is_blank(request.initial_message)) {
    return fail("missing_initial_message", "Antigravity CLI create requires an initial message",
                "non-interactive agy CLI create path requires a first prompt");
  }
  std::error_code ec;
  // A blank cwd means the current folder of this process. An error in finding it leaves ec set and
  // is reported below as a missing cwd.
  fs::path cwd = is_blank(request.cwd) ? fs::current_path(ec) : fs::path(trim_ascii(request.cwd));
  std::error_code status_error;
  if (ec || cwd.empty() || !is_existing_directory_nothrow(cwd, status_error) || status_error) {
    return fail("missing_cwd", "Antigravity CLI create requires a valid cwd",
                "cwd=" + cwd.string());
  }
  if (find_antigravity_cli_executable().empty()) {
    return fail("missing_executable", kAntigravityCliMissingExecutable,
                kAntigravityCliCheckedLocations);
  }
  // May be empty. That is reported only after the request is stored, so the failure can be
  // recorded in the operation folder.
  const fs::path own_program = antigravity_cli_own_program(options);
  const AntigravityCliMcpEntry mcp = find_antigravity_cli_mcp_entry(cwd, own_program);
  if (mcp.config_path.empty())
    return fail("missing_mcp_config", "Antigravity CLI Tamrel MCP callback is not ready",
                mcp.error);

  std::string operation_id = trim_ascii(request.request_id);
  // A caller's own id names the operation folder; a random one is made only when the id is blank.
  if (operation_id.empty()) operation_id = random_hex_id();
  const fs::path folder = antigravity_cli_operation_directory(operation_id);
  const fs::path request_file = folder / "request.json";
  CreateRequest persisted = request;
  // Stores the folder settled on above, so a blank cwd in the request does not reach the worker,
  // which treats it as incomplete.
  persisted.cwd = cwd.string();
  std::string error;
  // Must come before the worker starts, because the worker is given nothing but the path of this
  // file.
  if (!write_antigravity_cli_create_request(request_file, persisted, operation_id, error))
    return fail("operation_persist_failed", error, "operation_id=" + operation_id);
  record_operation_fact(folder, "request_persisted",
                        {{"operation", "create"},
                         {"cwd", cwd.string()},
                         {"requested_name", result.requested_name},
                         {"expected_reply_to", trim_ascii(request.expected_reply_to)},
                         {"callback_expected", request.callback_expected ? "true" : "false"}});

  if (own_program.empty()) {
    const std::string missing =
        "Tamrel executable path could not be resolved for the create worker";
    record_operation_fact(folder, "worker_launch_failed", {{"error", missing}});
    return fail("worker_executable_missing", missing, "operation_id=" + operation_id);
  }
  const BoundedProcessResult started = start_detached_process_ansi(
      own_program.string(), {"antigravity-cli-create-worker", "--request", request_file.string()});
  if (started.exit_code != 0) {
    record_operation_fact(folder, "worker_launch_failed", {{"error", started.output}});
    return fail("worker_launch_failed", "Antigravity CLI create worker could not be started",
                "operation_id=" + operation_id + " " + started.output);
  }
  // The worker already runs by now, so facts of its own may come before this one.
  record_operation_fact(folder, "worker_started", {});

  result.state = "create_operation_accepted";
  result.accepted = true;
  // The message is in the request file, and nothing here has sent it to the provider.
  result.initial_message_sent = false;
  result.correlation_state = "event_pending";
  result.evidence = "operation_id=" + operation_id + " request_file=" + request_file.string() +
                    " cwd=" + cwd.string() + " mcp_config=" + mcp.config_path.string() +
                    " worker=started";
  return result;
}

}  // namespace tamrel
