// Files and folders below a root reached without following any link below it: every folder on
// the way is opened relative to its parent with O_NOFOLLOW, and the last name is acted on in the
// folder it was found in, so a link at any level (planted before or swapped in during the call)
// can never send a read, write or deletion outside the root. The root itself may be a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace tamrel::platform {

enum class BelowKind { missing, folder, file, link, other };

// What stands at `relative` below `root`, or at the first level on the way that is not a
// folder (a link, a file, a device), whose path below the root `at` receives.
struct BelowEntry {
  BelowKind kind = BelowKind::missing;
  std::filesystem::path at;  // the level looked at, relative to the root
  std::string link_target;   // what a link points to, as written in it
  std::uint64_t size = 0;    // of a file
};

// A root that cannot be opened is an error; a missing level is kind `missing`.
[[nodiscard]] SysError inspect_below(const std::filesystem::path& root,
                                     const std::filesystem::path& relative, BelowEntry& entry);
// The bytes of a regular file (kind `denied` for a link or anything but a regular file on the
// way, `not_found` when a level is missing).
[[nodiscard]] SysError read_file_below(const std::filesystem::path& root,
                                       const std::filesystem::path& relative, std::string& bytes);
// Replaces the file with `bytes` through a new file "<name>.tmp.<32 hex>" beside it (mode 0644,
// flushed) renamed over it; the missing folders on the way are created (0755). A caller that
// must know the temporary file's name beforehand gives it as `temp_name` (a name in the same
// folder, which must not exist).
[[nodiscard]] SysError write_file_below(const std::filesystem::path& root,
                                        const std::filesystem::path& relative,
                                        const std::string& bytes,
                                        const std::string& temp_name = {});
// Creates the missing folders of `relative` (0755); a link or file on the way is `denied`.
[[nodiscard]] SysError create_folders_below(const std::filesystem::path& root,
                                            const std::filesystem::path& relative);
// Deletes the name itself (a file or a link, never what a link points to); `not_found` when
// it is already gone, EISDIR for a folder.
[[nodiscard]] SysError remove_file_below(const std::filesystem::path& root,
                                         const std::filesystem::path& relative);
// Deletes an empty folder; ENOTEMPTY when something is left in it.
[[nodiscard]] SysError remove_empty_folder_below(const std::filesystem::path& root,
                                                 const std::filesystem::path& relative);
// The names in a folder ("" or "." for the root itself), sorted; `denied` when a level is a link
// or not a folder.
[[nodiscard]] SysError list_folder_below(const std::filesystem::path& root,
                                         const std::filesystem::path& relative,
                                         std::vector<std::string>& names);

}  // namespace tamrel::platform
