// Every table keyed by provider, across the programs, against the one provider catalog: a
// provider renamed or added in one place and not the others shows here.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/list_command.h"
#include "discovery/discovery_entries.h"
#include "installer/core/provider_contract.h"
#include "pipeline/provider_install_probe.h"
#include "registry/provider_catalog.h"
#include "testsuite/test_runs/test_presets.h"

namespace tamrel {
namespace {

std::set<std::string> catalog_keys() {
  std::set<std::string> keys;
  for (const ProviderDescriptor& row : provider_catalog()) keys.insert(row.provider);
  return keys;
}

// Each key is a catalog row's own key (`canonical`) or at least names one, and no table lists
// a provider twice.
void expect_catalog_providers(const char* table, const std::vector<std::string>& keys,
                              bool canonical) {
  const std::set<std::string> known = catalog_keys();
  std::set<std::string> seen;
  for (const std::string& key : keys) {
    const std::string resolved = canonical ? key : lookup_provider_catalog_key(key);
    EXPECT_TRUE(known.count(resolved)) << table << ": " << key;
    EXPECT_TRUE(seen.insert(resolved).second) << table << " lists twice: " << key;
  }
}

TEST(ProviderTables, EveryProviderKeyedTableNamesCatalogProviders) {
  std::vector<std::string> discovery;
  for (const DiscoveryEntry& entry : local_discovery_entries()) {
    if (std::string(entry.provider) != "a2a") discovery.push_back(entry.provider);
  }
  expect_catalog_providers("discovery entries", discovery, true);
  expect_catalog_providers("doctor and smoke test", local_provider_keys(), true);

  std::vector<std::string> presets;
  for (const ProviderTestCatalogEntry& entry : provider_test_catalog()) {
    presets.push_back(catalog_provider_key(entry.provider_id));
  }
  expect_catalog_providers("test matrix", presets, true);

  std::vector<std::string> contract;
  for (const ProviderContractEntry& entry : installer_provider_contract_table()) {
    contract.push_back(entry.provider_id);
  }
  expect_catalog_providers("installer contract", contract, false);
}

// Every local provider is probed for an installation, by its catalog key; the mailbox and
// remote nodes have no program to find.
TEST(ProviderTables, InstallProbeCoversEveryLocalProvider) {
  ProviderSearchRoots roots;
  roots.user_profile = "/h";
  roots.local_app_data = "/l";
  roots.app_data = "/a";
  roots.path_directories = {"/p"};
  for (const ProviderDescriptor& row : provider_catalog()) {
    const bool local = row.provider != "tamrel_mailbox" && row.provider != "remote";
    EXPECT_EQ(probe_provider_in_roots(row.provider, {}).supported, local) << row.provider;
    if (local) {
      EXPECT_FALSE(provider_install_candidates(row.provider, roots).empty()) << row.provider;
    }
  }
}

}  // namespace
}  // namespace tamrel
