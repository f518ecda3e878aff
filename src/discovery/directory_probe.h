// A folder check that callers can use where a failing status query must not throw.
#pragma once

#include <filesystem>
#include <system_error>

namespace tamrel {

// True when the path's status (links followed) is a folder. A failing status
// query leaves its code in `error` and gives false; a missing path is no error.
bool is_existing_directory_nothrow(const std::filesystem::path& path, std::error_code& error);

}  // namespace tamrel
