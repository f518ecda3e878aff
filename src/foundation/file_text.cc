#include "foundation/file_text.h"

#include <cerrno>

#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

std::string read_file_text(const std::string& path, std::size_t max_bytes) {
  std::string ignored;
  return read_file_text(fs::path(path), max_bytes, ignored);
}

std::string read_file_text(const fs::path& path, std::size_t max_bytes, std::string& error) {
  error.clear();
  std::string text;
  const platform::SysError failed = platform::read_regular_file(path, max_bytes, text);
  if (!failed) return text;
  switch (failed.code) {
    case EINVAL:
    case EISDIR:
      error = "not a regular file: " + path.string();
      break;
    case EFBIG:
      error = "file exceeds " + std::to_string(max_bytes) + " bytes: " + path.string();
      break;
    default:
      error = "could not open file: " + path.string();
      break;
  }
  return {};
}

bool is_existing_regular_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw fs::filesystem_error("status", path, ec);
  }
  return fs::is_regular_file(status);
}

bool is_regular_file_nothrow(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

bool is_existing_directory_nothrow(const fs::path& path, std::error_code& error) {
  error.clear();
  const fs::file_status status = fs::status(path, error);
  if (error) return false;
  return fs::is_directory(status);
}

}  // namespace tamrel
