#include "installer/install/artifact_sweeps.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "foundation/text.h"
#include "installer/core/installer_layout.h"
#include "installer/vscode/transaction_journal.h"
#include "platform/errors.h"
#include "platform/tree_sweep.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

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

// The folders of the install root that only the installer writes: a temporary copy there is
// one that an interrupted write or program placement of the installer left. Elsewhere in the
// state root such a name may be a running program's write in progress.
const char* const kInstallerOnlyFolders[] = {"bin", "status", "codex"};

bool is_patch_backup_name(const std::string& lower_name) {
  return lower_name.find("tamrel-backup") != std::string::npos ||
         lower_name.find("tamrel_backup") != std::string::npos;
}

// The backups and temporary copies that the installer's own steps can leave under the install
// root; the state root also holds the user's mailbox, registry and logs, whose "agents.tsv.bak"
// or "notes~" are theirs.
bool is_installer_leftover(const fs::path& root, const platform::SweptFile& file) {
  const std::string lower = lower_name(file);
  if (is_patch_backup_name(lower)) return true;
  const fs::path relative = path_lexically_relative(file.path, root);
  const auto first = relative.begin();
  if (first == relative.end()) return false;
  const std::string top = first->string();
  if (top == "status" && std::next(first) != relative.end() &&
      std::next(first)->string() == kVsCodeBackupFolderName && lower.ends_with(".backup")) {
    return true;
  }
  if (!is_publish_temp_name(file.name)) return false;
  if (relative == fs::path(file.name)) return file.name.starts_with("manifest.json.tmp.");
  return std::find(std::begin(kInstallerOnlyFolders), std::end(kInstallerOnlyFolders), top) !=
         std::end(kInstallerOnlyFolders);
}

std::string failure_text(const platform::SweptFile& file, platform::SysError error) {
  return file.path.string() + ": " + platform::system_message(error.code) +
         " (permission or lock likely).";
}

}  // namespace

void remove_forbidden_backup_artifacts(const fs::path& root, InstallerHelperLog& log,
                                       const PathList& preserved_paths) {
  if (root.empty() || !exists_or_throw(root)) return;
  std::set<std::string> preserved;
  for (const auto& path : preserved_paths) preserved.insert(absolute_path_key(path));
  const fs::path absolute_root = absolute_or_throw(root);
  sweep_or_throw(
      absolute_root,
      [&](const platform::SweptFile& file) {
        if (!is_installer_leftover(absolute_root, file)) return false;
        if (preserved.contains(absolute_path_key(file.path))) {
          write_helper_log_line(
              log, "Preserved active VS Code transaction backup: " + file.path.string());
          return false;
        }
        return true;
      },
      [&](const platform::SweptFile& file, platform::SysError error) {
        write_helper_log_line(log,
                              error ? "WARNING could not remove forbidden backup artifact: " +
                                          failure_text(file, error)
                                    : "Removed forbidden backup artifact: " + file.path.string());
      });
}

PathList vscode_installation_directories() {
  return editor_install_folders(EditorInstall::vscode);
}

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

void remove_unexpected_installed_executables(const fs::path& root, const PathList& allowed_paths,
                                             InstallerHelperLog& log) {
  if (!exists_or_throw(root)) return;
  // Only the programs folder: on a mount that gives every file an execute bit, the rest of the
  // state root (mailbox, registry, logs) would all look like programs.
  const fs::path bin = root / "bin";
  const fs::path retired = bin / "retired-runtime";
  if (!exists_or_throw(bin)) return;
  std::set<std::string> allowed;
  for (const auto& path : allowed_paths) allowed.insert(absolute_path_key(path));
  // The first failure ends the sweep; later files are still offered but left alone.
  std::string failure;
  sweep_or_throw(
      bin,
      [&](const platform::SweptFile& file) {
        const fs::path folder = file.path.parent_path();
        return failure.empty() && file.executable && (folder == bin || folder == retired) &&
               !allowed.contains(absolute_path_key(file.path));
      },
      [&](const platform::SweptFile& file, platform::SysError error) {
        if (error) {
          failure = "could not remove unexpected installed EXE: " + file.path.string() + ": " +
                    platform::system_message(error.code);
        } else {
          write_helper_log_line(log, "Removed unexpected installed EXE: " + file.path.string());
        }
      });
  if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace tamrel
