// Files that a process with the machine's rights writes only where nobody else could have
// planted a link or a folder: closed folders of the effective user, and appends and truncations
// that refuse links and files with more than one name.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/files.h"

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

// Writes the bytes of `from` over the existing file `to` in place (its owner and mode stay).
// Both are opened without following a final link and must be regular files with one name
// (kind `denied` otherwise); `accept` then sees both as opened, so a swap after the caller's
// checks is seen, and may refuse (kind `cancelled`) before anything is written. `bytes`
// receives what was written.
[[nodiscard]] SysError overwrite_single_link_file(
    const std::filesystem::path& from, const std::filesystem::path& to,
    const std::function<bool(const FileIdentity& from, const FileIdentity& to)>& accept,
    std::string& bytes);

}  // namespace tamrel::platform
