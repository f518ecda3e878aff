// Interim stand-ins for foundation helpers until that branch is merged; removed then.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

std::string trim_ascii(std::string_view text);
std::string to_lower_ascii(std::string_view text);
std::string display_name_key(std::string_view text);
bool utf8_is_valid(std::string_view bytes);
std::string json_unescape_string(std::string_view text);
std::string json_escape(std::string_view text);
std::string utc_timestamp();
std::string join_strings(const std::vector<std::string>& parts, std::string_view separator);
std::vector<std::string> split_string(std::string_view text, char separator);
std::string json_string_field(std::string_view json, std::string_view name);
bool json_bool_field(std::string_view json, std::string_view name, bool fallback);
std::map<std::string, std::string> json_object_to_string_map(std::string_view json);
std::string random_hex_id();
std::filesystem::path resolve_state_root();
std::filesystem::path agents_registry_path();

namespace platform {
std::optional<std::string> getenv_windows(std::string_view name);
std::filesystem::path roaming_app_data(const std::filesystem::path& home = {});
}  // namespace platform

}  // namespace tamrel
