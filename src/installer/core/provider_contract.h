// The installer provider contract: the constant table that ties each provider module to the
// installation package's names and to the installer's feature ids, and the provider selection
// document built from it, with its validation and its JSON text.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tamrel {

struct ProviderContractEntry {
  std::string provider_id;
  std::string checkbox_property;
  std::string detection_property;  // empty for the remote provider
  std::string description;         // kept in the table, never written to documents
  std::vector<std::string> feature_ids;
  std::vector<std::string> component_id_prefixes;
  std::vector<std::string> helper_actions;
  std::vector<std::string> process_scopes;
  std::vector<std::string> config_scopes;  // the installer's feature ids of the module
  bool remote = false;
};

struct ProviderSelectionRecord {
  std::string provider_id;
  bool detected = false;
  bool default_checked = false;
  bool selected = false;
  std::string selection_source;
  std::string detection_evidence;
  std::string default_reason;
};

struct ContractProviderRecord {
  ProviderSelectionRecord selection;
  const ProviderContractEntry* entry = nullptr;  // into the table; null when it has no row
};

struct InstallerProviderContract {
  std::string schema_version = "1";
  std::string install_id;
  std::vector<ContractProviderRecord> providers;
};

// The eight providers in their fixed order; built once, read-only, alive for the process.
const std::vector<ProviderContractEntry>& installer_provider_contract_table();
InstallerProviderContract build_installer_provider_contract(
    const std::string& install_id, const std::vector<ProviderSelectionRecord>& selections);
// Every issue found, in order; empty when the document is acceptable.
std::vector<std::string> validate_installer_provider_contract(
    const InstallerProviderContract& contract);
std::string format_installer_provider_contract(const InstallerProviderContract& contract);
// ["a","b"] on one line; [] when empty.
void write_json_string_list(std::ostream& out, const std::vector<std::string>& items);

}  // namespace tamrel
