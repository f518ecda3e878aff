// Which registered Cursor bridge performs a command: live agent windows only, the one showing
// the target composer first; and the conversions between session ids and composer UUIDs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "providers/codex_cursor/cursor_bridge_files.h"
#include "registry/agent_record.h"

namespace tamrel {

struct CursorBridgeChoice {
  std::optional<CursorBridgeRecord> bridge;
  std::string reason;
};

// How far a registered start time may lie from the process's real start.
inline constexpr uint64_t kCursorBridgeStartToleranceMs = 10000;

// The UUID after "cursor:composer:" (exact case) of the trimmed id; empty without the prefix.
std::string composer_id_from_session_id(const std::string& provider_session_id);
std::string cursor_session_id_from_composer(const std::string& composer_id);
// The registered extension host still runs and started when it said it did.
bool cursor_bridge_host_is_live(const CursorBridgeRecord& bridge);
bool cursor_bridge_supports_queued_watch(const CursorBridgeRecord& bridge);
bool cursor_bridge_shows_composer(const CursorBridgeRecord& bridge, const std::string& composer_id);
// The bridge with the greatest registered_at text; `bridges` must not be empty.
CursorBridgeRecord newest_cursor_bridge(const std::vector<CursorBridgeRecord>& bridges);
// Reads the registry anew and picks the bridge for `operation` on `target`.
CursorBridgeChoice choose_cursor_bridge(const std::string& operation, const AgentRecord& target);

}  // namespace tamrel
