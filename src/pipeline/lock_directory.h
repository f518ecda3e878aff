// Directory-as-lock helpers shared by the rate limit and the mailbox store.
#pragma once

#include <chrono>
#include <filesystem>

namespace tamrel {

// True when the entry at `path` was last written more than `stale_age` ago.
bool lock_directory_is_stale(const std::filesystem::path& path, std::chrono::seconds stale_age);

// Takes a stale lock directory away by renaming it aside, so that only one waiter wins,
// then removes the renamed copy. True when this caller won the rename.
bool take_over_stale_lock_directory(const std::filesystem::path& path);

// Removes a lock directory and what is in it; errors are ignored.
void remove_lock_directory(const std::filesystem::path& path);

}  // namespace tamrel
