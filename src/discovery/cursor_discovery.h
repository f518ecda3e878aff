// Discovery of Cursor's composers (agent chats) from the headers in Cursor's global state
// database (read by the adapter's header reader), plus the database path and a raw-text array
// scanner that the Cursor adapter uses.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "discovery/discovery_report.h"

namespace tamrel {

DiscoveryReport discover_cursor_composers(const std::string& target);
std::filesystem::path cursor_state_db_path();
// The complete text of each object element of the array that follows "key" (no parsing).
std::vector<std::string> extract_json_array_objects(const std::string& text,
                                                    const std::string& key);
bool is_canonical_uuid(const std::string& text);

}  // namespace tamrel
