// Renames a registered agent at its provider, then rewrites its registry row. The provider's
// title replaces the display name only when the provider proved it.
#pragma once

#include "providers/create_rename_records.h"

namespace tamrel {

// Success is registry_updated with updated_agent and an empty error. A refused rename, a
// failed registry transaction and a missing row are reported in `error`; failures of the
// state folders and the evidence logs are raised.
RenameAgentWorkflowResult rename_agent_workflow(const RenameRequest& request);

}  // namespace tamrel
