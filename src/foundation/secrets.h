// Secrets stored in the system's files as "dpapi-machine-v1:" or "dpapi-user-v1:" and the
// base64 of a sealed blob. Each caller passes its own purpose label, which must be given again
// to open the secret. Failures give an empty result and, when `error` is given, its text.
#pragma once

#include <string>
#include <string_view>

namespace tamrel {

std::string protect_machine_secret(std::string_view plain, std::string_view label,
                                   std::string* error = nullptr);
std::string protect_user_secret(std::string_view plain, std::string_view label,
                                std::string* error = nullptr);
std::string unprotect_machine_secret(std::string_view text, std::string_view label,
                                     std::string* error = nullptr);
std::string unprotect_user_secret(std::string_view text, std::string_view label,
                                  std::string* error = nullptr);

// The trimmed text starts with the scope's prefix; nothing is decoded.
bool is_dpapi_machine_secret(std::string_view text);
bool is_dpapi_user_secret(std::string_view text);

}  // namespace tamrel
