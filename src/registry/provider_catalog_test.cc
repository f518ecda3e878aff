/*
 * Checks the catalog from four sides: known spellings reach their key, unknown text is only
 * normalized, results differ from canonical_provider_name, and no name is shared between rows. The
 * last test walks the real table, so names added later are covered without new cases, but a new
 * row means raising the expected size.
 */
#include "registry/provider_catalog.h"

#include <set>

#include <gtest/gtest.h>

#include "registry/agent_identity.h"

namespace tamrel {
namespace {

TEST(ProviderCatalog, WrittenFormsGiveTheCanonicalKey) {
  // Some cases reach the key by normalization alone, as "codex__cli" does; others need an alias,
  // as "VS Code Native" does through "vs_code_native".
  const std::pair<const char*, const char*> cases[] = {
      {"  CODEX-CLI ", "codex_cli"},
      {"codex__cli", "codex_cli"},
      {"codex cli", "codex_cli"},
      {"codex - cli", "codex_cli"},
      {"standalone-codex-cli", "codex_cli"},
      {"VS Code Native", "vscode_native"},
      {"vscode", "vscode_native"},
      {"copilot-backed", "vscode_copilot_backed"},
      {"VSCode-Copilot", "vscode_copilot_backed"},
      {"claude", "claude_code_cli"},
      {"CLAUDE-CLI", "claude_code_cli"},
      {"claude_code_cli", "claude_code_cli"},
      {"agy", "antigravity_cli"},
      {"AG-CLI", "antigravity_cli"},
      {"ag_cli", "antigravity_cli"},
      {"google antigravity", "antigravity"},
      {"remote-node", "remote"},
      {"mailbox", "tamrel_mailbox"},
      {"Tamrel Mailbox", "tamrel_mailbox"},
      {"tamrel-mailbox", "tamrel_mailbox"},
  };
  for (const auto& [text, key] : cases) {
    EXPECT_EQ(lookup_provider_catalog_key(text), key) << text;
  }
}

TEST(ProviderCatalog, UnknownTextsComeBackNormalized) {
  // "FeatureCursor" and "cursor_bridge" do occur in the cursor row, but as a feature and a
  // transport, which are not names. "_codex" stays unknown because a leading underscore is not
  // trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"a2a", "a2a"},
      {"My-Provider", "my_provider"},
      {"_codex", "_codex"},
      {"", ""},
      {"   ", ""},
      {"FeatureCursor", "featurecursor"},
      {"cursor_bridge", "cursor_bridge"},
  };
  for (const auto& [text, key] : cases) {
    EXPECT_EQ(lookup_provider_catalog_key(text), key) << text;
  }
}

TEST(ProviderCatalog, DiffersFromTheNarrowIdentityMapping) {
  // The identity mapping leaves these names alone while the catalog resolves them, so exchanging
  // one function for the other changes the keys callers get.
  for (const char* name : {"vscode", "claude", "mailbox", "copilot_backed"}) {
    EXPECT_EQ(canonical_provider_name(name), name);
    EXPECT_NE(lookup_provider_catalog_key(name), name);
  }
  EXPECT_EQ(canonical_provider_name("my-tool"), "my-tool");
  EXPECT_EQ(lookup_provider_catalog_key("my-tool"), "my_tool");
  EXPECT_EQ(canonical_provider_name("vscode-copilot-backed"), "vscode-copilot-backed");
  EXPECT_EQ(lookup_provider_catalog_key("vscode-copilot-backed"), "vscode_copilot_backed");
}

TEST(ProviderCatalog, NoNameBelongsToTwoRows) {
  const auto& catalog = provider_catalog();
  ASSERT_EQ(catalog.size(), 13u);
  EXPECT_EQ(catalog.front().provider, "tamrel_mailbox");
  EXPECT_EQ(catalog.back().provider, "remote");
  std::set<std::string> seen;
  for (const auto& row : catalog) {
    // A row may repeat a name across its columns, as "codex-cli" and "codex_cli" normalize alike.
    // Gathering them in a set first means only clashes between rows are reported.
    std::set<std::string> own = {row.provider};
    for (const auto& name : row.aliases) own.insert(normalize_provider_catalog_text(name));
    for (const auto& name : row.written_forms) own.insert(normalize_provider_catalog_text(name));
    for (const auto& name : own) {
      EXPECT_TRUE(seen.insert(name).second) << name;
      // Goes through the real look-up as well, which would show an earlier row taking the name.
      EXPECT_EQ(lookup_provider_catalog_key(name), row.provider) << name;
    }
  }
}

}  // namespace
}  // namespace tamrel
