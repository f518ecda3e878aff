// Turns an accepted provider create into exactly one agent registry row, merged with any row
// that already names the same provider session.
#pragma once

#include <optional>
#include <string>

#include "providers/create_rename_records.h"
#include "registry/agent_record.h"

namespace tamrel {

// The committed row, or nothing when the create gave no session id. Throws
// std::runtime_error "created provider session could not be enrolled atomically: ..." when
// the registry transaction fails; the registry is then unchanged.
std::optional<AgentRecord> enroll_created_agent(const CreateRequest& request,
                                                const CreateResult& result);

// Placeholder name of a created chat whose title is not known yet: "<provider> pending <the
// session id's last 12 characters>".
std::string pending_display_name(const std::string& provider, const std::string& session_id);

}  // namespace tamrel
