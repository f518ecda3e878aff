/*
 * Turns an error code from platform::create_private_directories into the exception callers expect,
 * carrying the operation name, the path and the system's reason.
 */
#include "foundation/directory_tree.h"

#include <system_error>

#include "platform/files.h"

namespace tamrel {

void create_directory_tree_checked(const std::filesystem::path& path) {
  if (const platform::SysError error = platform::create_private_directories(path)) {
    throw std::filesystem::filesystem_error("create_directories", path,
                                            std::error_code(error.code, std::generic_category()));
  }
}

}  // namespace tamrel
