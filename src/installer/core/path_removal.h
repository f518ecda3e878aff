// Logged removals of what the installer owns: strict ones raise, tolerant ones leave a
// "cleanup warning: " line and let the run go on. Every removal logs "REMOVED <path>".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "installer/core/helper_log.h"

namespace tamrel {

// Leftover backups of a patched file are named "<file name>.tamrel-backup-<anything>".
inline constexpr const char* kPatchBackupSuffix = ".tamrel-backup-";

// Removes the file or the whole folder and logs it; an absent path does nothing. Throws
// "could not remove path: <path>: <system message>", or the file-system error "exists".
void remove_path_and_log(const std::filesystem::path& path, InstallerHelperLog& log);
// The same, but a failure becomes the line "cleanup warning: <message>"; never throws.
void try_remove_path(const std::filesystem::path& path, InstallerHelperLog& log);
// Removes the direct sub-folders whose lower-cased names start with a prefix; the first
// failure is raised.
void remove_subdirectories_with_prefixes(const std::filesystem::path& folder,
                                         const std::vector<std::string>& prefixes,
                                         InstallerHelperLog& log);
// Removes the temporary copies that an interrupted write of the file left beside it (see
// stale_publish_temps); a copy that cannot go is a warning line.
void remove_stale_publish_temps(const std::filesystem::path& path, InstallerHelperLog& log);
// Removes the backup files beside each patched file; a file that cannot go is a warning line.
void remove_patch_backups(const std::vector<std::filesystem::path>& patched_files,
                          InstallerHelperLog& log);

}  // namespace tamrel
