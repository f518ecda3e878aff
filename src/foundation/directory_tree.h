// Creating a folder tree with the file-system error callers report.
#pragma once

#include <filesystem>

namespace tamrel {

// Creates `path` and every missing parent (new folders private); a failure throws
// std::filesystem::filesystem_error with the operation "create_directories" and the path.
void create_directory_tree_checked(const std::filesystem::path& path);

}  // namespace tamrel
