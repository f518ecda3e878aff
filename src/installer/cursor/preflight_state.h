// The Cursor module's permission file: the preflight's verdict ("checking", "ready", "blocked")
// and the commit's "committed". Only "ready" lets a Cursor-changing step run, and the file is
// absent while a new state is published, so a reader never takes a half-written one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "installer/core/helper_log.h"

namespace tamrel {

// Removes the old file, writes "<path>.tmp" and renames it into place. Throws "could not
// invalidate prior Cursor preflight state: ...", "could not write file: ..." or "could not
// publish Cursor preflight state: ...".
void write_cursor_preflight_state(const std::filesystem::path& install_root,
                                  std::string_view status, std::string_view detail,
                                  std::uint64_t target_count, InstallerHelperLog& log);

}  // namespace tamrel
