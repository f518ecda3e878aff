// Appending lines to a file kept open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace tamrel::platform {

// A file kept open for appending lines, for a writer of many: each line has append_line's
// guarantees without an open and a close of its own.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Closes what was open first.
  [[nodiscard]] SysError open(const std::filesystem::path& path, const AppendOptions& options = {});
  void close();
  bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] SysError append_line(std::string_view line);
  // Appends `bytes` in one write, as they are: for a writer that holds a lock over the file and
  // knows how it ends (append_line looks at the last byte first). A short write is an error.
  [[nodiscard]] SysError append_bytes(std::string_view bytes);
  // Whether `path` still names the open file: false once it was moved aside or replaced.
  bool still_at(const std::filesystem::path& path) const;
  // The identity of the open file.
  [[nodiscard]] SysError identity(FileIdentity& identity) const;
  // Up to `length` bytes from `offset`, fewer at the end of the file; EBADF when the file could
  // be opened for writing only.
  [[nodiscard]] SysError read_at(std::uint64_t offset, std::size_t length,
                                 std::string& bytes) const;

 private:
  int fd_ = -1;
  AppendOptions options_;
};

}  // namespace tamrel::platform
