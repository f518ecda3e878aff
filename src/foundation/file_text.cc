/*
 * Reads whole files through platform::read_regular_file, words the failures, and answers questions
 * about what kind of file a path names. Failures come back as text, as an error code or plain
 * false, or as an exception, depending on the function.
 */
#include "foundation/file_text.h"

#include <cerrno>

#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

std::string read_file_text(const fs::path& path, std::string* error, std::size_t max_bytes) {
  std::string text;
  const platform::SysError failed = platform::read_regular_file(path, max_bytes, text);
  // Cleared before the outcome is looked at, so a reused string cannot keep an earlier message.
  if (error) error->clear();
  if (!failed) return text;
  // Without an error string, an unreadable file and an empty one look the same to the caller.
  if (!error) return {};
  if (failed.code == EINVAL || failed.code == EISDIR || failed.code == EFBIG) {
    *error = read_failure_reason(failed, max_bytes) + ": " + path.string();
  } else {
    *error = "could not open file: " + path.string();
  }
  return {};
}

std::string read_failure_reason(const platform::SysError& failed, std::size_t max_bytes) {
  switch (failed.code) {
    case EINVAL:
    case EISDIR:
      return "not a regular file";
    case EFBIG:
      return "file exceeds " + std::to_string(max_bytes) + " bytes";
    default:
      return platform::errno_text(failed.code);
  }
}

bool is_existing_regular_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // A missing path, or one that runs through a non-folder, is an ordinary "no" and falls through
  // to false; a denied permission, say, throws.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw fs::filesystem_error("status", path, ec);
  }
  return fs::is_regular_file(status);
}

bool is_regular_file_nothrow(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

bool is_directory_nothrow(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

bool is_existing_directory_nothrow(const fs::path& path, std::error_code& error) {
  error.clear();
  const fs::file_status status = fs::status(path, error);
  if (error) return false;
  return fs::is_directory(status);
}

}  // namespace tamrel
