/*
 * Queries the path's status once and answers from that result, clearing a leftover error code
 * first.
 */
#include "discovery/directory_probe.h"

namespace tamrel {

bool is_existing_directory_nothrow(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) return false;
  return std::filesystem::is_directory(status);
}

}  // namespace tamrel
