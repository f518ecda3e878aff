/*
 * Wraps the file system and platform calls of the installer so that failures become exceptions
 * with fixed texts. Writing goes through link_write_target, which settles where a user's link may
 * lead, and then through publish_file, which replaces the file found there; stale_publish_temps
 * later looks for leftovers in the same two places, beside the link and beside its target.
 * Containment and list checks compare lower-cased path text and do not follow links, whereas
 * path_compare_key resolves them first. Nothing is cached: each call asks the file system again.
 */
#include "installer/core/installer_files.h"

#include <stdexcept>
#include <string_view>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/security.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// A user's configuration may be a link into a dotfiles folder: rewrite the file it names, and
// only when the link's owner owns that file too, so nobody's link can aim a write elsewhere.
// Replacing the link itself would part the file in use from its dotfiles copy for good.
fs::path owned_link_target_of(const fs::path& path) {
  // Describes the link itself, while followed_file_identity below describes what it leads to; the
  // owner check needs both. A path with nothing there is returned unchanged, so that a new file
  // can be created.
  const auto link = platform::file_identity(path);
  if (!link || !link->is_link) return path;
  const std::string refused = "could not write file: " + path.string() + ": it is a link ";
  const auto followed = platform::followed_file_identity(path);
  if (!followed) throw UserFileRefusal(refused + "whose target cannot be read");
  if (followed->owner != link->owner) {
    throw UserFileRefusal(refused + "to a file of another owner");
  }
  std::error_code ec;
  // The owner matching is not enough: a link to one's own folder or device would otherwise be
  // handed to a routine that replaces files.
  if (!fs::is_regular_file(path, ec)) throw UserFileRefusal(refused + "to no regular file");
  // Resolves the whole chain of links, so the replacement lands on the final file and the links on
  // the way stay links.
  fs::path real = fs::canonical(path, ec);
  if (ec) throw UserFileRefusal(refused + "whose target cannot be resolved");
  return real;
}

// Accepts exactly 32 lower-case hex digits. Upper case is refused, so a user's file with a merely
// similar name is not taken for a leftover.
bool is_publish_temp_suffix(std::string_view suffix) {
  if (suffix.size() != 32) return false;
  for (const char c : suffix) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_not_found_or_unknown(const fs::file_status& status) {
  return status.type() == fs::file_type::not_found || status.type() == fs::file_type::unknown;
}

}  // namespace

std::string read_text_file(const fs::path& path) {
  std::string text;
  // The returned value is true on failure, so entering the branch means that the read failed;
  // publish_file below follows the same rule.
  if (const auto error = platform::read_regular_file(path, kMaxFileTextBytes * 4, text)) {
    throw std::runtime_error("could not read file: " + path.string() + ": " +
                             platform::system_message(error.code));
  }
  return text;
}

void write_whole_file(const fs::path& path, const std::string& text) {
  // The target is settled before anything is written, and a refused link leaves here as
  // UserFileRefusal. That type derives from std::runtime_error, so a caller that treats it
  // differently must catch it first.
  if (const auto error = platform::publish_file(link_write_target(path), text)) {
    throw std::runtime_error("could not write file: " + path.string() + ": " +
                             platform::system_message(error.code));
  }
}

fs::path link_write_target(const fs::path& path) {
  return owned_link_target_of(path);
}

bool is_publish_temp_name(const std::string& name, const std::string& base) {
  // Searches from the end, so a base name that itself contains ".tmp." still splits at the right
  // place. In "a.json.tmp.<32 digits>" the mark is 6 and the suffix starts at 11. A mark of 0
  // would mean a name with no base.
  const std::size_t mark = name.rfind(".tmp.");
  if (mark == std::string::npos || mark == 0) return false;
  // Compares everything before the mark with the base, so "ab.json.tmp." and its digits do not
  // belong to "b.json".
  if (!base.empty() && name.compare(0, mark, base) != 0) return false;
  return is_publish_temp_suffix(std::string_view(name).substr(mark + 5));
}

PathList stale_publish_temps(const fs::path& path) {
  PathList found;
  PathList targets = {path};
  std::error_code ec;
  // For a link, the folder of the real file is searched as well, since that is where
  // write_whole_file publishes.
  if (fs::is_symlink(path, ec)) {
    const fs::path real = fs::weakly_canonical(path, ec);
    if (!ec && !real.empty()) targets.push_back(real);
  }
  for (const fs::path& target : targets) {
    const std::string base = target.filename().string();
    // A bare file name has no parent path, and an empty path cannot be listed.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    // If a step fails, the iterator becomes the end and the search moves on with what it has:
    // finding leftovers is a best effort and does not throw.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code type_error;
      // is_regular_file follows links, so a link to a regular file would pass it; the separate
      // is_symlink test keeps links out of the result.
      if (!is_publish_temp_name(name, base) || !it->is_regular_file(type_error) ||
          it->is_symlink(type_error)) {
        continue;
      }
      found.push_back(it->path());
    }
  }
  return found;
}

void create_directories_or_throw(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    throw std::runtime_error("could not create directory: " + path.string() + ": " +
                             platform::system_message(ec.value()));
  }
}

fs::path get_environment_path(const std::string& name) {
  return fs::path(trim_ascii(platform::getenv_windows(name).value_or(std::string())));
}

fs::path user_profile_path() {
  return home_directory_or_empty();
}

