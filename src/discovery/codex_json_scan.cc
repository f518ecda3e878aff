/*
 * Reads single members from parsed JSON without throwing on unexpected shapes: a missing member or
 * a wrong type gives null or an empty result. Lookups see only the document's direct members,
 * never nested ones.
 */
#include "discovery/codex_json_scan.h"

#include "foundation/text.h"

namespace tamrel {

const nlohmann::json& json_member_or_null(const nlohmann::json& document, std::string_view key) {
  // Static because the function returns a reference, which must outlive the call. Other results
  // point into the document and last only as long as it does.
  static const nlohmann::json kNull;
  if (!document.is_object()) return kNull;
  const auto found = document.find(key);
  return found == document.end() ? kNull : *found;
}

std::vector<std::string> json_member_strings(const nlohmann::json& document, std::string_view key) {
  std::vector<std::string> items;
  const nlohmann::json& array = json_member_or_null(document, key);
  if (!array.is_array()) return items;
  for (const nlohmann::json& element : array) {
    if (element.is_string()) items.push_back(element.get<std::string>());
  }
  return items;
}

std::vector<std::string> json_member_keys(const nlohmann::json& document, std::string_view key) {
  std::vector<std::string> keys;
  const nlohmann::json& object = json_member_or_null(document, key);
  if (!object.is_object()) return keys;
  for (const auto& [name, value] : object.items()) keys.push_back(name);
  return keys;
}

std::map<std::string, std::string> first_strings_by_key(const nlohmann::json& object) {
  std::map<std::string, std::string> firsts;
  if (!object.is_object()) return firsts;
  for (const auto& [name, value] : object.items()) {
    if (!value.is_array()) continue;
    // Stays empty for an empty list or a non-string first element, so the key is still recorded:
    // "n":[1,"y"] gives "n" an empty string, not "y".
    std::string first;
    if (!value.empty() && value.front().is_string()) {
      first = trim_ascii(value.front().get<std::string>());
    }
    firsts.emplace(name, std::move(first));
  }
  return firsts;
}

}  // namespace tamrel
