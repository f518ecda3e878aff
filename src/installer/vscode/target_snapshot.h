// The first stage of a VS Code patch run: the VS Code installations of the user and the
// machine, their application roots, the two patch targets of each (listed even when missing,
// each diagnosed), the user extension folders and the running VS Code processes. It only reads;
// the later stages learn everything about the target files from this one record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "installer/core/installer_files.h"
#include "installer/vscode/target_diagnosis.h"

namespace tamrel {

struct VsCodeSnapshotOptions {
  bool discover_installations = false;
  bool collect_extension_roots = false;
  bool collect_running_processes = false;
  PathList app_roots;  // examined before the discovered ones
  PathList agent_host_main_targets;
  PathList copilot_sdk_targets;
};

struct VsCodeApp {
  std::filesystem::path app_root;
  bool app_root_exists = false;
  std::vector<VsCodePatchTarget> targets;  // agent_host_main, then copilot_sdk
  std::vector<std::string> issues;
};

struct VsCodeProcessRecord {
  std::uint32_t pid = 0;
  std::string exe_name;  // as the process table reports it
  std::filesystem::path image_path;
};

struct VsCodeSnapshot {
  std::string collected_at;
  std::vector<VsCodeApp> apps;
  std::vector<VsCodePatchTarget> targets;
  PathList extension_roots;
  std::vector<VsCodeProcessRecord> running_processes;
  std::vector<std::string> issues;
};

// Throws the file-system error of a status that cannot be determined at all (a missing path
// is no error); a failure inside one target's diagnosis stays in that target.
VsCodeSnapshot collect_vscode_snapshot(const VsCodeSnapshotOptions& options);
// Candidate install folders (editor_install_folders); they need not exist.
PathList vscode_install_roots();
// Existing "resources/app" folders: the install folder's own first, then its sub-folders' in
// key order.
PathList vscode_app_roots(const PathList& install_roots);
// Empty for the unknown role.
std::filesystem::path vscode_target_path(const std::filesystem::path& app_root,
                                         VsCodeTargetRole role);
PathList vscode_extension_roots();
// Never throws; an unreadable process table gives an empty list.
std::vector<VsCodeProcessRecord> find_running_vscode_processes();
std::string normalized_path_key(const std::filesystem::path& path);

}  // namespace tamrel
