/*
 * Clears away what earlier installs left behind and keeps whatever it cannot tie to the installer.
 * The sweep of the install root sorts each file by its place, its name and the placement record,
 * while the sweep of the VS Code folders goes by name alone. Both program functions run
 * sweep_programs_folder with different arguments. A file that the two tree sweeps cannot remove is
 * logged as a warning and the work goes on, but in the programs folder such a failure throws.
 */
#include "installer/install/artifact_sweeps.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "foundation/text.h"
#include "installer/core/installer_layout.h"
#include "installer/core/placement_record.h"
#include "installer/vscode/transaction_journal.h"
#include "platform/below_root.h"
#include "platform/errors.h"
#include "platform/tree_sweep.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// A missing path gives false, while a path that cannot be examined throws, so an unreadable folder
// is not mistaken for an absent one.
bool exists_or_throw(const fs::path& path) {
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) throw fs::filesystem_error("exists", path, ec);
  return exists;
}

fs::path absolute_or_throw(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) throw fs::filesystem_error("absolute", path, ec);
  return absolute;
}

// Only a failure of the walk itself becomes an exception here; a file that could not be removed is
// reported through the removed callback.
void sweep_or_throw(const fs::path& root, const platform::SweepChooser& choose,
                    const platform::SweepRemoved& removed) {
  if (const auto error = platform::sweep_tree_files(root, choose, removed)) {
    throw fs::filesystem_error(error->operation, error->path,
                               std::error_code(error->error.code, std::generic_category()));
  }
}

std::string lower_name(const platform::SweptFile& file) {
  return to_lower_ascii(file.name);
}

// Expects a name already in lower case; the marker may stand anywhere in it.
bool is_patch_backup_name(const std::string& lower_name) {
  return lower_name.find("tamrel-backup") != std::string::npos ||
         lower_name.find("tamrel_backup") != std::string::npos;
}

// The names the installer's placements write before a rename: the record's files, the
// programs (placed before they are recorded) and the manifest.
std::set<std::string> placed_names(const fs::path& root) {
  // Paths are relative to the root with forward slashes, the form is_placement_temp looks them up
  // in.
  std::set<std::string> names = {"manifest.json", "bin/tamrel", "bin/tamrel-tester",
                                 "bin/tamrel-mailbox"};
  try {
    if (const auto record = read_placement_record(root)) {
      for (const PlacedFile& file : record->files) names.insert(file.relative.generic_string());
    }
  } catch (const DamagedPlacementRecord&) {
    // A damaged record proves none of its names (the cleanup says so once); the programs' and
    // the manifest's stand without it.
  }
  return names;
}

// Whether the name is "<base>.tmp.<32 hex>" of a placed base in the same folder.
bool is_placement_temp(const std::set<std::string>& placed, const fs::path& relative) {
  const std::string name = relative.filename().string();
  // The last mark is used, so a base that itself contains ".tmp." stays whole. For
  // bin/tamrel.tmp.<32 hex> the base is "tamrel", and the lookup is for "bin/tamrel".
  const std::size_t mark = name.rfind(".tmp.");
  if (mark == std::string::npos || !is_publish_temp_name(name, name.substr(0, mark))) return false;
  return placed.contains((relative.parent_path() / name.substr(0, mark)).generic_string());
}

enum class Leftover { none, installer, not_placed };

// The leftovers the installer's own steps leave under the install root: temporary copies of its
// placements, and what it writes in its own "status" folder (VS Code transaction backups,
// temporary status files). A backup or temporary name anywhere else is a user's file ("my
// tamrel-backup.tar", "notes.tmp.<hex>") and stays.
Leftover classify_leftover(const fs::path& root, const std::set<std::string>& placed,
                           const platform::SweptFile& file) {
  const std::string lower = lower_name(file);
  const fs::path relative = path_lexically_relative(file.path, root);
  const auto first = relative.begin();
  if (first == relative.end()) return Leftover::none;
  // Something must follow "status", so a plain file of that name in the root does not count as
  // being in the folder.
  const bool in_status = first->string() == "status" && std::next(first) != relative.end();
  // In the transaction backup folder the suffix alone decides, and the name needs no Tamrel
  // marker.
  if (in_status && std::next(first)->string() == kVsCodeBackupFolderName &&
      lower.ends_with(".backup")) {
    return Leftover::installer;
  }
  const bool candidate = is_publish_temp_name(file.name) || is_patch_backup_name(lower);
  if (!candidate) return Leftover::none;
  // The condition covers both tests: a candidate in the status folder or beside its placed base is
  // the installer's, and any other candidate is kept and reported.
  return in_status || is_placement_temp(placed, relative) ? Leftover::installer
                                                          : Leftover::not_placed;
}

