/*
 * Joins the providers selected for an install to a fixed table of what the installer has for each,
 * checks the result and writes it as JSON. build_installer_provider_contract copies each selection
 * and points it at its table row; the validator and the formatter then read that contract
 * independently of each other. A selection with no row is carried along with a null entry, which
 * the validator reports and the formatter marks. The table is the only shared state, and it is
 * never changed once built.
 */
#include "installer/core/provider_contract.h"

#include <set>
#include <sstream>

#include "foundation/text.h"

namespace tamrel {

const std::vector<ProviderContractEntry>& installer_provider_contract_table() {
  // Built on the first call and kept until the program ends, so pointers to its rows stay valid
  // for contracts that hold them. The rows are filled by position: two neighbouring values of the
  // same type can be swapped and still compile, so keep the order when adding a row.
  static const std::vector<ProviderContractEntry> table = {
      {"codex",
       "TAMREL_PROVIDER_CODEX",
       "TAMREL_DETECTED_CODEX",
       "Codex: plugin, MCP config, skill",
       {"FeatureCodexPlugin"},
       {"cmp_payload_tamrel_codex_plugin_zip_", "cmp_payload_plugins_tamrel_codex_"},
       {"RunInstallCodexPlugin"},
       {"CodexOnly"},
       {"codex-plugin", "codex-mcp", "codex-marketplace"},
       false},
      {"vscode_copilot_backed",
       "TAMREL_PROVIDER_VSCODE_COPILOT",
       "TAMREL_DETECTED_VSCODE_COPILOT",
       "VS Code Copilot-backed: bridge extension, MCP config, metadata patch",
       {"FeatureVSCodeCopilotExtension", "FeatureVSCodeCopilotMcp", "FeatureVSCodeCopilotPatch"},
       {"cmp_payload_tamrel_vscode_copilot_bridge_vsix_", "cmp_payload_vscode_copilot_extension_"},
       {"RunInstallVSCodeCopilotPatch", "RunInstallVSCodeCopilotExtension",
        "RunInstallVSCodeCopilotMcp"},
       {"VscodeOnly"},
       {"vscode-copilot-patch", "vscode-copilot-extension", "vscode-copilot-mcp"},
       false},
      {"vscode_native",
       "TAMREL_PROVIDER_VSCODE_NATIVE",
       "TAMREL_DETECTED_VSCODE_NATIVE",
       "VS Code native: bridge extension, MCP config",
       {"FeatureVSCodeNativeExtension", "FeatureVSCodeNativeMcp"},
       {"cmp_payload_tamrel_vscode_native_bridge_vsix_", "cmp_payload_vscode_native_extension_"},
       {"RunInstallVSCodeNativeExtension", "RunInstallVSCodeNativeMcp"},
       {"VscodeOnly"},
       {"vscode-native-extension", "vscode-native-mcp"},
       false},
      {"antigravity",
       "TAMREL_PROVIDER_ANTIGRAVITY",
       "TAMREL_DETECTED_ANTIGRAVITY",
       "Antigravity/Gemini: MCP config",
       {"FeatureAntigravityMcp"},
       {},
       {"RunInstallAntigravityMcp"},
       {},
       {"antigravity-mcp"},
       false},
      {"claude",
       "TAMREL_PROVIDER_CLAUDE",
       "TAMREL_DETECTED_CLAUDE",
       "Claude Code CLI: MCP config",
       {"FeatureClaudeMcp"},
       {},
       {"RunInstallClaudeMcp"},
       {},
       {"claude-mcp"},
       false},
      {"copilot_cli",
       "TAMREL_PROVIDER_COPILOT_CLI",
       "TAMREL_DETECTED_COPILOT_CLI",
       "Copilot CLI: MCP metadata patch",
       {"FeatureCopilotCliPatch"},
       {},
       {"RunInstallCopilotCliPatch"},
       {},
       {"copilot-cli-patch"},
       false},
      {"cursor",
       "TAMREL_PROVIDER_CURSOR",
       "TAMREL_DETECTED_CURSOR",
       "Cursor: bridge extension, MCP config, submit patch, discovery",
       {"FeatureCursorExtension", "FeatureCursorMcp", "FeatureCursorPatch",
        "FeatureCursorDiscovery"},
       {"cmp_payload_tamrel_cursor_bridge_vsix_", "cmp_payload_cursor_extension_"},
       {"RunCursorRollbackRestore", "RunCursorPreflight", "RunCleanupCursor",
        "RunInstallCursorExtension", "RunInstallCursorMcp", "RunCursorMcpHostPatchElevated",
        "RunInstallCursorDiscovery", "RunCursorRollbackCommit"},
       {"CursorOnly"},
       {"cursor-extension", "cursor-mcp", "cursor-patch", "cursor-discovery"},
       false},
      {"remote",
       "TAMREL_PROVIDER_REMOTE",
       "",
       "Remote: enroll, deploy, discovery",
       {"FeatureRemoteEnroll", "FeatureRemoteDeploy", "FeatureRemoteDiscovery"},
       {},
       {"RunInstallRemoteEnroll", "RunInstallRemoteDeploy", "RunInstallRemoteDiscovery"},
       {},
       {"remote-enroll", "remote-deploy", "remote-discovery"},
       true},
  };
  return table;
}

// Gives one record for each selection, in the same order, and rejects nothing: "codex" twice gives
// two records with the same row. Finding such faults is left to
// validate_installer_provider_contract.
InstallerProviderContract build_installer_provider_contract(
    const std::string& install_id, const std::vector<ProviderSelectionRecord>& selections) {
  InstallerProviderContract contract;
  contract.install_id = install_id;
  const auto& table = installer_provider_contract_table();
  for (const auto& selection : selections) {
    // The null entry stays when no row has exactly this id; the comparison is case-sensitive.
    ContractProviderRecord record{selection, nullptr};
    for (const auto& entry : table) {
      if (entry.provider_id == selection.provider_id) {
        // Points into the static table, which is why `table` above is a reference: rows of a local
        // copy would be gone once this function returns.
        record.entry = &entry;
        break;
      }
    }
    contract.providers.push_back(std::move(record));
  }
  return contract;
}

// Collects the issues instead of stopping at the first, so one call can return several for the
// same provider; an empty list means none was found.
std::vector<std::string> validate_installer_provider_contract(
    const InstallerProviderContract& contract) {
  std::vector<std::string> issues;
  if (is_blank(contract.install_id)) issues.push_back("install_id is empty");
  std::set<std::string> seen;
  for (const auto& record : contract.providers) {
    const ProviderSelectionRecord& s = record.selection;
    auto issue = [&](const std::string& text) {
      issues.push_back("provider=" + s.provider_id + " " + text);
    };
    // The first record of an id passes and each later one is reported, so three "codex" records
    // give two issues. The remaining checks still run on the repeats.
    if (!seen.insert(s.provider_id).second) issue("appears more than once");
    if (!record.entry) {
      issue("has no installer provider contract");
      // The checks below read the table row, which this record does not have.
      continue;
    }
    // Only the exact text "user" counts as the user's choice; "User" does not.
    const bool user_chose = s.selection_source == "user";
    if (record.entry->feature_ids.empty()) issue("has no feature ids");
    if (s.default_checked && !s.detected && !user_chose) {
      issue("default_checked without discovery evidence or explicit user selection");
    }
    // Stricter than the check above, because detection is no excuse here. A remote provider
    // checked by default with source "auto" gets this issue alone when detected, and both issues
    // when not.
    if (record.entry->remote && s.default_checked && !user_chose) {
      issue("remote provider default_checked without explicit user selection");
    }
    if (s.selected && is_blank(s.selection_source)) issue("selected without selection_source");
    if (s.detected && is_blank(s.detection_evidence)) issue("detected without detection_evidence");
  }
  return issues;
}

// Writes the list on one line, with the comma before each item but the first: a and b give
// ["a","b"], and an empty list gives [].
void write_json_string_list(std::ostream& out, const std::vector<std::string>& items) {
  out << '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out << ',';
    out << '"' << json_escape(items[i]) << '"';
  }
  out << ']';
}

