// Discovery of Cursor's composers (agent chats) from the headers in Cursor's global state
// database, plus the database path and a raw-text array scanner that the Cursor adapter uses.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "discovery/discovery_report.h"

namespace tamrel {

struct DiscoveredComposerHeader {
  std::string composer_id;
  std::string title;
  bool archived = false;
  std::string source;
};

DiscoveryReport discover_cursor_composers(const std::string& target);
std::filesystem::path cursor_state_db_path();
// The complete text of each object element of the array that follows "key" (no parsing).
std::vector<std::string> extract_json_array_objects(const std::string& text,
                                                    const std::string& key);
void merge_discovered_composer_header(std::vector<DiscoveredComposerHeader>& headers,
                                      const std::string& header_json,
                                      const std::string& fallback_id, const std::string& source);

}  // namespace tamrel
