// Which protection scope seals a secret kept in a file: the machine scope for files of the
// machine service (under the machine root), the user scope for every other file. The scope
// follows the file, not the account that writes it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tamrel {

bool file_uses_machine_scope(const std::filesystem::path& file);

// Seals `plain` in the file's scope; empty with `error` set on failure.
std::string protect_secret_for_file(const std::filesystem::path& file, std::string_view plain,
                                    std::string_view label, std::string& error);

// Opens a "dpapi-machine-v1:" or "dpapi-user-v1:" value whatever the file; `was_protected`
// tells whether it was in either form. A value in neither form is returned unchanged.
// Empty with `error` set when a protected value cannot be opened.
std::string unprotect_stored_secret(std::string_view stored, std::string_view label,
                                    bool& was_protected, std::string& error);

}  // namespace tamrel
