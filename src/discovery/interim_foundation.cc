/*
 * Takes values out of JSON text and returns them as strings, bools or a flat map, parsing with
 * nlohmann/json. Each call parses its text anew, and bad JSON gives an empty or fallback value
 * instead of an exception.
 */
#include "discovery/interim_foundation.h"

#include "foundation/text.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <random>
#include <stdexcept>

namespace tamrel {

// Expects the inside of a string literal; the quotes added here make it a document, so a bare
// quote within it fails and gives "".
std::string json_unescape_string(std::string_view text) {
  try {
    return nlohmann::json::parse("\"" + std::string(text) + "\"").get<std::string>();
  } catch (...) {
    return "";
  }
}
std::string json_string_field(std::string_view json, std::string_view name) {
  try {
    auto doc = nlohmann::json::parse(json);
    if (!doc.is_object()) return "";
    auto it = doc.find(std::string(name));
    if (it == doc.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    // Other types come back as JSON text, so a null field gives "null", unlike a missing one.
    return it->dump();
  } catch (...) {
    return "";
  }
}
bool json_bool_field(std::string_view json, std::string_view name, bool fallback) {
  try {
    auto doc = nlohmann::json::parse(json);
    if (!doc.is_object()) return fallback;
    auto it = doc.find(std::string(name));
    if (it == doc.end()) return fallback;
    if (it->is_boolean()) return it->get<bool>();
    // Any nonzero integer is true; a fraction such as 0.5 gives the fallback.
    if (it->is_number_integer()) return it->get<long long>() != 0;
    if (it->is_string()) {
      std::string v = to_lower_ascii(trim_ascii(it->get<std::string>()));
      if (v == "true" || v == "1" || v == "yes") return true;
      if (v == "false" || v == "0" || v == "no") return false;
    }
    return fallback;
  } catch (...) {
    return fallback;
  }
}
std::map<std::string, std::string> json_object_to_string_map(std::string_view json) {
  std::map<std::string, std::string> out;
  try {
    auto doc = nlohmann::json::parse(json);
    if (!doc.is_object()) return out;
    // Nested values stay as JSON text: [1,2] is stored as "[1,2]".
    for (auto& [k, v] : doc.items()) out[k] = v.is_string() ? v.get<std::string>() : v.dump();
  } catch (...) {
  }
  return out;
}
}  // namespace tamrel
