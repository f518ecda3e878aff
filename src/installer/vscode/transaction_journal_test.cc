/*
 * Tests the journal through its public functions, on real files in temporary folders. One group
 * writes, damages and reads back journals built by journal_with, whose paths are mere text unless
 * a test replaces them. The restore group starts from RestoreFixture, which builds a VS Code tree,
 * backs up one agent host and then overwrites it, so that a test can spoil the setup and see the
 * restore refuse. The last test forks a writer and kills it to check that the journal on disk is
 * whole.
 */
#include "installer/vscode/transaction_journal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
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

// Builds a journal in memory, with made-up paths that no restore could use. The targets share one
// backup path and differ in target path: journal_with(2) gives /vs/app/f0.js and /vs/app/f1.js.
VsCodeTransactionJournal journal_with(std::size_t count) {
  VsCodeTransactionJournal journal;
  journal.transaction_id = "t1";
  journal.phase = "applying";
  journal.selected = true;
  for (std::size_t i = 0; i < count; ++i) {
    journal.targets.push_back({"/vs/app/f" + std::to_string(i) + ".js",
                               "/s/vscode-patch-backups/t1/f.backup", std::string(64, 'a'),
                               "backup_created"});
  }
  return journal;
}

// The text is compared byte for byte, so a change of spacing, field order or escaping in the
// writer must be made here too.
TEST(VsCodeTransactionJournal, WrittenLayoutReadsBack) {
  TempDir dir;
  const fs::path path = dir / "status" / "vscode-patch-transaction.json";
  VsCodeTransactionJournal journal = journal_with(2);
  journal.failure_reason = "a \"b\"";
  journal.targets[1].target_path = "/vs/app/two\\x.js";
  write_vscode_transaction_journal(path, journal);
  const std::string a = std::string(64, 'a');
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"schema_version\": \"1\",\n"
            "  \"transaction_id\": \"t1\",\n"
            "  \"phase\": \"applying\",\n"
            "  \"selected\": true,\n"
            "  \"committed\": false,\n"
            "  \"failure_reason\": \"a \\\"b\\\"\",\n"
            "  \"targets\": [\n"
            "    {\"target_path\":\"/vs/app/f0.js\",\"backup_path\":\"/s/vscode-patch-backups/t1/"
            "f.backup\",\"before_sha256\":\"" +
                a +
                "\",\"phase\":\"backup_created\"},\n"
                "    {\"target_path\":\"/vs/app/two\\\\x.js\",\"backup_path\":\"/s/vscode-patch-"
                "backups/t1/f.backup\",\"before_sha256\":\"" +
                a +
                "\",\"phase\":\"backup_created\"}\n"
                "  ]\n"
                "}\n");
  const VsCodeTransactionJournal back = read_vscode_transaction_journal(path);
  EXPECT_EQ(back.transaction_id, "t1");
  EXPECT_EQ(back.failure_reason, "a \"b\"");
  EXPECT_TRUE(back.selected);
  EXPECT_FALSE(back.committed);
  ASSERT_EQ(back.targets.size(), 2u);
  EXPECT_EQ(back.targets[1].target_path, fs::path("/vs/app/two\\x.js"));
  EXPECT_TRUE(is_active_vscode_transaction(back));

  commit_vscode_transaction(path, journal);
  EXPECT_FALSE(is_active_vscode_transaction(read_vscode_transaction_journal(path)));
  EXPECT_EQ(read_vscode_transaction_journal(path).phase, "committed");
  journal.targets.clear();
  write_vscode_transaction_journal(path, journal);
  EXPECT_NE(read_file(path).find("\"targets\": [\n  ]\n}"), std::string::npos);
}

TEST(VsCodeTransactionJournal, MissingAndDamagedJournals) {
  TempDir dir;
  const VsCodeTransactionJournal missing = read_vscode_transaction_journal(dir / "none.json");
  EXPECT_TRUE(missing.transaction_id.empty());
  EXPECT_TRUE(missing.targets.empty());
  EXPECT_FALSE(is_active_vscode_transaction(missing));

  // Cut short: the header no longer parses, yet the complete targets are still found.
  const std::string whole = format_vscode_transaction_journal(journal_with(3));
  // rfind finds the third entry, and 20 more characters end inside its path, just after /vs/. That
  // string is left open, so the third entry is lost while f0 and f1 stand complete before it.
  write_file(dir / "cut.json", whole.substr(0, whole.rfind("{\"target_path\"") + 20));
  const VsCodeTransactionJournal cut = read_vscode_transaction_journal(dir / "cut.json");
  EXPECT_TRUE(cut.transaction_id.empty());
  EXPECT_FALSE(cut.committed);
  ASSERT_EQ(cut.targets.size(), 2u);
  EXPECT_EQ(cut.targets[1].target_path, fs::path("/vs/app/f1.js"));
  EXPECT_EQ(cut.targets[1].before_sha256, std::string(64, 'a'));
}

