/*
 * Keeps the record that lets a VS Code patch run be undone: which files were to change, where
 * their copies lie and what their hashes were. A run copies each target to its backup path, writes
 * the journal, and marks it committed at the end; a journal with targets that was never committed
 * is what a restore acts on. Restoring first checks all backups and all destinations, then copies,
 * then hashes each result. Files are replaced by atomic publishing, so a reader does not meet a
 * half-written journal or target.
 */
#include "installer/vscode/transaction_journal.h"

#include <stdexcept>
#include <system_error>

#include "foundation/digest.h"
#include "foundation/file_publish.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "installer/vscode/patch_evidence.h"
#include "installer/vscode/target_snapshot.h"
#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// A VS Code file that has to be made anew must stay readable by the user who runs VS Code,
// also when the restore runs as root; an existing file keeps its own mode.
constexpr mode_t kVsCodeFileMode = 0644;

// A bare file name has no parent folder and needs nothing created. Otherwise the platform error is
// turned into a filesystem_error that names the folder.
void create_folders_for(const fs::path& file) {
  const fs::path folder = file.parent_path();
  if (folder.empty()) return;
  if (platform::SysError error = platform::create_private_directories(folder)) {
    throw fs::filesystem_error("create_directories", folder,
                               std::error_code(error.code, std::system_category()));
  }
}

// Hashes are compared in lower case on both sides, so a journal that holds upper-case digits still
// matches.
std::string lower_sha256_of_file(const fs::path& path) {
  return to_lower_ascii(sha256_file_hex(path));
}

// Copies through a read and an atomic publish: the destination is never seen half written,
// and a link planted at the destination is replaced, not followed.
void copy_whole_file(const fs::path& source, const fs::path& destination,
                     const std::string& failure_prefix, mode_t new_file_mode) {
  std::string bytes;
  // The whole source is held in memory and limited to kMaxFileTextBytes. The destination is
  // touched only after the read succeeded, and the one error variable reports whichever step
  // failed.
  platform::SysError error = platform::read_regular_file(source, kMaxFileTextBytes, bytes);
  platform::PublishOptions options;
  options.mode = new_file_mode;
  if (!error) error = platform::publish_file(destination, bytes, options);
  if (error) {
    throw std::runtime_error(failure_prefix + platform::system_message(error.code));
  }
}

// A path without an identity, such as a missing file, counts as no link, so a deleted target can
// still be restored.
bool is_link(const fs::path& path) {
  const auto identity = platform::file_identity(path);
  return identity && identity->is_link;
}

// The name becomes a single folder in the backup path. A separator or ".." in it would move that
// folder elsewhere.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// The "[" of the top-level "targets" member, found member by member so that the text of a value
// never passes for the key; npos when there is none.
std::size_t targets_array_open(std::string_view text) {
  constexpr std::size_t npos = std::string_view::npos;
  const auto skip_space = [&](std::size_t at) {
    while (at < text.size() && is_ascii_space(text[at])) ++at;
    return at;
  };
  std::size_t at = skip_space(0);
  if (at >= text.size() || text[at] != '{') return npos;
  at = skip_space(at + 1);
  while (at < text.size() && text[at] == '"') {
    const std::size_t key_end = json_value_end(text, at);
    if (key_end == npos) return npos;
    // The end position lies just behind the closing quote. For the key "ab" at position 0 it is 4,
    // so the text between the quotes starts at 1 and has 4 - 0 - 2 = 2 characters.
    const std::string key = json_unescape_string(text.substr(at + 1, key_end - at - 2));
    at = skip_space(key_end);
    if (at >= text.size() || text[at] != ':') return npos;
    at = skip_space(at + 1);
    // The first member with this key decides: if its value is not an array, the search ends
    // without looking for another.
    if (key == "targets") return at < text.size() && text[at] == '[' ? at : npos;
    // Values of other members are skipped whole, so a nested "targets" inside one of them is not
    // found.
    const std::size_t value_end = json_value_end(text, at);
    if (value_end == npos) return npos;
    at = skip_space(value_end);
    if (at < text.size() && text[at] == ',') at = skip_space(at + 1);
  }
  return npos;
}

}  // namespace

