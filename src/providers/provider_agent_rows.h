// The registry rows that provider create and rename edges hand back. Neither writes the registry:
// the create and rename workflows store what they return.
#pragma once

#include <string>

#include "providers/create_rename_records.h"
#include "registry/agent_record.h"

namespace tamrel {

// The row of a chat that a create edge has just made: a fresh agent id, the display name
// (preferred, else requested, else "New <provider> chat"), local, enabled and sendable, and one
// time stamp for first seen, last seen and last verified. Everything else keeps its default.
AgentRecord make_created_agent_record(const CreateRequest& request,
                                      const std::string& provider_session_id,
                                      const std::string& source,
                                      const std::string& preferred_display_name);

// The renamed copy of `old_row`: the trimmed new name, the old name kept once as an alias when
// its display-name key differs, the given source, seen and verified now, and no last error.
AgentRecord apply_agent_rename(const AgentRecord& old_row, const std::string& new_name,
                               const std::string& source);

}  // namespace tamrel
