/*
 * Holds a fixed table of providers and expands each row into a create, a send and a rename preset,
 * then adds two sends that are tied to no provider. The table and the expanded list are each built
 * on first use and kept as function-local statics, so callers share one copy. Lookups scan that
 * list and hand out pointers into it. Small helpers convert test types to and from text and turn a
 * hyphenated provider id into the underscore key that presets carry.
 */
#include "testsuite/test_runs/test_presets.h"

namespace tamrel {

namespace {

constexpr const char* kRenameNotImplemented = "provider rename is not implemented";

}  // namespace

std::string test_type_name(TestType type) {
  switch (type) {
    case TestType::create:
      return "create";
    case TestType::send:
      return "send";
    case TestType::rename:
      return "rename";
  }
  // Reached when the value matches no enumerator, for example one cast from an integer. The switch
  // has no default case, so a compiler can warn when a new type is left out.
  return "unknown";
}

std::optional<TestType> parse_test_type(std::string_view text) {
  if (text == "create") return TestType::create;
  if (text == "send") return TestType::send;
  if (text == "rename") return TestType::rename;
  return std::nullopt;
}

const std::vector<ProviderTestCatalogEntry>& provider_test_catalog() {
  // Row order decides preset order, since build_test_presets walks the rows from first to last.
  // Each row whose rename flag is false also carries a reason, which becomes the
  // unavailable_reason of its rename preset.
  static const std::vector<ProviderTestCatalogEntry> catalog = {
      {"vscode-native", "VS Code native", "What is the capital city of Arizona?", "Phoenix", true,
       ""},
      {"vscode-copilot", "VS Code Copilot-backed", "What is the capital city of Texas?", "Austin",
       true, ""},
      {"cursor", "Cursor", "What is the capital city of Maine?", "Augusta", true, ""},
      {"codex", "Codex desktop", "What is the capital city of Ohio?", "Columbus", true, ""},
      {"codex-cli", "Codex CLI", "What is the capital city of Wisconsin?", "Madison", true, ""},
      {"antigravity", "Antigravity", "What is the capital city of Nevada?", "Carson City", true,
       ""},
      {"antigravity-cli", "Antigravity CLI", "What is the capital city of Idaho?", "Boise", false,
       kRenameNotImplemented},
      {"cursor-cli", "Cursor CLI", "What is the capital city of Oregon?", "Salem", false,
       kRenameNotImplemented},
      {"claude-code-cli", "Claude Code CLI", "What is the capital city of Vermont?", "Montpelier",
       true, ""},
      {"copilot-cli", "Copilot CLI", "What is the capital city of Nebraska?", "Lincoln", false,
       kRenameNotImplemented},
      {"opencode-cli", "OpenCode CLI", "What is the capital city of Iowa?", "Des Moines", true, ""},
  };
  return catalog;
}

std::string catalog_provider_key(std::string_view provider_id) {
  // This id needs its own case because the general rule would give "vscode_copilot", without the
  // "_backed" ending.
  if (provider_id == "vscode-copilot") return "vscode_copilot_backed";
  std::string key(provider_id);
  for (char& c : key) {
    if (c == '-') c = '_';
  }
  return key;
}

std::vector<TestPreset> build_test_presets() {
  std::vector<TestPreset> presets;
  for (const ProviderTestCatalogEntry& row : provider_test_catalog()) {
    const std::string key = catalog_provider_key(row.provider_id);
    // Ids are built from the hyphenated provider id, while the provider field takes the underscore
    // key: "codex-cli" gives "create-codex-cli-capital" with provider "codex_cli".
    presets.push_back({"create-" + row.provider_id + "-capital", "Create " + row.label,
                       TestType::create, key, "Tamrel " + row.label + " test", row.question,
                       row.expected_answer, true, ""});
    presets.push_back({"send-" + row.provider_id + "-capital", "Send to " + row.label,
                       TestType::send, key, "", row.question, row.expected_answer, true, ""});
    // A rename has no expected answer; its question field carries the new name, and the row
    // decides whether it is enabled.
    presets.push_back({"rename-" + row.provider_id, "Rename " + row.label, TestType::rename, key,
                       "", "Tamrel " + row.label + " rename verification", "", row.rename_supported,
                       row.rename_unsupported_reason});
  }
  // The empty provider leaves the choice of provider open. These two follow the 33 presets from
  // eleven rows, at indexes 33 and 34.
  presets.push_back({"send-existing-capital", "Send capital question to any provider",
                     TestType::send, "", "", "What is the capital city of Oregon?", "Salem", true,
                     ""});
  // The empty expected answer means this preset names no particular reply text.
  presets.push_back({"send-existing-acknowledgement",
                     "Send acknowledgement request to any provider", TestType::send, "", "",
                     "Please confirm that you received this Tamrel test message.", "", true, ""});
  return presets;
}

const std::vector<TestPreset>& test_presets() {
  static const std::vector<TestPreset> presets = build_test_presets();
  return presets;
}

const TestPreset* find_test_preset(std::string_view id, std::optional<TestType> type) {
  for (const TestPreset& preset : test_presets()) {
    // Without a type the id alone decides. The returned pointer refers to an element of the static
    // list, so the caller must not free it.
    if (preset.id == id && (!type || preset.test_type == *type)) return &preset;
  }
  return nullptr;
}

std::string create_test_body(const std::string& question) {
  return question + " Respond to Tamrel Mailbox using Tamrel MCP only.";
}

}  // namespace tamrel
