/*
 * Decides whether an installer step may act on a provider, and records the decision. The authorize
 * functions each pass a fixed ModuleGuard to one shared routine, which logs and then returns or
 * throws. The Cursor preflight gate answers with a bool instead, so its caller has to test the
 * result. The manifest writer calls neither: it works out the selection again from the feature and
 * the arguments, builds a record for each provider in the contract table, validates the whole and
 * writes it under the install root.
 */
#include "installer/core/module_authorization.h"

#include <stdexcept>
#include <system_error>
#include <vector>

#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "installer/core/installer_entry.h"
#include "installer/core/installer_files.h"
#include "installer/core/provider_contract.h"

namespace tamrel {

namespace {

// The wording of one module's guard. The refusal is put together as head, action, "' requires ",
// flag, ". " and tail, so the head has to end with the opening quote and the tail has to be a full
// sentence.
struct ModuleGuard {
  const char* log_prefix;  // "codex_module" gives "codex_module_authorized"
  const char* flag;
  const char* refusal_head;  // "Codex module action '"
  const char* refusal_tail;  // after "' requires <flag>. "
};

constexpr ModuleGuard kCodexGuard{"codex_module", "--codex-module-selected",
                                  "Codex module action '",
                                  "Refusing to touch Codex outside the Codex module."};
constexpr ModuleGuard kCursorGuard{"cursor_module", "--cursor-module-selected",
                                   "Cursor module action '",
                                   "Refusing to touch Cursor outside the Cursor module."};
constexpr ModuleGuard kVscodeCopilotGuard{
    "vscode_copilot_module", "--vscode-copilot-module-selected", "VS Code Copilot module action '",
    "Refusing to touch VS Code Copilot outside its module."};
constexpr ModuleGuard kVscodeNativeGuard{"vscode_native_module", "--vscode-native-module-selected",
                                         "VS Code native module action '",
                                         "Refusing to touch VS Code native outside its module."};
constexpr ModuleGuard kA2aGuard{
    "a2a", "--a2a-selected", "A2A action '",
    "Refusing to touch its service, relay process, config, or payload."};
constexpr ModuleGuard kRemoteGuard{"remote_module", "--remote-module-selected",
                                   "Remote module action '",
                                   "Refusing to touch remote nodes outside the Remote module."};

// Both outcomes are logged before control leaves, so a refusal is in the helper log even if a
// caller catches the exception. The log prefix and the flag are separate fields because they do
// not follow one pattern: "a2a" goes with "--a2a-selected", without the word "module".
void authorize(const ModuleGuard& guard, const Arguments& args, InstallerHelperLog& log,
               const std::string& action) {
  const std::string flag = guard.flag;
  if (has_flag(args, flag)) {
    write_helper_log_line(log, std::string(guard.log_prefix) + "_authorized action=" + action +
                                   " source=explicit_" + flag);
    return;
  }
  write_helper_log_line(log, std::string(guard.log_prefix) + "_authorization_failed action=" +
                                 action + " reason=missing_" + flag);
  throw std::runtime_error(guard.refusal_head + action + "' requires " + flag + ". " +
                           guard.refusal_tail);
}

// Names the providers whose install step must fail when it is not selected;
// write_provider_selection_manifest asks this at its very end.
bool is_vscode_provider(const std::string& provider_id) {
  return provider_id == "vscode" || provider_id == "vscode_copilot_backed" ||
         provider_id == "vscode_native";
}

}  // namespace

void authorize_codex_module_action(const Arguments& args, InstallerHelperLog& log,
                                   const std::string& action) {
  authorize(kCodexGuard, args, log, action);
}

void authorize_cursor_module_action(const Arguments& args, InstallerHelperLog& log,
                                    const std::string& action) {
  authorize(kCursorGuard, args, log, action);
}

void authorize_vscode_copilot_module_action(const Arguments& args, InstallerHelperLog& log,
                                            const std::string& action) {
  authorize(kVscodeCopilotGuard, args, log, action);
}

void authorize_vscode_native_module_action(const Arguments& args, InstallerHelperLog& log,
                                           const std::string& action) {
  authorize(kVscodeNativeGuard, args, log, action);
}

void authorize_a2a_action(const Arguments& args, InstallerHelperLog& log,
                          const std::string& action) {
  authorize(kA2aGuard, args, log, action);
}

void authorize_remote_module_action(const Arguments& args, InstallerHelperLog& log,
                                    const std::string& action) {
  authorize(kRemoteGuard, args, log, action);
}

std::filesystem::path cursor_preflight_state_path(const std::filesystem::path& install_root) {
  return install_root / "status" / "cursor-preflight.json";
}

// Depends on the state root and not on the install root, unlike the preflight state path above.
std::filesystem::path cursor_snapshot_root() {
  return resolve_state_root() / "installer-snapshots" / "cursor";
}

bool is_cursor_preflight_ready(const InstallerLayout& layout, InstallerHelperLog& log) {
  const std::filesystem::path path = cursor_preflight_state_path(layout.install_root);
  std::error_code error;
  // symlink_status looks at the link itself, where status would follow it and let a link to a
  // regular file pass. A missing file also ends in the return below, without a log line.
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  // Only a regular file counts: a link may point anywhere, and a pipe would block the read.
  if (error || !std::filesystem::is_regular_file(status)) return false;
  std::string text;
  try {
    text = read_text_file(path);
  } catch (const std::exception& failure) {
    write_helper_log_line(log, "cursor_preflight_state_unreadable path=" + path.string() +
                                   " detail=" + escape_log_value(failure.what()));
    return false;
  }
  // The comparison is exact, so "Ready", a number, or a "status" nested in another object all
  // leave the gate closed.
  return json_string_field(text, "status") == "ready";
}

bool check_cursor_module_preflight_gate(const InstallerLayout& layout, const std::string& action,
                                        InstallerHelperLog& log) {
  if (is_cursor_preflight_ready(layout, log)) {
    write_helper_log_line(
        log, "cursor_module_action_allowed action=" + action + " source=successful_preflight");
    return true;
  }
  // "mutations=none" speaks for the caller: it holds as long as the caller stops on false before
  // it has changed anything for this action.
  write_helper_log_line(log, "cursor_module_action_skipped action=" + action +
                                 " reason=preflight_not_ready mutations=none");
  return false;
}

void require_machine_step_success(const MachineStepResult& result, const std::string& label) {
  if (result.succeeded) return;
  throw std::runtime_error(label + " failed: " + result.message +
                           " error_code=" + std::to_string(result.error_code));
}

// The order matters here: build and validate in memory, then create the folder, write both files,
// log, and last of all refuse an unselected VS Code step. A feature without a provider leaves
// before any of this, so not even the "status" folder is created.
void write_provider_selection_manifest(const InstallerLayout& layout, const std::string& feature,
                                       const Arguments& args, InstallerHelperLog& log) {
  const std::string provider = provider_for_feature(feature);
  if (provider.empty()) return;
  // Not the same question as whether a flag was passed: "antigravity-mcp" counts as selected with
  // no module flag among its arguments.
  const bool selected = is_provider_module_selected(args, provider);
  // The remote module's flag is the user's own choice of remote nodes, which the contract
  // requires before a remote provider may be checked.
  const std::string own_source =
      provider == "remote" && selected ? "user" : "install-step-module-authorization";
  // The document covers the whole contract table, so a reader finds the other providers listed as
  // unselected peers and not left out.
  std::vector<ProviderSelectionRecord> records;
  for (const ProviderContractEntry& entry : installer_provider_contract_table()) {
    ProviderSelectionRecord record;
    record.provider_id = entry.provider_id;
    // detected is set because this step belongs to the provider, not because anything was probed
    // here. It stays true when the module flag is missing, while selected and default_checked then
    // go false together.
    if (entry.provider_id == provider) {
      record.detected = true;
      record.default_checked = selected;
      record.selected = selected;
      record.selection_source = own_source;
      record.detection_evidence = "install-step " + feature;
      record.default_reason =
          selected ? "explicit selected module flag present" : "not selected for this install-step";
    } else {
      record.selection_source = "install-step-unselected-peer";
      record.default_reason = "not selected for this install-step";
    }
    records.push_back(std::move(record));
  }
  // The id joins the feature and the current UTC time, as in "installer-step-codex-plugin-"
  // followed by the timestamp.
  const InstallerProviderContract contract = build_installer_provider_contract(
      "installer-step-" + feature + "-" + utc_timestamp(), records);
  const std::vector<std::string> issues = validate_installer_provider_contract(contract);
  // Thrown before the folder is touched, so manifests from earlier steps stay as they were.
  if (!issues.empty()) {
    throw std::runtime_error("provider selection manifest validation failed for " + feature + ": " +
                             join_strings(issues, "; "));
  }
  const std::filesystem::path status_dir = layout.install_root / "status";
  create_directories_or_throw(status_dir);
  const std::string text = format_installer_provider_contract(contract);
  const std::filesystem::path step_file = status_dir / ("provider-selection-" + feature + ".json");
  // Both files get the same text. The step file is kept per feature, while the "latest" file is
  // overwritten by whichever step with a provider ran last.
  write_whole_file(step_file, text);
  write_whole_file(status_dir / "provider-selection-latest.json", text);
  write_helper_log_line(
      log, "provider_selection_manifest_written step=" + feature + " provider=" + provider +
               " selected=" + (selected ? "true" : "false") + " path=" + step_file.string());
  // Checked after writing, so the refused step leaves a manifest with selected=false behind.
  // Unselected steps of other providers return normally; for those the module guard has to do the
  // refusing.
  if (is_vscode_provider(provider) && !selected) {
    throw std::runtime_error("VS Code install-step " + feature +
                             " has no selected provider manifest authorization.");
  }
}

}  // namespace tamrel
