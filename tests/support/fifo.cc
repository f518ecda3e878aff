/*
 * Makes a named pipe for its owner alone, and throws when that fails, for instance because the
 * path already exists.
 */
#include "support/fifo.h"

#include <sys/stat.h>

#include <stdexcept>

namespace tamrel::testing {

void make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
}

}  // namespace tamrel::testing
