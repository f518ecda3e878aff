// The private MCP configuration of one Claude Code session ("mcp/claude-code-cli-<id>.json" in the
// state root), which starts this program's MCP server for that session, and the readiness marker
// that server writes once it has answered "tools/list".
#pragma once

#include <filesystem>
#include <string>

namespace tamrel {

struct ClaudeCodeCliMcpConfig {
  std::filesystem::path config_path;
  std::filesystem::path ready_marker_path;
  std::string error;
};

// Clears a stale readiness marker, then publishes the configuration (a first publish never
// replaces; a replacement keeps a backup until it succeeded). Throws only what the state-root
// preparation throws.
ClaudeCodeCliMcpConfig write_claude_code_cli_mcp_config(const std::string& session_id,
                                                        const std::string& sender_name);
// The configuration text itself, one LF per line.
std::string claude_code_cli_mcp_config_text(const std::string& command,
                                            const std::string& session_id,
                                            const std::string& sender_name,
                                            const std::string& marker_path);
// True only for a marker of the Claude provider and exactly this session in the ready state.
bool claude_code_cli_mcp_ready(const std::filesystem::path& marker_path,
                               const std::string& session_id);

}  // namespace tamrel
