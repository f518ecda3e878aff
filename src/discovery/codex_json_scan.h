// Raw-text scanners over Codex's persisted desktop state: they find keys at any depth without
// parsing, so a large or partly broken state file still yields what it holds.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tamrel {

std::string find_json_object_text(const std::string& text, const std::string& key);
std::vector<std::string> find_json_string_array(const std::string& text, const std::string& key);
// For each member of the object whose value is an array, its first element's string trimmed (empty
// when that is no string); the first of duplicate keys wins.
std::map<std::string, std::string> first_strings_by_key(const std::string& object_text);
std::vector<std::string> scan_json_object_keys(const std::string& object_text);

}  // namespace tamrel
