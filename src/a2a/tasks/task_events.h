// The payloads a task change sends to its push callbacks (the task, a status update and, with a
// provider reply, an artifact update), written by concatenation in a fixed member order, and
// the task summary the drain reads back from a queued payload.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "a2a/tasks/push_queue.h"
#include "a2a/tasks/task_model.h"

namespace tamrel {

// The task wrapper, the status update and, when there is one, the artifact update. Only the
// task wrapper can throw (the task rendering's history error).
// `v10_only`: the update events without the 0.3 members "kind" and "final", for receivers
// that registered over 1.0 and refuse members they do not know.
std::vector<std::string> task_event_payloads(const A2aTaskRecord& record, bool v10_only = false);
std::string status_update_event_json(const A2aTaskRecord& record, bool v10_only = false);
std::optional<std::string> artifact_update_event_json(const A2aTaskRecord& record,
                                                      bool v10_only = false);
// The "metadata" member (key included) to be placed inside an object.
std::string task_metadata_json_fragment(const A2aTaskRecord& record);
// The reply body, else the error message, else the last event's message; may be empty.
std::string task_status_message_text(const A2aTaskRecord& record);
// Never fails; an unreadable payload gives a record with only the delivery's task id.
A2aTaskRecord task_summary_from_push_payload(const PushDeliveryRecord& delivery);

}  // namespace tamrel
