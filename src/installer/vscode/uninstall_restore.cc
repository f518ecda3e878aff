/*
 * Puts VS Code's files back on uninstall and later proves that this was done.
 * restore_vscode_uninstall reads the journal, restores its targets, checks their hashes and last
 * of all writes a marker beside the journal. The cleanup check wants journal, marker and files to
 * agree, so it has to run after the restore, while the backup check needs the backups still in
 * place. These steps share no state in memory: they meet through the journal and marker on disk.
 * Without a journal they log that and return; a failed check throws.
 */
#include "installer/vscode/uninstall_restore.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include "foundation/digest.h"
#include "foundation/file_publish.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Throws the file-system error "status" for anything but absence.
bool journal_present(const fs::path& journal_path) {
  return is_existing_regular_file(journal_path);
}

}  // namespace

fs::path uninstall_restore_marker_path(const fs::path& journal_path) {
  return journal_path.parent_path() / kVsCodeUninstallMarkerName;
}

// An empty install root falls back to the state root. For the root /opt/t the result is
// /opt/t/status/vscode-patch-transaction.json.
fs::path installation_vscode_journal_path(const fs::path& install_root) {
  const fs::path root = install_root.empty() ? resolve_state_root() : install_root;
  return root / "status" / kVsCodeJournalFileName;
}

// Keeps the journal's order and any duplicates, and leaves out entries without a backup path, so
// the list can be shorter than the targets.
PathList transaction_backup_paths(const VsCodeTransactionJournal& journal) {
  PathList paths;
  for (const VsCodeTransactionTarget& target : journal.targets) {
    if (!target.backup_path.empty()) paths.push_back(target.backup_path);
  }
  return paths;
}

// Stops at the first target that is incomplete, altered or, unless allow_absent is set, missing.
// On return the two counts add up to the number of targets: of three targets with one deleted, two
// are restored and one is absent.
UninstallRestoreCounts verify_restored_targets(const VsCodeTransactionJournal& journal,
                                               bool allow_absent) {
  UninstallRestoreCounts counts;
  for (const VsCodeTransactionTarget& target : journal.targets) {
    if (target.target_path.empty() || target.before_sha256.empty()) {
      throw std::runtime_error("VS Code transaction journal contains an incomplete restore target");
    }
    if (is_existing_regular_file(target.target_path)) {
      // Both sides are lower-cased because the journal may record a hash in upper case.
      if (to_lower_ascii(sha256_file_hex(target.target_path)) !=
          to_lower_ascii(target.before_sha256)) {
        throw std::runtime_error("VS Code restore target hash mismatch: " +
                                 target.target_path.string());
      }
      ++counts.restored_target_count;
    } else if (allow_absent) {
      ++counts.absent_target_count;
    } else {
      throw std::runtime_error("VS Code restore target is missing: " + target.target_path.string());
    }
  }
  return counts;
}

void write_uninstall_restore_marker(const fs::path& journal_path,
                                    const VsCodeTransactionJournal& journal,
                                    const UninstallRestoreCounts& counts) {
  const fs::path marker = uninstall_restore_marker_path(journal_path);
  const fs::path folder = marker.parent_path();
  // A journal path that is a bare file name has no parent folder, so there is nothing to create.
  if (!folder.empty()) {
    if (platform::SysError error = platform::create_private_directories(folder)) {
      throw fs::filesystem_error("create_directories", folder,
                                 std::error_code(error.code, std::system_category()));
    }
  }
  const auto q = [](const std::string& text) { return "\"" + json_escape(text) + "\""; };
  std::string text = "{\n";
  text += "  \"schema_version\": \"1\",\n";
  text += "  \"transaction_id\": " + q(journal.transaction_id) + ",\n";
  text += "  \"restored\": true,\n";
  // The counts are written as JSON strings, while restored is a bare boolean.
  // verify_uninstall_restore_marker reads target_count as a string, so a bare number here would
  // need a change there too.
  text += "  \"target_count\": " + q(std::to_string(journal.targets.size())) + ",\n";
  text += "  \"restored_target_count\": " + q(std::to_string(counts.restored_target_count)) + ",\n";
  text += "  \"absent_target_count\": " + q(std::to_string(counts.absent_target_count)) + "\n";
  text += "}\n";
  publish_file_or_throw(marker, text, "could not write VS Code uninstall restore marker");
}

// Ties the marker to this journal by transaction id and number of targets, so a marker left by
// another transaction does not count. A marker saying "3" beside a journal with two targets
// throws. The restored and absent counts are not compared.
void verify_uninstall_restore_marker(const fs::path& journal_path,
                                     const VsCodeTransactionJournal& journal) {
  const fs::path marker = uninstall_restore_marker_path(journal_path);
  if (!is_existing_regular_file(marker)) {
    throw std::runtime_error("VS Code uninstall restore marker is missing: " + marker.string());
  }
  std::string error;
  const std::string text = read_file_text(marker, &error);
  if (!error.empty()) {
    throw std::runtime_error("could not read VS Code transaction journal: " + marker.string());
  }
  if (!json_bool_field(text, "restored", false) ||
      json_string_field(text, "transaction_id") != journal.transaction_id) {
    throw std::runtime_error(
        "VS Code uninstall restore marker does not match the active transaction: " +
        marker.string());
  }
  if (json_string_field(text, "target_count") != std::to_string(journal.targets.size())) {
    throw std::runtime_error(
        "VS Code uninstall restore marker target count does not match the active transaction: " +
        marker.string());
  }
}

