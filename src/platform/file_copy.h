// Copies of whole files made to be renamed into place: the caller checks the copy before the
// rename, so that what replaces a file is never half written.
#pragma once

#include <filesystem>

#include "platform/errors.h"

namespace tamrel::platform {

// Copies the regular file `source` into a new file `destination` (never over anything, never
// through a link) with the source's mode, flushed to the disk; a failure removes the copy.
[[nodiscard]] SysError copy_to_new_file(const std::filesystem::path& source,
                                        const std::filesystem::path& destination);
// Flushes a folder's entries (a rename into it) to the disk.
void sync_directory(const std::filesystem::path& dir);

}  // namespace tamrel::platform
