// Discovery of the Antigravity editor's agent conversations (cascades) from the editor's own
// folders, with the best title those files hold and the editor's delivery prerequisites.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "discovery/discovery_report.h"
#include "providers/antigravity/antigravity_editor_locations.h"

namespace tamrel {

struct AntigravityCascadeEntry {
  std::string raw_conversation_id;
  std::string canonical_session_id;
  std::string title;
  std::string title_source;
  std::string last_seen_at;
  std::vector<std::string> evidence;
};

// Keyed by canonical session id, byte-wise ascending.
using AntigravityCascadeTable = std::map<std::string, AntigravityCascadeEntry>;

DiscoveryReport discover_antigravity_cascades(const std::string& target);
void add_cascade_candidate(AntigravityCascadeTable& table, const std::string& raw_id,
                           const std::string& title, const std::string& title_source,
                           const std::string& evidence, const std::string& time);
int cascade_title_source_priority(const std::string& source);
bool main_log_has_localhost_endpoint(const std::filesystem::path& log);

}  // namespace tamrel
