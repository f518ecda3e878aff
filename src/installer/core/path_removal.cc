/*
 * Deletes installer leftovers and logs each removal. remove_path_and_log is the strict form, which
 * throws on failure; try_remove_path wraps it and turns failures into a log warning. The two
 * sweeps above the patch backups reuse these, one lenient and one strict. Patch backups have their
 * own loop, which warns about a file it cannot delete and goes on.
 */
#include "installer/core/path_removal.h"

#include <exception>
#include <stdexcept>
#include <system_error>

#include "installer/core/installer_files.h"
#include "platform/errors.h"

namespace tamrel {

namespace fs = std::filesystem;

void remove_path_and_log(const fs::path& path, InstallerHelperLog& log) {
  std::error_code ec;
  // A link counts as present even when what it names is gone: it is ours to remove.
  const fs::file_status status = fs::symlink_status(path, ec);
  // A missing path may be reported through ec as well, so that case is let through to the quiet
  // return below. Other errors leave it unknown whether the path exists, and they throw.
  if (ec && status.type() != fs::file_type::not_found)
    throw fs::filesystem_error("exists", path, ec);
  if (!fs::exists(status)) return;
  // Removes a link itself and not what it points to. After an error, part of a folder's content
  // may already be gone.
  fs::remove_all(path, ec);
  if (ec) {
    throw std::runtime_error("could not remove path: " + path.string() + ": " +
                             platform::system_message(ec.value()));
  }
  write_helper_log_line(log, "REMOVED " + path.string());
}

void try_remove_path(const fs::path& path, InstallerHelperLog& log) {
  if (path.empty()) return;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // A path whose status cannot be read is skipped without a warning here, where the strict form
  // would throw.
  if (ec || !fs::exists(status)) return;
  try {
    remove_path_and_log(path, log);
  } catch (const std::exception& error) {
    write_helper_log_line(log, std::string("cleanup warning: ") + error.what());
  }
}

void remove_stale_publish_temps(const fs::path& path, InstallerHelperLog& log) {
  if (path.empty()) return;
  for (const fs::path& temp : stale_publish_temps(path)) try_remove_path(temp, log);
}

// Uses the strict form, so the first folder that cannot be removed ends the sweep and leaves the
// later ones in place.
void remove_subdirectories_with_prefixes(const fs::path& folder,
                                         const std::vector<std::string>& prefixes,
                                         InstallerHelperLog& log) {
  for (const auto& found : list_subdirectories_with_prefixes(folder, prefixes)) {
    remove_path_and_log(found, log);
  }
}

void remove_patch_backups(const std::vector<fs::path>& patched_files, InstallerHelperLog& log) {
  for (const auto& target : patched_files) {
    const fs::path parent = target.parent_path();
    // Matched as a prefix, so backups with further text after the suffix are found too, while the
    // patched file itself does not match.
    const std::string prefix = target.filename().string() + kPatchBackupSuffix;
    if (!is_existing_directory(parent)) continue;
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec) continue;
    while (it != fs::directory_iterator()) {
      std::error_code status_error;
      const fs::path entry = it->path();
      if (it->is_regular_file(status_error) && entry.filename().string().starts_with(prefix)) {
        std::error_code remove_error;
        fs::remove(entry, remove_error);
        if (remove_error) {
          write_helper_log_line(
              log, "WARNING could not remove VS Code patch backup: " + entry.string() + ": " +
                       platform::system_message(remove_error.value()) +
                       " (permission or lock likely).");
        } else {
          write_helper_log_line(log, "REMOVED BACKUP " + entry.string());
        }
      }
      it.increment(ec);
      // A folder that cannot be opened is skipped above, but a listing that breaks off midway
      // throws, since backups could remain unseen.
      if (ec) throw fs::filesystem_error("directory_iterator::operator++", parent, ec);
    }
  }
}

}  // namespace tamrel
