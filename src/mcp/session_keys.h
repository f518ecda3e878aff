// Provider session keys: the bare provider id from any accepted key form, and the test that
// tells a display name from text that is really a session key.
#pragma once

#include <string>
#include <string_view>

namespace tamrel {

// True for 8-4-4-4-12 hexadecimal text (either letter case).

// Each parser returns the bare id, or empty when the text is no acceptable key or id.
std::string parse_antigravity_conversation_id(std::string_view text);
std::string parse_claude_code_session_id(std::string_view text);
std::string parse_copilot_session_id(std::string_view text);
std::string parse_cursor_cli_session_id(std::string_view text);
std::string parse_cursor_composer_id(std::string_view text);
std::string parse_opencode_session_id(std::string_view text);
std::string parse_vscode_native_session_id(std::string_view text);

// "copilot_cli:session:" + the parsed id, else the text trimmed.
std::string copilot_cli_session_key(std::string_view text);

bool looks_like_provider_session_key(std::string_view text);

}  // namespace tamrel
