// Makes a new provider chat and turns it into a registered, addressable agent: checks, the
// initial body, the provider create, enrollment, the Claude rename, the initial send and the
// title refresh, all on the caller's thread.
#pragma once

#include "pipeline/title_refresh.h"
#include "providers/create_rename_records.h"
#include "providers/delivery_records.h"
#include "providers/sender_record.h"

namespace tamrel {

struct CreateWorkflowOptions {
  TitleRefreshOptions title_refresh;
};

// Returns at stage 10 (completed), 5 (another process finishes the create) or 11 (failed).
// Errors of the registry, the evidence logs, the enrollment and the title refresh are raised.
// Nothing is undone: a chat created or a row enrolled before a later failure stays.
CreateAgentWorkflowResult create_agent_workflow(const CreateAgentWorkflowRequest& request,
                                                const CreateWorkflowOptions& options = {});

// One direct provider send of the built initial body to the created chat: no receipt, no
// request file, no delivery worker.
DeliveryResult send_initial_message(const CreateRequest& request, const CreateResult& result,
                                    const SenderResolution& sender);

}  // namespace tamrel
