// Every table keyed by provider, across the programs, against the one provider catalog: a
// provider renamed or added in one place and not the others shows here.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/list_command.h"
#include "discovery/discovery_entries.h"
#include "installer/core/provider_contract.h"
#include "pipeline/provider_dispatch.h"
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

struct ProviderTable {
  const char* name;
  std::vector<std::string> keys;
  bool canonical;  // keys are catalog rows' own keys, else names that resolve to one
};

std::vector<ProviderTable> provider_keyed_tables() {
  std::vector<ProviderTable> tables;
  std::vector<std::string> discovery;
  for (const DiscoveryEntry& entry : local_discovery_entries()) {
    if (std::string(entry.provider) != "a2a") discovery.push_back(entry.provider);
  }
  tables.push_back({"discovery entries", discovery, true});
  tables.push_back({"doctor and smoke test", local_provider_keys(), true});
  std::vector<std::string> presets;
  for (const ProviderTestCatalogEntry& entry : provider_test_catalog()) {
    presets.push_back(catalog_provider_key(entry.provider_id));
  }
  tables.push_back({"test matrix", presets, true});
  std::vector<std::string> contract;
  for (const ProviderContractEntry& entry : installer_provider_contract_table()) {
    contract.push_back(entry.provider_id);
  }
  tables.push_back({"installer contract", contract, false});
  std::vector<std::string> edges;
  for (const std::string& key : provider_edge_keys()) {
    if (key != "a2a") edges.push_back(key);  // Agent Cards' peers, no catalog provider
  }
  tables.push_back({"provider edges", edges, true});
  return tables;
}

// The catalog providers a table leaves out on purpose. A provider missing from a table and not
// listed here was added in one place and forgotten in the others.
struct DeliberateGap {
  const char* table;
  const char* provider;
  const char* reason;
};
const std::vector<DeliberateGap> kDeliberateGaps = {
    {"discovery entries", "tamrel_mailbox", "the mailbox keeps no provider sessions to find"},
    {"discovery entries", "remote", "remote agents are found through their node"},
    {"doctor and smoke test", "tamrel_mailbox", "the doctor counts provider agents only"},
    {"doctor and smoke test", "remote", "a remote agent has no program on this machine"},
    {"doctor and smoke test", "codex_cli", "the doctor's list of ten leaves it out by design"},
    {"test matrix", "tamrel_mailbox", "the mailbox is the matrix's own reply channel"},
    {"test matrix", "remote", "a remote agent has no program on this machine"},
    {"installer contract", "tamrel_mailbox", "the mailbox is part of every install"},
    {"installer contract", "codex_cli", "command-line providers are the user's own installs"},
    {"installer contract", "antigravity_cli", "command-line providers are the user's own installs"},
    {"installer contract", "cursor_cli", "command-line providers are the user's own installs"},
    {"installer contract", "opencode_cli", "command-line providers are the user's own installs"},
    {"provider edges", "tamrel_mailbox", "the dispatch serves the mailbox before the table"},
};

// Each key is a catalog row's own key (`canonical`) or at least names one, and no table lists
// a provider twice.
TEST(ProviderTables, EveryProviderKeyedTableNamesCatalogProviders) {
  const std::set<std::string> known = catalog_keys();
  for (const ProviderTable& table : provider_keyed_tables()) {
    std::set<std::string> seen;
    for (const std::string& key : table.keys) {
      const std::string resolved = table.canonical ? key : lookup_provider_catalog_key(key);
      EXPECT_TRUE(known.count(resolved)) << table.name << ": " << key;
      EXPECT_TRUE(seen.insert(resolved).second) << table.name << " lists twice: " << key;
    }
  }
}

// And the other way: every catalog provider is in every table, but for the deliberate gaps.
TEST(ProviderTables, EveryCatalogProviderIsInEveryTableButTheDeliberateGaps) {
  for (const ProviderTable& table : provider_keyed_tables()) {
    std::set<std::string> listed;
    for (const std::string& key : table.keys) {
      listed.insert(table.canonical ? key : lookup_provider_catalog_key(key));
    }
    std::set<std::string> missing;
    for (const std::string& provider : catalog_keys()) {
      if (!listed.count(provider)) missing.insert(provider);
    }
    std::set<std::string> gaps;
    for (const DeliberateGap& gap : kDeliberateGaps) {
      if (std::string(gap.table) == table.name) gaps.insert(gap.provider);
    }
    EXPECT_EQ(missing, gaps) << table.name;
  }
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
