// TEMPORARY local stand-in until the real one is merged; never committed.
#pragma once
#include <string>
#include <string_view>
namespace tamrel {
std::string protect_machine_secret(std::string_view plain, std::string_view label, std::string* error = nullptr);
std::string protect_user_secret(std::string_view plain, std::string_view label, std::string* error = nullptr);
std::string unprotect_machine_secret(std::string_view text, std::string_view label, std::string* error = nullptr);
std::string unprotect_user_secret(std::string_view text, std::string_view label, std::string* error = nullptr);
bool is_dpapi_machine_secret(std::string_view text);
bool is_dpapi_user_secret(std::string_view text);
}
