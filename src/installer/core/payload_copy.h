// Copies out of the installer's payload: one file, or a folder tree merged into its
// destination. Missing folders are created, existing files replaced, nothing deleted; success
// is one helper log line, failure an error with a fixed message.
#pragma once

#include <filesystem>

#include "installer/core/helper_log.h"

namespace tamrel {

// Throws "installer payload file missing: <source>" before creating anything, or
// "could not copy file from <source> to <destination>: <system message>".
void copy_payload_file(const std::filesystem::path& source,
                       const std::filesystem::path& destination, InstallerHelperLog& log);
// Throws "installer payload directory missing: <source>", or "could not copy directory entry
// <entry> to <target>: <system message>" (what was copied before stays).
void copy_payload_directory(const std::filesystem::path& source,
                            const std::filesystem::path& destination, InstallerHelperLog& log);

}  // namespace tamrel
