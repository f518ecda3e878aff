/*
 * Pins down the provider contract from table to document to validation. The first test fixes the
 * table's ids and order, and the feature lookup that names a provider for a feature id. The other
 * two build contracts from hand-made selection records and compare the JSON text or the list of
 * issues in full, so a change of wording, order or spacing shows up here. Expected values are
 * written out as literals, apart from the accepted full selection, which is generated from the
 * table itself.
 */
#include "installer/core/provider_contract.h"

#include <sstream>

#include <gtest/gtest.h>

#include "installer/core/installer_entry.h"

namespace tamrel {
namespace {

// The last field, default_reason, is always left empty here, which is why it prints as "" for each
// provider in the expected text below.
ProviderSelectionRecord record(std::string id, bool detected, bool default_checked, bool selected,
                               std::string source, std::string evidence) {
  return {std::move(id),       detected, default_checked, selected, std::move(source),
          std::move(evidence), ""};
}

TEST(ProviderContract, TableOrderAndFeatureOwners) {
  std::vector<std::string> ids;
  for (const auto& entry : installer_provider_contract_table()) ids.push_back(entry.provider_id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"codex", "vscode_copilot_backed", "vscode_native",
                                      "antigravity", "claude", "copilot_cli", "cursor", "remote"}));
  // Comparing addresses shows that both calls return the same object. Contract records keep raw
  // pointers to its rows, so a table rebuilt on each call would leave them dangling.
  EXPECT_EQ(&installer_provider_contract_table(), &installer_provider_contract_table());
  EXPECT_EQ(provider_for_feature("cursor-discovery"), "cursor");
  EXPECT_EQ(provider_for_feature("vscode-native-mcp"), "vscode_native");
  EXPECT_EQ(provider_for_feature("remote-deploy"), "remote");
  // Matching is case-sensitive: a capital C is enough to lose the owner. A feature that belongs to
  // no provider gives an empty string as well, not an error.
  EXPECT_EQ(provider_for_feature("Codex-plugin"), "");
  EXPECT_EQ(provider_for_feature("prepare"), "");
}

TEST(ProviderContract, DocumentText) {
  const auto contract = build_installer_provider_contract(
      "id-1", {record("codex", true, true, true, "detected", "codex on PATH \"x\""),
               record("vscode", false, false, false, "", ""),
               record("remote", false, false, true, "user", "")});
  ASSERT_EQ(contract.providers.size(), 3u);
  // The table has "vscode_native" and "vscode_copilot_backed" but no plain "vscode". Such a record
  // stays in its place with a null entry, and its text ends in contract_missing where the table's
  // fields would stand.
  EXPECT_EQ(contract.providers[1].entry, nullptr);
  // The literal is raw, so the backslashes before the quotes around x are part of the expected
  // output and show the escaping. Lists stay on one line with no space after the comma.
  EXPECT_EQ(format_installer_provider_contract(contract),
            R"({
  "schema_version": "1",
  "install_id": "id-1",
  "providers": [
    {
      "provider_id": "codex",
      "detected": true,
      "default_checked": true,
      "selected": true,
      "selection_source": "detected",
      "detection_evidence": "codex on PATH \"x\"",
      "default_reason": "",
      "checkbox_property": "TAMREL_PROVIDER_CODEX",
      "detection_property": "TAMREL_DETECTED_CODEX",
      "feature_ids": ["FeatureCodexPlugin"],
      "component_id_prefixes": ["cmp_payload_tamrel_codex_plugin_zip_","cmp_payload_plugins_tamrel_codex_"],
      "helper_actions": ["RunInstallCodexPlugin"],
      "process_scopes": ["CodexOnly"],
      "config_scopes": ["codex-plugin","codex-mcp","codex-marketplace"]
    },
    {
      "provider_id": "vscode",
      "detected": false,
      "default_checked": false,
      "selected": false,
      "selection_source": "",
      "detection_evidence": "",
      "default_reason": "",
      "contract_missing": true
    },
    {
      "provider_id": "remote",
      "detected": false,
      "default_checked": false,
      "selected": true,
      "selection_source": "user",
      "detection_evidence": "",
      "default_reason": "",
      "checkbox_property": "TAMREL_PROVIDER_REMOTE",
      "detection_property": "",
      "feature_ids": ["FeatureRemoteEnroll","FeatureRemoteDeploy","FeatureRemoteDiscovery"],
      "component_id_prefixes": [],
      "helper_actions": ["RunInstallRemoteEnroll","RunInstallRemoteDeploy","RunInstallRemoteDiscovery"],
      "process_scopes": [],
      "config_scopes": ["remote-enroll","remote-deploy","remote-discovery"]
    }
  ]
}
)");
  // With no providers the array still opens and closes on separate lines, unlike the inner lists,
  // which shrink to [].
  EXPECT_EQ(
      format_installer_provider_contract(build_installer_provider_contract("x", {})),
      "{\n  \"schema_version\": \"1\",\n  \"install_id\": \"x\",\n  \"providers\": [\n  ]\n}\n");
  std::ostringstream list;
  write_json_string_list(list, {});
  EXPECT_EQ(list.str(), "[]");
}

TEST(ProviderContract, Validation) {
  std::vector<ProviderSelectionRecord> all;
  for (const auto& entry : installer_provider_contract_table()) {
    all.push_back(record(entry.provider_id, true, true, true, "detected", "found"));
  }
  // Relies on remote being the last row. It is replaced because detection cannot justify its
  // default_checked; only the source "user" can, as the refused remote case below shows.
  all.back() = record("remote", false, true, true, "user", "");
  EXPECT_TRUE(
      validate_installer_provider_contract(build_installer_provider_contract("id", all)).empty());

  struct Case {
    std::string install_id;
    std::vector<ProviderSelectionRecord> records;
    std::vector<std::string> issues;
  };
  // In the claude pair the second record repeats the id, and its source "User" is not the exact
  // "user", so its default lacks a reason; being non-empty, it still counts as a selection_source.
  // A blank install id, source or evidence, such as "   ", is treated as empty. The lone claude
  // record passes undetected because its source is exactly "user".
  const Case cases[] = {
      {" \t", {}, {"install_id is empty"}},
      {"id",
       {record("vscode", false, false, false, "", "")},
       {"provider=vscode has no installer provider contract"}},
      {"id",
       {record("claude", true, false, false, "", "x"),
        record("claude", false, true, true, "User", "")},
       {"provider=claude appears more than once",
        "provider=claude default_checked without discovery evidence or explicit user selection"}},
      {"id", {record("claude", false, true, false, "user", "")}, {}},
      {"id",
       {record("remote", true, true, true, "detected", "ssh config")},
       {"provider=remote remote provider default_checked without explicit user selection"}},
      {"id",
       {record("codex", true, false, true, "   ", "  ")},
       {"provider=codex selected without selection_source",
        "provider=codex detected without detection_evidence"}},
  };
  // Whole lists are compared, so an extra issue or another order fails too. Five of the six cases
  // share the install id "id"; the printed lists tell them apart.
  for (const auto& c : cases) {
    EXPECT_EQ(validate_installer_provider_contract(
                  build_installer_provider_contract(c.install_id, c.records)),
              c.issues)
        << c.install_id;
  }
}

}  // namespace
}  // namespace tamrel
