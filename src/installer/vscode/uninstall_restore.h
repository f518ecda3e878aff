// Giving VS Code its original bytes back at uninstall: the restore that leaves a marker beside
// the journal, the cleanup contract that requires that marker before anything is deleted, and
// the check that keeps the journal's backups when the prepare step clears old ones.
#pragma once

#include <cstdint>
#include <filesystem>

#include "installer/core/helper_log.h"
#include "installer/core/installer_files.h"
#include "installer/vscode/transaction_journal.h"

namespace tamrel {

struct UninstallRestoreCounts {
  std::uint64_t restored_target_count = 0;
  std::uint64_t absent_target_count = 0;
};

inline constexpr const char* kVsCodeUninstallMarkerName = "vscode-patch-uninstall-restored.json";

std::filesystem::path uninstall_restore_marker_path(const std::filesystem::path& journal_path);
// The journal of an installation root (empty: the user state root).
std::filesystem::path installation_vscode_journal_path(const std::filesystem::path& install_root);

void restore_vscode_uninstall(const std::filesystem::path& journal_path, InstallerHelperLog& log);
void verify_vscode_cleanup_restore_contract(const std::filesystem::path& install_root,
                                            InstallerHelperLog& log);
PathList verify_vscode_transaction_backups(const std::filesystem::path& install_root,
                                           InstallerHelperLog& log);

UninstallRestoreCounts verify_restored_targets(const VsCodeTransactionJournal& journal,
                                               bool allow_absent);
void write_uninstall_restore_marker(const std::filesystem::path& journal_path,
                                    const VsCodeTransactionJournal& journal,
                                    const UninstallRestoreCounts& counts);
void verify_uninstall_restore_marker(const std::filesystem::path& journal_path,
                                     const VsCodeTransactionJournal& journal);
PathList transaction_backup_paths(const VsCodeTransactionJournal& journal);

}  // namespace tamrel
