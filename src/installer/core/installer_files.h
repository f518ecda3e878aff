// Exact file and path helpers of the installer: whole-file reads and writes with fixed error
// texts, environment values as paths, status queries under one error rule, case-folded path
// keys and containment tests, ordered path lists without repeats, and required-file checks.
// Every function is stateless; failures are exceptions whose message is the whole text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamrel {

using PathList = std::vector<std::filesystem::path>;

// A user's file that a step will not change as asked (it does not parse, it holds the user's
// own entry, it is a link that may not be written through); the file stays as it was, and
// install-step ends with a failure rather than a warning.
class UserFileRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// All bytes of the file; throws "could not read file: <path>: <system message>".
std::string read_text_file(const std::filesystem::path& path);
// Replaces the file atomically (a temporary file beside it, renamed over it), so a failure
// leaves the old text whole; the folder must exist. A link to a file of the link's own owner is
// written at that file, so the link stays; any other link is refused and left as it is. Throws
// "could not write file: <path>: <system message>" (for a link, ": it is a link ..." and why).
void write_whole_file(const std::filesystem::path& path, const std::string& text);
// Where write_whole_file writes `path`: the path itself, or for a link to a regular file of the
// link's own owner, that file; any other link throws UserFileRefusal "could not write file:
// <path>: it is a link ..." and why.
std::filesystem::path link_write_target(const std::filesystem::path& path);
// Whether `name` is "<base>.tmp.<32 hex digits>", the temporary name of a write_whole_file or a
// program placement; an empty `base` stands for any name.
bool is_publish_temp_name(const std::string& name, const std::string& base = {});
// The temporary files that an interrupted write_whole_file left beside the file (or beside the
// file its link names): regular files named "<name>.tmp.<32 hex digits>".
std::vector<std::filesystem::path> stale_publish_temps(const std::filesystem::path& path);
// Creates the folder and its parents; an existing folder is success. Throws
// "could not create directory: <path>: <system message>".
void create_directories_or_throw(const std::filesystem::path& path);

// The variable (exact name, else any case) trimmed of ASCII blanks; empty when unset or blank.
std::filesystem::path get_environment_path(const std::string& name);
// The user's profile folder: USERPROFILE, else HOME; empty when neither is set.
std::filesystem::path user_profile_path();

// Status following links; "not found" and "unknown" are answers, any other failure throws the
// file-system error "status".
std::filesystem::file_status path_status(const std::filesystem::path& path);
bool is_existing_directory(const std::filesystem::path& path);
std::filesystem::path weakly_canonical_path(const std::filesystem::path& path);

// The ASCII lower-cased text of the absolute, lexically normal path.
std::string absolute_path_key(const std::filesystem::path& path);
// The lower-cased weakly canonical form, else absolute_path_key: equal keys, same place.
std::string path_compare_key(const std::filesystem::path& path);
// True when `path` lies strictly inside `root` (keys compared; the root itself is not inside).
bool is_path_under(const std::filesystem::path& path, const std::filesystem::path& root);
bool is_same_or_under_path(const std::filesystem::path& path, const std::filesystem::path& root);
// The standard lexically relative form; empty when there is none.
std::filesystem::path path_lexically_relative(const std::filesystem::path& path,
                                              const std::filesystem::path& base);

// Empty for empty; else absolute and lexically normal (or only normal when that fails).
std::filesystem::path absolute_normal_path(const std::filesystem::path& path);
// Appends the absolute normal form unless it is empty or a case-folded equal is listed.
void add_unique_path(PathList& list, const std::filesystem::path& path);
// Adds every direct sub-folder of `folder` (links followed), in listing order.
void add_subdirectory_candidates(PathList& list, const std::filesystem::path& folder);
// The direct sub-folders whose lower-cased names start with one of the (lower-case) prefixes.
PathList list_subdirectories_with_prefixes(const std::filesystem::path& folder,
                                           const std::vector<std::string>& prefixes);

// Follows the path in "Installer artifact manifest source is missing: <path>": the installer
// reads its manifest beside the payload it runs from.
inline constexpr const char* kUnpackedPackageHint =
    ". Run the installer from an unpacked package (dist/tamrel-<version>/), where manifest.json "
    "lies beside payload/.";

// Throws "Install feature '<id>' requires missing file: <path>" unless the path is a file.
void require_install_file(const std::filesystem::path& path, const std::string& feature_id);

// Whether the process may administer the machine.
bool is_process_elevated();
// The first file of the list that this process may not replace: the file itself, or its
// folder where the replacement is made (only the folder for a file that is missing); empty
// when it may replace them all.
std::filesystem::path first_unreplaceable_file(const PathList& files);
// The system's message for an error number, trimmed; "error <n>" when it has none.
std::string system_error_text(std::uint32_t code);

}  // namespace tamrel
