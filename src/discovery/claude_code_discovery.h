// Discovery of Claude Code CLI sessions from the tool's JSON-lines transcripts under
// ~/.claude/projects; a session is sendable only when its file proves its id and names a
// working folder that still exists.
#pragma once

#include <filesystem>
#include <string>

#include "discovery/discovery_report.h"

namespace tamrel {

DiscoveryReport discover_claude_code_cli_sessions(const std::string& target);
std::string claude_code_cli_session_id(const std::string& session_id);
// The file's stem when it is a canonical UUID, else empty.
std::string claude_session_uuid_from_path(const std::filesystem::path& file);
std::filesystem::path claude_session_cwd(const std::string& session_text);
std::string claude_code_cli_default_display_name(const std::string& session_id);
// The last custom title of the session, else its last agent name; empty when neither.
std::string read_claude_code_session_title(const std::string& session_text,
                                           const std::string& session_id);

}  // namespace tamrel
