/*
 * Pins down the preset list, the provider keys and the fixed texts, so that a change to the
 * catalog or to the id scheme shows up here. The first test checks order, size and which presets
 * are disabled; the second follows the one row whose key departs from the hyphen rule; the third
 * covers the keys and text helpers. Adding or reordering a catalog row means updating the indexes
 * and lists below.
 */
#include "testsuite/test_runs/test_presets.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

TEST(TestPresets, ThirtyFivePresetsInCatalogOrderWithTwoSendsToAnyProviderLast) {
  const std::vector<TestPreset>& presets = test_presets();
  // Eleven rows times three presets, plus the two general sends, gives 35. The assertion stops the
  // test here on a mismatch, before the indexing below could run past the end.
  ASSERT_EQ(presets.size(), 35u);
  // Comparing addresses shows that both calls return the same vector, not merely equal contents.
  EXPECT_EQ(&presets, &test_presets());
  EXPECT_EQ(presets[0].id, "create-vscode-native-capital");
  EXPECT_EQ(presets[1].id, "send-vscode-native-capital");
  EXPECT_EQ(presets[2].id, "rename-vscode-native");
  // The eleventh row starts at index 30, so its rename sits at 30 + 2 = 32.
  EXPECT_EQ(presets[32].id, "rename-opencode-cli");
  EXPECT_EQ(presets[33].id, "send-existing-capital");
  EXPECT_EQ(presets[33].provider, "");
  EXPECT_EQ(presets[33].expected_answer, "Salem");
  EXPECT_EQ(presets[34].id, "send-existing-acknowledgement");
  EXPECT_EQ(presets[34].question, "Please confirm that you received this Tamrel test message.");
  EXPECT_EQ(presets[34].expected_answer, "");

  std::vector<std::string> disabled;
  for (const TestPreset& preset : presets) {
    if (preset.enabled) {
      EXPECT_EQ(preset.unavailable_reason, "") << preset.id;
      continue;
    }
    // Create and send presets must stay enabled; a disabled preset has to be a rename with the
    // catalog's reason.
    EXPECT_EQ(preset.test_type, TestType::rename) << preset.id;
    EXPECT_EQ(preset.unavailable_reason, "provider rename is not implemented") << preset.id;
    disabled.push_back(preset.id);
  }
  // OpenCode renames through its local server.
  EXPECT_EQ(disabled, (std::vector<std::string>{"rename-antigravity-cli", "rename-cursor-cli",
                                                "rename-copilot-cli"}));
}

TEST(TestPresets, VsCodeCopilotRowKeepsItsIdButUsesTheBackedProviderKey) {
  // Omitting the type exercises the lookup by id alone, while the next two lookups also match on
  // type.
  const TestPreset* create = find_test_preset("create-vscode-copilot-capital");
  const TestPreset* send = find_test_preset("send-vscode-copilot-capital", TestType::send);
  const TestPreset* rename = find_test_preset("rename-vscode-copilot", TestType::rename);
  ASSERT_NE(create, nullptr);
  ASSERT_NE(send, nullptr);
  ASSERT_NE(rename, nullptr);
  for (const TestPreset* preset : {create, send, rename}) {
    EXPECT_EQ(preset->provider, "vscode_copilot_backed");
  }
  EXPECT_EQ(create->label, "Create VS Code Copilot-backed");
  EXPECT_EQ(create->name, "Tamrel VS Code Copilot-backed test");
  EXPECT_EQ(create->question, "What is the capital city of Texas?");
  EXPECT_EQ(create->expected_answer, "Austin");
  EXPECT_EQ(send->label, "Send to VS Code Copilot-backed");
  EXPECT_EQ(send->name, "");
  EXPECT_EQ(rename->label, "Rename VS Code Copilot-backed");
  // For a rename the question field holds the proposed new name, not a question.
  EXPECT_EQ(rename->question, "Tamrel VS Code Copilot-backed rename verification");
  EXPECT_EQ(rename->expected_answer, "");
  EXPECT_TRUE(rename->enabled);
  // A lookup by type does not find a preset of another type.
  EXPECT_EQ(find_test_preset("create-vscode-copilot-capital", TestType::send), nullptr);
}

TEST(TestPresets, ProviderKeysAndTexts) {
  std::vector<std::string> keys;
  for (const ProviderTestCatalogEntry& row : provider_test_catalog()) {
    keys.push_back(catalog_provider_key(row.provider_id));
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"vscode_native", "vscode_copilot_backed", "cursor", "codex",
                                      "codex_cli", "antigravity", "antigravity_cli", "cursor_cli",
                                      "claude_code_cli", "copilot_cli", "opencode_cli"}));
  EXPECT_EQ(test_type_name(TestType::rename), "rename");
  // The value 7 lies outside the enumerators, so it passes through the whole switch to the
  // fallback text.
  EXPECT_EQ(test_type_name(static_cast<TestType>(7)), "unknown");
  // The question is joined on untrimmed: its own trailing space and the leading space of the
  // instruction leave two spaces in a row.
  EXPECT_EQ(create_test_body(" Q? "), " Q?  Respond to Tamrel Mailbox using Tamrel MCP only.");
}

}  // namespace
}  // namespace tamrel
