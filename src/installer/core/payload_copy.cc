/*
 * Copies single payload files, or merges a payload tree into a destination entry by entry. Both
 * functions check the source before touching the destination and write their log line last, so a
 * COPIED line means that the whole copy succeeded. The first entry that fails ends a tree copy,
 * without any rollback.
 */
#include "installer/core/payload_copy.h"

#include <stdexcept>
#include <system_error>

#include "installer/core/installer_files.h"
#include "platform/errors.h"

namespace tamrel {

namespace fs = std::filesystem;

void copy_payload_file(const fs::path& source, const fs::path& destination,
                       InstallerHelperLog& log) {
  if (!fs::is_regular_file(path_status(source))) {
    throw std::runtime_error("installer payload file missing: " + source.string());
  }
  // A bare file name has no parent, so there is no folder to create.
  if (destination.has_parent_path()) create_directories_or_throw(destination.parent_path());
  std::error_code ec;
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    throw std::runtime_error("could not copy file from " + source.string() + " to " +
                             destination.string() + ": " + platform::system_message(ec.value()));
  }
  write_helper_log_line(log, "COPIED " + source.string() + " -> " + destination.string());
}

void copy_payload_directory(const fs::path& source, const fs::path& destination,
                            InstallerHelperLog& log) {
  if (!fs::is_directory(path_status(source))) {
    throw std::runtime_error("installer payload directory missing: " + source.string());
  }
  create_directories_or_throw(destination);
  std::error_code ec;
  fs::recursive_directory_iterator it(source, ec);
  if (ec) {
    throw fs::filesystem_error("recursive_directory_iterator::recursive_directory_iterator", source,
                               ec);
  }
  // The loop header has no step: the iterator advances at the end of the body through
  // increment(ec), which reports a failure as a code where ++ would throw.
  for (; it != fs::recursive_directory_iterator();) {
    const fs::path entry = it->path();
    // The entry's place below the source as walked, not as its links resolve: a link to a file
    // outside the source must not place the copy outside the destination.
    const fs::path target = destination / path_lexically_relative(entry, source);
    std::error_code status_error;
    const fs::file_status status = it->status(status_error);
    // The status follows links, so a link to nothing is not_found. That is let through, matches
    // neither branch below and is skipped, as are sockets and pipes.
    if (status_error && status.type() != fs::file_type::not_found) {
      throw fs::filesystem_error("directory_entry::status", entry, status_error);
    }
    std::error_code copy_error;
    if (fs::is_directory(status)) {
      fs::create_directories(target, copy_error);
    } else if (fs::is_regular_file(status)) {
      // The walk normally made this folder already when it met the parent entry; creating an
      // existing folder is no error.
      fs::create_directories(target.parent_path(), copy_error);
      if (!copy_error) {
        fs::copy_file(entry, target, fs::copy_options::overwrite_existing, copy_error);
      }
    }
    if (copy_error) {
      throw std::runtime_error("could not copy directory entry " + entry.string() + " to " +
                               target.string() + ": " +
                               platform::system_message(copy_error.value()));
    }
    it.increment(ec);
    if (ec) {
      throw fs::filesystem_error("recursive_directory_iterator::operator++", source, ec);
    }
  }
  write_helper_log_line(log, "COPIED DIRECTORY " + source.string() + " -> " + destination.string());
}

}  // namespace tamrel
