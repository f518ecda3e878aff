// Folder walks of the provider searches, under one error rule: a folder that cannot be opened
// lists nothing, while a failure in the middle of a listing stops the search with an error.
#pragma once

#include <filesystem>
#include <functional>
#include <system_error>

namespace tamrel {

inline void for_each_listed_entry(
    const std::filesystem::path& folder,
    const std::function<void(const std::filesystem::directory_entry&)>& visit) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return;
  while (it != std::filesystem::directory_iterator()) {
    visit(*it);
    it.increment(error);
    if (error)
      throw std::filesystem::filesystem_error("directory_iterator::operator++", folder, error);
  }
}

// The entry's status (links followed); "not found" is an answer, any other failure throws.
inline std::filesystem::file_status listed_entry_status(
    const std::filesystem::directory_entry& entry) {
  std::error_code error;
  std::filesystem::file_status status = entry.status(error);
  if (error && status.type() != std::filesystem::file_type::not_found)
    throw std::filesystem::filesystem_error("directory_entry::status", entry.path(), error);
  return status;
}

// True for an existing folder; any failure to tell counts as no folder.
inline bool is_directory_quietly(const std::filesystem::path& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(path, error);
}
inline bool is_regular_file_quietly(const std::filesystem::path& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

}  // namespace tamrel