void restore_vscode_uninstall(const fs::path& journal_path, InstallerHelperLog& log) {
  if (journal_path.empty()) {
    throw std::runtime_error("VS Code uninstall restore requires --journal-path.");
  }
  if (!journal_present(journal_path)) {
    write_helper_log_line(log, "vscode_uninstall_restore_not_owned reason=journal_absent path=" +
                                   journal_path.string());
    return;
  }
  const VsCodeTransactionJournal journal = read_vscode_transaction_journal(journal_path);
  if (journal.targets.empty()) {
    // Nothing was changed, yet a marker with empty counts is still written. The cleanup check
    // returns before it looks for a marker in this case.
    write_uninstall_restore_marker(journal_path, journal, {});
    write_helper_log_line(
        log, "vscode_uninstall_restore_noop reason=journal_has_no_mutated_targets transaction_id=" +
                 journal.transaction_id);
    return;
  }
  // The flag skips targets that no longer exist, so uninstalling does not bring deleted VS Code
  // files back. The check below must allow absent targets for the same reason.
  restore_vscode_transaction_targets(journal_path, journal, true);
  const UninstallRestoreCounts counts = verify_restored_targets(journal, true);
  // Hashes the files once more for the log, so the logged value is what the disk holds; a file
  // altered since the check above still throws.
  for (const VsCodeTransactionTarget& target : journal.targets) {
    if (!is_existing_regular_file(target.target_path)) {
      write_helper_log_line(
          log, "vscode_uninstall_restore_target_absent path=" + target.target_path.string());
      continue;
    }
    const std::string hash = to_lower_ascii(sha256_file_hex(target.target_path));
    if (hash != to_lower_ascii(target.before_sha256)) {
      throw std::runtime_error("VS Code uninstall restore hash mismatch: " +
                               target.target_path.string());
    }
    write_helper_log_line(
        log, "vscode_uninstall_restored path=" + target.target_path.string() + " sha256=" + hash);
  }
  // Written last, because the marker claims success: if a step above throws, this run leaves no
  // new marker for the cleanup check to accept.
  write_uninstall_restore_marker(journal_path, journal, counts);
  write_helper_log_line(log,
                        "vscode_uninstall_restore_completed restored_target_count=" +
                            std::to_string(counts.restored_target_count) +
                            " absent_target_count=" + std::to_string(counts.absent_target_count) +
                            " marker=" + uninstall_restore_marker_path(journal_path).string());
}

void verify_vscode_cleanup_restore_contract(const fs::path& install_root, InstallerHelperLog& log) {
  const fs::path journal_path = installation_vscode_journal_path(install_root);
  if (!journal_present(journal_path)) {
    write_helper_log_line(log,
                          "vscode_cleanup_restore_contract status=not_owned reason=journal_absent");
    return;
  }
  const VsCodeTransactionJournal journal = read_vscode_transaction_journal(journal_path);
  if (journal.targets.empty()) {
    write_helper_log_line(log,
                          "vscode_cleanup_restore_contract status=clean reason=no_mutated_targets "
                          "transaction_id=" +
                              journal.transaction_id);
    return;
  }
  verify_uninstall_restore_marker(journal_path, journal);
  // The marker alone is not enough, since a target may have been altered after it was written. The
  // files are therefore hashed again; deleted ones are still allowed.
  const UninstallRestoreCounts counts = verify_restored_targets(journal, true);
  write_helper_log_line(
      log, "vscode_cleanup_restore_contract status=clean transaction_id=" + journal.transaction_id +
               " restored_target_count=" + std::to_string(counts.restored_target_count) +
               " absent_target_count=" + std::to_string(counts.absent_target_count));
}

// Returns the backup paths to be preserved, or an empty list when there is no journal or it has no
// targets. One missing or altered backup throws, so the caller does not get a partial list.
PathList verify_vscode_transaction_backups(const fs::path& install_root, InstallerHelperLog& log) {
  const fs::path journal_path = installation_vscode_journal_path(install_root);
  if (!journal_present(journal_path)) {
    write_helper_log_line(log, "VS Code transaction backup preservation: no active journal.");
    return {};
  }
  const VsCodeTransactionJournal journal = read_vscode_transaction_journal(journal_path);
  if (journal.targets.empty()) {
    write_helper_log_line(
        log, "VS Code transaction backup preservation: journal has no restore targets.");
    return {};
  }
  verify_transaction_backups(journal);
  PathList paths = transaction_backup_paths(journal);
  write_helper_log_line(
      log, "VS Code transaction backup preservation: verified protected_backup_count=" +
               std::to_string(paths.size()) + " transaction_id=" + journal.transaction_id);
  return paths;
}

}  // namespace tamrel
