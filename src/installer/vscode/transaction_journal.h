// The VS Code patch transaction's journal: which VS Code files a run changed and where the
// copies of their earlier bytes lie. It is the crash-recovery record, so it is only ever
// replaced whole; its backups are restored only over discovered VS Code patch targets.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "installer/core/installer_files.h"

namespace tamrel {

struct VsCodeTransactionTarget {
  std::filesystem::path target_path;
  std::filesystem::path backup_path;
  std::string before_sha256;
  std::string phase;
};

struct VsCodeTransactionJournal {
  std::string transaction_id;
  std::string phase;
  bool selected = false;
  bool committed = false;
  std::string failure_reason;
  std::vector<VsCodeTransactionTarget> targets;
};

inline constexpr const char* kVsCodeJournalFileName = "vscode-patch-transaction.json";
inline constexpr const char* kVsCodeBackupFolderName = "vscode-patch-backups";

std::filesystem::path default_vscode_journal_path();
// A missing file reads as the empty journal; a text that does not parse keeps only the targets
// that the scan finds. Throws "could not read VS Code transaction journal: <path>".
VsCodeTransactionJournal read_vscode_transaction_journal(const std::filesystem::path& path);
std::string format_vscode_transaction_journal(const VsCodeTransactionJournal& journal);
// Atomic replace: a crash leaves the old or the new journal. Throws the file-system error
// "create_directories" or "could not write VS Code transaction journal: <path>".
void write_vscode_transaction_journal(const std::filesystem::path& path,
                                      const VsCodeTransactionJournal& journal);
void commit_vscode_transaction(const std::filesystem::path& path,
                               VsCodeTransactionJournal& journal);
bool is_active_vscode_transaction(const VsCodeTransactionJournal& journal);

// "<folder of the journal>/vscode-patch-backups/<id>/<name>.<16 hex of the path key>.backup".
std::filesystem::path make_transaction_backup_path(const std::filesystem::path& journal_path,
                                                   const std::filesystem::path& target_path,
                                                   const std::string& transaction_id);
void copy_transaction_file(const std::filesystem::path& source,
                           const std::filesystem::path& destination);
void restore_transaction_file(const std::filesystem::path& backup,
                              const std::filesystem::path& target);
// Throws "could not read VS Code patch target: <path>".
std::string read_patch_target(const std::filesystem::path& path);
// Atomic replace keeping the file's mode; throws "could not write VS Code patch target: <path>".
void write_patch_target(const std::filesystem::path& path, const std::string& text);

// Every entry complete and every backup present with its recorded hash.
void verify_transaction_backups(const VsCodeTransactionJournal& journal);
// Throws "VS Code transaction journal names a file that is not a discovered VS Code patch
// target: <path>" unless the target is an agent host or SDK path of an application root found
// now, its backup lies in the journal's backup folder of this transaction, neither is a link,
// and, when elevated, the journal and backup belong to the target's owner or to root.
void require_restorable_vscode_target(const std::filesystem::path& journal_path,
                                      const VsCodeTransactionJournal& journal,
                                      const VsCodeTransactionTarget& target,
                                      const PathList& discovered_targets, bool elevated);
// The agent host and SDK paths of every VS Code application root found now.
PathList discovered_vscode_patch_targets();
// Verifies every backup and refuses every target it would restore before copying anything, then
// restores and verifies each target; `only_existing` skips targets that are no regular file now.
void restore_vscode_transaction_targets(const std::filesystem::path& journal_path,
                                        const VsCodeTransactionJournal& journal,
                                        bool only_existing);
void restore_uncommitted_vscode_transaction(const std::filesystem::path& journal_path,
                                            const VsCodeTransactionJournal& journal);

}  // namespace tamrel