fs::path default_vscode_journal_path() {
  return resolve_state_root() / "status" / kVsCodeJournalFileName;
}

// A missing file gives an empty journal, which does not count as active. A file that exists but
// cannot be read throws instead, so a transaction that may need restoring is not mistaken for
// none.
VsCodeTransactionJournal read_vscode_transaction_journal(const fs::path& path) {
  VsCodeTransactionJournal journal;
  if (!is_existing_regular_file(path)) return journal;
  std::string error;
  const std::string text = read_file_text(path, &error);
  if (!error.empty()) {
    throw std::runtime_error("could not read VS Code transaction journal: " + path.string());
  }
  // A journal that does not parse has no members, only the targets scanned below.
  const nlohmann::json document = parse_untrusted_json_or_null(text);
  journal.transaction_id = json_member_text(document, "transaction_id");
  journal.phase = json_member_text(document, "phase");
  journal.failure_reason = json_member_text(document, "failure_reason");
  journal.selected = json_member_bool(document, "selected", false);
  journal.committed = json_member_bool(document, "committed", false);
  // Each entry is read on its own, so a journal cut short still names every whole entry.
  for (const std::string& entry_text : json_array_object_texts(text, targets_array_open(text))) {
    // Fields are not checked here. An entry with an empty path or hash is kept in the list, and
    // verify_transaction_backups refuses it before anything is restored.
    const nlohmann::json entry = parse_untrusted_json_or_null(entry_text);
    VsCodeTransactionTarget target;
    target.target_path = fs::path(json_member_text(entry, "target_path"));
    target.backup_path = fs::path(json_member_text(entry, "backup_path"));
    target.before_sha256 = json_member_text(entry, "before_sha256");
    target.phase = json_member_text(entry, "phase");
    journal.targets.push_back(std::move(target));
  }
  return journal;
}

// The member names must stay the same as those in read_vscode_transaction_journal, which reads
// this text back. The schema version is written but that reader does not look at it.
std::string format_vscode_transaction_journal(const VsCodeTransactionJournal& journal) {
  const auto q = [](std::string_view text) { return "\"" + json_escape(text) + "\""; };
  std::string out = "{\n";
  out += "  \"schema_version\": \"1\",\n";
  out += "  \"transaction_id\": " + q(journal.transaction_id) + ",\n";
  out += "  \"phase\": " + q(journal.phase) + ",\n";
  out += std::string("  \"selected\": ") + bool_text(journal.selected) + ",\n";
  out += std::string("  \"committed\": ") + bool_text(journal.committed) + ",\n";
  out += "  \"failure_reason\": " + q(journal.failure_reason) + ",\n";
  out += "  \"targets\": [\n";
  for (std::size_t i = 0; i < journal.targets.size(); ++i) {
    const VsCodeTransactionTarget& target = journal.targets[i];
    // Each target takes one line and is a complete object, which is what allows the reader to
    // recover entries one at a time.
    out += "    {\"target_path\":" + q(target.target_path.string()) +
           ",\"backup_path\":" + q(target.backup_path.string()) +
           ",\"before_sha256\":" + q(target.before_sha256) + ",\"phase\":" + q(target.phase) + "}";
    // Only the last entry goes without a comma: with two targets, i = 0 gives 1 < 2 and a comma, i
    // = 1 gives 2 < 2 and none.
    out += i + 1 < journal.targets.size() ? ",\n" : "\n";
  }
  out += "  ]\n}\n";
  return out;
}

// The whole journal is replaced on each write; nothing is appended.
void write_vscode_transaction_journal(const fs::path& path,
                                      const VsCodeTransactionJournal& journal) {
  create_folders_for(path);
  publish_file_or_throw(path, format_vscode_transaction_journal(journal),
                        "could not write VS Code transaction journal");
}

// Call this only when all targets are in their final state. Once the file says committed,
// restore_uncommitted_vscode_transaction does nothing for this journal.
void commit_vscode_transaction(const fs::path& path, VsCodeTransactionJournal& journal) {
  journal.phase = "committed";
  journal.committed = true;
  write_vscode_transaction_journal(path, journal);
}

