/*
 * Drives the uninstall restore, the cleanup contract and the backup check against a journal and an
 * app folder built in a temporary directory. The fixture plays the install: it backs up the agent
 * host, journals it with the hash of its original bytes and then overwrites it. The tests change
 * the marker, target, journal or backup on disk and compare the thrown message or the last helper
 * log line. Steps within a test build on one another, so their order matters.
 */
#include "installer/vscode/uninstall_restore.h"

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "platform/testing/platform_overrides.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"
#include "support/vscode_install_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// An installation root whose journal records one patched agent host.
struct ContractFixture {
  // Members are initialised in this order: the directory and environment overrides must exist
  // before the paths, the app and the log that are derived from them, and the original bytes are
  // read before the constructor body patches the target.
  testing::CapturedStdout quiet;
  platform::testing::ScopedElevation not_elevated{false};
  TempDir dir;
  ScopedEnv local{"LOCALAPPDATA", dir.path().string()};
  ScopedEnv program_files{"ProgramFiles", std::nullopt};
  ScopedEnv program_files_x86{"ProgramFiles(x86)", std::nullopt};
  fs::path root = dir / "install";
  fs::path journal_path = installation_vscode_journal_path(root);
  fs::path app = testing::make_vscode_app(dir.path());
  fs::path target = testing::agent_host_path(app);
  std::string original = read_file(target);
  VsCodeTransactionJournal journal;
  InstallerHelperLog log = open_helper_log(dir / "logs", {}, "test");

  ContractFixture() {
    journal.transaction_id = "tx1";
    journal.phase = "committed";
    journal.committed = true;
    // The backup is copied while the target still holds its original bytes; once "patched" is
    // written below, the backup is the copy a restore can use.
    const fs::path backup = make_transaction_backup_path(journal_path, target, "tx1");
    copy_transaction_file(target, backup);
    journal.targets.push_back({target, backup, sha256_hex(original), "backup_created"});
    write_vscode_transaction_journal(journal_path, journal);
    write_file(target, "patched");
  }
  std::string last_line() {
    // The line is read back from the log file, so text still buffered in the stream has to reach
    // it first.
    log.stream.flush();
    return testing::helper_log_texts(log.log_path).back();
  }
};

TEST(VsCodeCleanupContract, RequiresTheRestoreOfTheSameTransaction) {
  ContractFixture f;
  EXPECT_EQ(message_of([&] { verify_vscode_cleanup_restore_contract(f.root, f.log); }),
            "VS Code uninstall restore marker is missing: " +
                uninstall_restore_marker_path(f.journal_path).string());

  // Replaces "patched" with the backup's bytes and leaves the marker for tx1 whose absence was
  // refused above.
  restore_vscode_uninstall(f.journal_path, f.log);
  EXPECT_EQ(read_file(f.target), f.original);
  verify_vscode_cleanup_restore_contract(f.root, f.log);
  EXPECT_EQ(f.last_line(),
            "vscode_cleanup_restore_contract status=clean transaction_id=tx1 "
            "restored_target_count=1 absent_target_count=0");

  // Edited after the restore.
  write_file(f.target, "edited");
  // The marker still matches the journal, but the contract also hashes the target again, so a
  // changed file is refused.
  EXPECT_EQ(message_of([&] { verify_vscode_cleanup_restore_contract(f.root, f.log); }),
            "VS Code restore target hash mismatch: " + f.target.string());
  write_file(f.target, f.original);

  // A later transaction makes the marker stale.
  VsCodeTransactionJournal later = f.journal;
  later.transaction_id = "tx2";
  write_vscode_transaction_journal(f.journal_path, later);
  // The marker was written for tx1 and the journal now says tx2, so the restore it proves belongs
  // to another transaction.
  EXPECT_EQ(message_of([&] { verify_vscode_cleanup_restore_contract(f.root, f.log); }),
            "VS Code uninstall restore marker does not match the active transaction: " +
                uninstall_restore_marker_path(f.journal_path).string());
  later.transaction_id = "tx1";
  later.targets.push_back(later.targets[0]);
  write_vscode_transaction_journal(f.journal_path, later);
  // The ids agree again, but the journal lists two targets while the marker counted one.
  EXPECT_EQ(message_of([&] { verify_vscode_cleanup_restore_contract(f.root, f.log); }),
            "VS Code uninstall restore marker target count does not match the active "
            "transaction: " +
                uninstall_restore_marker_path(f.journal_path).string());

  // Without targets the marker is not needed.
  later.targets.clear();
  write_vscode_transaction_journal(f.journal_path, later);
  fs::remove(uninstall_restore_marker_path(f.journal_path));
  // With the marker deleted, passing here shows that an empty target list is decided before the
  // marker is looked for.
  verify_vscode_cleanup_restore_contract(f.root, f.log);
  EXPECT_EQ(f.last_line(),
            "vscode_cleanup_restore_contract status=clean reason=no_mutated_targets "
            "transaction_id=tx1");
  fs::remove(f.journal_path);
  // Without a journal there is nothing to restore, which is logged as not_owned and is no error.
  verify_vscode_cleanup_restore_contract(f.root, f.log);
  EXPECT_EQ(f.last_line(),
            "vscode_cleanup_restore_contract status=not_owned reason=journal_absent");
}

TEST(VsCodeCleanupContract, BackupPreservationListsVerifiedBackups) {
  ContractFixture f;
  EXPECT_EQ(verify_vscode_transaction_backups(f.root, f.log),
            PathList{f.journal.targets[0].backup_path});
  EXPECT_EQ(f.last_line(),
            "VS Code transaction backup preservation: verified protected_backup_count=1 "
            "transaction_id=tx1");
  fs::remove(f.journal.targets[0].backup_path);
  // The check fails on a missing backup and does not shorten the list, so the caller never gets a
  // partial set to protect.
  EXPECT_EQ(message_of([&] { verify_vscode_transaction_backups(f.root, f.log); }),
            "VS Code transaction backup is missing: " + f.journal.targets[0].backup_path.string());
  // A deleted backup stops the uninstall restore before any target is touched.
  EXPECT_EQ(message_of([&] { restore_vscode_uninstall(f.journal_path, f.log); }),
            "VS Code transaction backup is missing: " + f.journal.targets[0].backup_path.string());
  EXPECT_EQ(read_file(f.target), "patched");
  EXPECT_FALSE(fs::exists(uninstall_restore_marker_path(f.journal_path)));
  fs::remove(f.journal_path);
  // An absent journal gives an empty list, unlike an absent backup, which throws.
  EXPECT_TRUE(verify_vscode_transaction_backups(f.root, f.log).empty());
  EXPECT_EQ(f.last_line(), "VS Code transaction backup preservation: no active journal.");
  // An empty path is refused outright and not taken for an absent journal.
  EXPECT_EQ(message_of([&] { restore_vscode_uninstall({}, f.log); }),
            "VS Code uninstall restore requires --journal-path.");
}

}  // namespace
}  // namespace tamrel
