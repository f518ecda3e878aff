// Which host started this MCP server and which chat it speaks for, read once at start-up from
// the command's options and the environment.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

struct McpHostConfig {
  std::string host_kind = "codex";
  std::string provider = "codex";
  std::string provider_session_id;
  std::string sender_name;
  std::string operation_id;
  std::filesystem::path ready_file;
  // The Copilot command line names its own session to the servers it starts.
  std::string copilot_agent_session_id;
  // So does Claude Code: its tool calls' "_meta" carries no session id.
  std::string claude_code_session_id;
};

// `args` is the command's whole list, command word first. Never fails.
McpHostConfig resolve_mcp_host_config(const std::vector<std::string>& args);

std::string normalize_mcp_host_word(std::string_view text);
// Canonical provider key, or "generic" for empty text.
std::string normalize_mcp_provider_word(std::string_view text);
std::string provider_for_mcp_host(std::string_view host);
std::string host_label_for(std::string_view host_kind);
std::string session_label_for(std::string_view host_kind);

}  // namespace tamrel
