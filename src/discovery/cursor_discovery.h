// Discovery of Cursor's composers (agent chats) from the headers in Cursor's global state
// database (read by the adapter's header reader, at the adapter's database path).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "discovery/discovery_report.h"
#include "providers/codex_cursor/cursor_locations.h"

namespace tamrel {

DiscoveryReport discover_cursor_composers(const std::string& target);

}  // namespace tamrel
