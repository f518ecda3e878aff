// The installer's record of every file it placed below an install root: its path below the
// root, its size and SHA-256. The sweeps and the cleanup remove only what the record names and
// still matches, and a root is Tamrel's only when it holds the record written for it. The record
// is "status/placed-files.tsv", read and written without following any link below the root and
// replaced by rename; the install-root lock serialises its updates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "installer/core/helper_log.h"

namespace tamrel {

inline constexpr const char* kPlacementRecordPath = "status/placed-files.tsv";

struct PlacedFile {
  std::filesystem::path relative;  // below the root, "bin/tamrel"
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

// A file being placed: entered before its temporary file is made, so that a placement cut at
// any moment leaves nothing the record does not name. What may go for it is the temporary file
// by its exact name, and the file itself when it holds what was being placed.
struct PendingPlacement {
  PlacedFile file;
  std::string temp_name;  // "<name>.tmp.<32 hex>", beside the file
};

struct PlacementRecord {
  std::string root;  // the absolute normal root it was written for
  std::vector<PlacedFile> files;
  std::vector<PendingPlacement> pending;
};

// A record with a line the installer never writes (hand-edited, cut short, copied from another
// system): nothing it names is proven, so nothing is removed for it.
class DamagedPlacementRecord : public std::runtime_error {
 public:
  DamagedPlacementRecord(const std::string& what, std::size_t line)
      : std::runtime_error(what), line(line) {}
  // The first damaged line, from 1; 0 for a record that names no root.
  std::size_t line = 0;
};

// The record of the root; none when there is none. Throws "could not read the installer's record
// <path>: <reason>" for one that is a link or unreadable, and DamagedPlacementRecord ("...: line
// <n> is damaged: <why>: <the line>") for a line that is not one the writer writes: a path below
// the root that is empty, absolute, or holds "." or ".." or an empty element, a control byte or
// any byte outside printable ASCII.
std::optional<PlacementRecord> read_placement_record(const std::filesystem::path& root);
// Whether the root holds a record written for this very root (a copied one names another); a
// record whose root line is whole counts even when a later line is damaged.
bool holds_placement_record_for(const std::filesystem::path& root);
// The folders between a recorded path and the root, deepest first ("a/b/c" gives a/b, a); none
// for a path that is not a plain path below the root, so no walk over them can pass the root.
std::vector<std::filesystem::path> folders_above(const std::filesystem::path& relative);
// Writes a record naming no file yet, so that a root taken into use stays Tamrel's even when
// its first run stops before it places anything; a root that holds a record keeps it.
void start_placement_record(const std::filesystem::path& root);
// Adds or refreshes the entry of `placed` (a file below the root, read without following links)
// and writes the record. Throws "could not record placed file <path>: <reason>".
void record_placed_file(const std::filesystem::path& root, const std::filesystem::path& placed);
// Writes `text` at `placed` below the root (a new file renamed into place, never through a link,
// the missing folders created) and records it. Throws "could not write file: <path>: <reason>".
void place_recorded_file(const std::filesystem::path& root, const std::filesystem::path& placed,
                         const std::string& text);
// The same with the bytes of a payload file, logged "COPIED <source> -> <placed>". Throws
// "installer payload file missing: <source>" or "could not copy file from <source> to <placed>:
// <reason>".
void place_payload_file(const std::filesystem::path& root, const std::filesystem::path& source,
                        const std::filesystem::path& placed, InstallerHelperLog& log);
// Enters the placement of `size` bytes of SHA-256 `sha256` at `relative` below the root as
// pending and returns the name its temporary file must have; confirm_placement enters it as
// placed once the file is renamed into place.
std::string begin_placement(const std::filesystem::path& root,
                            const std::filesystem::path& relative, std::uint64_t size,
                            const std::string& sha256);
void confirm_placement(const std::filesystem::path& root, const std::filesystem::path& relative,
                       std::uint64_t size, const std::string& sha256);
// The path of `placed` below the root; throws "could not record placed file <placed>: it is not
// a plain path below <root>" for anything else.
std::filesystem::path placement_path_below(const std::filesystem::path& root,
                                           const std::filesystem::path& placed);
// Settles what a cut placement left: each pending entry's temporary file goes (by its exact
// name); a file that holds what was being placed is entered as placed, and the entry goes.
void settle_pending_placements(const std::filesystem::path& root, InstallerHelperLog& log);
// Drops the entries below `relative` (a file, or a folder and what is below it).
void forget_placed_files(const std::filesystem::path& root, const std::filesystem::path& relative);

enum class PlacedState { same, changed, missing };
// The file as it stands now, read without following links: a link or a folder there is
// `changed` (it is not what was placed).
PlacedState placed_file_state(const std::filesystem::path& root, const PlacedFile& file);

// Deletes a recorded file when it still matches the record ("REMOVED <path>"), never through a
// link; a changed file stays with one line "<step> kept <path>: changed since the installer
// placed it". Returns whether the file is gone.
bool remove_placed_file(const std::filesystem::path& root, const PlacedFile& file,
                        const std::string& step, InstallerHelperLog& log);

// remove_placed_file for every recorded file at or below `relative`; the removed ones (and those
// already gone) leave the record, and the folders at or below `relative` they leave empty go.
// Returns how many files stayed.
std::size_t remove_placed_files_below(const std::filesystem::path& root,
                                      const std::filesystem::path& relative,
                                      const std::string& step, InstallerHelperLog& log);

}  // namespace tamrel
