/*
 * Builds agent rows in memory: one function fills a new row from a create request, the other edits
 * a copy of an existing row. Each reads the clock once and copies that text to its other time
 * fields, so they match exactly.
 */
#include "providers/provider_agent_rows.h"

#include <algorithm>

#include "foundation/arguments.h"
#include "foundation/text.h"

namespace tamrel {

AgentRecord make_created_agent_record(const CreateRequest& request,
                                      const std::string& provider_session_id,
                                      const std::string& source,
                                      const std::string& preferred_display_name) {
  AgentRecord row;
  row.agent_id = random_hex_id();
  row.display_name = first_non_empty_trimmed({preferred_display_name, request.requested_name});
  // Reached when both names are blank after trimming; provider "codex_cli" then gives "New
  // codex_cli chat".
  if (row.display_name.empty()) row.display_name = "New " + request.provider + " chat";
  row.provider = request.provider;
  row.provider_session_id = provider_session_id;
  row.node_id = "local";
  row.enabled = true;
  row.sendable = true;
  row.source = source;
  row.first_seen_at = utc_timestamp();
  row.last_seen_at = row.first_seen_at;
  row.last_verified_at = row.first_seen_at;
  return row;
}

AgentRecord apply_agent_rename(const AgentRecord& old_row, const std::string& new_name,
                               const std::string& source) {
  AgentRecord row = old_row;
  const std::string name = trim_ascii(new_name);
  const std::string old_display = trim_ascii(old_row.display_name);
  if (!old_display.empty()) {
    const std::string old_key = display_name_key(old_display);
    const bool alias_known = std::any_of(
        row.aliases.begin(), row.aliases.end(),
        [&old_key](const std::string& alias) { return display_name_key(alias) == old_key; });
    // Display-name keys are compared, not raw text: from "Old Name", a rename to "OLD NAME agent"
    // adds no alias, while "New Name" adds the trimmed "Old Name" unless an alias already has its
    // key.
    if (display_name_key(name) != old_key && !alias_known) row.aliases.push_back(old_display);
  }
  row.display_name = name;
  row.source = source;
  row.last_seen_at = utc_timestamp();
  row.last_verified_at = row.last_seen_at;
  row.last_error.clear();
  return row;
}

}  // namespace tamrel
