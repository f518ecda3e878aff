// Sweeps that delete files by name rule from a folder tree: backup leftovers under the install
// root and in VS Code's installation folders, and program files the install root must not hold.
// Folders are walked, never deleted, and no link is followed below the root.
#pragma once

#include <filesystem>

#include "installer/core/helper_log.h"
#include "installer/core/installer_files.h"

namespace tamrel {

// Deletes what the installer's own steps can leave under `root`: patch backups (a name with
// "tamrel-backup" or "tamrel_backup", any case), VS Code transaction backups in the status folder,
// and temporary copies ("<name>.tmp.<32 hex>") in "bin", "status" and "codex" or of the
// manifest; never other files of the state root. The preserved paths (compared case-folded)
// stay. A file that cannot go is a warning line; a walk error throws.
void remove_forbidden_backup_artifacts(const std::filesystem::path& root, InstallerHelperLog& log,
                                       const PathList& preserved_paths);
// Deletes files named like "tamrel-backup" or "tamrel_backup" from every VS Code installation
// folder; failures are warning lines.
void remove_vscode_backup_artifacts(InstallerHelperLog& log);
// Deletes every program file (a regular file with an execute bit) in `root`/bin or
// `root`/bin/retired-runtime that is not one of the allowed paths. Throws "could not remove
// unexpected installed EXE: <path>: <message>" at the first file that cannot go.
void remove_unexpected_installed_executables(const std::filesystem::path& root,
                                             const PathList& allowed_paths,
                                             InstallerHelperLog& log);

// The VS Code installation folders, each once (editor_install_folders).
PathList vscode_installation_directories();

}  // namespace tamrel
