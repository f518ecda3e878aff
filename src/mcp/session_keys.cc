/*
 * Turns the accepted spellings of a provider session key into a bare id, and judges whether a text
 * looks like such a key at all. The parsers differ only in their prefixes, their id rule and
 * whether space after the prefix is dropped; parse_key strips the prefix and checked_id decides.
 * Refusal is an empty string, so a caller has to test for empty before using the id.
 * looks_like_provider_session_key is looser and checks no id behind a prefix.
 */
#include "mcp/session_keys.h"

#include <cctype>
#include <initializer_list>

#include "foundation/text.h"

namespace tamrel {
namespace {

enum class IdRule { kUuid, kAnyText, kOpenCode };

// Ids end up in file and folder names, so none may name another folder.
bool is_path_safe_id(std::string_view id) {
  // Refusing the colon stops a drive form such as "c:x", and also a key with an unlisted prefix:
  // "foo:session:abc" does not pass as a bare id.
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\:") == std::string::npos;
}

std::string checked_id(std::string id, IdRule rule) {
  switch (rule) {
    case IdRule::kUuid:
      return is_uuid_text(id) ? id : std::string();
    case IdRule::kAnyText:
      return is_path_safe_id(id) ? id : std::string();
    case IdRule::kOpenCode:
      // Lower case serves the comparison only; "SES_AbC" comes back with its own letters.
      return is_path_safe_id(id) && to_lower_ascii(id).starts_with("ses_") ? id : std::string();
  }
  return {};
}

// A prefixed key's id passes the same check as a bare id.
std::string parse_key(std::string_view input, std::initializer_list<std::string_view> prefixes,
                      IdRule rule, bool trim_rest) {
  // Outer space goes first, or it would hide the prefix, whose match is case-sensitive.
  const std::string text = trim_ascii(std::string(input));
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) {
      std::string rest = text.substr(prefix.size());
      // With trim_rest "cursor-cli:session:   abc" gives "abc"; otherwise the space stays in the
      // id that is checked.
      return checked_id(trim_rest ? trim_ascii(rest) : rest, rule);
    }
  }
  return checked_id(text, rule);
}

}  // namespace

std::string parse_antigravity_conversation_id(std::string_view text) {
  return parse_key(text,
                   {"antigravity_cli:conversation:", "antigravity-cli:conversation:",
                    "antigravity:cascade:", "antigravity:conversation:"},
                   IdRule::kUuid, false);
}

std::string parse_claude_code_session_id(std::string_view text) {
  return parse_key(text, {"claude_code_cli:session:", "claude-code-cli:session:"}, IdRule::kUuid,
                   false);
}

std::string parse_copilot_session_id(std::string_view text) {
  return parse_key(
      text, {"copilot_cli:session:", "vscode_copilot_backed:session:", "vscode-copilot:session:"},
      IdRule::kUuid, false);
}

std::string parse_cursor_cli_session_id(std::string_view text) {
  return parse_key(text, {"cursor_cli:session:", "cursor-cli:session:"}, IdRule::kAnyText, true);
}

std::string parse_cursor_composer_id(std::string_view text) {
  return parse_key(text, {"cursor:composer:", "cursor:session:"}, IdRule::kUuid, false);
}

std::string parse_opencode_session_id(std::string_view text) {
  return parse_key(text, {"opencode_cli:session:", "opencode-cli:session:"}, IdRule::kOpenCode,
                   true);
}

std::string parse_vscode_native_session_id(std::string_view text) {
  return parse_key(text, {"vscode_native:session:", "vscode-native:session:"}, IdRule::kUuid,
                   false);
}

std::string copilot_cli_session_key(std::string_view text) {
  const std::string id = parse_copilot_session_id(text);
  return id.empty() ? trim_ascii(std::string(text)) : "copilot_cli:session:" + id;
}

bool looks_like_provider_session_key(std::string_view text) {
  const std::string trimmed = trim_ascii(std::string(text));
  if (is_uuid_text(trimmed)) return true;
  // Unlike parse_key this ignores case, so a text can look like a key here and still parse to
  // empty.
  const std::string lower = to_lower_ascii(trimmed);
  if (lower.find(":session:") != std::string::npos) return true;
  // Catches forms without ":session:", such as "cursor:composer:abc".
  for (std::string_view prefix :
       {"antigravity_cli:conversation:", "antigravity-cli:conversation:", "antigravity:cascade:",
        "antigravity:conversation:", "cursor:composer:", "cursor:session:", "cursor_cli:session:",
        "cursor-cli:session:", "claude_code_cli:session:", "claude-code-cli:session:",
        "opencode_cli:session:", "opencode-cli:session:", "codex-thread:"}) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace tamrel
