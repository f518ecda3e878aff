/*
 * Sealing picks the scope by comparing the file's path with the machine root, while opening looks
 * only at the form of the stored value and so needs no path.
 */
#include "api/secret_scope.h"

#include "foundation/secrets.h"
#include "platform/env_paths.h"

namespace tamrel {

bool file_uses_machine_scope(const std::filesystem::path& file) {
  std::filesystem::path root =
      std::filesystem::absolute(platform::machine_root()).lexically_normal();
  std::filesystem::path path = std::filesystem::absolute(file).lexically_normal();
  // Compares whole path components, not characters: root /a/b covers /a/b/c but not /a/bc. The
  // root itself counts as inside. A root written with a trailing separator ends in an empty
  // component, which is skipped.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string protect_secret_for_file(const std::filesystem::path& file, std::string_view plain,
                                    std::string_view label, std::string& error) {
  return file_uses_machine_scope(file) ? protect_machine_secret(plain, label, &error)
                                       : protect_user_secret(plain, label, &error);
}

std::string unprotect_stored_secret(std::string_view stored, std::string_view label,
                                    bool& was_protected, std::string& error) {
  was_protected = false;
  if (is_dpapi_machine_secret(stored)) {
    was_protected = true;
    return unprotect_machine_secret(stored, label, &error);
  }
  if (is_dpapi_user_secret(stored)) {
    was_protected = true;
    return unprotect_user_secret(stored, label, &error);
  }
  return std::string(stored);
}

}  // namespace tamrel
