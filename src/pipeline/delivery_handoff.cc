/*
 * Turns a delivery request into a file on disk and a detached process that is given its path, then
 * reports whether the start worked, not whether the message arrived. The file is written before
 * the callback binding and the launch, so both later failure paths remove it again. A successful
 * binding selects the supervisor and adds the binding's ids to its arguments; without one the
 * plain worker gets the file path alone.
 */
#include "pipeline/delivery_handoff.h"

#include <vector>

#include "foundation/arguments.h"
#include "foundation/detached_start.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/abandoned_deliveries.h"
#include "pipeline/callback_binding.h"
#include "pipeline/delivery_request_file.h"
#include "platform/env_paths.h"
#include "providers/antigravity/journal/reply_callback.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void remove_quietly(const fs::path& path) {
  // The error_code overload keeps a failed removal from throwing in place of the failure result
  // about to be returned.
  std::error_code ec;
  fs::remove(path, ec);
}

DeliveryResult handoff_result(const DeliveryRequest& request, const char* provider_fallback) {
  DeliveryResult result;
  result.provider = request.target.provider.empty() ? provider_fallback : request.target.provider;
  return result;
}

}  // namespace

// Each byte outside ASCII letters and digits becomes '-', so an identifier cannot bring in a path
// separator: "a/b.1" gives "tamrel-delivery-worker-a-b-1.json".
fs::path delivery_request_file_name(const std::string& identifier) {
  std::string name = identifier;
  for (char& c : name) {
    if (!is_ascii_alnum(c)) c = '-';
  }
  return platform::private_temp_dir() / ("tamrel-delivery-worker-" + name + ".json");
}

DeliveryResult hand_off_delivery(const DeliveryRequest& request) {
  // A request without a message id gets a random one for the file name only; the request written
  // to the file keeps its empty id.
  const std::string identifier = request.message_id.empty() ? random_hex_id() : request.message_id;
  const fs::path path = delivery_request_file_name(identifier);
  // Not per message: a server's sweeper thread, or once per interval in this process.
  sweep_abandoned_deliveries_when_due();
  write_delivery_request_file(path, request, "deliver");

  const bool asks_exact_callback =
      trim_ascii(request.sender.sender_source) == kExactResponseCallbackSource;
  std::string operation_id;
  fs::path operation_directory;
  std::string binding_error;
  const bool bound =
      bind_request_callback(request, operation_id, operation_directory, binding_error);
  // A missing binding is an error only for a sender that asked for the exact callback; other
  // requests go on with the plain worker and binding_error is not used.
  if (asks_exact_callback && !bound) {
    remove_quietly(path);
    DeliveryResult result = handoff_result(request, "delivery_supervisor");
    result.state = "delivery_supervisor_binding_failed";
    result.method_used = "delivery_supervisor_exact_callback_binding";
    result.error = binding_error.empty() ? "Antigravity CLI callback request did not contain a "
                                           "complete exact dispatch binding"
                                         : binding_error;
    result.evidence = "request_file=" + path.string();
    return result;
  }

  const bool supervised = bound;
  const char* owner = supervised ? "delivery-supervisor" : "delivery-worker";
  std::vector<std::string> arguments = {owner, "--request", path.string()};
  if (supervised) {
    arguments.insert(arguments.end(),
                     {"--operation-id", operation_id, "--dispatch-token", request.test_id,
                      "--callback-message-id", request.message_id});
  }
  const std::string program = locate_cli_executable();
  const BoundedProcessResult started =
      start_detached_process(program, arguments, {"TAMREL_AGY_OPERATION_ID"});

  DeliveryResult result = handoff_result(request, "delivery_worker");
  result.method_used =
      supervised ? "delivery_supervisor_background_handoff" : "delivery_worker_background_handoff";
  if (started.exit_code != 0) {
    // The bound operation would otherwise have no supervisor to answer it, so the failed launch is
    // recorded here as its terminal response. Whether that record succeeds does not change the
    // result returned below.
    if (supervised) {
      std::string ignored;
      record_operation_terminal_response(operation_directory, request.test_id, request.message_id,
                                         "response_failed",
                                         {{"operation_id", operation_id},
                                          {"reason", "delivery_supervisor_launch_failed"},
                                          {"process_error", started.output}},
                                         &ignored);
    }
    remove_quietly(path);
    result.state = "delivery_worker_handoff_failed";
    result.error = started.output;
    result.evidence = "request_file=" + path.string();
    return result;
  }
  // Accepted means only that the start gave exit code 0. The request file is left in place because
  // the new process was given its path.
  result.state = "accepted_by_tamrel";
  result.accepted = true;
  result.evidence =
      std::string("background_handoff=started owner=") + owner + " request_file=" + path.string();
  return result;
}

}  // namespace tamrel
