/*
 * Checks the session key parsers, the Copilot key builder and the key test with fixed inputs. The
 * two parser tests run tables of ParseCase rows, one mainly for key forms and one for ids that
 * would leave their folder. An empty expected value means that the parser refuses the text.
 */
#include "mcp/session_keys.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

// Mixed letter case shows that an id comes back as given, not lowered.
constexpr const char* kUuid = "0A1b2c3d-4e5f-6789-abcd-ef0123456789";

// The parser is a plain function pointer, so rows for different providers share one table.
struct ParseCase {
  std::string (*parser)(std::string_view);
  std::string input;
  std::string expected;
};

TEST(SessionKeys, ParsersAcceptTheirKeyFormsAndBareIds) {
  const std::string uuid = kUuid;
  // The upper-case prefix row is refused because prefixes match by case. Of the two malformed ids
  // that start with "0a1b", one ends in "g", which is no hexadecimal digit, and the other has the
  // right length but its first dash one place late, giving groups of 9 and 3.
  const ParseCase cases[] = {
      {parse_antigravity_conversation_id, uuid, uuid},
      {parse_antigravity_conversation_id, "antigravity-cli:conversation:" + uuid, uuid},
      {parse_antigravity_conversation_id, "antigravity:cascade:" + uuid, uuid},
      {parse_antigravity_conversation_id, "ANTIGRAVITY:CASCADE:" + uuid, ""},
      {parse_antigravity_conversation_id, "not-a-uuid", ""},
      {parse_claude_code_session_id, "  claude-code-cli:session:" + uuid + " ", uuid},
      {parse_copilot_session_id, "copilot-cli:session:" + uuid, ""},
      {parse_copilot_session_id, "vscode-copilot:session:" + uuid, uuid},
      {parse_cursor_cli_session_id, "cursor-cli:session:   abc", "abc"},
      {parse_cursor_cli_session_id, "  any text ", "any text"},
      {parse_cursor_cli_session_id, "cursor_cli:session:", ""},
      {parse_cursor_composer_id, "cursor:session:" + uuid, uuid},
      {parse_cursor_composer_id, "composer-1", ""},
      {parse_opencode_session_id, "SES_AbC", "SES_AbC"},
      {parse_opencode_session_id, "AbC", ""},
      {parse_opencode_session_id, "opencode-cli:session: ses_1 ", "ses_1"},
      {parse_vscode_native_session_id, "0a1b2c3d-4e5f-6789-abcd-ef012345678g", ""},
      {parse_vscode_native_session_id, "0a1b2c3d4-e5f-6789-abcd-ef0123456789", ""},
      {parse_vscode_native_session_id, "vscode_native:session:" + uuid, uuid},
      {parse_vscode_native_session_id, " \t ", ""},
      {parse_cursor_cli_session_id, " \t ", ""},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(c.parser(c.input), c.expected) << c.input;
  }
}

// Ids become file names: a prefixed key passes the same check as a bare id, so no key form can
// name another folder.
TEST(SessionKeys, PrefixedIdsPassTheBareCheck) {
  // Ends in a valid UUID, so a check that looked only at the tail would let it through.
  const std::string walk = "../../../../etc/" + std::string(kUuid);
  // "ses_/../x" has the right start and falls to the slash alone; "chat.2" stays valid because
  // only a whole "." or ".." is refused, not a dot inside.
  const ParseCase cases[] = {
      {parse_vscode_native_session_id, "vscode_native:session:" + walk, ""},
      {parse_vscode_native_session_id, "vscode-native:session:../x", ""},
      {parse_antigravity_conversation_id, "antigravity:cascade:anything", ""},
      {parse_antigravity_conversation_id, "antigravity_cli:conversation:../" + walk, ""},
      {parse_claude_code_session_id, "claude_code_cli:session:" + walk, ""},
      {parse_copilot_session_id, "copilot_cli:session:" + walk, ""},
      {parse_cursor_composer_id, "cursor:composer:..", ""},
      {parse_cursor_cli_session_id, "cursor-cli:session:../x", ""},
      {parse_cursor_cli_session_id, "cursor-cli:session:..", ""},
      {parse_cursor_cli_session_id, "a\\b", ""},
      {parse_cursor_cli_session_id, "c:x", ""},
      {parse_cursor_cli_session_id, "..", ""},
      {parse_cursor_cli_session_id, "chat.2", "chat.2"},
      {parse_opencode_session_id, "opencode_cli:session:ses_/../x", ""},
      {parse_opencode_session_id, "opencode_cli:session:abc", ""},
      {parse_opencode_session_id, "ses_a\\..", ""},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(c.parser(c.input), c.expected) << c.input;
  }
}

TEST(SessionKeys, CopilotKeyBuilder) {
  // Another accepted prefix is rewritten to the one form the builder gives.
  EXPECT_EQ(copilot_cli_session_key(std::string("vscode-copilot:session:") + kUuid),
            std::string("copilot_cli:session:") + kUuid);
  EXPECT_EQ(copilot_cli_session_key("  some-name "), "some-name");
}

TEST(SessionKeys, LooksLikeProviderSessionKey) {
  EXPECT_TRUE(looks_like_provider_session_key(kUuid));
  // Case is ignored and ":session:" may stand anywhere.
  EXPECT_TRUE(looks_like_provider_session_key("x:SESSION:y"));
  EXPECT_TRUE(looks_like_provider_session_key("Codex-Thread:123"));
  EXPECT_TRUE(looks_like_provider_session_key("cursor:composer:abc"));
  // The word alone is not enough: without colons around it the text counts as a display name.
  EXPECT_FALSE(looks_like_provider_session_key("Planning session 2"));
  EXPECT_FALSE(looks_like_provider_session_key(""));
}

}  // namespace
}  // namespace tamrel
