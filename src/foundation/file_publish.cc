/*
 * Turns a failed platform write into a std::runtime_error that reads from the general to the
 * particular: the caller's phrase, the path, the system's message. Both wrappers pass the SysError
 * they get back to one throwing helper, which builds its tail with file_failure_detail, so the two
 * kinds of failure read alike.
 */
#include "foundation/file_publish.h"

#include <stdexcept>
#include <string>

#include "platform/errors.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_file_failure(std::string_view failure, const fs::path& path,
                                     const platform::SysError& error) {
  throw std::runtime_error(std::string(failure) + ": " + file_failure_detail(path, error));
}

}  // namespace

std::string file_failure_detail(const fs::path& path, const platform::SysError& error) {
  return path.string() + ": " + platform::system_message(error.code);
}

void publish_file_or_throw(const fs::path& path, std::string_view text, std::string_view failure,
                           const platform::PublishOptions& options) {
  // The SysError tests true only when it holds a failure, so success falls through without
  // building a message.
  if (const platform::SysError error = platform::publish_file(path, text, options)) {
    throw_file_failure(failure, path, error);
  }
}

void append_line_or_throw(const fs::path& path, std::string_view line, std::string_view failure,
                          const platform::AppendOptions& options) {
  if (const platform::SysError error = platform::append_line(path, line, options)) {
    throw_file_failure(failure, path, error);
  }
}

}  // namespace tamrel