// The empty journal that stands for a missing file fails the first condition. A journal without
// targets has nothing to undo.
bool is_active_vscode_transaction(const VsCodeTransactionJournal& journal) {
  return !journal.transaction_id.empty() && !journal.committed && !journal.targets.empty();
}

fs::path make_transaction_backup_path(const fs::path& journal_path, const fs::path& target_path,
                                      const std::string& transaction_id) {
  std::error_code ec;
  fs::path absolute = fs::absolute(target_path, ec);
  // When the path cannot be made absolute, the path as given is hashed instead; the backup name
  // then depends on that spelling.
  if (ec) absolute = target_path;
  const std::string key = to_lower_ascii(absolute.lexically_normal().generic_string());
  const std::string text = target_path.string();
  // Both kinds of slash end a folder name here, so neither can remain in the backup's file name.
  const std::size_t cut = text.find_last_of("\\/");
  const std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
  return journal_path.parent_path() / kVsCodeBackupFolderName / transaction_id /
         (name + "." + sha256_hex(key).substr(0, 16) + ".backup");
}

// A new copy gets mode 0600 and is open to its owner only, unlike a restored VS Code file.
void copy_transaction_file(const fs::path& source, const fs::path& destination) {
  create_folders_for(destination);
  copy_whole_file(source, destination,
                  "could not copy VS Code transaction file " + source.string() + " to " +
                      destination.string() + ": ",
                  0600);
}

void restore_transaction_file(const fs::path& backup, const fs::path& target) {
  // This comes before the folders are created, so a missing backup leaves the target's tree
  // unchanged.
  if (!is_existing_regular_file(backup)) {
    throw std::runtime_error("VS Code transaction backup is missing: " + backup.string());
  }
  create_folders_for(target);
  copy_whole_file(backup, target,
                  "could not restore VS Code transaction target " + target.string() + " from " +
                      backup.string() + ": ",
                  kVsCodeFileMode);
}

std::string read_patch_target(const fs::path& path) {
  std::string text;
  // A true result is an error. The partly filled text is then dropped with the exception, so
  // callers get whole files only.
  if (platform::read_regular_file(path, kMaxFileTextBytes, text)) {
    throw std::runtime_error("could not read VS Code patch target: " + path.string());
  }
  return text;
}

// No folders are created here, unlike in restore_transaction_file: a patch target is expected to
// lie in an existing installation.
void write_patch_target(const fs::path& path, const std::string& text) {
  platform::PublishOptions options;
  options.mode = kVsCodeFileMode;
  publish_file_or_throw(path, text, "could not write VS Code patch target", options);
}

// Checks every entry and changes nothing, so one damaged backup stops a restore before the first
// target is overwritten.
void verify_transaction_backups(const VsCodeTransactionJournal& journal) {
  for (const VsCodeTransactionTarget& target : journal.targets) {
    if (target.target_path.empty() || target.backup_path.empty() || target.before_sha256.empty()) {
      throw std::runtime_error("VS Code transaction journal contains an incomplete restore target");
    }
    if (!is_existing_regular_file(target.backup_path)) {
      throw std::runtime_error("VS Code transaction backup is missing: " +
                               target.backup_path.string());
    }
    if (lower_sha256_of_file(target.backup_path) != to_lower_ascii(target.before_sha256)) {
      throw std::runtime_error("VS Code transaction backup hash mismatch for " +
                               target.backup_path.string());
    }
  }
}

