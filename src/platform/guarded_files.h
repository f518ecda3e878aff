// Files that a process with the machine's rights writes only where nobody else could have
// planted a link or a folder: closed folders of the effective user, and appends and truncations
// that refuse links and files with more than one name.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/errors.h"

namespace tamrel::platform {

// A folder (not a link) owned by the effective user that no group or other user may write.
bool is_closed_directory(const std::filesystem::path& dir);
// Creates the missing folders of `dir` with mode 0755.
[[nodiscard]] SysError create_closed_directories(const std::filesystem::path& dir);
// Appends `line` and a line feed in one write to a regular file reached through no link and
// with a link count of 1 (created 0644 when missing); kind `denied` for any other file.
[[nodiscard]] SysError append_line_single_link(const std::filesystem::path& path,
                                               std::string_view line);
// Empties such a file; the same refusal for any other.
[[nodiscard]] SysError truncate_single_link(const std::filesystem::path& path);

}  // namespace tamrel::platform
