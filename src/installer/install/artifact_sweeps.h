// Sweeps that delete files by name rule from a folder tree: backup leftovers under the install
// root and in VS Code's installation folders, and program files the install root must not hold.
// Folders are walked, never deleted, and no link is followed below the root.
#pragma once

#include <filesystem>

#include "installer/core/helper_log.h"
#include "installer/core/installer_files.h"

namespace tamrel {

// Deletes what the installer's own steps leave under `root`: temporary copies
// ("<name>.tmp.<32 hex>") of the files it places (those its record names, the programs and the
// manifest) beside them, and in its "status" folder the VS Code transaction backups and
// temporary files; no other file, and never through a link. The preserved paths (compared
// case-folded) stay. Backup-like and temporary names it did not place stay and are named in one
// "Kept ..." line. A file that cannot go is a warning line; a walk error throws.
void remove_forbidden_backup_artifacts(const std::filesystem::path& root, InstallerHelperLog& log,
                                       const PathList& preserved_paths);
// Deletes files named like "tamrel-backup" or "tamrel_backup" from every VS Code installation
// folder; failures are warning lines.
void remove_vscode_backup_artifacts(InstallerHelperLog& log);
// In `root`/bin and `root`/bin/retired-runtime, deletes the files that the installer's record
// names and that still match it, and the exact leftovers of placing one of the allowed programs
// ("<name>.tmp.<32 hex>", "retired-runtime/<name>-<32 hex>.retired"); the allowed paths stay, and
// so does every other file, named in one "Kept ..." line. An emptied "retired-runtime" goes.
// No link is followed. Throws "could not remove unexpected installed EXE: <path>: <message>" at
// the first file that cannot go.
void remove_unexpected_installed_executables(const std::filesystem::path& root,
                                             const PathList& allowed_paths,
                                             InstallerHelperLog& log);
// The leftovers of placing `programs` in "bin" and "bin/retired-runtime", for the cleanup, which
// removes the recorded files itself and names what stays.
void remove_placed_programs(const std::filesystem::path& root, const PathList& programs,
                            InstallerHelperLog& log);

// The VS Code installation folders, each once (editor_install_folders).
PathList vscode_installation_directories();

}  // namespace tamrel