TEST(VsCodeTransactionJournal, BracesInPathsAndReasonsKeepEveryEntry) {
  TempDir dir;
  const fs::path path = dir / "j.json";
  VsCodeTransactionJournal journal = journal_with(3);
  // The closing brace comes before the opening one, so a scan that counted braces inside strings
  // would end this entry within its path and lose the backup path and hash.
  journal.targets[0].target_path = "/vs/app/odd}name{.js";
  journal.targets[1].backup_path = "/s/vscode-patch-backups/t1/}.backup";
  // A reason that quotes a journal names no target of its own.
  journal.failure_reason = R"({"targets":[{"target_path":"/etc/passwd"}]})";
  write_vscode_transaction_journal(path, journal);
  const VsCodeTransactionJournal back = read_vscode_transaction_journal(path);
  // Three, not four: the failure reason stands before the targets in the file, and the entry
  // quoted in it must be read as plain text.
  ASSERT_EQ(back.targets.size(), 3u);
  EXPECT_EQ(back.targets[0].target_path, fs::path("/vs/app/odd}name{.js"));
  EXPECT_EQ(back.targets[0].backup_path, fs::path("/s/vscode-patch-backups/t1/f.backup"));
  EXPECT_EQ(back.targets[0].before_sha256, std::string(64, 'a'));
  EXPECT_EQ(back.targets[1].backup_path, fs::path("/s/vscode-patch-backups/t1/}.backup"));
  EXPECT_EQ(back.targets[2].phase, "backup_created");

  // Cut inside the last entry, after a "}" in its path: the whole entries before it remain.
  journal.targets[2].target_path = "/vs/app/late}.js";
  write_vscode_transaction_journal(path, journal);
  const std::string text = read_file(path);
  // Adding 5 keeps the brace of late}, so the file ends at a character that looks like the end of
  // an entry. The path string is still open there, so two targets are expected, not a half-filled
  // third.
  write_file(path, text.substr(0, text.find("late}") + 5));
  const VsCodeTransactionJournal cut = read_vscode_transaction_journal(path);
  ASSERT_EQ(cut.targets.size(), 2u);
  EXPECT_EQ(cut.targets[0].target_path, fs::path("/vs/app/odd}name{.js"));
  EXPECT_EQ(cut.targets[1].before_sha256, std::string(64, 'a'));
}

