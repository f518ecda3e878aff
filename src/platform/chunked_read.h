// Reading a large regular file piece by piece.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/files.h"

namespace tamrel::platform {

// Reads a regular file with the checks of read_regular_file, in pieces of at most `chunk_bytes`
// handed to `take` in order, so a large file is scanned without a buffer of its size.
[[nodiscard]] SysError read_regular_file_in_chunks(
    const std::filesystem::path& path, std::size_t chunk_bytes,
    const std::function<void(std::string_view)>& take, FileIdentity* identity = nullptr);

}  // namespace tamrel::platform
