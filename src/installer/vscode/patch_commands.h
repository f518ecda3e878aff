// The VS Code patch entry points of the installer: the install feature and "patch-vscode", which
// run the whole intelligence pipeline (baseline restore, snapshot, plan, simulation, evidence,
// transaction), the diagnosis of every discovered agent host, and the uninstall restore command.
#pragma once

#include <filesystem>
#include <vector>

#include "foundation/arguments.h"
#include "installer/core/helper_log.h"
#include "installer/providers/patch_targets.h"

namespace tamrel {

inline constexpr const char* kVsCodeEvidenceFileName = "vscode-patch-evidence.jsonl";

// The folder of the run's journal and evidence: that of the status path, or of the default
// status document when none is given.
std::filesystem::path vscode_patch_run_folder(const std::filesystem::path& status_path);

// Throws, after writing the "fatal" status, when this user cannot replace a file the patch
// would write (VS Code in a root-owned /usr/share/code), or when another account's VS Code runs
// from a folder the patch writes in: checked before VS Code is closed.
void refuse_unwritable_vscode_patch_targets(const std::vector<VsCodeAgentHostTarget>& targets,
                                            const std::filesystem::path& status_path,
                                            InstallerHelperLog& log);
int install_vscode_copilot_patch(InstallerHelperLog& log, const std::filesystem::path& status_path);
void run_vscode_intelligence(InstallerHelperLog& log, const std::filesystem::path& status_path);
int run_patch_vscode_command(const Arguments& args, InstallerHelperLog& log);
int run_diagnose_vscode_patch_command(InstallerHelperLog& log);
int run_restore_vscode_uninstall_command(const Arguments& args, InstallerHelperLog& log);

}  // namespace tamrel