// The id names the folder and the file name keeps the target's spelling, but the hash is taken of
// a lower-cased path without the /./ step. Targets with the same file name in different folders
// thus get different backup names.
TEST(VsCodeTransactionJournal, BackupPathIsNamedByTargetAndPathKey) {
  const fs::path backup =
      make_transaction_backup_path("/state/status/j.json", "/VS/App/./x/agentHostMain.js", "id7");
  EXPECT_EQ(backup.parent_path(), fs::path("/state/status/vscode-patch-backups/id7"));
  EXPECT_EQ(
      backup.filename().string(),
      "agentHostMain.js." + sha256_hex("/vs/app/x/agenthostmain.js").substr(0, 16) + ".backup");
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(VsCodeTransactionJournal, BackupChecksNameTheirFault) {
  TempDir dir;
  write_file(dir / "b", "original");
  VsCodeTransactionJournal journal = journal_with(1);
  journal.targets[0].backup_path = dir / "b";
  journal.targets[0].before_sha256 = upper(sha256_hex("original"));
  EXPECT_EQ(message_of([&] { verify_transaction_backups(journal); }), "(nothing raised)");
  journal.targets[0].before_sha256 = sha256_hex("other");
  EXPECT_EQ(message_of([&] { verify_transaction_backups(journal); }),
            "VS Code transaction backup hash mismatch for " + (dir / "b").string());
  journal.targets[0].backup_path = dir / "gone";
  EXPECT_EQ(message_of([&] { verify_transaction_backups(journal); }),
            "VS Code transaction backup is missing: " + (dir / "gone").string());
  // The backup path still names a missing file, so this also fixes the order of the checks: an
  // entry without a hash is reported as incomplete before its backup is looked for.
  journal.targets[0].before_sha256.clear();
  EXPECT_EQ(message_of([&] { verify_transaction_backups(journal); }),
            "VS Code transaction journal contains an incomplete restore target");
}

// A journal of the discovered VS Code installation with one patched agent host.
struct RestoreFixture {
  // Members initialise in the order of declaration, and later ones use earlier ones: the
  // environment needs the folder, target needs app, and original must be read before the
  // constructor overwrites the target. Elevation starts off, so the owner checks stay out of the
  // other tests even when root runs them.
  platform::testing::ScopedElevation not_elevated{false};
  TempDir dir;
  ScopedEnv local{"LOCALAPPDATA", dir.path().string()};
  ScopedEnv program_files{"ProgramFiles", std::nullopt};
  ScopedEnv program_files_x86{"ProgramFiles(x86)", std::nullopt};
  fs::path app = testing::make_vscode_app(dir.path());
  fs::path target = testing::agent_host_path(app);
  fs::path journal_path = dir / "Tamrel" / "status" / "vscode-patch-transaction.json";
  std::string original = read_file(target);
  VsCodeTransactionJournal journal;

  RestoreFixture() {
    journal.transaction_id = "tx1";
    journal.phase = "applying";
    // The backup must be copied while the target still holds its original bytes, before "patched"
    // is written below. The journal itself stays in memory; a test that needs it on disk writes
    // it.
    const fs::path backup = make_transaction_backup_path(journal_path, target, "tx1");
    copy_transaction_file(target, backup);
    journal.targets.push_back({target, backup, sha256_hex(original), "backup_created"});
    write_file(target, "patched");
  }
};

TEST(VsCodeTransactionRestore, PutsDiscoveredTargetsBack) {
  RestoreFixture fixture;
  restore_vscode_transaction_targets(fixture.journal_path, fixture.journal, false);
  EXPECT_EQ(read_file(fixture.target), fixture.original);

  // Only the existing ones when asked; a missing one comes back otherwise.
  fs::remove(fixture.target);
  restore_vscode_transaction_targets(fixture.journal_path, fixture.journal, true);
  EXPECT_FALSE(fs::exists(fixture.target));
  restore_uncommitted_vscode_transaction(fixture.journal_path, fixture.journal);
  EXPECT_EQ(read_file(fixture.target), fixture.original);
  // Made anew, it stays readable for VS Code's user even when root restored it.
  EXPECT_NE(fs::status(fixture.target).permissions() & fs::perms::others_read, fs::perms::none);
}

// Each case spoils a fresh fixture in one way and must get the same refusal, which names the
// target even when the backup is at fault. The backup bytes still match their recorded hash, so it
// is not the hash check that stops the restore.
TEST(VsCodeTransactionRestore, RefusesFilesThatAreNoDiscoveredTarget) {
  const std::string refusal =
      "VS Code transaction journal names a file that is not a discovered VS Code patch target: ";
  struct Case {
    const char* name;
    std::function<void(RestoreFixture&)> spoil;
  };
  const Case cases[] = {
      {"target outside the installations",
       [](RestoreFixture& f) {
         const fs::path victim = f.dir / "home" / ".bashrc";
         write_file(victim, "mine");
         f.journal.targets[0].target_path = victim;
       }},
      {"target beside a discovered one",
       [](RestoreFixture& f) {
         const fs::path victim = f.target.parent_path() / "other.js";
         write_file(victim, "mine");
         f.journal.targets[0].target_path = victim;
       }},
      {"backup outside its folder",
       [](RestoreFixture& f) {
         const fs::path moved = f.dir / "elsewhere.backup";
         fs::copy_file(f.journal.targets[0].backup_path, moved);
         f.journal.targets[0].backup_path = moved;
       }},
      {"backup of another transaction",
       [](RestoreFixture& f) { f.journal.transaction_id = "tx2"; }},
      {"transaction id that climbs out",
       [](RestoreFixture& f) {
         f.journal.transaction_id = "..";
         // This path resolves to a file beside the journal, yet its text begins with the backup
         // folder followed by the id. Comparing the backup's parent with that folder as text would
         // accept it.
         const fs::path up = f.journal_path.parent_path() / "vscode-patch-backups" / ".." / "b";
         fs::copy_file(f.journal.targets[0].backup_path, up);
         f.journal.targets[0].backup_path = up;
       }},
      {"linked backup",
       [](RestoreFixture& f) {
         const fs::path real = f.dir / "real.backup";
         const fs::path backup = f.journal.targets[0].backup_path;
         // A link takes the backup's place, so the path and the bytes read through it are
         // unchanged and the link is the one thing wrong.
         fs::rename(backup, real);
         fs::create_symlink(real, backup);
       }},
      {"linked target",
       [](RestoreFixture& f) {
         const fs::path victim = f.dir / "victim";
         // The victim holds "patched" because the closing check of fixture.target reads through
         // the link and expects that text when nothing was restored.
         write_file(victim, "patched");
         fs::remove(f.target);
         fs::create_symlink(victim, f.target);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreFixture fixture;
    c.spoil(fixture);
    // Taken after the spoiling, since some cases name another target. That file must keep its
    // bytes and the fixture's own target must stay patched, so nothing was copied before the
    // refusal.
    const fs::path named = fixture.journal.targets[0].target_path;
    const std::string before = read_file(named);
    EXPECT_EQ(message_of([&] {
                restore_vscode_transaction_targets(fixture.journal_path, fixture.journal, false);
              }),
              refusal + named.string());
    EXPECT_EQ(read_file(named), before);
    EXPECT_EQ(read_file(fixture.target), "patched");
  }
}

// Run elevated, a backup or journal that another user could have written is no source.
TEST(VsCodeTransactionRestore, ElevatedRestoreRequiresTheTargetOwnersCopies) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  for (const bool journal_of_other_user : {false, true}) {
    RestoreFixture fixture;
    write_vscode_transaction_journal(fixture.journal_path, fixture.journal);
    const fs::path other =
        journal_of_other_user ? fixture.journal_path : fixture.journal.targets[0].backup_path;
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    platform::testing::ScopedElevation elevated(true);
    EXPECT_EQ(message_of([&] {
                restore_vscode_transaction_targets(fixture.journal_path, fixture.journal, false);
              }),
              "VS Code transaction journal names a file that is not a discovered VS Code patch "
              "target: " +
                  fixture.target.string());
    EXPECT_EQ(read_file(fixture.target), "patched");
    // With root as owner again the same call succeeds, which shows that the owner was the reason
    // for the refusal.
    ASSERT_EQ(chown(other.c_str(), 0, 0), 0);
    restore_vscode_transaction_targets(fixture.journal_path, fixture.journal, false);
    EXPECT_EQ(read_file(fixture.target), fixture.original);
  }
}

// The journal is replaced whole: a writer killed at any moment leaves the old or the new one.
TEST(VsCodeTransactionJournal, KilledWriterLeavesAWholeJournal) {
  TempDir dir;
  const fs::path path = dir / "status" / "vscode-patch-transaction.json";
  // The journals differ widely in length, so a partly written file would fail to parse or give a
  // count other than 1 or 400.
  const VsCodeTransactionJournal small = journal_with(1);
  const VsCodeTransactionJournal large = journal_with(400);
  write_vscode_transaction_journal(path, small);
  for (int round = 0; round < 6; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      for (long i = 0;; ++i) {
        write_vscode_transaction_journal(path, i % 2 == 0 ? large : small);
        // The byte is sent after write number round + 1: in round 2 the child has written large,
        // small and large. The kill then falls somewhere in the writes that follow.
        if (i == round) (void)!write(ready[1], "x", 1);
      }
    }
    // The parent must close its own write end; otherwise read would block, instead of returning 0,
    // if the child died before sending its byte.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    // Once the child is gone, it cannot replace the file between the two reads below.
    waitpid(child, &status, 0);
    const std::string text = read_file(path);
    EXPECT_TRUE(is_valid_json_text(text)) << "round " << round;
    const std::size_t count = read_vscode_transaction_journal(path).targets.size();
    EXPECT_TRUE(count == 1 || count == 400) << count;
  }
}

}  // namespace
}  // namespace tamrel
