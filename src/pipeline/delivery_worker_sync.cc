/*
 * Runs a delivery in a child process and returns its result like a plain call: the request goes
 * out through a file and the result comes back in the child's output. A real delivery and the
 * create preflight share this path and differ in the mode and in how the request is filled. The
 * calling thread is held until the child ends or the time limit is reached.
 */
#include "pipeline/delivery_worker_sync.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/text.h"
#include "pipeline/delivery_handoff.h"
#include "pipeline/delivery_log_records.h"
#include "pipeline/delivery_request_file.h"

namespace tamrel {

namespace fs = std::filesystem;

DeliveryResult run_delivery_worker_and_wait(const DeliveryRequest& request, const std::string& mode,
                                            const DeliveryWorkerWaitOptions& options) {
  // The file is named after the message, so runs for one message id use the same path; a random id
  // stands in when there is none.
  const std::string identifier = request.message_id.empty() ? random_hex_id() : request.message_id;
  const fs::path path = delivery_request_file_name(identifier);
  write_delivery_request_file(path, request, mode);

  const std::string program = locate_cli_executable();
  std::vector<std::string> arguments = {"delivery-worker", "--request", path.string()};
  // With this argument the worker validates without consulting the mode in the file.
  if (mode == "validate") arguments.push_back("--validate-only");
  const BoundedProcessResult run =
      resolve_and_run_process(program, arguments, {}, {}, options.timeout_ms, false, {}, {}, {},
                              BoundedProcessOptions{}.readiness_timeout_ms);

  // A deliver run's worker usually removed it already; a validate run leaves it to us.
  std::error_code ignored;
  fs::remove(path, ignored);

  DeliveryResult result = parse_delivery_worker_result(run.output);
  // The exit code overrules the printed result: an accepted result followed by exit code 1 becomes
  // a failure with the whole output as evidence. A result that was already refused keeps its own
  // reason.
  if (run.exit_code != 0 && result.accepted) {
    result.accepted = false;
    result.state = "delivery_worker_failed";
    result.error =
        "delivery worker exited non-zero after accepting request: " + std::to_string(run.exit_code);
    result.evidence = run.output;
  }
  return result;
}

DeliveryResult deliver_through_worker(const DeliveryRequest& request,
                                      const DeliveryWorkerWaitOptions& options) {
  return run_delivery_worker_and_wait(request, "deliver", options);
}

// Sends a made-up target through a validate run, which shows that the request can be written, read
// and parsed by a worker without reaching a provider. The target's provider and session are mere
// fillers; that works because validate mode returns before the contract check.
DeliveryResult run_create_preflight(const std::string& message_id, const std::string& target_name,
                                    const SenderResolution& sender,
                                    const std::string& final_visible_body,
                                    const DeliveryWorkerWaitOptions& options) {
  DeliveryRequest request;
  request.message_id = message_id.empty() ? random_hex_id() : message_id;
  request.target.display_name = target_name;
  request.target.provider = "create_preflight";
  request.target.provider_session_id = "create_preflight";
  request.target.node_id = "local";
  request.target.enabled = true;
  request.target.sendable = true;
  request.sender = sender;
  request.final_visible_body = final_visible_body;
  request.strict = true;
  return run_delivery_worker_and_wait(request, "validate", options);
}

}  // namespace tamrel
