// Deletes chosen files of a folder tree through directory descriptors: every folder below the
// root is opened relative to its parent and never through a link, and every deletion names the
// file in the folder it was found in, so a link swapped in during the walk cannot send a
// deletion outside the tree.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/errors.h"

namespace tamrel::platform {

struct SweptFile {
  std::filesystem::path path;  // the root's path joined with the names walked
  std::string name;
  bool executable = false;  // any execute bit set
};

// Whether the file is to be deleted.
using SweepChooser = std::function<bool(const SweptFile& file)>;
// Hears the outcome of each deletion.
using SweepRemoved = std::function<void(const SweptFile& file, SysError error)>;

// What stopped a walk: the standard operation name it stands for, the path and the error.
struct SweepWalkError {
  std::string operation;
  std::filesystem::path path;
  SysError error;
};

// Offers every regular file below `root` (links to it followed) to `choose`, in folder order,
// and deletes the chosen ones. Links inside the tree are neither followed nor offered; a
// sub-folder that vanished or turned into a link is passed over. A root that cannot be opened
// is an empty tree. Returns the error that ended the walk: a folder that cannot be opened or
// read ("recursive_directory_iterator::operator++"), an entry whose status cannot be read
// ("directory_entry::status").
std::optional<SweepWalkError> sweep_tree_files(const std::filesystem::path& root,
                                               const SweepChooser& choose,
                                               const SweepRemoved& removed);

}  // namespace tamrel::platform