void log_kept(InstallerHelperLog& log, const std::string& where, std::vector<std::string> kept) {
  if (kept.empty()) return;
  // Sorted so that the line does not depend on the order of the walk.
  std::sort(kept.begin(), kept.end());
  write_helper_log_line(log, "Kept " + std::to_string(kept.size()) + " file(s) in " + where +
                                 " that the installer did not place: " + join_strings(kept, ", "));
}

std::string failure_text(const platform::SweptFile& file, platform::SysError error) {
  return file.path.string() + ": " + platform::system_message(error.code) +
         " (permission or lock likely).";
}

}  // namespace

// The chooser only decides, and the second callback logs what came of each removal. An empty or
// absent root is no error. Preserved paths protect backups that an active VS Code transaction
// still needs.
void remove_forbidden_backup_artifacts(const fs::path& root, InstallerHelperLog& log,
                                       const PathList& preserved_paths) {
  if (root.empty() || !exists_or_throw(root)) return;
  std::set<std::string> preserved;
  // Both sides of the later comparison go through absolute_path_key, so a path is matched in one
  // common form.
  for (const auto& path : preserved_paths) preserved.insert(absolute_path_key(path));
  const fs::path absolute_root = absolute_or_throw(root);
  // Read once before the sweep, so every file is judged against the same set of names.
  const std::set<std::string> placed = placed_names(absolute_root);
  std::vector<std::string> kept;
  sweep_or_throw(
      absolute_root,
      [&](const platform::SweptFile& file) {
        const Leftover leftover = classify_leftover(absolute_root, placed, file);
        // Noted for the log and then left in place, because only installer leftovers get past the
        // next check.
        if (leftover == Leftover::not_placed) {
          kept.push_back(path_lexically_relative(file.path, absolute_root).string());
        }
        if (leftover != Leftover::installer) return false;
        if (preserved.contains(absolute_path_key(file.path))) {
          write_helper_log_line(
              log, "Preserved active VS Code transaction backup: " + file.path.string());
          return false;
        }
        return true;
      },
      [&](const platform::SweptFile& file, platform::SysError error) {
        // A set error means the file is still there; otherwise it has been removed.
        write_helper_log_line(log,
                              error ? "WARNING could not remove forbidden backup artifact: " +
                                          failure_text(file, error)
                                    : "Removed forbidden backup artifact: " + file.path.string());
      });
  log_kept(log, absolute_root.string(), std::move(kept));
}

PathList vscode_installation_directories() {
  return editor_install_folders(EditorInstall::vscode);
}

// Neither the placement record nor a list of preserved paths is consulted here: any file in a VS
// Code folder whose name carries the backup marker goes, so a backup that is still needed must not
// be there when this runs.
void remove_vscode_backup_artifacts(InstallerHelperLog& log) {
  for (const auto& folder : vscode_installation_directories()) {
    if (folder.empty() || !exists_or_throw(folder)) continue;
    sweep_or_throw(
        folder,
        [](const platform::SweptFile& file) { return is_patch_backup_name(lower_name(file)); },
        [&](const platform::SweptFile& file, platform::SysError error) {
          write_helper_log_line(
              log, error ? "WARNING could not remove VS Code Tamrel backup "
                           "artifact: " +
                               failure_text(file, error)
                         : "Removed VS Code Tamrel backup artifact: " + file.path.string());
        });
  }
}

