// Appending lines to a file kept open.
#pragma once

#include <filesystem>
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
  // Whether `path` still names the open file: false once it was moved aside or replaced.
  bool still_at(const std::filesystem::path& path) const;

 private:
  int fd_ = -1;
  AppendOptions options_;
};

}  // namespace tamrel::platform
