// What the Claude Code CLI adapter's create, send and rename share: session ids, the program and
// its help probe, the command-line pieces, the transcript files under ~/.claude/projects, and the
// text tests that prove a send-tool call, a completed turn, a lost MCP server or a refusal.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bounded_process.h"

namespace tamrel {

inline constexpr std::string_view kClaudeProviderSessionPrefix = "claude_code_cli:session:";
// Deepest nesting the tool-use scanner walks; one level more fails the scan.
inline constexpr int kClaudeToolScanMaxDepth = 128;
inline constexpr const char* kClaudeMissingExecutable = "Claude CLI executable was not found";
inline constexpr const char* kClaudeCheckedLocations =
    "checked=~/.local/bin/claude, ~/.config/npm/claude and PATH";
inline constexpr const char* kClaudeMissingSessionId =
    "Claude provider session id is missing claude_code_cli:session:<uuid>";

struct ClaudeCodeCliCapabilities {
  bool strict_mcp_config = false;
  bool session_name = false;
  std::string evidence;
};

// The id after the prefix, trimmed; empty when the prefix is missing or the rest is no UUID text
// (the id names files in the state root and goes on a command line).
std::string claude_session_id_from_provider_session_id(const std::string& provider_session_id);
// A lower-case version-4 UUID text from the operating system's random source.
std::string new_claude_session_id();
// ~/.local/bin/claude, the npm folder's claude, then "claude" on PATH; empty when none runs.
std::filesystem::path find_claude_code_cli_executable();
ClaudeCodeCliCapabilities probe_claude_code_cli_help(const std::filesystem::path& executable);
void append_claude_code_cli_mcp_arguments(std::vector<std::string>& arguments,
                                          const std::filesystem::path& config_path,
                                          bool strict_mcp_config);
// The home folder's ".claude/projects", where Claude Code keeps its sessions; it need not exist.
std::filesystem::path claude_projects_directory();
// The first "<id>.jsonl" below claude_projects_directory(); linked folders are not entered.
std::filesystem::path find_claude_session_file(const std::string& session_id);
// The last non-empty "cwd" of the transcript; empty when none.
std::filesystem::path read_claude_session_cwd(const std::filesystem::path& transcript);
std::string claude_stream_json_user_line(const std::string& text);
bool claude_transcript_has_completed_turn(std::string_view text);
// A "user" line whose message content is exactly `body`, as a text or as one text block: the
// proof that the message is in the session, whatever the model did with it.
bool claude_transcript_has_user_message(std::string_view text, const std::string& body);
bool claude_mcp_server_unavailable(const std::string& text);
bool claude_refused_envelope(const std::string& text);
bool text_proves_claude_send_tool_call(std::string_view text);
bool run_proves_claude_send_tool_call(const BoundedProcessResult& run,
                                      std::string_view transcript_text);

}  // namespace tamrel