namespace {

// The programs-folder sweep; `program_names` are the names whose placement leftovers go.
// `recorded_too`: also the files the record names (the cleanup removes those itself).
std::vector<std::string> sweep_programs_folder(const fs::path& root, const PathList& allowed_paths,
                                               const PathList& programs, bool recorded_too,
                                               InstallerHelperLog& log) {
  if (!exists_or_throw(root)) return {};
  // Only the programs folder: on a mount that gives every file an execute bit, the rest of the
  // state root (mailbox, registry, logs) would all look like programs.
  std::set<std::string> allowed;
  std::set<std::string> program_names;
  for (const auto& path : allowed_paths) allowed.insert(absolute_path_key(path));
  // Only the file names are kept, since leftovers are recognised by the program's name in two
  // different folders.
  for (const auto& path : programs) program_names.insert(path.filename().string());
  std::map<std::string, PlacedFile> recorded;
  // A damaged record is not caught here, unlike in placed_names: it ends the sweep before anything
  // has been removed.
  if (const auto record = read_placement_record(root)) {
    for (const PlacedFile& file : record->files) {
      recorded.emplace(file.relative.generic_string(), file);
    }
  }
  std::vector<std::string> kept;
  auto remove = [&](const fs::path& relative) {
    // A file that is already gone counts as done and gets no log line. Any other failure throws,
    // and the entries after it are not looked at.
    if (const platform::SysError error = platform::remove_file_below(root, relative)) {
      if (error.kind == platform::ErrorKind::not_found) return;
      throw std::runtime_error(
          "could not remove unexpected installed EXE: " + (root / relative).string() + ": " +
          platform::system_message(error.code));
    }
    write_helper_log_line(log, "Removed unexpected installed EXE: " + (root / relative).string());
  };
  // What a placement of one of the programs leaves: "<name>.tmp.<32 hex>" beside it and
  // "<name>-<32 hex>.retired" in "retired-runtime".
  auto is_placement_leftover = [&](const std::string& folder, const std::string& name) {
    for (const std::string& program : program_names) {
      if (folder == "bin" && is_publish_temp_name(name, program)) return true;
      // 41 is one dash, 32 hex digits and the 8 characters of ".retired", so a retired "tamrel"
      // has 6 + 41 = 47 characters. Checking the size first also keeps the range of digits below
      // within the name.
      if (folder == "bin/retired-runtime" && name.size() == program.size() + 41 &&
          name.starts_with(program + "-") && name.ends_with(".retired") &&
          std::all_of(name.begin() + program.size() + 1, name.end() - 8, is_hex_digit)) {
        return true;
      }
    }
    return false;
  };
  // Each folder is listed without its subfolders; retired-runtime turns up in the listing of bin
  // and is skipped there as a folder.
  for (const std::string folder : {"bin", "bin/retired-runtime"}) {
    std::vector<std::string> names;
    const platform::SysError listed = platform::list_folder_below(root, folder, names);
    if (listed.kind == platform::ErrorKind::not_found) continue;
    if (listed) {
      throw std::runtime_error("could not list " + (root / folder).string() + ": " +
                               platform::system_message(listed.code));
    }
    for (const std::string& name : names) {
      const fs::path relative = fs::path(folder) / name;
      platform::BelowEntry entry;
      // Entries that cannot be inspected, folders and entries that vanished since the listing are
      // passed over without being reported as kept.
      if (platform::inspect_below(root, relative, entry) ||
          entry.kind == platform::BelowKind::folder || entry.kind == platform::BelowKind::missing) {
        continue;
      }
      if (allowed.contains(absolute_path_key(root / relative))) continue;
      const auto placed = recorded.find(relative.generic_string());
      if (placed != recorded.end()) {
        // Left to the caller and not reported as kept.
        if (!recorded_too) continue;
        // Only a file that is still as the installer placed it is removed. The record forgets it
        // after the removal, so if the removal throws, the record still names the file.
        if (placed_file_state(root, placed->second) == PlacedState::same) {
          remove(relative);
          forget_placed_files(root, relative);
        } else {
          kept.push_back(relative.string() + " (changed since the installer placed it)");
        }
      } else if (entry.kind == platform::BelowKind::file && is_placement_leftover(folder, name)) {
        remove(relative);
      } else {
        kept.push_back(relative.string());
      }
    }
  }
  // An emptied "retired-runtime" goes; one that still holds a file stays.
  (void)platform::remove_empty_folder_below(root, "bin/retired-runtime");
  return kept;
}

}  // namespace

// The allowed paths serve twice: the programs they name stay, and the temporary and retired copies
// of those programs go. Other recorded files in the programs folder are removed if unchanged.
void remove_unexpected_installed_executables(const fs::path& root, const PathList& allowed_paths,
                                             InstallerHelperLog& log) {
  log_kept(log, (root / "bin").string(),
           sweep_programs_folder(root, allowed_paths, allowed_paths, true, log));
}

// With no allowed paths and recorded files left alone, this removes only the temporary and retired
// copies of the given programs. The kept list is dropped, so the files that stay are not logged
// here.
void remove_placed_programs(const fs::path& root, const PathList& programs,
                            InstallerHelperLog& log) {
  (void)sweep_programs_folder(root, {}, programs, false, log);
}

}  // namespace tamrel
