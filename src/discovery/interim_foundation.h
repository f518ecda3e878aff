// Interim stand-ins for foundation JSON helpers until that branch provides them; removed then.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tamrel {

std::string json_unescape_string(std::string_view text);
std::string json_string_field(std::string_view json, std::string_view name);
bool json_bool_field(std::string_view json, std::string_view name, bool fallback);
std::map<std::string, std::string> json_object_to_string_map(std::string_view json);

}  // namespace tamrel
