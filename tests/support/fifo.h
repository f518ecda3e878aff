// Test helper: a FIFO (named pipe) where a reader expects a regular file.
#pragma once

#include <filesystem>

namespace tamrel::testing {

// Creates a FIFO at `path`, its folders too; nobody ever writes to it.
void make_fifo(const std::filesystem::path& path);

}  // namespace tamrel::testing
