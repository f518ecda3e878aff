// The local gateway's SendMessage: the default target, the check of a message that continues a
// stored task, one send through the message pipeline and the first task version built from its
// receipt (or a rejected task when the request cannot be sent at all).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "a2a/server/client_registry.h"
#include "a2a/server/send_params.h"
#include "a2a/tasks/task_model.h"
#include "pipeline/message_send.h"
#include "registry/agent_record.h"

namespace tamrel {

// Not yet written to the task log. Exceptions of the registry load and the pipeline propagate.
A2aTaskRecord send_a2a_gateway_message(const A2aSendParams& params,
                                       const std::filesystem::path& registry_path,
                                       const std::filesystem::path& events_log_path);
// Fills `params.target_agent` when exactly one agent is sendable and none is named; otherwise
// the reason no target could be chosen.
std::optional<std::string> select_default_a2a_target(A2aSendParams& params,
                                                     const std::filesystem::path& registry_path);

// Reasons a message that names a stored task cannot continue it.
enum A2aFollowUpCheck : int {
  kFollowUpOk = 0,
  kFollowUpTaskNotFound = 1,
  kFollowUpTaskTerminal = 2,
  kFollowUpContextMismatch = 3,
  kFollowUpTargetMismatch = 4,
  kFollowUpTargetGone = 5,
  kFollowUpTaskCorrupt = 6,
};
// On success `params` carries the task's context, history and target.
int check_message_for_existing_task(A2aSendParams& params, const std::filesystem::path& task_log,
                                    const A2aPrincipal& principal,
                                    const std::filesystem::path& registry_path);

MessageSendRequest gateway_send_request(const A2aSendParams& params, std::string_view target);
A2aTaskRecord build_task_from_send_result(const A2aSendParams& params,
                                          const MessageSendResult& result,
                                          const std::optional<AgentRecord>& target);
nlohmann::json history_with_request_message(const A2aSendParams& params,
                                            const A2aTaskRecord& record);
std::string a2a_target_selector(const A2aSendParams& params);
std::string send_result_error_code(const MessageSendResult& result);
// The A2A test kit's message ids that ask for a completed or input-required task.
std::optional<std::string> tck_forced_task_state(std::string_view message_id);

}  // namespace tamrel
