// The guards every installer command shares: a provider module's features run only when the
// package passed that module's flag, a Cursor change only after a successful Cursor preflight,
// and each install step records which provider it touched in a provider selection manifest.
#pragma once

#include <filesystem>
#include <string>

#include "api/machine_service_state.h"
#include "foundation/arguments.h"
#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"

namespace tamrel {

// Each returns after logging "<module>_authorized action=..." when the module's flag is a whole
// argument; otherwise logs "<module>_authorization_failed action=..." and throws the module's
// refusal.
void authorize_codex_module_action(const Arguments& args, InstallerHelperLog& log,
                                   const std::string& action);
void authorize_cursor_module_action(const Arguments& args, InstallerHelperLog& log,
                                    const std::string& action);
void authorize_vscode_copilot_module_action(const Arguments& args, InstallerHelperLog& log,
                                            const std::string& action);
void authorize_vscode_native_module_action(const Arguments& args, InstallerHelperLog& log,
                                           const std::string& action);
void authorize_a2a_action(const Arguments& args, InstallerHelperLog& log,
                          const std::string& action);
// Remote nodes are touched only with "--remote-module-selected".
void authorize_remote_module_action(const Arguments& args, InstallerHelperLog& log,
                                    const std::string& action);

// "cursor-preflight.json" in the install root's "status" folder.
std::filesystem::path cursor_preflight_state_path(const std::filesystem::path& install_root);
// "installer-snapshots/cursor" under the per-user state root; throws as resolve_state_root does.
std::filesystem::path cursor_snapshot_root();
// True only when the preflight state is a regular file (not a link) whose top-level "status" is
// exactly "ready"; an unreadable file is logged and not ready.
bool is_cursor_preflight_ready(const InstallerLayout& layout, InstallerHelperLog& log);
// The same answer, logged as allowed or as skipped with no mutations.
bool check_cursor_module_preflight_gate(const InstallerLayout& layout, const std::string& action,
                                        InstallerHelperLog& log);

// Throws "<label> failed: <message> error_code=<n>" unless the step succeeded.
void require_machine_step_success(const MachineStepResult& result, const std::string& label);

// Writes "provider-selection-<feature>.json" and "provider-selection-latest.json" into the
// install root's "status" folder for a feature that belongs to a provider; a feature of no
// provider writes nothing. Throws before writing when the document does not validate, and after
// writing when a VS Code provider's step lacks its module flag.
void write_provider_selection_manifest(const InstallerLayout& layout, const std::string& feature,
                                       const Arguments& args, InstallerHelperLog& log);

}  // namespace tamrel
