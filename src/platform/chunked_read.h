// Reading a large regular file piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace tamrel::platform {

// Reads a regular file with the checks of read_regular_file, in pieces of at most `chunk_bytes`
// handed to `take` in order, so a large file is scanned without a buffer of its size.
[[nodiscard]] SysError read_regular_file_in_chunks(
    const std::filesystem::path& path, std::size_t chunk_bytes,
    const std::function<void(std::string_view)>& take, FileIdentity* identity = nullptr);

// One regular file opened and checked once, then read at offsets: what is read is the very file
// whose identity the caller checked, even when the path is replaced meanwhile.
class RegularFileReader {
 public:
  // Opens with read_regular_file's checks; error() tells why it could not.
  explicit RegularFileReader(const std::filesystem::path& path);
  ~RegularFileReader();
  RegularFileReader(const RegularFileReader&) = delete;
  RegularFileReader& operator=(const RegularFileReader&) = delete;

  SysError error() const { return error_; }
  // The identity as opened; its size is the size then.
  const FileIdentity& identity() const { return identity_; }
  // Up to `length` bytes from `offset`; fewer at the end of the file.
  [[nodiscard]] SysError read_at(std::uint64_t offset, std::size_t length,
                                 std::string& bytes) const;

 private:
  int fd_ = -1;
  SysError error_;
  FileIdentity identity_;
};

}  // namespace tamrel::platform
