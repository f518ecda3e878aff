// Discovery of the Antigravity CLI's conversations: the tool's conversation databases, its
// last-conversation cache and the workspace records the system keeps for its own runs.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "discovery/discovery_report.h"

namespace tamrel {

struct AntigravityCliWorkspace {
  std::string cwd;
  std::string source;
};

// Keyed by conversation id, byte-wise ascending.
using AntigravityCliWorkspaceTable = std::map<std::string, AntigravityCliWorkspace>;

struct AntigravityCliDiscoveryRun {
  DiscoveryReport& report;
  std::filesystem::path conversations;
  std::filesystem::path annotations;
  std::string target;
  std::set<std::string> seen;
  std::filesystem::path agy;
};

DiscoveryReport discover_antigravity_cli_conversations(const std::string& target);
AntigravityCliWorkspaceTable read_antigravity_cli_workspaces();
void add_antigravity_cli_row(AntigravityCliDiscoveryRun& run, const std::string& conversation_id,
                             const std::string& cwd, const std::string& source);
std::string read_pbtxt_title(const std::filesystem::path& path);
std::string antigravity_cli_fallback_title(const std::string& conversation_id,
                                           const std::string& cwd);

}  // namespace tamrel