// Throws unless the entry may be restored. The checks build on one another: the target must be one
// that discovery finds now, the backup must lie in this transaction's folder, and neither may be a
// link. An elevated run also checks who owns the files.
void require_restorable_vscode_target(const fs::path& journal_path,
                                      const VsCodeTransactionJournal& journal,
                                      const VsCodeTransactionTarget& target,
                                      const PathList& discovered_targets, bool elevated) {
  const auto refuse = [&] {
    return std::runtime_error(
        "VS Code transaction journal names a file that is not a discovered VS Code patch "
        "target: " +
        target.target_path.string());
  };
  // The journal lies in the user's state root while restores may run as root: only files that
  // are VS Code patch targets now may be overwritten, and only from this transaction's copies.
  const fs::path wanted = absolute_normal_path(target.target_path);
  bool discovered = false;
  for (const fs::path& candidate : discovered_targets) {
    if (absolute_normal_path(candidate) == wanted) discovered = true;
  }
  // The transaction id comes from the journal and is used as a folder name just below, so it has
  // to be checked first.
  if (!discovered || !is_plain_name(journal.transaction_id)) throw refuse();
  const fs::path backup_folder = absolute_normal_path(journal_path).parent_path() /
                                 kVsCodeBackupFolderName / journal.transaction_id;
  // The backup must lie directly in the folder; a deeper sub-folder is refused as well.
  if (absolute_normal_path(target.backup_path).parent_path() != backup_folder) throw refuse();
  if (is_link(target.target_path) || is_link(target.backup_path)) throw refuse();
  if (elevated) {
    const auto target_identity = platform::file_identity(target.target_path);
    const auto parent_identity = platform::file_identity(target.target_path.parent_path());
    // A deleted target has no owner, so its folder's owner is used, and root if the folder is gone
    // too.
    const uid_t owner = target_identity   ? target_identity->owner
                        : parent_identity ? parent_identity->owner
                                          : 0;
    for (const fs::path& file : {journal_path, target.backup_path}) {
      const auto identity = platform::file_identity(file);
      // If the target belongs to user 1000, a journal or backup owned by 1000 or by root passes
      // and one owned by 1001 is refused. A file whose identity cannot be read is refused too.
      if (!identity || (identity->owner != owner && identity->owner != 0)) throw refuse();
    }
  }
}

// The application folders exist, but the two files in them need not. A target that was deleted
// after the patch therefore still counts as discovered and can be made anew.
PathList discovered_vscode_patch_targets() {
  PathList targets;
  for (const fs::path& app_root : vscode_app_roots(vscode_install_roots())) {
    targets.push_back(vscode_target_path(app_root, VsCodeTargetRole::agent_host_main));
    targets.push_back(vscode_target_path(app_root, VsCodeTargetRole::copilot_sdk));
  }
  return targets;
}

void restore_vscode_transaction_targets(const fs::path& journal_path,
                                        const VsCodeTransactionJournal& journal,
                                        bool only_existing) {
  // All backups are verified, including those of targets that `only_existing` then skips.
  verify_transaction_backups(journal);
  std::vector<const VsCodeTransactionTarget*> to_restore;
  for (const VsCodeTransactionTarget& target : journal.targets) {
    if (only_existing && !is_existing_regular_file(target.target_path)) continue;
    // The pointers refer to the journal's own list, which must not change until the restore is
    // done.
    to_restore.push_back(&target);
  }
  if (to_restore.empty()) return;
  const PathList discovered = discovered_vscode_patch_targets();
  const bool elevated = is_process_elevated();
  // This is a loop of its own so that a refused entry throws before the first file is written.
  // Joined with the next loop, it could leave some targets restored and others not.
  for (const VsCodeTransactionTarget* target : to_restore) {
    require_restorable_vscode_target(journal_path, journal, *target, discovered, elevated);
  }
  for (const VsCodeTransactionTarget* target : to_restore) {
    restore_transaction_file(target->backup_path, target->target_path);
    // The hash is taken from the file as it now lies on disk. A mismatch stops the loop; targets
    // restored before it stay restored.
    if (lower_sha256_of_file(target->target_path) != to_lower_ascii(target->before_sha256)) {
      throw std::runtime_error("VS Code transaction target did not verify after restore: " +
                               target->target_path.string());
    }
  }
}

// Safe to call for a committed or empty journal, where it does nothing. Passing false brings back
// deleted targets from their backups as well as changed ones.
void restore_uncommitted_vscode_transaction(const fs::path& journal_path,
                                            const VsCodeTransactionJournal& journal) {
  if (is_active_vscode_transaction(journal)) {
    restore_vscode_transaction_targets(journal_path, journal, false);
  }
}

}  // namespace tamrel
