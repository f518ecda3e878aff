// Whole-file reads and nothrow file-kind checks that any layer may use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/errors.h"

namespace tamrel {

// The most a reader takes in when its format names no smaller limit.
inline constexpr std::size_t kMaxFileTextBytes = 64u << 20;

// The one whole-file reader. Files from outside (provider state, request files) come through it:
// regular files only, so a FIFO, device or folder answers at once as unreadable, and at most
// `max_bytes`. The whole file, or empty when it cannot be read; `error`, when given, then says
// "could not open file: <path>" or what else went wrong, and is cleared on success.
std::string read_file_text(const std::filesystem::path& path, std::string* error = nullptr,
                           std::size_t max_bytes = kMaxFileTextBytes);
// Why a read of platform::read_regular_file failed, in words: "not a regular file" (a folder,
// FIFO or device), "file exceeds <max_bytes> bytes", else the system's message with its errno.
std::string read_failure_reason(const platform::SysError& failed, std::size_t max_bytes);
// Throws a file-system error naming "status" for errors other than not-found.
bool is_existing_regular_file(const std::filesystem::path& path);
// True when the path (links followed) is a regular file; any error gives false.
bool is_regular_file_nothrow(const std::filesystem::path& path);
// True when the path (links followed) is a folder; any error gives false.
bool is_directory_nothrow(const std::filesystem::path& path);
// True when the path's status (links followed) is a folder. A failing status
// query leaves its code in `error` and gives false; a missing path is no error.
bool is_existing_directory_nothrow(const std::filesystem::path& path, std::error_code& error);

}  // namespace tamrel
