// The provider test matrix: eleven providers with one capital-city question each, and the
// create, send and rename presets derived from them. Compiled in; nothing is read from disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

enum class TestType { create = 0, send = 1, rename = 2 };

// "create", "send" or "rename"; "unknown" for any other value.
std::string test_type_name(TestType type);
// The inverse for the three exact texts.
std::optional<TestType> parse_test_type(std::string_view text);

struct ProviderTestCatalogEntry {
  std::string provider_id;
  std::string label;
  std::string question;
  std::string expected_answer;
  bool rename_supported = false;
  std::string rename_unsupported_reason;
};

struct TestPreset {
  std::string id;
  std::string label;
  TestType test_type = TestType::create;
  std::string provider;  // provider key; empty for the send-existing presets
  std::string name;      // create: the agent to create
  std::string question;  // rename: the default new name
  std::string expected_answer;
  bool enabled = true;
  std::string unavailable_reason;
};

const std::vector<ProviderTestCatalogEntry>& provider_test_catalog();
// Built once, on first use; the same list in the same order on every call.
const std::vector<TestPreset>& test_presets();
std::vector<TestPreset> build_test_presets();
// The provider key of a catalog row's provider id.
std::string catalog_provider_key(std::string_view provider_id);
// The first preset with this id (of this type, when given).
const TestPreset* find_test_preset(std::string_view id,
                                   std::optional<TestType> type = std::nullopt);

// The question followed by the fixed reply instruction.
std::string create_test_body(const std::string& question);

}  // namespace tamrel
