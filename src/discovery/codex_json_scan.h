// Readers of Codex's persisted desktop state over its parsed document: each reads one member of
// the object it is given, never a member of the same name nested deeper.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamrel {

// The object's member `key`; null when the document is no object or has no such member.
const nlohmann::json& json_member_or_null(const nlohmann::json& document, std::string_view key);
// The string elements of the object's array member `key`, in order; other elements are skipped.
std::vector<std::string> json_member_strings(const nlohmann::json& document, std::string_view key);
// The member names of the object's object member `key`.
std::vector<std::string> json_member_keys(const nlohmann::json& document, std::string_view key);
// For each member of the object whose value is an array, its first element's string trimmed
// (empty when that is no string).
std::map<std::string, std::string> first_strings_by_key(const nlohmann::json& object);

}  // namespace tamrel
