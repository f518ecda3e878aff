// Whole-file publishing, whole-line appends, moves and file identity.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace tamrel::platform {

struct FileIdentity;

struct PublishOptions {
  // Name of the temporary file beside the target; empty gives "<name>.tmp.<32 hex>".
  std::string temp_name;
  // Mode of a new file; a rewrite keeps the old file's mode (and, as root, its owner).
  mode_t mode = 0600;
  // Flushes the file and its folder to the disk; caches whose loss in a crash costs little
  // skip it.
  bool durable = true;
  // When given: the identity of the file as published (after the rename), or an inode of 0
  // when another file took the path meanwhile.
  FileIdentity* published = nullptr;
};

// Replaces `target` atomically: a temporary file in the same folder, written in full, flushed,
// renamed over the target, then the folder flushed. On failure the temporary file is removed
// and the target is left as it was.
[[nodiscard]] SysError publish_file(const std::filesystem::path& target, std::string_view bytes,
                                    const PublishOptions& options = {});

// How long an append waits for its turn to look at the end of the file (see append_line).
inline constexpr std::chrono::milliseconds kAppendTurnWait{50};

struct AppendOptions {
  mode_t mode = 0600;
  // Flushes the data to the disk before returning.
  bool write_through = false;
  // Refuses to open the file through a symbolic link.
  bool no_follow = false;
};

// Appends `line` and a line feed in one write, so concurrent writers never interleave partial
// lines; when the file does not end in a line feed (a line cut short), a line feed goes first.
// A short write is an error. `opened`, when given, tells whether the file could be
// opened, for callers that treat open and write failures apart.
[[nodiscard]] SysError append_line(const std::filesystem::path& path, std::string_view line,
                                   const AppendOptions& options = {}, bool* opened = nullptr);

// Creates `path` as a new file of mode 0600 and writes `bytes`: never over an existing file and
// never through a link (kind `exists` when something is already there). A failed write removes
// the file again.
[[nodiscard]] SysError write_new_private_file(const std::filesystem::path& path,
                                              std::string_view bytes);

// Moves a file unless the destination exists (kind `exists`: another writer won).
[[nodiscard]] SysError move_no_replace(const std::filesystem::path& from,
                                       const std::filesystem::path& to);
// Moves a file over any existing destination; across file systems it copies, flushes and
// removes the source.
[[nodiscard]] SysError move_replace(const std::filesystem::path& from,
                                    const std::filesystem::path& to);

// Creates one folder with mode 0700; kind `exists` when anything is already there, so lock
// folders can tell the one caller that made it.
[[nodiscard]] SysError create_private_directory(const std::filesystem::path& dir);

// Creates a folder and its missing parents with mode 0700.
[[nodiscard]] SysError create_private_directories(const std::filesystem::path& dir);

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  nlink_t links = 0;
  off_t size = 0;
  bool is_link = false;
  // Times of the last content change and of the last change of any kind, in nanoseconds since
  // the epoch, at the file system's own granularity.
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool is_regular() const;
  // The same file, unchanged since: same inode, size and times.
  bool same_version(const FileIdentity& other) const;
};

// Reads a whole regular file into `text`. The file is opened without blocking and checked after
// opening, so a FIFO or device never waits or streams: EISDIR for a folder, EINVAL for any
// other file that is not regular, EFBIG when it holds more than `max_bytes`.
// `identity`, when given, receives the identity of the file as opened, links followed.
[[nodiscard]] SysError read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                         std::string& text, FileIdentity* identity = nullptr);

// The identity of `path` itself (links are not followed), or nullopt when it cannot be read;
// `error`, when given, then holds why.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path,
                                          SysError* error = nullptr);
struct EntryIdentity {
  std::string name;
  FileIdentity identity;  // of the entry itself: links are not followed
};
// Appends the entries of `dir` whose names `wanted` accepts, with their identities; an entry
// removed while listing is left out.
[[nodiscard]] SysError list_entry_identities(
    const std::filesystem::path& dir, const std::function<bool(std::string_view name)>& wanted,
    std::vector<EntryIdentity>& entries);

// The identity of the file `path` names, links followed; `error`, when given, says why not.
std::optional<FileIdentity> followed_file_identity(const std::filesystem::path& path,
                                                   SysError* error = nullptr);

// The size of the file `path` names (links followed) when it is a regular file.
std::optional<off_t> regular_file_size(const std::filesystem::path& path);

// Whether this process may write the file `path` names (a folder: add and remove its entries),
// by the effective user and groups, as the kernel decides now; false when it is missing.
bool is_writable_by_process(const std::filesystem::path& path);

}  // namespace tamrel::platform