// Lays out the JSON by hand with a fixed key order. It does not validate, so a contract with
// issues is written too. The row's label and its remote flag are not part of the output.
std::string format_installer_provider_contract(const InstallerProviderContract& contract) {
  std::ostringstream out;
  // Values pass through json_escape, so a quote or backslash in a selection can't break the
  // document; the keys are literals and need none.
  auto text = [&](const std::string& value) { return "\"" + json_escape(value) + "\""; };
  auto boolean = [](bool value) { return value ? "true" : "false"; };
  out << "{\n";
  out << "  \"schema_version\": " << text(contract.schema_version) << ",\n";
  out << "  \"install_id\": " << text(contract.install_id) << ",\n";
  out << "  \"providers\": [\n";
  for (std::size_t i = 0; i < contract.providers.size(); ++i) {
    const ContractProviderRecord& record = contract.providers[i];
    const ProviderSelectionRecord& s = record.selection;
    const std::string pad = "      ";
    out << "    {\n";
    out << pad << "\"provider_id\": " << text(s.provider_id) << ",\n";
    out << pad << "\"detected\": " << boolean(s.detected) << ",\n";
    out << pad << "\"default_checked\": " << boolean(s.default_checked) << ",\n";
    out << pad << "\"selected\": " << boolean(s.selected) << ",\n";
    out << pad << "\"selection_source\": " << text(s.selection_source) << ",\n";
    out << pad << "\"detection_evidence\": " << text(s.detection_evidence) << ",\n";
    out << pad << "\"default_reason\": " << text(s.default_reason) << ",\n";
    // The line before ends in a comma, so both branches must write at least one key, and the last
    // key of each must end without a comma.
    if (record.entry) {
      const ProviderContractEntry& e = *record.entry;
      out << pad << "\"checkbox_property\": " << text(e.checkbox_property) << ",\n";
      out << pad << "\"detection_property\": " << text(e.detection_property) << ",\n";
      // Holds pointers to the row's lists, so nothing is copied; the row outlives this loop
      // because it belongs to the static table.
      const std::pair<const char*, const std::vector<std::string>*> lists[] = {
          {"feature_ids", &e.feature_ids},
          {"component_id_prefixes", &e.component_id_prefixes},
          {"helper_actions", &e.helper_actions},
          {"process_scopes", &e.process_scopes},
          {"config_scopes", &e.config_scopes}};
      for (std::size_t k = 0; k < std::size(lists); ++k) {
        out << pad << '"' << lists[k].first << "\": ";
        write_json_string_list(out, *lists[k].second);
        // JSON allows no comma after the last member: with five lists, k = 0 to 3 write one and k
        // = 4 does not.
        out << (k + 1 < std::size(lists) ? ",\n" : "\n");
      }
    } else {
      out << pad << "\"contract_missing\": true\n";
    }
    // The same rule between providers: the last object gets no comma, and a contract without
    // providers leaves an empty array.
    out << "    }" << (i + 1 < contract.providers.size() ? ",\n" : "\n");
  }
  out << "  ]\n";
  out << "}\n";
  return out.str();
}

}  // namespace tamrel
