#include "installer/providers/user_path.h"

#include <stdexcept>
#include <system_error>

#include "foundation/text.h"
#include "platform/desktop.h"
#include "platform/env_paths.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_user_path_error(const std::string& what, const platform::SysError& error) {
  throw std::runtime_error(what + platform::user_path_file().string() + ": " +
                           platform::system_message(error.code));
}

// Writes the block for `text` into the profile, or into the file a link of the user's named
// there leads to (a dotfiles folder's), which stays a link.
void write_login_block(const std::string& text, const fs::path& profile) {
  fs::path target = profile;
  try {
    target = link_write_target(profile);
  } catch (const UserFileRefusal&) {
    // Refused only where something would have to be written.
    if (platform::login_path_value_current(text, profile)) return;
    throw;
  }
  if (platform::SysError error = platform::write_login_path_value(text, profile, target)) {
    throw std::runtime_error("could not update login profile: " + profile.string() + ": " +
                             platform::system_message(error.code));
  }
}

// One file under two names (".bash_profile" a link to ".profile"), followed through links.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

void log_login_profile(const fs::path& profile, InstallerHelperLog& log) {
  write_helper_log_line(log, std::string(kLoginProfileLogPrefix) + profile.string());
}

}  // namespace

std::string read_user_path() {
  std::string value;
  if (platform::SysError error = platform::read_user_path_value(value))
    throw_user_path_error("could not read user PATH file: ", error);
  return value;
}

fs::path sync_login_path(const std::string& text) {
  const fs::path chosen = platform::login_profile_file();
  write_login_block(text, chosen);
  // A block an earlier install left in another profile (the account's shell or its files have
  // changed since) goes, unless that profile is the chosen one under another name.
  for (const fs::path& profile : platform::login_profile_files()) {
    if (profile == chosen || same_file(profile, chosen)) continue;
    write_login_block("", profile);
  }
  return chosen;
}

void write_user_path(const std::string& text) {
  if (platform::SysError error = platform::write_user_path_value(text))
    throw_user_path_error("could not update user PATH file: ", error);
  sync_login_path(text);
}

void update_user_path(const fs::path& folder, InstallerHelperLog& log) {
  // Normal as well as absolute, as the system's own full-path form is: "a/../b" names "b".
  std::error_code error;
  const fs::path absolute = fs::absolute(folder, error).lexically_normal();
  if (error) throw fs::filesystem_error("absolute", folder, error);
  const std::string text = absolute.string();
  const std::string key = to_lower_ascii(text);
  const std::string current = read_user_path();
  for (const std::string& entry : split_string(current, ':')) {
    if (entry.empty()) continue;
    std::error_code entry_error;
    const fs::path entry_absolute = fs::absolute(entry, entry_error).lexically_normal();
    if ((!entry_error && to_lower_ascii(entry_absolute.string()) == key) ||
        to_lower_ascii(entry) == key) {
      write_helper_log_line(log, "User PATH already contains: " + text);
      // An install from before the login block, or from before the account's shell changed,
      // gets it where the login shell reads it now.
      log_login_profile(sync_login_path(current), log);
      return;
    }
  }
  std::string updated = current;
  if (!updated.empty() && updated.back() != ':') updated.push_back(':');
  updated += text;
  write_user_path(updated);
  write_helper_log_line(log, "Updated user PATH with: " + text);
  log_login_profile(platform::login_profile_file(), log);
}

PathList process_path_directories() {
  PathList folders;
  for (const fs::path& folder : platform::path_search_folders()) add_unique_path(folders, folder);
  return folders;
}

}  // namespace tamrel
