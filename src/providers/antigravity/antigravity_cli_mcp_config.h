// The check that `agy` will start this program's MCP server for a workspace: the "tamrel" entry
// of its global or workspace MCP configuration, which must launch the running program. The
// files are only read, never written or repaired.
#pragma once

#include <filesystem>
#include <string>

namespace tamrel {

struct AntigravityCliMcpEntry {
  // Empty when no entry was accepted.
  std::filesystem::path config_path;
  // The entry's trimmed command as written.
  std::string command;
  std::string error;
};

// home/.gemini/config/mcp_config.json, whether or not it exists.
std::filesystem::path antigravity_cli_global_mcp_config_path();
// `own_program` is the running program; empty accepts any existing command file.
AntigravityCliMcpEntry find_antigravity_cli_mcp_entry(const std::filesystem::path& workspace,
                                                      const std::filesystem::path& own_program);

}  // namespace tamrel