fs::file_status path_status(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  // A missing path also sets the error code, so the code alone cannot decide; the status type
  // tells an answer from a failure. A parent folder that may not be searched throws, and so it
  // does from is_existing_directory.
  if (ec && !is_not_found_or_unknown(status)) throw fs::filesystem_error("status", path, ec);
  return status;
}

bool is_existing_directory(const fs::path& path) {
  return fs::is_directory(path_status(path));
}

fs::path weakly_canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::weakly_canonical(path, ec);
  if (ec) throw fs::filesystem_error("weakly_canonical", path, ec);
  return result;
}

std::string absolute_path_key(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) throw fs::filesystem_error("absolute", path, ec);
  // Normalising works on the text alone: "/A/b/.." becomes "/a" even if "b" is a link to somewhere
  // else. Lower-casing touches ASCII letters only.
  std::string key = to_lower_ascii(absolute.lexically_normal().string());
  // "/a/." normalises to "/a/": the same place as "/a".
  if (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::string path_compare_key(const fs::path& path) {
  std::error_code ec;
  // Links are resolved here, unlike in absolute_path_key, so two routes to one folder get the same
  // key. If that fails, the textual key stands in.
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (!ec && !canonical.empty()) return to_lower_ascii(canonical.string());
  return absolute_path_key(path);
}

bool is_path_under(const fs::path& path, const fs::path& root) {
  if (path.empty() || root.empty()) return false;
  const std::string p = absolute_path_key(path);
  std::string r = absolute_path_key(root);
  // The closing slash makes the match end at a folder boundary: "/ab/x" does not start with "/a/",
  // and neither does "/a" itself. The root "/" already has its slash, and a second one would match
  // nothing.
  if (r.back() != '/') r.push_back('/');
  return p.starts_with(r);
}

bool is_same_or_under_path(const fs::path& path, const fs::path& root) {
  if (path.empty() || root.empty()) return false;
  if (absolute_path_key(path) == absolute_path_key(root)) return true;
  return is_path_under(path, root);
}

fs::path path_lexically_relative(const fs::path& path, const fs::path& base) {
  return path.lexically_relative(base);
}

fs::path absolute_normal_path(const fs::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path.lexically_normal() : absolute.lexically_normal();
}

void add_unique_path(PathList& list, const fs::path& path) {
  fs::path normal = absolute_normal_path(path);
  if (normal.empty()) return;
  const std::string key = to_lower_ascii(normal.string());
  // Listed entries are normalised again for the comparison, since the caller's list may hold paths
  // that were not added here. The spelling listed first is kept.
  for (const auto& entry : list) {
    if (to_lower_ascii(absolute_normal_path(entry).string()) == key) return;
  }
  list.push_back(std::move(normal));
}

void add_subdirectory_candidates(PathList& list, const fs::path& folder) {
  if (folder.empty() || !is_existing_directory(folder)) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // A failure while listing ends the loop quietly and keeps the folders found so far;
  // list_subdirectories_with_prefixes throws in that case.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code status_error;
    if (it->is_directory(status_error)) add_unique_path(list, it->path());
  }
}

PathList list_subdirectories_with_prefixes(const fs::path& folder,
                                           const std::vector<std::string>& prefixes) {
  PathList found;
  if (folder.empty() || prefixes.empty() || !is_existing_directory(folder)) return found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return found;
  while (it != fs::directory_iterator()) {
    std::error_code status_error;
    const fs::file_status status = it->status(status_error);
    // A link whose target is gone has the type not_found and is passed over as no folder. Any
    // other status failure is raised, so that a folder is not silently left out.
    if (status_error && status.type() != fs::file_type::not_found) {
      throw fs::filesystem_error("directory_entry::status", it->path(), status_error);
    }
    if (fs::is_directory(status)) {
      const std::string name = to_lower_ascii(it->path().filename().string());
      for (const auto& prefix : prefixes) {
        // The prefix is compared as given, so one with upper-case letters matches nothing, and an
        // empty one matches every folder. The break keeps a folder that fits two prefixes from
        // being listed twice.
        if (name.starts_with(prefix)) {
          found.push_back(it->path());
          break;
        }
      }
    }
    it.increment(ec);
    if (ec) throw fs::filesystem_error("directory_iterator::operator++", folder, ec);
  }
  return found;
}

void require_install_file(const fs::path& path, const std::string& feature_id) {
  if (is_existing_regular_file(path)) return;
  throw std::runtime_error("Install feature '" + feature_id +
                           "' requires missing file: " + path.string());
}

bool is_process_elevated() {
  return platform::is_elevated_administrator();
}

std::string system_error_text(std::uint32_t code) {
  const std::string fallback = "error " + std::to_string(code);
  // system_message takes an int, and a larger code would turn negative: 0xFFFFFFFF is reported as
  // "error 4294967295".
  if (code > static_cast<std::uint32_t>(INT32_MAX)) return fallback;
  std::string text = trim_ascii(platform::system_message(static_cast<int>(code)));
  // The system names codes it does not know "Unknown error <n>".
  if (text.empty() || text.starts_with("Unknown error")) return fallback;
  return text;
}

fs::path first_unreplaceable_file(const PathList& files) {
  for (const fs::path& file : files) {
    // A file that is gone is the patch's own failure to report; only its folder counts here.
    std::error_code ec;
    // Looks at the entry itself without following it, so a link whose target is gone still counts
    // as present.
    const bool present = fs::exists(fs::symlink_status(file, ec));
    if (present && !platform::is_writable_by_process(file)) return file;
    if (!platform::is_writable_by_process(file.parent_path())) return file.parent_path();
  }
  return {};
}

}  // namespace tamrel
